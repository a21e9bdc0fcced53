#pragma once
// CardAddressDialog: choose a card address from an unsorted drop-down list. It presents an
// AddressDialogModel and writes the user's selection back into it.
#include "app/choice_dialog.h"

namespace isp {

class CardAddressDialog : public DropDownChoiceDialog {
  Q_OBJECT
 public:
  explicit CardAddressDialog(QWidget* parent = nullptr);

  static constexpr int kClientWidth = 256;
  static constexpr int kClientHeight = 174;

  void present(const AddressDialogModel& m);
  void readBack(AddressDialogModel& m) const { readRows(m.list); }
  // present, wait for the user, readBack. Anything but OK is Cancel.
  ModalResult showModal(AddressDialogModel& m);
};

}  // namespace isp
