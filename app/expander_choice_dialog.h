#pragma once
// ExpanderChoiceDialog: tick the expander modules to update. It presents an ExpanderDialogModel;
// the user's ticks (by click, Space, "&All" or "&None") go back into it.
#include <QListWidget>
#include <QPushButton>

#include "app/choice_dialog.h"

namespace isp {

class ExpanderChoiceDialog : public ChoiceDialog {
  Q_OBJECT
 public:
  explicit ExpanderChoiceDialog(QWidget* parent = nullptr);

  static constexpr int kClientWidth = 944;
  static constexpr int kClientHeight = 102;

  // Rows, ticks, enabled states, captions; the list and the window grow with the
  // model's list height; nothing is selected.
  void present(const ExpanderDialogModel& m);
  void readBack(ExpanderDialogModel& m) const;
  // present, place, wait for the user, readBack. Anything but OK is Cancel.
  ModalResult showModal(ExpanderDialogModel& m);

  // Top-left for a window of `window` size (frame included): centred across the work
  // area, its top at one third of the height left free (never above the work area).
  static QPoint placement(const QRect& workArea, const QSize& window);

  // "&All" and "&None": every enabled row ticked or unticked.
  void checkAll();
  void checkNone();
  // The ticks as the window holds them now.
  const CheckList& checks() const { return list_; }

  QListWidget* moduleList;
  QPushButton* allButton;
  QPushButton* noneButton;

 private:
  void showChecks();
  CheckList list_;
  bool showing_ = false;
};

}  // namespace isp
