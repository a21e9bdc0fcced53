/*
 * Lays out a wrapped explanation above a drop-down list and two buttons, and runs the dialog by
 * filling it from the model, waiting, and reading the list back.
 */
#include "app/firmware_choice_dialog.h"

#include "app/qt_text.h"

namespace isp {

FirmwareChoiceDialog::FirmwareChoiceDialog(QWidget* parent)
    : DropDownChoiceDialog(parent, QSize(kClientWidth, kClientHeight), QRect(12, 88, 464, 21), 12) {
  explanation = new QLabel(this);
  explanation->setGeometry(12, 16, 464, 49);
  explanation->setWordWrap(true);
  explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont infoFont = font();
  infoFont.setPixelSize(13);
  explanation->setFont(infoFont);
  addButtons(QRect(200, 128, 88, 25), QRect(183, 168, 121, 25));
}

void FirmwareChoiceDialog::present(const ChooseDialogModel& m) {
  setWindowTitle(qtText(m.caption));
  explanation->setText(qtText(m.text));
  setButtonCaptions(m.okCaption, m.cancelCaption);
  showRows(m.list);
}

ModalResult FirmwareChoiceDialog::showModal(ChooseDialogModel& m) {
  present(m);
  const ModalResult r = waitForAnswer();
  // This runs after a cancel too, so the returned result, not the model, tells whether the choice
  // was confirmed.
  readBack(m);
  return r;
}

}  // namespace isp
