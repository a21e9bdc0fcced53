#include "app/connection_window.h"

#include <QScrollBar>

#include "app/qt_host.h"
#include "app/qt_text.h"

namespace isp {
namespace {

using BoxFlag = bool ConnectionBoxes::*;

}  // namespace

TISP_RS::TISP_RS(QWidget* parent, std::FILE* log)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      log_(log) {
  setFixedSize(kClientWidth, kClientHeight);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);
  setWindowTitle(QString::fromLatin1(ConnectionDialog::kCaption));

  AMRS = new QScrollArea(this);
  AMRS->setGeometry(14, 8, 98, 124);
  AMRS->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  AMRS->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  AMRS->setWidgetResizable(false);
  // Thumb tracking: the list follows the thumb while it is dragged.
  AMRS->verticalScrollBar()->setTracking(true);
  AMRS->verticalScrollBar()->setSingleStep(kEntryPitch);
  listContent_ = new QWidget;
  AMRS->setWidget(listContent_);
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  connect(group_, &QButtonGroup::idClicked, this, &TISP_RS::entryClicked);

  struct Box {
    QCheckBox** control;
    int top;
    const char* caption;
    BoxFlag flag;
  };
  const Box boxes[] = {
      {&CBslow, 8, ConnectionDialog::kSlowCaption, &ConnectionBoxes::slow},
      {&CBrst, 25, ConnectionDialog::kRestartCaption, &ConnectionBoxes::restart},
      {&CBrs485, 42, ConnectionDialog::kRs485Caption, &ConnectionBoxes::rs485},
      {&CBdirectRS, 59, ConnectionDialog::kDirectCaption, &ConnectionBoxes::directRS},
      {&CBmeridan2expanders, 110, ConnectionDialog::kMeridan2Caption, &ConnectionBoxes::meridan2expanders},
  };
  for (const Box& b : boxes) {
    auto* cb = new QCheckBox(QString::fromLatin1(b.caption), this);
    cb->setGeometry(128, b.top, 137, 17);
    const BoxFlag flag = b.flag;
    // Only the user's own clicks (mouse, Space, accelerator) change the model.
    connect(cb, &QCheckBox::clicked, this, [this, flag](bool on) {
      if (dialog_) dialog_->options().*flag = on;
    });
    *b.control = cb;
  }

  Bscan = new QPushButton(QString::fromLatin1(ConnectionDialog::kScanCaption), this);
  Bscan->setGeometry(14, 139, 98, 25);
  Bscan->setAutoDefault(false);
  Bok = new QPushButton(QString::fromLatin1(ConnectionDialog::kOkCaption), this);
  Bok->setGeometry(124, 139, 53, 25);
  Bok->setDefault(true);
  Bcancel = new QPushButton(QString::fromLatin1(ConnectionDialog::kCancelCaption), this);
  Bcancel->setGeometry(184, 139, 88, 25);
  Bcancel->setAutoDefault(false);
  connect(Bscan, &QPushButton::clicked, this, &TISP_RS::BscanClick);
  connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
  // Esc and the close box reject as well.
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool TISP_RS::headless() const { return headless_ < 0 ? runningHeadless() : headless_ == 1; }

ModalResult TISP_RS::showModal(ConnectionDialog& dialog) {
  if (headless()) {
    const ModalResult r = dialog.unattendedAnswer();
    const std::string port = r == ModalResult::Ok ? " (" + dialog.port().SelectedPort + ")" : std::string();
    std::fprintf(log_, "dialog: %s -> %s%s\n", ConnectionDialog::kCaption, r == ModalResult::Ok ? "Ok" : "Cancel",
                 port.c_str());
    std::fflush(log_);
    return r;
  }
  present(dialog);
  // Created once as a child of the main window: a locked (disabled) main window
  // must not leave its questions unanswerable.
  setEnabled(true);
  const int r = exec();
  dialog_ = nullptr;
  return r == QDialog::Accepted ? ModalResult::Ok : ModalResult::Cancel;
}

void TISP_RS::rebuildList() {
  for (QRadioButton* b : radios_) {
    group_->removeButton(b);
    delete b;
  }
  radios_.clear();
  const std::vector<PortEntry>& entries = dialog_->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto* b = new QRadioButton(qtText(entries[i].caption), listContent_);
    b->setGeometry(kEntryLeft, kEntryTop + kEntryPitch * static_cast<int>(i), kEntryWidth, kEntryHeight);
    b->setEnabled(entries[i].enabled);
    group_->addButton(b, static_cast<int>(i));
    b->show();
    radios_.push_back(b);
  }
  listContent_->resize(kEntryLeft + kEntryWidth + kListMargin,
                       kEntryTop + kEntryPitch * static_cast<int>(entries.size()) + kListMargin);
}

void TISP_RS::present(ConnectionDialog& dialog) {
  dialog_ = &dialog;
  rebuildList();
  const int checked = dialog.checkedEntry();
  if (checked >= 0 && static_cast<std::size_t>(checked) < radios_.size()) {
    radios_[static_cast<std::size_t>(checked)]->setChecked(true);
    AMRS->ensureWidgetVisible(radios_[static_cast<std::size_t>(checked)], 0, kListMargin);
  }

  const ConnectionOffer& shown = dialog.shown();
  const ConnectionOptions& ticks = dialog.checked();
  const std::pair<QCheckBox*, BoxFlag> boxes[] = {
      {CBslow, &ConnectionBoxes::slow},
      {CBrst, &ConnectionBoxes::restart},
      {CBrs485, &ConnectionBoxes::rs485},
      {CBdirectRS, &ConnectionBoxes::directRS},
      {CBmeridan2expanders, &ConnectionBoxes::meridan2expanders},
  };
  for (const auto& [box, flag] : boxes) {
    box->setChecked(ticks.*flag);
    box->setVisible(shown.*flag);
  }
  Bscan->setVisible(dialog.scanVisible());
  Bok->setEnabled(dialog.okEnabled());

  // The checked entry takes the focus when it can; otherwise the first enabled control.
  if (checked >= 0 && static_cast<std::size_t>(checked) < radios_.size() &&
      radios_[static_cast<std::size_t>(checked)]->isEnabled())
    radios_[static_cast<std::size_t>(checked)]->setFocus();
}

void TISP_RS::setControlsEnabled(bool on) {
  for (QWidget* w : {static_cast<QWidget*>(CBslow), static_cast<QWidget*>(CBrst), static_cast<QWidget*>(CBrs485),
                     static_cast<QWidget*>(CBdirectRS), static_cast<QWidget*>(CBmeridan2expanders),
                     static_cast<QWidget*>(Bscan), static_cast<QWidget*>(Bok), static_cast<QWidget*>(Bcancel)})
    w->setEnabled(on);
  AMRS->setVisible(on);
}

void TISP_RS::BscanClick() {
  if (!dialog_) return;
  // The test processes messages between ports: nothing may be clicked meanwhile.
  setControlsEnabled(false);
  dialog_->BscanClick();
  setControlsEnabled(true);
  present(*dialog_);
}

void TISP_RS::entryClicked(int index) {
  if (!dialog_) return;
  dialog_->clickEntry(index);
  Bok->setEnabled(dialog_->okEnabled());
}

}  // namespace isp
