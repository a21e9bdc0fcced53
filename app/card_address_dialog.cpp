/*
 * Lays out the card address dialog and runs it as one exchange: the model fills the controls, the
 * user answers, and the selection goes back into the model.
 */
#include "app/card_address_dialog.h"

#include "app/qt_text.h"

namespace isp {

CardAddressDialog::CardAddressDialog(QWidget* parent)
    : DropDownChoiceDialog(parent, QSize(kClientWidth, kClientHeight), QRect(56, 40, 144, 21), 17) {
  addButtons(QRect(84, 88, 88, 25), QRect(68, 128, 121, 25));
}

void CardAddressDialog::present(const AddressDialogModel& m) {
  setWindowTitle(qtText(m.caption));
  setButtonCaptions(m.okCaption, m.cancelCaption);
  showRows(m.list);
}

ModalResult CardAddressDialog::showModal(AddressDialogModel& m) {
  present(m);
  const ModalResult r = waitForAnswer();
  // Runs after Cancel too, so only the returned result tells whether the choice counts.
  readBack(m);
  return r;
}

}  // namespace isp
