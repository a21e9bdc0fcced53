/*
 * Exercises the list models behind the selection windows, the functions that fill them, and the
 * loops that repeat a window until its answer can be used. No real window opens: the models are
 * plain objects, and a scripted implementation of the dialog interface edits the list it is handed
 * and returns a prepared result. In the loop tests control passes from chooseFrom or
 * chooseExpanders into that script and back, and the model carries the user's changes between
 * them. Tables of cases cover the limits, such as address 15 against 16 and row counts around 4
 * and 32.
 */
#include "platform/selection_dialogs.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace isp {
namespace {

std::vector<std::string> textsOf(const ChoiceList& l) {
  std::vector<std::string> out;
  for (const ChoiceItem& i : l.items()) out.push_back(i.text);
  return out;
}

TEST(ChoiceList, SortedListOrdersByTextWhateverTheAddingOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::int32_t>> adds;
    std::vector<std::string> expected;
  };
  // Numbers sort as text, so the padding matters: a space (0x20) is below '1' (0x31), which puts "
  // 9: one" ahead of "10: ten".
  const Case cases[] = {
      {{{"Keypad", 3}, {"Alarm panel", 1}, {"Expander", 2}}, {"Alarm panel", "Expander", "Keypad"}},
      {{{"beta", 2}, {"Alpha", 1}, {"gamma", 3}}, {"Alpha", "beta", "gamma"}},
      // Letter case only breaks ties: upper case (smaller byte) first.
      {{{"module", 2}, {"Module", 1}}, {"Module", "module"}},
      {{{" 9: one", 9}, {"10: ten", 10}, {" 1: first", 1}}, {" 1: first", " 9: one", "10: ten"}},
      {{{"same", 1}, {"same", 2}}, {"same", "same"}},
  };
  for (const Case& c : cases) {
    ChoiceList l(true);
    for (const auto& [text, data] : c.adds) l.add(text, data);
    EXPECT_EQ(textsOf(l), c.expected);
    // Every row still carries the data it was added with.
    for (const auto& [text, data] : c.adds) {
      // Data values are distinct within a case, so each finds its own row even when two texts are
      // equal. A missing row gives a negative index, and the ASSERT stops before at() would use
      // it.
      const int at = l.indexOfData(data);
      ASSERT_GE(at, 0);
      EXPECT_EQ(l.at(at).text, text);
    }
  }
}

// The table above compares texts alone and could not notice two equal rows trading places; the
// data values 1 and 2 make the order visible.
TEST(ChoiceList, EqualTextsKeepTheirAddingOrder) {
  ChoiceList l(true);
  l.add("same", 1);
  l.add("same", 2);
  EXPECT_EQ(l.at(0).data, 1);
  EXPECT_EQ(l.at(1).data, 2);
}

TEST(ChoiceList, UnsortedListKeepsTheAddingOrder) {
  ChoiceList l(false);
  // Sorting would put the digits before the letters and give "1", "3", "auto", so the expected
  // order can only come from leaving the rows where they were added.
  l.add("auto", 255);
  l.add("3", 3);
  l.add("1", 1);
  EXPECT_EQ(textsOf(l), (std::vector<std::string>{"auto", "3", "1"}));
}

TEST(ChoiceList, SelectionFollowsItsRowAndClearsWithTheList) {
  ChoiceList l(true);
  l.add("m", 13);
  l.select(0);
  l.add("a", 1);  // lands above the selected row
  EXPECT_EQ(l.selected(), 1);
  EXPECT_EQ(l.selectedData(), 13);
  l.add("z", 26);
  EXPECT_EQ(l.selectedData(), 13);
  // With three rows, index 7 is out of range: it drops the current selection instead of keeping
  // it.
  l.select(7);
  EXPECT_EQ(l.selected(), -1);
  EXPECT_EQ(l.selectedData(), std::nullopt);
  // Selects a row again so that clear() has a selection to remove along with the rows.
  l.select(2);
  l.clear();
  EXPECT_EQ(l.count(), 0);
  EXPECT_EQ(l.selectedData(), std::nullopt);
}

TEST(SelectionFill, CardAddressOffersAutoAndSixteenAddresses) {
  struct Case {
    std::uint16_t remembered;
    std::int32_t preselected;
  };
  // Values 0 to 15 select their own address; anything above, from 16 on, falls back to "auto",
  // whose data is 255.
  const Case cases[] = {{0, 0}, {7, 7}, {15, 15}, {16, 255}, {255, 255}, {1023, 255}};
  for (const Case& c : cases) {
    AddressDialogModel m;
    // The leftover row shows that filling empties the list first: 1 "auto" row plus 16 addresses
    // must give exactly 17.
    m.list.add("stale", 99);
    fillCardAddress(m, c.remembered);
    EXPECT_EQ(m.caption, "Choose card address");
    ASSERT_EQ(m.list.count(), 17);
    EXPECT_EQ(m.list.at(0).text, "auto");
    EXPECT_EQ(m.list.at(0).data, 255);
    // "auto" takes row 0, so address a sits at row a + 1; address 15 is the last row, 16.
    for (int a = 0; a <= 15; ++a) {
      EXPECT_EQ(m.list.at(a + 1).text, std::to_string(a));
      EXPECT_EQ(m.list.at(a + 1).data, a);
    }
    EXPECT_EQ(m.list.selectedData(), c.preselected) << c.remembered;
    EXPECT_EQ(m.okCaption, "&Ok");
    EXPECT_EQ(m.cancelCaption, "&Cancel");
  }
}

TEST(SelectionFill, ChooseDeviceListsKnownTypesByNameWithNothingSelected) {
  ChooseDialogModel m;
  m.list.add("old", 1);
  m.list.select(0);
  // The third field is appended to the name without a separator, so it has to bring its own
  // leading space. Rows are ordered by name and not by number, which is why 200 ends up last.
  fillChooseDevice(m, {{200, "Zone expander", ""}, {12, "Alarm panel", " (chip B)"}, {57, "Keypad", ""}});
  EXPECT_EQ(m.caption, "Choose device");
  EXPECT_EQ(m.text, "Unknown firmware in file. Please choose device to continue.");
  EXPECT_EQ(textsOf(m.list), (std::vector<std::string>{"Alarm panel (chip B)", "Keypad", "Zone expander"}));
  EXPECT_EQ(m.list.at(0).data, 12);
  EXPECT_EQ(m.list.at(2).data, 200);
  EXPECT_EQ(m.list.selected(), -1);
}

TEST(SelectionFill, ChooseFirmwareCarriesTheEntryNumberWhateverTheOrder) {
  ChooseDialogModel m;
  const std::vector<std::string> descriptions = {" 1: Panel v2.01", " 2: Keypad v1.10", " 3: Expander v3.00"};
  fillChooseFirmware(m, descriptions);
  EXPECT_EQ(m.caption, "Choose firmware");
  EXPECT_EQ(m.text, "File contains several firmwares. Please choose firmware to use.");
  ASSERT_EQ(m.list.count(), 3);
  for (int i = 0; i < 3; ++i) {
    // Entry numbers start at 1 while the vector starts at 0, so descriptions[0] must be stored
    // with data 1. Looking up by data keeps the check independent of the row order.
    const int at = m.list.indexOfData(i + 1);
    ASSERT_GE(at, 0);
    EXPECT_EQ(m.list.at(at).text, descriptions[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(m.list.selected(), -1);
}

TEST(CheckList, AllAndNoneChangeOnlyEnabledRows) {
  struct Row {
    bool enabled, checked, afterAll, afterNone;
  };
  const Row rows[] = {
      {true, false, true, false},
      {true, true, true, false},
      {false, false, false, false},  // "&All" leaves a disabled, unchecked row unchecked
      {false, true, true, true},     // "&None" leaves a disabled, checked row checked
  };
  // One list goes through both steps, so the afterNone column describes checkNone() applied to
  // what checkAll() left behind, not to the initial ticks.
  CheckList l;
  for (const Row& r : rows) l.add("row", 0, r.enabled, r.checked);
  l.checkAll();
  for (int i = 0; i < l.count(); ++i) EXPECT_EQ(l.at(i).checked, rows[i].afterAll) << "All, row " << i;
  l.checkNone();
  for (int i = 0; i < l.count(); ++i) EXPECT_EQ(l.at(i).checked, rows[i].afterNone) << "None, row " << i;
}

TEST(CheckList, UserTogglesOnlyEnabledRows) {
  CheckList l;
  l.add("on", 0x10, true, false);
  l.add("off", 0x11, false, false);
  l.toggleByUser(0);
  l.toggleByUser(1);
  EXPECT_TRUE(l.at(0).checked);
  EXPECT_FALSE(l.at(1).checked);
  l.setChecked(1, true);  // the caller may tick a disabled row, but it never counts
  EXPECT_EQ(l.checkedEnabledData(), std::vector<std::int32_t>{0x10});
  EXPECT_EQ(l.enabledCount(), 1);
  // The second toggle clears row 0. Row 1 is still ticked at this point, but being disabled it
  // does not make anyEnabledChecked() true.
  l.toggleByUser(0);
  EXPECT_FALSE(l.anyEnabledChecked());
}

TEST(ExpanderDialog, GrowsSixteenPixelsPerRowBeyondFourUpToThirtyTwo) {
  struct Case {
    int rows, listHeight, windowHeight;
  };
  // The list is 68 high for up to 4 rows, then 16 more per row until 32. Ten rows give 68 + 6 * 16
  // = 164, and 40 rows are held at 68 + 28 * 16 = 516. The window adds a constant 68 to the list,
  // so ten rows need 232.
  const Case cases[] = {{0, 68, 136}, {4, 68, 136}, {5, 84, 152}, {10, 164, 232}, {32, 516, 584}, {40, 516, 584}};
  for (const Case& c : cases) {
    ExpanderDialogModel m;
    m.fitRows(c.rows);
    EXPECT_EQ(m.listHeight, c.listHeight) << c.rows;
    EXPECT_EQ(m.windowHeight(), c.windowHeight) << c.rows;
  }
  ExpanderDialogModel m;
  // Sizing for ten rows and adding one makes prepareExpanders start from a used dialog rather than
  // a fresh one.
  m.fitRows(10);
  m.list.add("x", 1, true, true);
  prepareExpanders(m);
  EXPECT_EQ(m.caption, "Choose which ones you want to update");
  EXPECT_EQ(m.allCaption, "&All");
  EXPECT_EQ(m.noneCaption, "&None");
  EXPECT_EQ(m.list.count(), 0);
  EXPECT_EQ(m.clientHeight(), 102);
}

// Answers each window from a script, and lets a step change the model as a user would.
class ScriptedSelection : public SelectionDialogs {
 public:
  // Either callback may be left empty by passing nullptr; answer() tests it before calling, and
  // the window then returns its result without touching the list.
  struct Step {
    ModalResult result;
    std::function<void(ChoiceList&)> onChoice;
    std::function<void(CheckList&)> onChecks;
  };
  std::deque<Step> script;
  int shown = 0;

  ModalResult showChoose(ChooseDialogModel& m) override { return answer(&m.list, nullptr); }
  ModalResult showAddress(AddressDialogModel& m) override { return answer(&m.list, nullptr); }
  ModalResult showExpanders(ExpanderDialogModel& m) override { return answer(nullptr, &m.list); }

 private:
  // Exactly one pointer is set by each show method, and it decides which callback of the step can
  // run. The callback edits the list before the result is returned, so the caller sees the model
  // as the user left it.
  ModalResult answer(ChoiceList* choice, CheckList* checks) {
    ++shown;
    // An exhausted script records a failure and answers Cancel, which ends the loop under test
    // instead of letting it ask forever.
    if (script.empty()) {
      ADD_FAILURE() << "window shown more often than expected";
      return ModalResult::Cancel;
    }
    // Copied, because pop_front() destroys the element that front() refers to.
    Step s = script.front();
    script.pop_front();
    if (choice && s.onChoice) s.onChoice(*choice);
    if (checks && s.onChecks) s.onChecks(*checks);
    return s.result;
  }
};

TEST(SelectionPattern, ChoiceIsShownAgainUntilOkWithASelection) {
  const auto pick = [](int index) { return [index](ChoiceList& l) { l.select(index); }; };
  struct Case {
    std::vector<ScriptedSelection::Step> steps;
    std::optional<std::int32_t> result;
  };
  // Row 0 is "auto" (255) and row 1 is address 0. Picking row 1 must therefore return the value 0,
  // which is a valid choice and different from no result.
  const std::vector<Case> cases = {
      {{{ModalResult::Cancel, nullptr, nullptr}}, std::nullopt},
      {{{ModalResult::Cancel, pick(1), nullptr}}, std::nullopt},  // a selection does not beat Cancel
      {{{ModalResult::Ok, pick(1), nullptr}}, 0},
      {{{ModalResult::Ok, nullptr, nullptr}, {ModalResult::Ok, nullptr, nullptr}, {ModalResult::Ok, pick(0), nullptr}},
       255},
      {{{ModalResult::Ok, nullptr, nullptr}, {ModalResult::Cancel, nullptr, nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedSelection dialogs;
    dialogs.script.assign(c.steps.begin(), c.steps.end());
    AddressDialogModel m;
    fillCardAddress(m, 0);
    // fillCardAddress(m, 0) has preselected address 0; without removing that, the first OK would
    // be accepted and no window would be repeated.
    m.list.select(-1);
    EXPECT_EQ(chooseFrom(dialogs, m), c.result);
    EXPECT_EQ(dialogs.shown, static_cast<int>(c.steps.size()));

    ScriptedSelection again;
    again.script.assign(c.steps.begin(), c.steps.end());
    ChooseDialogModel ch;
    // The same rows as the address list: "auto" (255) then "zero" (0).
    ch.list.add("zero", 0);
    // Added second but sorted first, so pick(0) gives 255 and pick(1) gives 0 as in the address
    // list.
    ch.list.add("auto", 255);
    EXPECT_EQ(chooseFrom(again, ch), c.result);
  }
}

TEST(SelectionPattern, ExpandersAreAskedAgainWhileNoEnabledRowIsTicked) {
  const auto noneTicked = [](CheckList& l) { l.checkNone(); };
  const auto firstTicked = [](CheckList& l) { l.toggleByUser(0); };
  ScriptedSelection d;
  // Ticks must survive from one window to the next: the first step clears row "a", so the toggle
  // in the second turns it on. From the initial state the same toggle would turn it off.
  d.script = {{ModalResult::Ok, nullptr, noneTicked}, {ModalResult::Ok, nullptr, firstTicked}};
  ExpanderDialogModel m;
  m.list.add("a", 1, true, true);
  // Ticked but disabled, so this row neither satisfies the loop after the first OK nor appears in
  // the resulting data.
  m.list.add("b", 2, false, true);
  EXPECT_TRUE(chooseExpanders(d, m));
  EXPECT_EQ(d.shown, 2);
  EXPECT_EQ(m.list.checkedEnabledData(), std::vector<std::int32_t>{1});

  ScriptedSelection cancel;
  cancel.script = {{ModalResult::Ok, nullptr, noneTicked}, {ModalResult::Cancel, nullptr, nullptr}};
  EXPECT_FALSE(chooseExpanders(cancel, m));

  // Nothing can be updated: OK is final at once.
  ScriptedSelection nothing;
  nothing.script = {{ModalResult::Ok, nullptr, nullptr}};
  ExpanderDialogModel none;
  none.list.add("conflict", 3, false, false);
  EXPECT_TRUE(chooseExpanders(nothing, none));
}

TEST(SelectionPattern, UnattendedAnswerLeadsSomewhereOrCancels) {
  ChoiceList l(false);
  l.add("auto", 255);
  // OK without a selection would only make chooseFrom show the window again, so an unattended run
  // has to cancel here.
  EXPECT_EQ(unattendedAnswer(l), ModalResult::Cancel);
  l.select(0);
  EXPECT_EQ(unattendedAnswer(l), ModalResult::Ok);

  CheckList c;
  EXPECT_EQ(unattendedAnswer(c), ModalResult::Ok);
  c.add("disabled", 1, false, true);
  // With no enabled row there is nothing to tick and OK is final. Once an enabled, unticked row
  // exists, OK would be asked again, so the answer turns to Cancel until that row is ticked.
  EXPECT_EQ(unattendedAnswer(c), ModalResult::Ok);
  c.add("enabled", 2, true, false);
  EXPECT_EQ(unattendedAnswer(c), ModalResult::Cancel);
  c.checkAll();
  EXPECT_EQ(unattendedAnswer(c), ModalResult::Ok);
}

}  // namespace
}  // namespace isp
