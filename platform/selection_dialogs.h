#pragma once
// The three small choice windows: choose one item (FirmwareChoiceDialog), choose an address
// (CardAddressDialog), tick several modules (ExpanderChoiceDialog). What each window shows and what the
// user picked lives in a plain model here, so the reader, the session and the bus
// updater can fill and read them without a window; the Qt windows only present a
// model and write the user's choice back into it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isp {

enum class ModalResult { Ok, Cancel };

// One row of a drop-down list: its text and the caller's 32-bit number.
struct ChoiceItem {
  std::string text;
  std::int32_t data = 0;
};

// A drop-down list without typing. A sorted list keeps its rows in text order
// whatever order they were added in, so callers identify a row by its data.
class ChoiceList {
 public:
  explicit ChoiceList(bool sorted) : sorted_(sorted) {}

  // Empties the list; nothing is selected afterwards.
  void clear();
  // Returns the index the row landed on. Sorted lists order by text without regard to
  // ASCII letter case (as a user reads a list), then byte by byte; equal texts keep the
  // order they were added in.
  int add(std::string text, std::int32_t data);

  int count() const { return static_cast<int>(items_.size()); }
  const ChoiceItem& at(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  const std::vector<ChoiceItem>& items() const { return items_; }
  bool sorted() const { return sorted_; }
  // -1 when no row carries this data.
  int indexOfData(std::int32_t data) const;

  // -1 (or any index outside the list) selects nothing.
  void select(int index);
  int selected() const { return selected_; }
  std::optional<std::int32_t> selectedData() const;

 private:
  bool sorted_;
  std::vector<ChoiceItem> items_;
  int selected_ = -1;
};

// One row of the expander list: a text, a checked and an enabled state, and the
// caller's number (the module's bus address).
struct CheckItem {
  std::string text;
  std::int32_t data = 0;
  bool enabled = true;
  bool checked = false;
};

class CheckList {
 public:
  void clear() { items_.clear(); }
  int add(std::string text, std::int32_t data, bool enabled, bool checked);
  int count() const { return static_cast<int>(items_.size()); }
  const CheckItem& at(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  const std::vector<CheckItem>& items() const { return items_; }

  // What a click on a row does: only enabled rows change.
  void toggleByUser(int index);
  // The caller may set any row, enabled or not.
  void setChecked(int index, bool on) { items_.at(static_cast<std::size_t>(index)).checked = on; }

  // "&All" and "&None": every enabled row; disabled rows keep their state.
  void checkAll() { setAllEnabled(true); }
  void checkNone() { setAllEnabled(false); }

  int enabledCount() const;
  bool anyEnabledChecked() const;
  // Data of the rows that are both checked and enabled, in list order.
  std::vector<std::int32_t> checkedEnabledData() const;

 private:
  void setAllEnabled(bool on);
  std::vector<CheckItem> items_;
};

// FirmwareChoiceDialog: an explanation above a sorted drop-down list.
struct ChooseDialogModel {
  std::string caption;
  std::string text;
  ChoiceList list{true};
  std::string okCaption = "&Ok";
  std::string cancelCaption = "&Cancel";
};

// CardAddressDialog: an unsorted drop-down list of addresses.
struct AddressDialogModel {
  std::string caption;
  ChoiceList list{false};
  std::string okCaption = "&Ok";
  std::string cancelCaption = "&Cancel";
};

// ExpanderChoiceDialog: a check list with select-all and select-none buttons.
struct ExpanderDialogModel {
  static constexpr int kBaseListHeight = 68;  // pixels: room for four rows of 16
  static constexpr int kRowHeight = 16;
  static constexpr int kMaxSizedRows = 32;    // more rows scroll
  static constexpr int kFrameHeight = 34;     // pixels the window frame adds on the original system
  static constexpr int kClientExtra = 34;     // client pixels below and above the list

  std::string caption;
  CheckList list;
  std::string allCaption = "&All";
  std::string noneCaption = "&None";
  std::string okCaption = "&Ok";
  std::string cancelCaption = "&Cancel";
  int listHeight = kBaseListHeight;

  // Grows the list (and the window with it) to show up to 32 rows without scrolling.
  void fitRows(int rows);
  // The window height the bus updater asks for, frame included (136 for four rows or fewer).
  int windowHeight() const { return listHeight + kClientExtra + kFrameHeight; }
  int clientHeight() const { return listHeight + kClientExtra; }
};

// A device type the catalogue knows, as the choose-device list offers it.
struct KnownType {
  std::uint16_t type = 0;
  std::string name;
  std::string chipNote;
};

// The uses of the windows, each filled the way its caller does.
// Choose device: every known type, item text = name followed by the chip note, data = type.
void fillChooseDevice(ChooseDialogModel& m, const std::vector<KnownType>& known);
// Choose firmware: the image descriptions in list order, data = 1-based index.
void fillChooseFirmware(ChooseDialogModel& m, const std::vector<std::string>& descriptions);
// Card address: "auto" (data 255) and 0 to 15; "auto" preselected above 15.
void fillCardAddress(AddressDialogModel& m, std::uint16_t cardAddress);
// Expanders: caption and buttons, empty list; the bus updater adds the rows.
void prepareExpanders(ExpanderDialogModel& m);

constexpr std::int32_t kAutoCardAddress = 255;

// Shows the windows modally. The caller's model goes in filled and comes back holding
// the user's choice (selection or ticks). Closing the window any way but OK is Cancel.
class SelectionDialogs {
 public:
  virtual ~SelectionDialogs() = default;
  virtual ModalResult showChoose(ChooseDialogModel& m) = 0;
  virtual ModalResult showAddress(AddressDialogModel& m) = 0;
  virtual ModalResult showExpanders(ExpanderDialogModel& m) = 0;
};

// The callers' pattern: show until closed with OK while a row is selected; the chosen
// row's data, or nullopt when the window was closed any other way.
std::optional<std::int32_t> chooseFrom(SelectionDialogs& dialogs, ChooseDialogModel& m);
std::optional<std::int32_t> chooseFrom(SelectionDialogs& dialogs, AddressDialogModel& m);
// Shown again while rows are enabled but none of them is checked. False = cancelled.
bool chooseExpanders(SelectionDialogs& dialogs, ExpanderDialogModel& m);

// The answer when nobody can see the window: OK when that leads somewhere (a row is
// preselected, or an enabled row is ticked), else Cancel, so the caller never loops.
ModalResult unattendedAnswer(const ChoiceList& list);
ModalResult unattendedAnswer(const CheckList& list);

}  // namespace isp
