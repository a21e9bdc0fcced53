#pragma once
// MainWindow: the main window. It shows the firmware title, the four command buttons,
// the status panel, two session check boxes, the USB device list and a status bar;
// maps keys to commands; locks and unlocks the commands around a run; refuses to
// close while a run can still be stopped; runs the 100 ms keep-alive tick.
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QRect>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/picture_button.h"
#include "app/status_panel.h"
#include "engine/isp_context.h"
#include "engine/usb_device_list.h"
#include "platform/pump.h"
#include "platform/window_host.h"

namespace isp {

class MainWindow : public QWidget, public WindowHost {
  Q_OBJECT
 public:
  // What the window needs from the rest of the program.
  struct Hooks {
    std::function<void()> program, stop, info;
    std::function<void()> keepAliveTick;
    std::function<bool()> severalFirmwares;
    std::function<bool(std::uint16_t)> usesHid;
    // Check "&none" in the port list and empty SelectedPort.
    std::function<void()> forgetPort;
    // lockControls has cleared AbortRequested and Cancelled: a stop that arrived while it
    // processed messages (a signal) is asserted again here.
    std::function<void()> commandsLocked;
  };

  MainWindow(IspContext& ctx, Pump& pump, Hooks hooks, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The client area, below the menu bar (which, as on the desktop it came from, is not
  // part of it).
  static constexpr int kClientWidth = 688;
  static constexpr int kClientHeight = 318;
  // Top-left of a window of `window` size in `workArea`: centred, then up to 200 pixels higher.
  static QPoint placement(const QRect& workArea, const QSize& window);
  static QString makersNotice();

  // WindowHost
  void lockControls(bool lockAll) override;
  void unlockControls(bool restore) override;
  void showFirmwareTitle(const std::string& text) override;
  void setLinkText(const std::string& text) override;
  void setMainWindowEnabled(bool on) override;
  void enableApplication() override;
  void hideOpenCommand() override;
  void bringToFront() override;
  void requestTerminate() override;

  // Where the USB device list sits, for the list model made after the window.
  UsbListLayout usbListLayout() const;
  // Paints `list` (lines, selection, visibility, geometry) in usbDeviceList and
  // forwards double-click and Enter to it; closing the window lets its device go.
  // The list must outlive the window's use of it (it is made after the window).
  void attachUsbList(UsbDeviceList& list);

  // The program carries no firmware it can use: the panel, the firmware title and the
  // window's title say so and why; the window stays closable.
  void showNoFirmware(const std::string& cause, const std::string& hint);
  static constexpr const char* kNoFirmware = "No firmware in this program";

  // Keyboard shortcuts: 9 Ctrl+I, 15 Ctrl+O, 16 Ctrl+P, 27 Esc. True when consumed.
  bool handleShortcut(int ch);
  bool terminateRequested() const { return terminateRequested_; }

  QMenuBar* menuBar;
  QWidget* clientArea;
  PictureButton* openButton;
  PictureButton* programButton;
  PictureButton* stopButton;
  PictureButton* infoButton;
  QLabel* firmwareTitle;
  StatusPanel* statusPanel;
  QCheckBox* manualSelectBox;
  QCheckBox* doNotScanBox;
  QListWidget* usbDeviceList;
  QStatusBar* statusBar;
  QLabel* noticePanel;
  QLabel* linkPanel;
  int usbListTop = 0;  // where the USB list was placed at creation

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setUpControls();
  void describeButtons();
  void paintUsbList();
  static bool runningOffscreen();
  UsbDeviceList* usbModel_ = nullptr;
  bool applicationEnabled_ = true;
  bool terminateRequested_ = false;
  IspContext& ctx_;
  Pump& pump_;
  Hooks hooks_;
};

// Character code of a key event as the window's shortcuts see it (Ctrl+letter = 1..26).
int shortcutCharOf(int key, Qt::KeyboardModifiers modifiers);

}  // namespace isp
