/*
 * Keeps the contents and rules of the selection dialogs apart from their display. A fill or
 * prepare function sets the captions and resets the list, then chooseFrom() or chooseExpanders()
 * shows the model through SelectionDialogs until the answer is usable or the user gives up. Rows
 * carry a number beside their text, and choices are reported by that number, so the order of the
 * rows does not matter to the caller. unattendedAnswer() applies the same acceptance rules without
 * showing a dialog.
 */
#include "platform/selection_dialogs.h"

#include <algorithm>

namespace isp {

namespace {

// Only a to z change, whatever the locale; the bytes of UTF-8 letters pass through as they are.
char foldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Case-blind first, so "alpha" and "Beta" read in alphabet order; bytes break ties.
bool textBefore(const std::string& a, const std::string& b) {
  const auto byteLess = [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  };
  const auto foldedLess = [&](char x, char y) { return byteLess(foldAscii(x), foldAscii(y)); };
  // Texts that pass both folded tests differ at most in ASCII case, and the byte test then puts
  // "COM" before "com" (0x43 against 0x63).
  if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), foldedLess)) return true;
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), foldedLess)) return false;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), byteLess);
}

}  // namespace

void ChoiceList::clear() {
  items_.clear();
  selected_ = -1;
}

// In a sorted list upper_bound places a text after its equals, so equal rows keep the order they
// were added in. The returned index holds only until another row lands above it.
int ChoiceList::add(std::string text, std::int32_t data) {
  auto at = items_.end();
  if (sorted_)
    at = std::upper_bound(items_.begin(), items_.end(), text,
                          [](const std::string& t, const ChoiceItem& item) { return textBefore(t, item.text); });
  // Taken before insert(), which may reallocate and invalidate `at`.
  const int index = static_cast<int>(at - items_.begin());
  items_.insert(at, ChoiceItem{std::move(text), data});
  // The selected row stays the same row when a new one lands above it.
  if (selected_ >= index) ++selected_;
  return index;
}

// The first match wins when a number occurs twice; the -1 for no match can go straight to
// select(), which takes it as no selection.
int ChoiceList::indexOfData(std::int32_t data) const {
  for (int i = 0; i < count(); ++i)
    if (items_[static_cast<std::size_t>(i)].data == data) return i;
  return -1;
}

void ChoiceList::select(int index) { selected_ = (index >= 0 && index < count()) ? index : -1; }

std::optional<std::int32_t> ChoiceList::selectedData() const {
  if (selected_ < 0) return std::nullopt;
  return items_[static_cast<std::size_t>(selected_)].data;
}

int CheckList::add(std::string text, std::int32_t data, bool enabled, bool checked) {
  items_.push_back(CheckItem{std::move(text), data, enabled, checked});
  return count() - 1;
}

// A disabled row keeps its tick, and at() throws for an index outside the list.
void CheckList::toggleByUser(int index) {
  CheckItem& item = items_.at(static_cast<std::size_t>(index));
  if (item.enabled) item.checked = !item.checked;
}

void CheckList::setAllEnabled(bool on) {
  for (CheckItem& item : items_)
    if (item.enabled) item.checked = on;
}

int CheckList::enabledCount() const {
  return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const CheckItem& i) { return i.enabled; }));
}

bool CheckList::anyEnabledChecked() const {
  return std::any_of(items_.begin(), items_.end(), [](const CheckItem& i) { return i.enabled && i.checked; });
}

// A row can be ticked and disabled at once, since add() takes both flags, so the tick alone does
// not count as chosen.
std::vector<std::int32_t> CheckList::checkedEnabledData() const {
  std::vector<std::int32_t> out;
  for (const CheckItem& i : items_)
    if (i.enabled && i.checked) out.push_back(i.data);
  return out;
}

// Up to 4 rows fit the base height. Five rows add 5 * kRowHeight - 64, and rows beyond
// kMaxSizedRows add nothing more.
void ExpanderDialogModel::fitRows(int rows) {
  const int n = std::min(rows, kMaxSizedRows);
  listHeight = kBaseListHeight + (n > 4 ? n * kRowHeight - 64 : 0);
}

void fillChooseDevice(ChooseDialogModel& m, const std::vector<KnownType>& known) {
  m.caption = "Choose device";
  m.text = "Unknown firmware in file. Please choose device to continue.";
  m.okCaption = "&Ok";
  m.cancelCaption = "&Cancel";
  m.list.clear();
  for (const KnownType& k : known) m.list.add(k.name + k.chipNote, k.type);
  // With nothing preselected, a plain Ok brings the dialog back until the user picks a row.
  m.list.select(-1);
}

void fillChooseFirmware(ChooseDialogModel& m, const std::vector<std::string>& descriptions) {
  m.caption = "Choose firmware";
  m.text = "File contains several firmwares. Please choose firmware to use.";
  m.okCaption = "&Ok";
  m.cancelCaption = "&Cancel";
  m.list.clear();
  std::int32_t index = 1;
  // The number is the 1-based position in `descriptions`, not the row: the third description keeps
  // 3 wherever the list places it.
  for (const std::string& d : descriptions) m.list.add(d, index++);
  m.list.select(-1);
}

void fillCardAddress(AddressDialogModel& m, std::uint16_t cardAddress) {
  m.caption = "Choose card address";
  m.okCaption = "&Ok";
  m.cancelCaption = "&Cancel";
  m.list.clear();
  m.list.add("auto", kAutoCardAddress);
  for (std::int32_t a = 0; a <= 15; ++a) m.list.add(std::to_string(a), a);
  // Looked up by number because "auto" takes up a row too: 7 selects the row holding 7, while 16
  // or more selects "auto".
  m.list.select(m.list.indexOfData(cardAddress > 15 ? kAutoCardAddress : cardAddress));
}

void prepareExpanders(ExpanderDialogModel& m) {
  m.caption = "Choose which ones you want to update";
  m.allCaption = "&All";
  m.noneCaption = "&None";
  m.okCaption = "&Ok";
  m.cancelCaption = "&Cancel";
  m.list.clear();
  // The list is still empty, so this sets the base height; the height does not follow rows added
  // later unless fitRows() is called again.
  m.fitRows(0);
}

namespace {

template <class Model>
std::optional<std::int32_t> chooseLoop(Model& m, const auto& show) {
  for (;;) {
    if (show(m) != ModalResult::Ok) return std::nullopt;
    // Tests whether a row is selected, not its number, so card address 0 is a valid answer.
    if (auto data = m.list.selectedData()) return data;
  }
}

}  // namespace

std::optional<std::int32_t> chooseFrom(SelectionDialogs& dialogs, ChooseDialogModel& m) {
  return chooseLoop(m, [&](ChooseDialogModel& x) { return dialogs.showChoose(x); });
}

std::optional<std::int32_t> chooseFrom(SelectionDialogs& dialogs, AddressDialogModel& m) {
  return chooseLoop(m, [&](AddressDialogModel& x) { return dialogs.showAddress(x); });
}

bool chooseExpanders(SelectionDialogs& dialogs, ExpanderDialogModel& m) {
  for (;;) {
    if (dialogs.showExpanders(m) != ModalResult::Ok) return false;
    // Without an enabled row there is nothing to tick, so Ok must be accepted or it could never
    // end the loop.
    if (m.list.enabledCount() == 0 || m.list.anyEnabledChecked()) return true;
  }
}

// Answers Ok only where chooseLoop() would accept it; an Ok without a selection would make that
// loop repeat for ever.
ModalResult unattendedAnswer(const ChoiceList& list) {
  return list.selectedData() ? ModalResult::Ok : ModalResult::Cancel;
}

ModalResult unattendedAnswer(const CheckList& list) {
  return (list.enabledCount() == 0 || list.anyEnabledChecked()) ? ModalResult::Ok : ModalResult::Cancel;
}

}  // namespace isp
