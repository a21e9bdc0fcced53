/*
 * Implements the shared course of the choice windows. A derived constructor creates its controls
 * and then calls addButtons; for each question the captions and rows are set, waitForAnswer blocks
 * until the user decides, and the selected row is read back. Esc goes through an event filter to
 * handleShortcut, which clicks the Cancel button, so it ends in the same reject as a mouse click.
 */
#include "app/choice_dialog.h"

#include <QKeyEvent>

#include "app/main_window.h"
#include "app/qt_text.h"

namespace isp {

ChoiceDialog::ChoiceDialog(QWidget* parent, QSize client, Qt::WindowFlags extraFlags)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          extraFlags) {
  setFixedSize(client);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);
}

void ChoiceDialog::addButtons(const QRect& ok, const QRect& cancel) {
  okButton = new QPushButton(this);
  okButton->setGeometry(ok);
  okButton->setDefault(true);
  cancelButton = new QPushButton(this);
  cancelButton->setGeometry(cancel);
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  // Esc and the close box reject as well: cancelButton is the cancel button.
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void ChoiceDialog::setButtonCaptions(const std::string& ok, const std::string& cancel) {
  okButton->setText(buttonText(ok));
  cancelButton->setText(buttonText(cancel));
}

ModalResult ChoiceDialog::waitForAnswer() {
  // Created once as a child of the main window: a locked (disabled) main window
  // must not leave its questions unanswerable.
  setEnabled(true);
  return exec() == QDialog::Accepted ? ModalResult::Ok : ModalResult::Cancel;
}

bool ChoiceDialog::handleShortcut(int ch) {
  if (ch != 27) return false;
  cancelButton->click();
  return true;
}

void ChoiceDialog::takeEscapeFirst(std::initializer_list<QWidget*> controls) {
  for (QWidget* w : controls) w->installEventFilter(this);
  // The window filters its own events as well, for the case that it has the focus itself.
  installEventFilter(this);
}

bool ChoiceDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // A zero from shortcutCharOf is passed over; returning true keeps a consumed key from the
    // control that was about to get it.
    if (const int ch = shortcutCharOf(key->key(), key->modifiers()); ch && handleShortcut(ch)) return true;
  }
  return QDialog::eventFilter(watched, event);
}

DropDownChoiceDialog::DropDownChoiceDialog(QWidget* parent, QSize client, const QRect& list, int visibleRows)
    : ChoiceDialog(parent, client) {
  choices = new QComboBox(this);
  choices->setGeometry(list);
  choices->setEditable(false);
  choices->setMaxVisibleItems(visibleRows);
}

void DropDownChoiceDialog::addButtons(const QRect& ok, const QRect& cancel) {
  ChoiceDialog::addButtons(ok, cancel);
  // Must follow the base call, which creates both buttons; before it their pointers are null.
  takeEscapeFirst({choices, okButton, cancelButton});
}

void DropDownChoiceDialog::showRows(const ChoiceList& list) {
  // The dialog is reused, so rows of the previous question have to go first.
  choices->clear();
  for (const ChoiceItem& item : list.items()) choices->addItem(qtText(item.text), QVariant(item.data));
  // Set last, because a combo box selects its first row by itself when rows are added to an empty
  // one; -1 leaves nothing selected.
  choices->setCurrentIndex(list.selected());
}

// Works by position, so the list must not be reordered between showRows and this call.
void DropDownChoiceDialog::readRows(ChoiceList& list) const { list.select(choices->currentIndex()); }

void DropDownChoiceDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  choices->setFocus();
}

}  // namespace isp
