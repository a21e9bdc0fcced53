/*
 * Shows the model's rows as a checkable list and keeps the ticks in a private copy, list_, which
 * the user's clicks and the two bulk buttons change. showChecks carries ticks from list_ to the
 * widget, the itemChanged handler carries single ticks the other way, and showing_ stops the first
 * from setting off the second. showModal fills the window, places it, waits, and only then copies
 * list_ into the caller's model.
 */
#include "app/expander_choice_dialog.h"

#include <QGuiApplication>
#include <QScreen>

#include "app/qt_text.h"
#include "app/status_panel.h"

namespace isp {

ExpanderChoiceDialog::ExpanderChoiceDialog(QWidget* parent)
    : ChoiceDialog(parent, QSize(kClientWidth, kClientHeight), Qt::WindowMinimizeButtonHint) {
  moduleList = new QListWidget(this);
  moduleList->setGeometry(16, 16, 721, ExpanderDialogModel::kBaseListHeight);
  QFont listFont = fixedPitchFont(10);
  listFont.setPixelSize(13);
  moduleList->setFont(listFont);
  moduleList->setUniformItemSizes(true);
  moduleList->setSelectionMode(QAbstractItemView::SingleSelection);

  allButton = new QPushButton(this);
  allButton->setGeometry(746, 16, 72, 25);
  noneButton = new QPushButton(this);
  noneButton->setGeometry(746, 48, 72, 25);
  addButtons(QRect(859, 16, 54, 25), QRect(842, 48, 88, 25));

  connect(allButton, &QPushButton::clicked, this, &ExpanderChoiceDialog::checkAll);
  connect(noneButton, &QPushButton::clicked, this, &ExpanderChoiceDialog::checkNone);
  connect(moduleList, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    // Filling the list raises itemChanged as well: setData on a new row would arrive here with the
    // row still unticked and overwrite its tick in list_ before showChecks had read it.
    if (showing_) return;
    const int row = moduleList->row(item);
    if (row >= 0 && row < list_.count()) list_.setChecked(row, item->checkState() == Qt::Checked);
  });
}

void ExpanderChoiceDialog::present(const ExpanderDialogModel& m) {
  setWindowTitle(qtText(m.caption));
  allButton->setText(qtText(m.allCaption));
  noneButton->setText(qtText(m.noneCaption));
  setButtonCaptions(m.okCaption, m.cancelCaption);
  list_ = m.list;

  showing_ = true;
  moduleList->clear();
  for (const CheckItem& row : list_.items()) {
    // Passing the list as parent appends the item, so widget row i stays index i of list_; the
    // itemChanged handler and showChecks both depend on that.
    auto* item = new QListWidgetItem(qtText(row.text), moduleList);
    item->setData(Qt::UserRole, QVariant(row.data));
    item->setSizeHint(QSize(0, ExpanderDialogModel::kRowHeight));
    Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
    // A row without this flag can't be toggled by the user, but showChecks still displays the tick
    // it has in list_.
    if (row.enabled) flags |= Qt::ItemIsEnabled;
    item->setFlags(flags);
  }
  showing_ = false;
  showChecks();
  moduleList->setCurrentRow(-1);
  moduleList->clearSelection();

  moduleList->resize(moduleList->width(), m.listHeight);
  setFixedSize(kClientWidth, m.clientHeight());
}

void ExpanderChoiceDialog::showChecks() {
  showing_ = true;
  for (int i = 0; i < list_.count() && i < moduleList->count(); ++i)
    moduleList->item(i)->setCheckState(list_.at(i).checked ? Qt::Checked : Qt::Unchecked);
  showing_ = false;
}

void ExpanderChoiceDialog::readBack(ExpanderDialogModel& m) const { m.list = list_; }

void ExpanderChoiceDialog::checkAll() {
  list_.checkAll();
  showChecks();
}

void ExpanderChoiceDialog::checkNone() {
  list_.checkNone();
  showChecks();
}

QPoint ExpanderChoiceDialog::placement(const QRect& workArea, const QSize& window) {
  const int left = (workArea.width() - window.width()) / 2;
  // With 1000 pixels of height and a 400-pixel window, 600 are free and the top lands at 200. A
  // window taller than the area would give a negative top, so it is held at 0; left has no such
  // limit and goes negative for a window wider than the area.
  const int top = std::max(0, (workArea.height() - window.height()) / 3);
  return {workArea.left() + left, workArea.top() + top};
}

ModalResult ExpanderChoiceDialog::showModal(ExpanderDialogModel& m) {
  present(m);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(placement(screen->availableGeometry(), QSize(kClientWidth, m.windowHeight())));
  const ModalResult r = waitForAnswer();
  // The ticks go back whatever the answer was, so a caller tells a cancelled dialog by the result,
  // not by an unchanged model.
  readBack(m);
  return r;
}

}  // namespace isp
