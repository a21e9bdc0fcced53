#include "app/firmware_choice_dialog.h"

#include <QKeyEvent>

#include "app/qt_text.h"
#include "app/main_window.h"

namespace isp {

FirmwareChoiceDialog::FirmwareChoiceDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setFixedSize(kClientWidth, kClientHeight);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);

  explanation = new QLabel(this);
  explanation->setGeometry(12, 16, 464, 49);
  explanation->setWordWrap(true);
  explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont infoFont = base;
  infoFont.setPixelSize(13);
  explanation->setFont(infoFont);

  choices = new QComboBox(this);
  choices->setGeometry(12, 88, 464, 21);
  choices->setEditable(false);
  choices->setMaxVisibleItems(12);

  okButton = new QPushButton(this);
  okButton->setGeometry(200, 128, 88, 25);
  okButton->setDefault(true);
  cancelButton = new QPushButton(this);
  cancelButton->setGeometry(183, 168, 121, 25);
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

  for (QWidget* w : {static_cast<QWidget*>(choices), static_cast<QWidget*>(okButton), static_cast<QWidget*>(cancelButton)})
    w->installEventFilter(this);
  installEventFilter(this);
}

void FirmwareChoiceDialog::present(const ChooseDialogModel& m) {
  setWindowTitle(qtText(m.caption));
  explanation->setText(qtText(m.text));
  okButton->setText(qtText(m.okCaption));
  cancelButton->setText(qtText(m.cancelCaption));
  choices->clear();
  for (const ChoiceItem& item : m.list.items()) choices->addItem(qtText(item.text), QVariant(item.data));
  choices->setCurrentIndex(m.list.selected());
}

void FirmwareChoiceDialog::readBack(ChooseDialogModel& m) const { m.list.select(choices->currentIndex()); }

ModalResult FirmwareChoiceDialog::showModal(ChooseDialogModel& m) {
  present(m);
  // Created once as a child of the main window: a locked (disabled) main window
  // must not leave its questions unanswerable.
  setEnabled(true);
  const int r = exec();
  readBack(m);
  return r == QDialog::Accepted ? ModalResult::Ok : ModalResult::Cancel;
}

bool FirmwareChoiceDialog::handleShortcut(int ch) {
  if (ch != 27) return false;
  cancelButton->click();
  return true;
}

void FirmwareChoiceDialog::FormActivate() { choices->setFocus(); }

void FirmwareChoiceDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

bool FirmwareChoiceDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (const int ch = shortcutCharOf(key->key(), key->modifiers()); ch && handleShortcut(ch)) return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace isp
