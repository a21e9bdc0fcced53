#pragma once
// FirmwareChoiceDialog: choose one item from a sorted drop-down list, below a line of
// explanation: a firmware image of the delivered set, or the device type when the
// firmware does not name one. It presents a ChooseDialogModel and writes the user's
// selection back into it.
#include <QLabel>

#include "app/choice_dialog.h"

namespace isp {

class FirmwareChoiceDialog : public DropDownChoiceDialog {
  Q_OBJECT
 public:
  explicit FirmwareChoiceDialog(QWidget* parent = nullptr);

  static constexpr int kClientWidth = 488;
  static constexpr int kClientHeight = 210;

  // Caption, explanation, rows in the model's order, selection and button captions.
  void present(const ChooseDialogModel& m);
  void readBack(ChooseDialogModel& m) const { readRows(m.list); }
  // present, wait for the user, readBack. Anything but OK is Cancel.
  ModalResult showModal(ChooseDialogModel& m);

  QLabel* explanation;
};

}  // namespace isp
