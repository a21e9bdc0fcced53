#include "app/card_address_dialog.h"

#include <QKeyEvent>

#include "app/qt_text.h"
#include "app/main_window.h"

namespace isp {

CardAddressDialog::CardAddressDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setFixedSize(kClientWidth, kClientHeight);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);

  choices = new QComboBox(this);
  choices->setGeometry(56, 40, 144, 21);
  choices->setEditable(false);
  choices->setMaxVisibleItems(17);

  okButton = new QPushButton(this);
  okButton->setGeometry(84, 88, 88, 25);
  okButton->setDefault(true);
  cancelButton = new QPushButton(this);
  cancelButton->setGeometry(68, 128, 121, 25);
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

  for (QWidget* w : {static_cast<QWidget*>(choices), static_cast<QWidget*>(okButton), static_cast<QWidget*>(cancelButton)})
    w->installEventFilter(this);
  installEventFilter(this);
}

void CardAddressDialog::present(const AddressDialogModel& m) {
  setWindowTitle(qtText(m.caption));
  okButton->setText(qtText(m.okCaption));
  cancelButton->setText(qtText(m.cancelCaption));
  choices->clear();
  for (const ChoiceItem& item : m.list.items()) choices->addItem(qtText(item.text), QVariant(item.data));
  choices->setCurrentIndex(m.list.selected());
}

void CardAddressDialog::readBack(AddressDialogModel& m) const { m.list.select(choices->currentIndex()); }

ModalResult CardAddressDialog::showModal(AddressDialogModel& m) {
  present(m);
  // Created once as a child of the main window: a locked (disabled) main window
  // must not leave its questions unanswerable.
  setEnabled(true);
  const int r = exec();
  readBack(m);
  return r == QDialog::Accepted ? ModalResult::Ok : ModalResult::Cancel;
}

bool CardAddressDialog::handleShortcut(int ch) {
  if (ch != 27) return false;
  cancelButton->click();
  return true;
}

void CardAddressDialog::FormActivate() { choices->setFocus(); }

void CardAddressDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

bool CardAddressDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (const int ch = shortcutCharOf(key->key(), key->modifiers()); ch && handleShortcut(ch)) return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace isp
