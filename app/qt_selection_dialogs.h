#pragma once
// The selection windows as the program logic sees them: created once, shown modally
// for a caller's model. Without a display nobody can answer them, so each gets the
// answer that leads somewhere without a choice (the preselection, the ticks as
// prepared) or Cancel, and the question is written to the log.
#include <QPointer>
#include <cstdio>

#include "app/card_address_dialog.h"
#include "app/expander_choice_dialog.h"
#include "app/firmware_choice_dialog.h"
#include "platform/selection_dialogs.h"

namespace isp {

class QtSelectionDialogs : public SelectionDialogs {
 public:
  explicit QtSelectionDialogs(QWidget* mainWindow, std::FILE* log = stdout);
  ~QtSelectionDialogs() override;
  QtSelectionDialogs(const QtSelectionDialogs&) = delete;
  QtSelectionDialogs& operator=(const QtSelectionDialogs&) = delete;

  // Forces the unattended behaviour (tests), or the real windows.
  void setHeadless(bool headless) { headless_ = headless ? 1 : 0; }

  ModalResult showChoose(ChooseDialogModel& m) override;
  ModalResult showAddress(AddressDialogModel& m) override;
  ModalResult showExpanders(ExpanderDialogModel& m) override;

  FirmwareChoiceDialog& firmwareChoice() { return *firmwareChoice_; }
  CardAddressDialog& cardAddress() { return *cardAddress_; }
  ExpanderChoiceDialog& expanderChoice() { return *expanderChoice_; }

 private:
  bool headless() const;
  void logAnswer(const std::string& caption, ModalResult r, const std::string& choice);
  std::FILE* log_;
  int headless_ = -1;  // -1: decide from the platform
  QPointer<FirmwareChoiceDialog> firmwareChoice_;
  QPointer<CardAddressDialog> cardAddress_;
  QPointer<ExpanderChoiceDialog> expanderChoice_;
};

}  // namespace isp
