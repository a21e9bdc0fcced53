/*
 * Drives the three modal selection windows (firmware or device, card address, expanders) through
 * real Qt widgets and checks layout, key handling and what comes back to the caller. A test fills
 * a model, hands it to a window through present() or showModal(), acts as the user, then reads the
 * result from the widgets or from the same model. The modal runs go through the fixture's
 * whileShown, which queues the user's actions before the blocking call starts. The last two tests
 * go through QtSelectionDialogs, once without a display, where the answers are logged, and once
 * with the window shown repeatedly.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "app/card_address_dialog.h"
#include "app/expander_choice_dialog.h"
#include "app/firmware_choice_dialog.h"
#include "app/qt_text.h"
#include "app/qt_selection_dialogs.h"

namespace isp {
namespace {

// Shared by the tests of this suite. QApplication keeps references to argc and argv, so these are
// static and outlive the function. A process can hold one application object, hence the qApp check
// before creating it.
struct Dialogs : ::testing::Test {
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_app_dialogs";
    static char* argv[] = {name, nullptr};
    if (!qApp) new QApplication(argc, argv);
  }

  // Runs `show` (which opens a modal window) and, once the window is up, `act` as the
  // user. A window still open after the act is a failure: it is closed so the test ends.
  template <class Show>
  ModalResult whileShown(QDialog& dialog, Show show, const std::function<void()>& act) {
    // Set inside the timer callback. If show() returned without running an event loop, the
    // callback would not have run and the check below would report it, so a test cannot pass with
    // its user actions skipped.
    bool acted = false;
    // The timer must be queued before show() is called, because show() blocks until the window
    // closes. With zero delay it fires once the modal loop processes events. The callback reads
    // this function's locals by reference, which works because the function is still waiting in
    // show().
    QTimer::singleShot(0, &dialog, [&] {
      EXPECT_TRUE(dialog.isVisible());
      act();
      acted = true;
      // Closing hides the window at once; the modal loop ends when control returns to it.
      if (dialog.isVisible()) {
        // Record the failure first, then reject, so that a key the window ignored gives a failed
        // test and not a run that hangs in the modal loop.
        ADD_FAILURE() << "window still open after the user's keys";
        dialog.reject();
      }
    });
    const ModalResult r = show();
    EXPECT_TRUE(acted);
    return r;
  }
};

// Pins positions in pixels, so moving a control means changing this test too. The controls are
// laid out around the middle: in the 488 wide window the OK button covers 200 to 288, leaving 200
// on both sides.
TEST_F(Dialogs, WindowsHaveTheirSizesAndControlsTheirPlaces) {
  FirmwareChoiceDialog ch;
  EXPECT_EQ(ch.size(), QSize(488, 210));
  EXPECT_EQ(ch.explanation->geometry(), QRect(12, 16, 464, 49));
  EXPECT_EQ(ch.explanation->font().pixelSize(), 13);
  EXPECT_EQ(ch.choices->geometry(), QRect(12, 88, 464, 21));
  EXPECT_EQ(ch.choices->maxVisibleItems(), 12);
  EXPECT_FALSE(ch.choices->isEditable());
  EXPECT_EQ(ch.okButton->geometry(), QRect(200, 128, 88, 25));
  EXPECT_TRUE(ch.okButton->isDefault());
  EXPECT_EQ(ch.cancelButton->geometry(), QRect(183, 168, 121, 25));

  CardAddressDialog adr;
  EXPECT_EQ(adr.size(), QSize(256, 174));
  EXPECT_EQ(adr.choices->geometry(), QRect(56, 40, 144, 21));
  // Matches the 17 entries of the address list, "auto" and sixteen numbers, so the opened list
  // needs no scrolling.
  EXPECT_EQ(adr.choices->maxVisibleItems(), 17);
  EXPECT_EQ(adr.okButton->geometry(), QRect(84, 88, 88, 25));
  EXPECT_TRUE(adr.okButton->isDefault());
  EXPECT_EQ(adr.cancelButton->geometry(), QRect(68, 128, 121, 25));

  ExpanderChoiceDialog exp;
  // The starting height belongs to a list of 68 pixels: 68 plus 34 for the margins gives 102. The
  // same 34 holds when the window grows for more rows.
  EXPECT_EQ(exp.size(), QSize(944, 102));
  EXPECT_EQ(exp.moduleList->geometry(), QRect(16, 16, 721, 68));
  EXPECT_EQ(exp.moduleList->font().pixelSize(), 13);
  EXPECT_EQ(exp.allButton->geometry(), QRect(746, 16, 72, 25));
  EXPECT_EQ(exp.noneButton->geometry(), QRect(746, 48, 72, 25));
  EXPECT_EQ(exp.okButton->geometry(), QRect(859, 16, 54, 25));
  EXPECT_TRUE(exp.okButton->isDefault());
  EXPECT_EQ(exp.cancelButton->geometry(), QRect(842, 48, 88, 25));
  EXPECT_TRUE(exp.windowFlags() & Qt::WindowMinimizeButtonHint);
}

// The widgets Tab visits, in order, starting after the window itself.
std::vector<QWidget*> tabOrder(QWidget& window) {
  // The focus chain is a ring that leads back to the window, which is what ends the loop.
  // Visibility is asked relative to the window because these windows are not shown here, and a
  // plain isVisible() would be false for their children.
  std::vector<QWidget*> out;
  for (QWidget* w = window.nextInFocusChain(); w != &window; w = w->nextInFocusChain())
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&window)) out.push_back(w);
  return out;
}

// The comparison is exact, so a new control that takes Tab focus, or one created in another order,
// shows up here.
TEST_F(Dialogs, TabGoesFromTheListToTheButtons) {
  FirmwareChoiceDialog ch;
  EXPECT_EQ(tabOrder(ch), (std::vector<QWidget*>{ch.choices, ch.okButton, ch.cancelButton}));
  CardAddressDialog adr;
  EXPECT_EQ(tabOrder(adr), (std::vector<QWidget*>{adr.choices, adr.okButton, adr.cancelButton}));
  ExpanderChoiceDialog exp;
  EXPECT_EQ(tabOrder(exp),
            (std::vector<QWidget*>{exp.moduleList, exp.allButton, exp.noneButton, exp.okButton, exp.cancelButton}));
}

TEST_F(Dialogs, ChooseShowsTheSortedRowsWithTheirDataAndTexts) {
  FirmwareChoiceDialog ch;
  ChooseDialogModel m;
  // The rows are given out of order on purpose. Sorting by text gives Alarm panel (7), Keypad
  // (19), Zone expander (40), and the number has to travel with its text.
  fillChooseDevice(m, {{40, "Zone expander", ""}, {7, "Alarm panel", " (chip B)"}, {19, "Keypad", ""}});
  ch.present(m);
  EXPECT_EQ(ch.windowTitle(), "Choose device");
  EXPECT_EQ(ch.explanation->text(), "Unknown firmware in file. Please choose device to continue.");
  // The platform's standard texts stand for the model's "&Ok" and "&Cancel".
  EXPECT_EQ(ch.okButton->text(), standardButtonText(QDialogButtonBox::Ok));
  EXPECT_EQ(ch.cancelButton->text(), standardButtonText(QDialogButtonBox::Cancel));
  // Without this, the two comparisons above would also pass if both texts were empty.
  EXPECT_FALSE(ch.okButton->text().isEmpty());
  ASSERT_EQ(ch.choices->count(), 3);
  EXPECT_EQ(ch.choices->itemText(0), "Alarm panel (chip B)");
  EXPECT_EQ(ch.choices->itemData(0).toInt(), 7);
  EXPECT_EQ(ch.choices->itemText(2), "Zone expander");
  EXPECT_EQ(ch.choices->itemData(2).toInt(), 40);
  // No row is preselected, so the user has to make a choice actively.
  EXPECT_EQ(ch.choices->currentIndex(), -1);
}

TEST_F(Dialogs, ChooseReturnsTheRowPickedByKeyboard) {
  FirmwareChoiceDialog ch;
  ChooseDialogModel m;
  fillChooseDevice(m, {{40, "Zone expander", ""}, {7, "Alarm panel", ""}, {19, "Keypad", ""}});
  const ModalResult r = whileShown(ch, [&] { return ch.showModal(m); }, [&] {
    EXPECT_EQ(ch.focusWidget(), ch.choices);  // the list has the focus when the window opens
    // The list opens with no current row, so the start is set to row 0. Down then moves to row 1,
    // and Return, sent to the list and not to the button, must still end the window with Ok.
    ch.choices->setCurrentIndex(0);
    QTest::keyClick(ch.choices, Qt::Key_Down);
    QTest::keyClick(ch.choices, Qt::Key_Return);
  });
  EXPECT_EQ(r, ModalResult::Ok);
  EXPECT_EQ(m.list.selectedData(), 19);  // "Keypad", second in text order
}

// Ok and "something was chosen" are separate facts: the result is Ok while the selection is empty.
// A caller has to check selectedData() before using it.
TEST_F(Dialogs, OkWithoutAChoiceLeavesNothingSelected) {
  FirmwareChoiceDialog ch;
  ChooseDialogModel m;
  fillChooseFirmware(m, {" 1: Panel v1.00", " 2: Keypad v2.00"});
  const ModalResult r =
      whileShown(ch, [&] { return ch.showModal(m); }, [&] { QTest::keyClick(ch.okButton, Qt::Key_Space); });
  EXPECT_EQ(r, ModalResult::Ok);
  EXPECT_EQ(m.list.selectedData(), std::nullopt);
}

// Runs three ways of leaving against three windows, nine combinations, with fresh windows and
// models in each pass so that nothing carries over.
TEST_F(Dialogs, EscAndTheCloseBoxCancelEveryWindow) {
  enum class How { Esc, Close, CancelButton };
  for (How how : {How::Esc, How::Close, How::CancelButton}) {
    FirmwareChoiceDialog ch;
    ChooseDialogModel cm;
    fillChooseFirmware(cm, {" 1: a", " 2: b"});
    // A valid selection is present, so Cancel must come from the way the window was left and not
    // from an empty choice.
    cm.list.select(0);
    CardAddressDialog adr;
    AddressDialogModel am;
    fillCardAddress(am, 3);
    ExpanderChoiceDialog exp;
    ExpanderDialogModel em;
    prepareExpanders(em);
    em.list.add("0x0001 (Zone expander): v1.00", 1, true, true);

    // Builds the user action for one window. The returned closure outlives this call, so it copies
    // the pointers and the enum, while the reference to d stays bound to the dialog declared in
    // the loop body.
    const auto act = [how](QDialog& d, QWidget* focus, QPushButton* cancel) {
      return [how, &d, focus, cancel] {
        switch (how) {
          // Sent to the control that has the focus, not to the window, because that is where a
          // real key press arrives.
          case How::Esc: QTest::keyClick(focus, Qt::Key_Escape); break;
          case How::Close: d.close(); break;
          case How::CancelButton: QTest::mouseClick(cancel, Qt::LeftButton); break;
        }
      };
    };
    EXPECT_EQ(whileShown(ch, [&] { return ch.showModal(cm); }, act(ch, ch.choices, ch.cancelButton)),
              ModalResult::Cancel);
    EXPECT_EQ(whileShown(adr, [&] { return adr.showModal(am); }, act(adr, adr.choices, adr.cancelButton)),
              ModalResult::Cancel);
    EXPECT_EQ(whileShown(exp, [&] { return exp.showModal(em); }, act(exp, exp.moduleList, exp.cancelButton)),
              ModalResult::Cancel);
  }
}

// Code 27 must be reported as taken and must click Cancel once; 13 and 1 must be reported as not
// taken and leave the counter alone. The counter is shared with the second window, so its expected
// value there is 2 and not 1.
TEST_F(Dialogs, EscIsTakenByTheWindowBeforeTheFocusedControl) {
  FirmwareChoiceDialog ch;
  int cancelled = 0;
  QObject::connect(ch.cancelButton, &QPushButton::clicked, [&] { ++cancelled; });
  EXPECT_TRUE(ch.handleShortcut(27));
  EXPECT_FALSE(ch.handleShortcut(13));
  EXPECT_FALSE(ch.handleShortcut(1));
  EXPECT_EQ(cancelled, 1);
  CardAddressDialog adr;
  QObject::connect(adr.cancelButton, &QPushButton::clicked, [&] { ++cancelled; });
  // The key goes to the OK button, yet it is Cancel that must be clicked.
  QTest::keyClick(adr.okButton, Qt::Key_Escape);
  EXPECT_EQ(cancelled, 2);
}

TEST_F(Dialogs, CardAddressShowsThePreselectionAndEnterTakesIt) {
  // One window serves the three cases, so a preselection left over from the previous showing would
  // be caught.
  CardAddressDialog adr;
  struct Case {
    std::uint16_t remembered;
    QString shown;
    std::int32_t data;
  };
  // Zero is an ordinary address and must not be mistaken for "nothing remembered"; 255 is the
  // value that stands for "auto".
  const Case cases[] = {{255, "auto", 255}, {9, "9", 9}, {0, "0", 0}};
  for (const Case& c : cases) {
    AddressDialogModel m;
    fillCardAddress(m, c.remembered);
    const ModalResult r = whileShown(adr, [&] { return adr.showModal(m); }, [&] {
      EXPECT_EQ(adr.windowTitle(), "Choose card address");
      EXPECT_EQ(adr.focusWidget(), adr.choices);
      EXPECT_EQ(adr.choices->count(), 17);
      EXPECT_EQ(adr.choices->currentText(), c.shown);
      QTest::keyClick(adr.choices, Qt::Key_Return);
    });
    EXPECT_EQ(r, ModalResult::Ok);
    EXPECT_EQ(m.list.selectedData(), c.data);
  }
}

// "auto" carries 255 but stands first, so the order is not that of the numbers. Two steps down
// from it reach address 1.
TEST_F(Dialogs, CardAddressKeyboardMovesInListOrder) {
  CardAddressDialog adr;
  AddressDialogModel m;
  fillCardAddress(m, 255);
  const ModalResult r = whileShown(adr, [&] { return adr.showModal(m); }, [&] {
    QTest::keyClick(adr.choices, Qt::Key_Down);  // "auto" -> "0"
    QTest::keyClick(adr.choices, Qt::Key_Down);  // -> "1"
    QTest::keyClick(adr.choices, Qt::Key_Return);
  });
  EXPECT_EQ(r, ModalResult::Ok);
  EXPECT_EQ(m.list.selectedData(), 1);
}

// Four rows covering the four combinations of enabled and ticked, in that argument order: on/on,
// on/off, off/off, off/on. The last one, ticked but disabled, is what tells "ticked" apart from
// "ticked and allowed to be updated" in the tests below.
ExpanderDialogModel expanderRows() {
  ExpanderDialogModel m;
  prepareExpanders(m);
  m.list.add("0x0001 (Zone expander ): v1.02 2020-01-01", 1, true, true);
  m.list.add("0x0002 (Zone expander ): v1.02 2020-01-01", 2, true, false);
  m.list.add("0x0003 (Relay expander): v2.00 2019-05-05", 3, false, false);
  m.list.add("0x0004 (Relay expander): ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)", 4, false, true);
  // Called after the rows are added, since it takes their final count.
  m.fitRows(m.list.count());
  return m;
}

// Reads the ticks from the widget items and not from the model, so the tests see what the user
// sees.
std::vector<Qt::CheckState> shownChecks(const ExpanderChoiceDialog& exp) {
  std::vector<Qt::CheckState> out;
  for (int i = 0; i < exp.moduleList->count(); ++i) out.push_back(exp.moduleList->item(i)->checkState());
  return out;
}

TEST_F(Dialogs, ExpanderRowsShowTheirTicksAndEnabledStates) {
  ExpanderChoiceDialog exp;
  const ExpanderDialogModel m = expanderRows();
  exp.present(m);
  EXPECT_EQ(exp.windowTitle(), "Choose which ones you want to update");
  EXPECT_EQ(exp.allButton->text(), "&All");
  EXPECT_EQ(exp.noneButton->text(), "&None");
  ASSERT_EQ(exp.moduleList->count(), 4);
  EXPECT_EQ(exp.moduleList->item(3)->text(), QString::fromStdString(m.list.at(3).text));
  // The address is kept as item data, apart from the text and the row index: row 2 holds address
  // 3.
  EXPECT_EQ(exp.moduleList->item(2)->data(Qt::UserRole).toInt(), 3);
  EXPECT_TRUE(exp.moduleList->item(0)->flags() & Qt::ItemIsEnabled);
  EXPECT_FALSE(exp.moduleList->item(2)->flags() & Qt::ItemIsEnabled);
  EXPECT_EQ(shownChecks(exp), (std::vector<Qt::CheckState>{Qt::Checked, Qt::Unchecked, Qt::Unchecked, Qt::Checked}));
  // Ticks are the choice here; no row is to be highlighted when the list is filled.
  EXPECT_TRUE(exp.moduleList->selectedItems().isEmpty());
}

TEST_F(Dialogs, AllAndNoneButtonsLeaveDisabledRowsAlone) {
  ExpanderChoiceDialog exp;
  // The model is a temporary that is gone after this statement, so the clicks below work on state
  // held by the window.
  exp.present(expanderRows());
  QTest::mouseClick(exp.allButton, Qt::LeftButton);
  EXPECT_EQ(shownChecks(exp), (std::vector<Qt::CheckState>{Qt::Checked, Qt::Checked, Qt::Unchecked, Qt::Checked}));
  QTest::mouseClick(exp.noneButton, Qt::LeftButton);
  EXPECT_EQ(shownChecks(exp), (std::vector<Qt::CheckState>{Qt::Unchecked, Qt::Unchecked, Qt::Unchecked, Qt::Checked}));
  // Row 3 is still ticked at this point, but it is disabled and therefore does not count.
  EXPECT_FALSE(exp.checks().anyEnabledChecked());
}

// Follows the ticks through the window and back into the model. The rows start as 1 and 4 ticked;
// None clears 1, Space ticks 2, and the forced tick on 3 is on a disabled row. The update list is
// then {2}.
TEST_F(Dialogs, ExpanderKeysTickAndOkReturnsTheTicks) {
  ExpanderChoiceDialog exp;
  ExpanderDialogModel m = expanderRows();
  const ModalResult r = whileShown(exp, [&] { return exp.showModal(m); }, [&] {
    // Alt+N ("&None"), then Space on the second row, then Enter.
    exp.activateWindow();
    // The Alt shortcuts are matched against the active window, so sending one earlier could do
    // nothing. A failed ASSERT leaves just this lambda; whileShown then finds the window open and
    // closes it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&exp));
    QTest::keyClick(&exp, Qt::Key_N, Qt::AltModifier);
    // A mnemonic presses its button visibly first; the click follows shortly.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !exp.checks().at(0).checked; }));
    exp.moduleList->setCurrentRow(1);
    QTest::keyClick(exp.moduleList, Qt::Key_Space);
    // A disabled row cannot be ticked by the user.
    exp.moduleList->item(2)->setCheckState(Qt::Checked);
    QTest::keyClick(exp.moduleList, Qt::Key_Return);
  });
  EXPECT_EQ(r, ModalResult::Ok);
  EXPECT_EQ(m.list.checkedEnabledData(), std::vector<std::int32_t>{2});
  // Being ticked here and absent from the list above shows that disabled rows are filtered when
  // the list is read, not unticked.
  EXPECT_TRUE(m.list.at(3).checked);  // disabled rows keep what the caller gave them
}

TEST_F(Dialogs, ExpanderAltAChecksEveryEnabledRow) {
  ExpanderChoiceDialog exp;
  ExpanderDialogModel m = expanderRows();
  const ModalResult r = whileShown(exp, [&] { return exp.showModal(m); }, [&] {
    exp.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&exp));
    QTest::keyClick(&exp, Qt::Key_A, Qt::AltModifier);
    // Waits on row 1 because row 0 is ticked from the start and would satisfy the wait before the
    // click had happened.
    EXPECT_TRUE(QTest::qWaitFor([&] { return exp.checks().at(1).checked; }));
    QTest::keyClick(exp.moduleList, Qt::Key_Return);
  });
  EXPECT_EQ(r, ModalResult::Ok);
  EXPECT_EQ(m.list.checkedEnabledData(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(m.list.at(2).checked);
}

// The list needs 16 pixels a row plus 4: ten rows give 164, and 34 more give a window of 198. The
// width stays at 944.
TEST_F(Dialogs, ExpanderWindowGrowsWithItsRows) {
  ExpanderChoiceDialog exp;
  ExpanderDialogModel m;
  prepareExpanders(m);
  for (int a = 0; a < 10; ++a) m.list.add("row", a, true, true);
  m.fitRows(m.list.count());
  exp.present(m);
  EXPECT_EQ(exp.moduleList->height(), 164);
  EXPECT_EQ(exp.size(), QSize(944, 198));
  // Rows of 16 pixels: all ten fit without scrolling.
  EXPECT_EQ(exp.moduleList->sizeHintForRow(0), 16);
  prepareExpanders(m);
  exp.present(m);
  // Preparing the model again drops the fitted size, and the same window must shrink back as well
  // as grow.
  EXPECT_EQ(exp.size(), QSize(944, 102));
}

// Centred across, with a third of the spare height above. First case: (1280 - 944) / 2 = 168 and
// (900 - 136) / 3 = 254, rounded down. In the second the window is taller than the area, and the
// negative offset becomes 0. In the third the area starts at 30, which is added to the 272.
TEST_F(Dialogs, ExpanderWindowSitsAtAThirdOfTheFreeHeight) {
  struct Case {
    QRect area;
    QSize window;
    QPoint at;
  };
  const Case cases[] = {
      {{0, 0, 1280, 900}, {944, 136}, {168, 254}},
      {{0, 0, 1280, 400}, {944, 584}, {168, 0}},
      {{0, 30, 1920, 1050}, {944, 232}, {488, 30 + 272}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpanderChoiceDialog::placement(c.area, c.window), c.at);
}

TEST_F(Dialogs, UnattendedWindowsAnswerWithoutShowingAndSayWhat) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  QWidget main;
  QtSelectionDialogs d(&main, log);
  d.setHeadless(true);

  AddressDialogModel am;
  fillCardAddress(am, 255);
  // The preselected "auto" is accepted, whereas the device list below has no preselection and so
  // answers Cancel, seen by the caller as no value.
  EXPECT_EQ(chooseFrom(d, am), 255);
  ChooseDialogModel cm;
  fillChooseDevice(cm, {{5, "Keypad", ""}});
  EXPECT_EQ(chooseFrom(d, cm), std::nullopt);
  ExpanderDialogModel em = expanderRows();
  EXPECT_TRUE(chooseExpanders(d, em));
  EXPECT_FALSE(d.firmwareChoice().isVisible());

  // Needed between writing and reading on the same stream. One byte less than the buffer is read,
  // and the string is built from the count returned.
  std::rewind(log);
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, log);
  std::fclose(log);
  const std::string text(buf, n);
  EXPECT_NE(text.find("dialog: Choose card address -> Ok (auto)"), std::string::npos) << text;
  EXPECT_NE(text.find("dialog: Choose device -> Cancel"), std::string::npos) << text;
  // Two of the four rows are ticked, but one of them is disabled, so the count reported is 1.
  EXPECT_NE(text.find("dialog: Choose which ones you want to update -> Ok (1 of 4 ticked)"), std::string::npos)
      << text;
}

TEST_F(Dialogs, AttendedWindowsAreReusedForEachShowing) {
  QWidget main;
  QtSelectionDialogs d(&main);
  d.setHeadless(false);
  // The second pass starts from a fresh model at "auto", so the first pick must not survive in the
  // reused window.
  for (std::int32_t pick : {4, 11}) {
    AddressDialogModel m;
    fillCardAddress(m, 255);
    const ModalResult r = whileShown(d.cardAddress(), [&] { return d.showAddress(m); }, [&] {
      // "auto" takes index 0, so address 4 sits at index 5 and address 11 at index 12.
      d.cardAddress().choices->setCurrentIndex(pick + 1);
      QTest::mouseClick(d.cardAddress().okButton, Qt::LeftButton);
    });
    EXPECT_EQ(r, ModalResult::Ok);
    EXPECT_EQ(m.list.selectedData(), pick);
  }
}

}  // namespace
}  // namespace isp
