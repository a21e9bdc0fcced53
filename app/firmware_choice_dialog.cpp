#include "app/firmware_choice_dialog.h"

#include <QKeyEvent>

#include "app/qt_text.h"
#include "app/main_window.h"

namespace isp {

TISP_CH::TISP_CH(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setFixedSize(kClientWidth, kClientHeight);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);

  STinfo = new QLabel(this);
  STinfo->setGeometry(12, 16, 464, 49);
  STinfo->setWordWrap(true);
  STinfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont infoFont = base;
  infoFont.setPixelSize(13);
  STinfo->setFont(infoFont);

  CBhardware = new QComboBox(this);
  CBhardware->setGeometry(12, 88, 464, 21);
  CBhardware->setEditable(false);
  CBhardware->setMaxVisibleItems(12);

  Bok = new QPushButton(this);
  Bok->setGeometry(200, 128, 88, 25);
  Bok->setDefault(true);
  Bcancel = new QPushButton(this);
  Bcancel->setGeometry(183, 168, 121, 25);
  connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);

  for (QWidget* w : {static_cast<QWidget*>(CBhardware), static_cast<QWidget*>(Bok), static_cast<QWidget*>(Bcancel)})
    w->installEventFilter(this);
  installEventFilter(this);
}

void TISP_CH::present(const ChooseDialogModel& m) {
  setWindowTitle(qtText(m.caption));
  STinfo->setText(qtText(m.text));
  Bok->setText(qtText(m.okCaption));
  Bcancel->setText(qtText(m.cancelCaption));
  CBhardware->clear();
  for (const ChoiceItem& item : m.list.items()) CBhardware->addItem(qtText(item.text), QVariant(item.data));
  CBhardware->setCurrentIndex(m.list.selected());
}

void TISP_CH::readBack(ChooseDialogModel& m) const { m.list.select(CBhardware->currentIndex()); }

ModalResult TISP_CH::showModal(ChooseDialogModel& m) {
  present(m);
  // Created once as a child of the main window: a locked (disabled) main window
  // must not leave its questions unanswerable.
  setEnabled(true);
  const int r = exec();
  readBack(m);
  return r == QDialog::Accepted ? ModalResult::Ok : ModalResult::Cancel;
}

bool TISP_CH::FormKeyPress(int ch) {
  if (ch != 27) return false;
  Bcancel->click();
  return true;
}

void TISP_CH::FormActivate() { CBhardware->setFocus(); }

void TISP_CH::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

bool TISP_CH::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (const int ch = shortcutCharOf(key->key(), key->modifiers()); ch && FormKeyPress(ch)) return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace isp
