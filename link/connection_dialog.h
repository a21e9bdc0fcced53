#pragma once
// The connection dialog without pixels: the port list as radio entries
// with their accelerators and enabled states, which option boxes are shown and
// ticked, when OK may be pressed, the availability test, and ChoosePort. The window
// only presents this model and forwards the user's clicks to it; without a display
// the model alone answers.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/run_flags.h"
#include "link/serial_link.h"
#include "platform/bytes.h"
#include "platform/port_chooser.h"
#include "platform/selection_dialogs.h"

namespace isp {

// Captions of the listed ports, in list order: each name gets "&" before the first
// occurrence of the first digit of "1234567890" not yet taken by an earlier entry
// that occurs in it (COM1 -> COM&1; after COM1 and COM2, COM10 -> COM1&0). A name
// without such a digit keeps its text ("&USB" keeps its own accelerator).
std::vector<std::string> portCaptions(const std::vector<std::string>& names);

// One radio entry of the port list. Entry 0 is "&none" (empty name).
struct PortEntry {
  ShortString name;     // the port name as listed, without the added "&"
  std::string caption;  // what the radio button shows
  bool enabled = true;
  // Why a greyed entry cannot be chosen ("busy: minicom (process 4242)"), and the
  // system's whole account of the failed opening; both empty when it is not greyed.
  std::string why;
  std::string whyInFull;
};

class ConnectionDialog;

// The window that shows the dialog modally. When showModal is called the list has
// just been rebuilt and tested; the window reports the user's clicks to the model
// (clickEntry, options(), scan) and returns how it was closed.
class PortDialogWindow {
 public:
  virtual ~PortDialogWindow() = default;
  virtual ModalResult showModal(ConnectionDialog& dialog) = 0;
};

class ConnectionDialog final : public PortChooser {
 public:
  static constexpr const char* kCaption = "Choose port";
  static constexpr const char* kNoneCaption = "&none";
  static constexpr const char* kSlowCaption = "&Slow mode";
  static constexpr const char* kRestartCaption = "&Restart";
  static constexpr const char* kRs485Caption = "Us&e RS-485";
  static constexpr const char* kDirectCaption = "&Direct connection";
  static constexpr const char* kMeridan2Caption = "&MERIDAN 2 expanders";
  static constexpr const char* kScanCaption = "Sc&an";
  static constexpr const char* kOkCaption = "&Ok";
  static constexpr const char* kCancelCaption = "&Cancel";

  // What the dialog needs from the main window.
  struct Hooks {
    // "Do &not scan COM ports" is checked: no port is opened to test it.
    std::function<bool()> doNotScan;
    // Untick "&Manual firmware select": giving up the port gives up the run.
    std::function<void()> uncheckManualSelect;
  };

  // Dialog creation: the list is built once, every entry enabled, nothing opened.
  // `flags` holds the session's Cancelled flag; `serialPicked` tells the link that a
  // port was chosen here, so that even a HID type is reached over the line.
  ConnectionDialog(SerialLink& port, PortDialogWindow& window, RunFlags& flags, std::function<void()> serialPicked,
                   Hooks hooks = {});

  // PortChooser
  bool ChoosePort(const ConnectionOffer& offer) override;
  ConnectionOptions& options() override { return checked_; }
  void forgetPort() override { clickEntry(0); }

  // What the window shows.
  const std::vector<PortEntry>& entries() const { return entries_; }
  int checkedEntry() const { return checkedEntry_; }
  // Which option boxes are visible.
  const ConnectionOffer& shown() const { return shown_; }
  const ConnectionOptions& checked() const { return checked_; }
  bool scanVisible() const { return scanVisible_; }
  bool okEnabled() const { return okEnabled_; }
  const SerialLink& port() const { return port_; }

  // rebuildAndTest and the Sc&an button: rebuild the list, test it (unless "Do &not scan COM ports" is ticked),
  // and check the entry that was checked before when its caption is still listed.
  void rebuildAndTest();
  void scan() { rebuildAndTest(); }
  // A radio button click (also a checking by the program): SelectedPort follows the
  // entry (empty for "&none"), then entryClicked. Indexes outside the list are ignored.
  void clickEntry(int index);
  // OK is possible exactly when a real port entry is checked and enabled.
  void entryClicked();

  // The answer when nobody can see the window: OK when it leads somewhere (an
  // available port is checked), else Cancel.
  ModalResult unattendedAnswer() const { return okEnabled_ ? ModalResult::Ok : ModalResult::Cancel; }

 private:
  // The component's reset: enumerate, one entry per port after "&none", "&none" checked.
  void reset();
  // Availability: with testPorts false every entry is enabled untested.
  void checkAvailability(bool testPorts);
  bool doNotScan() const { return hooks_.doNotScan && hooks_.doNotScan(); }

  SerialLink& port_;
  PortDialogWindow& window_;
  RunFlags& flags_;
  std::function<void()> serialPicked_;
  Hooks hooks_;

  std::vector<PortEntry> entries_;
  int checkedEntry_ = 0;
  ConnectionOffer shown_{};
  ConnectionOptions checked_{};
  bool scanVisible_ = true;
  bool okEnabled_ = false;
};

}  // namespace isp
