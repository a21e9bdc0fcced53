#pragma once
// ConnectionWindow: the connection dialog. It presents a ConnectionDialog model: the port
// list (portList) as a column of radio buttons in a scroll box, the option boxes the
// device gets, Sc&an, &Ok and &Cancel; the user's clicks go straight back into the
// model. Without a display it answers at once (OK when an available port is already
// checked, else Cancel) and writes the question and answer to the log.
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "link/connection_dialog.h"

namespace isp {

class ConnectionWindow : public QDialog, public PortDialogWindow {
  Q_OBJECT
 public:
  explicit ConnectionWindow(QWidget* parent = nullptr, std::FILE* log = stdout);

  static constexpr int kClientWidth = 280;
  static constexpr int kClientHeight = 172;
  // Radio buttons of the port list: size and pitch in pixels.
  static constexpr int kEntryLeft = 8;
  static constexpr int kEntryTop = 8;
  static constexpr int kEntryWidth = 64;
  static constexpr int kEntryHeight = 17;
  static constexpr int kEntryPitch = 18;
  static constexpr int kListMargin = 8;
  // Room for the adapters' descriptions beside the names; the dialog grows by this
  // much when any listed port has one.
  static constexpr int kDescriptionWidth = 200;
  // The widest a description or reason may make it (pixels of text).
  static constexpr int kWidestDescription = 480;

  // What the system says about a port ("FTDI FT232R USB UART"), or empty.
  std::function<std::string(const std::string& name)> describePort;

  // Forces the unattended behaviour (tests), or the real window.
  void setHeadless(bool headless) { headless_ = headless ? 1 : 0; }

  // PortDialogWindow: present, wait for the user. Anything but OK is Cancel.
  ModalResult showModal(ConnectionDialog& dialog) override;

  // Shows the model as it is now (list, checks, enabled states, boxes, buttons).
  void present(ConnectionDialog& dialog);
  // Sc&an: the list hidden and every control disabled while the ports are tested.
  void scan();

  QScrollArea* portList;
  QCheckBox* slowBox;
  QCheckBox* restartBox;
  QCheckBox* rs485Box;
  QCheckBox* directBox;
  QCheckBox* meridan2Box;
  QPushButton* scanButton;
  QPushButton* okButton;
  QPushButton* cancelButton;
  // The description beside each port button (entry 0 has none), when shown.
  const std::vector<QLabel*>& descriptionLabels() const { return descriptions_; }
  // The port list's radio buttons, entry 0 ("&none") first.
  const std::vector<QRadioButton*>& portButtons() const { return radios_; }

 private:
  bool headless() const;
  void rebuildList();
  void setControlsEnabled(bool on);
  void entryClicked(int index);
  void widenBy(int extra);

  ConnectionDialog* dialog_ = nullptr;
  QWidget* listContent_;
  QButtonGroup* group_;
  std::vector<QRadioButton*> radios_;
  std::vector<QLabel*> descriptions_;
  int extraWidth_ = 0;
  std::FILE* log_;
  int headless_ = -1;  // -1: decide from the platform
};

}  // namespace isp
