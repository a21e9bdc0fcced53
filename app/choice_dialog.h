#pragma once
// What the choice windows have in common. Each is created once as a child of the main
// window and shown modally for a caller's model: a fixed-size dialog in the small
// system font, an OK button (the default) and a Cancel button, and one answer, OK or
// Cancel. DropDownChoiceDialog adds the drop-down list that FirmwareChoiceDialog and
// CardAddressDialog pick from; ExpanderChoiceDialog brings its own check list.
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <initializer_list>
#include <string>

#include "platform/selection_dialogs.h"

namespace isp {

class ChoiceDialog : public QDialog {
  Q_OBJECT
 public:
  // Esc (27) clicks cancelButton. True when consumed.
  bool handleShortcut(int ch);

  QPushButton* okButton = nullptr;
  QPushButton* cancelButton = nullptr;

 protected:
  // `extraFlags` adds title-bar buttons to the system menu and close box.
  ChoiceDialog(QWidget* parent, QSize client, Qt::WindowFlags extraFlags = {});

  // Called after the window's own controls exist, so that Tab reaches the buttons last.
  void addButtons(const QRect& ok, const QRect& cancel);
  void setButtonCaptions(const std::string& ok, const std::string& cancel);
  // Shows the window and waits for the user. Anything but OK is Cancel.
  ModalResult waitForAnswer();
  // The window sees Esc before whichever of `controls` (or the window itself) has the focus.
  void takeEscapeFirst(std::initializer_list<QWidget*> controls);
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// One row picked from a drop-down list that has the focus when the window opens.
class DropDownChoiceDialog : public ChoiceDialog {
  Q_OBJECT
 public:
  QComboBox* choices = nullptr;

 protected:
  DropDownChoiceDialog(QWidget* parent, QSize client, const QRect& list, int visibleRows);
  // Buttons below the list; Esc is taken by the window from then on.
  void addButtons(const QRect& ok, const QRect& cancel);
  // The rows in the list's order, with their data, and the list's selection.
  void showRows(const ChoiceList& list);
  // The selected row back into the list (the control shows the list's rows in order).
  void readRows(ChoiceList& list) const;
  void showEvent(QShowEvent* event) override;
};

}  // namespace isp
