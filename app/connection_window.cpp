#include "app/connection_window.h"

#include <QFontMetrics>
#include <QScrollBar>

#include "app/qt_host.h"
#include "app/qt_text.h"

namespace isp {
namespace {

using BoxFlag = bool ConnectionBoxes::*;

}  // namespace

ConnectionWindow::ConnectionWindow(QWidget* parent, std::FILE* log)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      log_(log) {
  setFixedSize(kClientWidth, kClientHeight);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);
  setWindowTitle(QString::fromLatin1(ConnectionDialog::kCaption));

  portList = new QScrollArea(this);
  portList->setGeometry(14, 8, 98, 124);
  portList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  portList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  portList->setWidgetResizable(false);
  // Thumb tracking: the list follows the thumb while it is dragged.
  portList->verticalScrollBar()->setTracking(true);
  portList->verticalScrollBar()->setSingleStep(kEntryPitch);
  listContent_ = new QWidget;
  portList->setWidget(listContent_);
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  connect(group_, &QButtonGroup::idClicked, this, &ConnectionWindow::entryClicked);

  struct Box {
    QCheckBox** control;
    int top;
    const char* caption;
    BoxFlag flag;
  };
  const Box boxes[] = {
      {&slowBox, 8, ConnectionDialog::kSlowCaption, &ConnectionBoxes::slow},
      {&restartBox, 25, ConnectionDialog::kRestartCaption, &ConnectionBoxes::restart},
      {&rs485Box, 42, ConnectionDialog::kRs485Caption, &ConnectionBoxes::rs485},
      {&directBox, 59, ConnectionDialog::kDirectCaption, &ConnectionBoxes::directRS},
      {&meridan2Box, 110, ConnectionDialog::kMeridan2Caption, &ConnectionBoxes::meridan2expanders},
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

  scanButton = new QPushButton(QString::fromLatin1(ConnectionDialog::kScanCaption), this);
  scanButton->setGeometry(14, 139, 98, 25);
  scanButton->setAutoDefault(false);
  // The platform's own words for OK and Cancel, as in every other dialog on the desktop.
  okButton = new QPushButton(standardButtonText(QDialogButtonBox::Ok), this);
  okButton->setGeometry(124, 139, 53, 25);
  okButton->setDefault(true);
  cancelButton = new QPushButton(standardButtonText(QDialogButtonBox::Cancel), this);
  cancelButton->setGeometry(184, 139, 88, 25);
  cancelButton->setAutoDefault(false);
  connect(scanButton, &QPushButton::clicked, this, &ConnectionWindow::scan);
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  // Esc and the close box reject as well.
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

bool ConnectionWindow::headless() const { return headless_ < 0 ? runningHeadless() : headless_ == 1; }

ModalResult ConnectionWindow::showModal(ConnectionDialog& dialog) {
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

void ConnectionWindow::rebuildList() {
  for (QRadioButton* b : radios_) {
    group_->removeButton(b);
    delete b;
  }
  radios_.clear();
  for (QLabel* l : descriptions_) delete l;
  descriptions_.clear();
  const std::vector<PortEntry>& entries = dialog_->entries();
  // Beside each name: why it is greyed when it is, else what the system says of it.
  std::vector<std::string> described(entries.size());
  std::vector<QString> tips(entries.size());
  bool anyDescribed = false;
  int widest = 0;
  const QFontMetrics metrics(font());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::string adapter = describePort ? describePort(entries[i].name) : std::string();
    described[i] = entries[i].why.empty() ? adapter : entries[i].why;
    QString tip = qtText(described[i]);
    if (!entries[i].whyInFull.empty()) tip += QStringLiteral("\n") + qtText(entries[i].whyInFull);
    if (!entries[i].why.empty() && !adapter.empty()) tip += QStringLiteral("\n") + qtText(adapter);
    tips[i] = tip;
    anyDescribed = anyDescribed || !described[i].empty();
    widest = std::max(widest, metrics.horizontalAdvance(qtText(described[i])));
  }
  // A reason is never cut: the list grows to the longest one (within the screen).
  const int labelWidth = std::max(kDescriptionWidth - 32, std::min(widest + 8, kWidestDescription));
  widenBy(anyDescribed ? labelWidth + 32 : 0);
  // With room to spare the longer kernel names ("ttyACM0") are not cut short.
  const int entryWidth = anyDescribed ? kEntryWidth + 24 : kEntryWidth;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int top = kEntryTop + kEntryPitch * static_cast<int>(i);
    auto* b = new QRadioButton(qtText(entries[i].caption), listContent_);
    b->setGeometry(kEntryLeft, top, entryWidth, kEntryHeight);
    b->setEnabled(entries[i].enabled);
    group_->addButton(b, static_cast<int>(i));
    b->show();
    radios_.push_back(b);
    if (described[i].empty()) continue;
    auto* l = new QLabel(qtText(described[i]), listContent_);
    l->setGeometry(kEntryLeft + entryWidth + 4, top, labelWidth, kEntryHeight);
    l->setEnabled(entries[i].enabled);
    l->setToolTip(tips[i]);
    b->setToolTip(tips[i]);
    // A screen reader says why the port cannot be chosen.
    b->setAccessibleDescription(tips[i]);
    l->show();
    descriptions_.push_back(l);
  }
  listContent_->resize(kEntryLeft + kEntryWidth + kListMargin + extraWidth_,
                       kEntryTop + kEntryPitch * static_cast<int>(entries.size()) + kListMargin);
}

void ConnectionWindow::widenBy(int extra) {
  if (extra == extraWidth_) return;
  const int shift = extra - extraWidth_;
  extraWidth_ = extra;
  setFixedSize(kClientWidth + extra, kClientHeight);
  portList->resize(portList->width() + shift, portList->height());
  // Everything right of the list moves with its right edge; Sc&an stays under it.
  for (QWidget* w : {static_cast<QWidget*>(slowBox), static_cast<QWidget*>(restartBox),
                     static_cast<QWidget*>(rs485Box), static_cast<QWidget*>(directBox),
                     static_cast<QWidget*>(meridan2Box), static_cast<QWidget*>(okButton),
                     static_cast<QWidget*>(cancelButton)})
    w->move(w->x() + shift, w->y());
}

void ConnectionWindow::present(ConnectionDialog& dialog) {
  dialog_ = &dialog;
  rebuildList();
  const int checked = dialog.checkedEntry();
  if (checked >= 0 && static_cast<std::size_t>(checked) < radios_.size()) {
    radios_[static_cast<std::size_t>(checked)]->setChecked(true);
    portList->ensureWidgetVisible(radios_[static_cast<std::size_t>(checked)], 0, kListMargin);
  }

  const ConnectionOffer& shown = dialog.shown();
  const ConnectionOptions& ticks = dialog.checked();
  const std::pair<QCheckBox*, BoxFlag> boxes[] = {
      {slowBox, &ConnectionBoxes::slow},
      {restartBox, &ConnectionBoxes::restart},
      {rs485Box, &ConnectionBoxes::rs485},
      {directBox, &ConnectionBoxes::directRS},
      {meridan2Box, &ConnectionBoxes::meridan2expanders},
  };
  for (const auto& [box, flag] : boxes) {
    box->setChecked(ticks.*flag);
    box->setVisible(shown.*flag);
  }
  scanButton->setVisible(dialog.scanVisible());
  okButton->setEnabled(dialog.okEnabled());

  // The checked entry takes the focus when it can; otherwise the first enabled control.
  if (checked >= 0 && static_cast<std::size_t>(checked) < radios_.size() &&
      radios_[static_cast<std::size_t>(checked)]->isEnabled())
    radios_[static_cast<std::size_t>(checked)]->setFocus();
}

void ConnectionWindow::setControlsEnabled(bool on) {
  for (QWidget* w : {static_cast<QWidget*>(slowBox), static_cast<QWidget*>(restartBox), static_cast<QWidget*>(rs485Box),
                     static_cast<QWidget*>(directBox), static_cast<QWidget*>(meridan2Box),
                     static_cast<QWidget*>(scanButton), static_cast<QWidget*>(okButton), static_cast<QWidget*>(cancelButton)})
    w->setEnabled(on);
  portList->setVisible(on);
}

void ConnectionWindow::scan() {
  if (!dialog_) return;
  // The test processes messages between ports: nothing may be clicked meanwhile.
  setControlsEnabled(false);
  dialog_->scan();
  setControlsEnabled(true);
  present(*dialog_);
}

void ConnectionWindow::entryClicked(int index) {
  if (!dialog_) return;
  dialog_->clickEntry(index);
  okButton->setEnabled(dialog_->okEnabled());
}

}  // namespace isp
