#include "app/card_address_dialog.h"

#include <QKeyEvent>

#include "app/qt_text.h"
#include "app/main_window.h"

namespace isp {

TISP_ADR::TISP_ADR(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setFixedSize(kClientWidth, kClientHeight);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);

  CBadr = new QComboBox(this);
  CBadr->setGeometry(56, 40, 144, 21);
  CBadr->setEditable(false);
  CBadr->setMaxVisibleItems(17);

  Bok = new QPushButton(this);
  Bok->setGeometry(84, 88, 88, 25);
  Bok->setDefault(true);
  Bcancel = new QPushButton(this);
  Bcancel->setGeometry(68, 128, 121, 25);
  connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);

  for (QWidget* w : {static_cast<QWidget*>(CBadr), static_cast<QWidget*>(Bok), static_cast<QWidget*>(Bcancel)})
    w->installEventFilter(this);
  installEventFilter(this);
}

void TISP_ADR::present(const AddressDialogModel& m) {
  setWindowTitle(qtText(m.caption));
  Bok->setText(qtText(m.okCaption));
  Bcancel->setText(qtText(m.cancelCaption));
  CBadr->clear();
  for (const ChoiceItem& item : m.list.items()) CBadr->addItem(qtText(item.text), QVariant(item.data));
  CBadr->setCurrentIndex(m.list.selected());
}

void TISP_ADR::readBack(AddressDialogModel& m) const { m.list.select(CBadr->currentIndex()); }

ModalResult TISP_ADR::showModal(AddressDialogModel& m) {
  present(m);
  // Created once as a child of the main window: a locked (disabled) main window
  // must not leave its questions unanswerable.
  setEnabled(true);
  const int r = exec();
  readBack(m);
  return r == QDialog::Accepted ? ModalResult::Ok : ModalResult::Cancel;
}

bool TISP_ADR::FormKeyPress(int ch) {
  if (ch != 27) return false;
  Bcancel->click();
  return true;
}

void TISP_ADR::FormActivate() { CBadr->setFocus(); }

void TISP_ADR::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

bool TISP_ADR::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (const int ch = shortcutCharOf(key->key(), key->modifiers()); ch && FormKeyPress(ch)) return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace isp
