/*
 * Answers three kinds of selection question, either through a modal window or, with no one to
 * answer, through unattendedAnswer on the model's list. Both paths work on the caller's model and
 * return a ModalResult, so callers need not know which ran. Only the unattended path writes to the
 * log.
 */
#include "app/qt_selection_dialogs.h"

#include "app/qt_host.h"

namespace isp {

QtSelectionDialogs::QtSelectionDialogs(QWidget* mainWindow, std::FILE* log)
    : log_(log),
      firmwareChoice_(new FirmwareChoiceDialog(mainWindow)),
      cardAddress_(new CardAddressDialog(mainWindow)),
      expanderChoice_(new ExpanderChoiceDialog(mainWindow)) {}

QtSelectionDialogs::~QtSelectionDialogs() {
  // Windows with a parent go with it; the pointers are empty once they have.
  delete expanderChoice_.data();
  delete cardAddress_.data();
  delete firmwareChoice_.data();
}

// A value forced by setHeadless wins; at -1 the platform is asked anew on each call.
bool QtSelectionDialogs::headless() const { return headless_ < 0 ? runningHeadless() : headless_ == 1; }

void QtSelectionDialogs::logAnswer(const std::string& caption, ModalResult r, const std::string& choice) {
  // The joined temporary lives until fprintf returns, so its c_str() stays valid. Choice "A" with
  // Ok ends the line "-> Ok (A)".
  std::fprintf(log_, "dialog: %s -> %s%s\n", caption.c_str(), r == ModalResult::Ok ? "Ok" : "Cancel",
               choice.empty() ? "" : (" (" + choice + ")").c_str());
  std::fflush(log_);
}

namespace {

std::string selectedText(const ChoiceList& list) {
  // A negative index means no selection: at() is skipped and the log line gets no parentheses.
  return list.selected() >= 0 ? list.at(list.selected()).text : std::string();
}

std::string checkedCount(const CheckList& list) {
  return std::to_string(list.checkedEnabledData().size()) + " of " + std::to_string(list.count()) + " ticked";
}

}  // namespace

ModalResult QtSelectionDialogs::showChoose(ChooseDialogModel& m) {
  if (!headless()) return firmwareChoice_->showModal(m);
  const ModalResult r = unattendedAnswer(m.list);
  logAnswer(m.caption, r, selectedText(m.list));
  return r;
}

ModalResult QtSelectionDialogs::showAddress(AddressDialogModel& m) {
  if (!headless()) return cardAddress_->showModal(m);
  const ModalResult r = unattendedAnswer(m.list);
  logAnswer(m.caption, r, selectedText(m.list));
  return r;
}

ModalResult QtSelectionDialogs::showExpanders(ExpanderDialogModel& m) {
  if (!headless()) return expanderChoice_->showModal(m);
  const ModalResult r = unattendedAnswer(m.list);
  // Logs a tally such as "2 of 5 ticked", since several entries can be ticked at once.
  logAnswer(m.caption, r, checkedCount(m.list));
  return r;
}

}  // namespace isp
