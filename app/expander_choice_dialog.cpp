#include "app/expander_choice_dialog.h"

#include <QGuiApplication>
#include <QScreen>

#include "app/status_panel.h"
#include "app/qt_text.h"

namespace isp {

TISP_EXP::TISP_EXP(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  setFixedSize(kClientWidth, kClientHeight);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);

  CLBexp = new QListWidget(this);
  CLBexp->setGeometry(16, 16, 721, ExpanderDialogModel::kBaseListHeight);
  QFont listFont = fixedPitchFont(10);
  listFont.setPixelSize(13);
  CLBexp->setFont(listFont);
  CLBexp->setUniformItemSizes(true);
  CLBexp->setSelectionMode(QAbstractItemView::SingleSelection);

  Ball = new QPushButton(this);
  Ball->setGeometry(746, 16, 72, 25);
  Bnone = new QPushButton(this);
  Bnone->setGeometry(746, 48, 72, 25);
  Bok = new QPushButton(this);
  Bok->setGeometry(859, 16, 54, 25);
  Bok->setDefault(true);
  Bcancel = new QPushButton(this);
  Bcancel->setGeometry(842, 48, 88, 25);

  connect(Ball, &QPushButton::clicked, this, &TISP_EXP::BallClick);
  connect(Bnone, &QPushButton::clicked, this, &TISP_EXP::BnoneClick);
  connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
  // Esc and the close box reject as well: Bcancel is the cancel button.
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(CLBexp, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    if (showing_) return;
    const int row = CLBexp->row(item);
    if (row >= 0 && row < list_.count()) list_.setChecked(row, item->checkState() == Qt::Checked);
  });
}

void TISP_EXP::present(const ExpanderDialogModel& m) {
  setWindowTitle(qtText(m.caption));
  Ball->setText(qtText(m.allCaption));
  Bnone->setText(qtText(m.noneCaption));
  Bok->setText(qtText(m.okCaption));
  Bcancel->setText(qtText(m.cancelCaption));
  list_ = m.list;

  showing_ = true;
  CLBexp->clear();
  for (const CheckItem& row : list_.items()) {
    auto* item = new QListWidgetItem(qtText(row.text), CLBexp);
    item->setData(Qt::UserRole, QVariant(row.data));
    item->setSizeHint(QSize(0, ExpanderDialogModel::kRowHeight));
    Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
    if (row.enabled) flags |= Qt::ItemIsEnabled;
    item->setFlags(flags);
  }
  showing_ = false;
  showChecks();
  CLBexp->setCurrentRow(-1);
  CLBexp->clearSelection();

  CLBexp->resize(CLBexp->width(), m.listHeight);
  setFixedSize(kClientWidth, m.clientHeight());
}

void TISP_EXP::showChecks() {
  showing_ = true;
  for (int i = 0; i < list_.count() && i < CLBexp->count(); ++i)
    CLBexp->item(i)->setCheckState(list_.at(i).checked ? Qt::Checked : Qt::Unchecked);
  showing_ = false;
}

void TISP_EXP::readBack(ExpanderDialogModel& m) const { m.list = list_; }

void TISP_EXP::BallClick() {
  list_.BallClick();
  showChecks();
}

void TISP_EXP::BnoneClick() {
  list_.BnoneClick();
  showChecks();
}

QPoint TISP_EXP::placement(const QRect& workArea, const QSize& window) {
  const int left = (workArea.width() - window.width()) / 2;
  const int top = std::max(0, (workArea.height() - window.height()) / 3);
  return {workArea.left() + left, workArea.top() + top};
}

ModalResult TISP_EXP::showModal(ExpanderDialogModel& m) {
  present(m);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(placement(screen->availableGeometry(), QSize(kClientWidth, m.windowHeight())));
  // Created once as a child of the main window: a locked (disabled) main window
  // must not leave its questions unanswerable.
  setEnabled(true);
  const int r = exec();
  readBack(m);
  return r == QDialog::Accepted ? ModalResult::Ok : ModalResult::Cancel;
}

}  // namespace isp
