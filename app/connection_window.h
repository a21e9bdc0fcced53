#pragma once
// ConnectionWindow: the connection dialog. It presents a ConnectionDialog model: the port
// list (portList) as a column of radio buttons in a scroll box, the option boxes the
// device gets, Sc&an, &Ok and &Cancel; the user's clicks go straight back into the
// model. Without a display it answers at once (OK when an available port is already
// checked, else Cancel) and writes the question and answer to the log.
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <cstdio>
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
  // The port list's radio buttons, entry 0 ("&none") first.
  const std::vector<QRadioButton*>& portButtons() const { return radios_; }

 private:
  bool headless() const;
  void rebuildList();
  void setControlsEnabled(bool on);
  void entryClicked(int index);

  ConnectionDialog* dialog_ = nullptr;
  QWidget* listContent_;
  QButtonGroup* group_;
  std::vector<QRadioButton*> radios_;
  std::FILE* log_;
  int headless_ = -1;  // -1: decide from the platform
};

}  // namespace isp
