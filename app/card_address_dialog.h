#pragma once
// CardAddressDialog: choose a card address from an unsorted drop-down list. It presents an
// AddressDialogModel and writes the user's selection back into it.
#include <QComboBox>
#include <QDialog>
#include <QPushButton>

#include "platform/selection_dialogs.h"

namespace isp {

class CardAddressDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CardAddressDialog(QWidget* parent = nullptr);

  static constexpr int kClientWidth = 256;
  static constexpr int kClientHeight = 174;

  void present(const AddressDialogModel& m);
  void readBack(AddressDialogModel& m) const;
  // present, wait for the user, readBack. Anything but OK is Cancel.
  ModalResult showModal(AddressDialogModel& m);

  // Esc (27) clicks cancelButton. True when consumed.
  bool handleShortcut(int ch);

  QComboBox* choices;
  QPushButton* okButton;
  QPushButton* cancelButton;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormActivate();
};

}  // namespace isp
