#pragma once
// FirmwareChoiceDialog: choose one item from a sorted drop-down list (a device type or a firmware
// image). It presents a ChooseDialogModel and writes the user's selection back into it.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "platform/selection_dialogs.h"

namespace isp {

class FirmwareChoiceDialog : public QDialog {
  Q_OBJECT
 public:
  explicit FirmwareChoiceDialog(QWidget* parent = nullptr);

  static constexpr int kClientWidth = 488;
  static constexpr int kClientHeight = 210;

  // Caption, explanation, rows in the model's order, selection and button captions.
  void present(const ChooseDialogModel& m);
  // The selected row back into the model (the control shows the model's rows in order).
  void readBack(ChooseDialogModel& m) const;
  // present, wait for the user, readBack. Anything but OK is Cancel.
  ModalResult showModal(ChooseDialogModel& m);

  // The window sees keys first: Esc (27) clicks cancelButton. True when consumed.
  bool handleShortcut(int ch);

  QLabel* explanation;
  QComboBox* choices;
  QPushButton* okButton;
  QPushButton* cancelButton;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormActivate();
};

}  // namespace isp
