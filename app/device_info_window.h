#pragma once
// DeviceInfoWindow: the read-only window of the Info command, sized to its text.
#include <QDialog>
#include <QPlainTextEdit>
#include <cstdio>

#include "app/info_view.h"
#include "platform/window_host.h"

namespace isp {

class DeviceInfoWindow : public QDialog {
  Q_OBJECT
 public:
  explicit DeviceInfoWindow(QWidget* parent = nullptr, std::FILE* log = stdout);

  // Puts the text in, makes the memo area the view's size, caret at the end, nothing selected.
  void present(const InfoView& view);
  // Forces the unattended behaviour (tests), or the real window.
  void setHeadless(bool headless) { headless_ = headless ? 1 : 0; }

  // The Info command: locks the main window, shows the view modally, unlocks it again
  // without bringing it to the front. Nobody can read the window without a display,
  // so then the text goes to the log instead.
  void runInfoCommand(WindowHost& host, const InfoView& view);

  // Ctrl+A (1) selects the whole text; Esc (27) closes the window. True when consumed.
  bool handleShortcut(int ch);

  QPlainTextEdit* textView;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool headless() const;
  std::FILE* log_;
  int headless_ = -1;  // -1: decide from the platform
};

}  // namespace isp
