#include "link/connection_dialog.h"

#include <utility>

#include "platform/port_access.h"

namespace isp {

std::vector<std::string> portCaptions(const std::vector<std::string>& names) {
  std::string digitsLeft = "1234567890";
  std::vector<std::string> captions;
  captions.reserve(names.size());
  for (const std::string& name : names) {
    std::string caption = name;
    for (std::size_t d = 0; d < digitsLeft.size(); ++d) {
      const std::size_t at = name.find(digitsLeft[d]);
      if (at == std::string::npos) continue;
      caption.insert(at, 1, '&');
      digitsLeft.erase(d, 1);
      break;
    }
    captions.push_back(std::move(caption));
  }
  return captions;
}

ConnectionDialog::ConnectionDialog(SerialLink& port, PortDialogWindow& window, RunFlags& flags,
                                   std::function<void()> serialPicked, Hooks hooks)
    : port_(port), window_(window), flags_(flags), serialPicked_(std::move(serialPicked)), hooks_(std::move(hooks)) {
  reset();
  checkAvailability(false);
  entryClicked();
}

void ConnectionDialog::reset() {
  port_.SelectedPort.clear();
  port_.enumeratePorts();
  const std::vector<std::string> captions = portCaptions(port_.PortNames());
  entries_.clear();
  entries_.push_back({"", kNoneCaption, true, {}, {}});
  for (std::size_t i = 0; i < captions.size(); ++i) entries_.push_back({port_.PortNames()[i], captions[i], true, {}, {}});
  checkedEntry_ = 0;
}

void ConnectionDialog::checkAvailability(bool testPorts) {
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    PortEntry& e = entries_[i];
    // The extra entry ("&USB") is not a serial port: it is never opened.
    const bool extra = !port_.ExtraEntry.empty() && e.name == port_.ExtraEntry;
    e.enabled = !testPorts || extra || port_.testAvailable(e.name);
    e.why.clear();
    e.whyInFull.clear();
    if (e.enabled) continue;
    // A greyed port says why, so the technician can free it or get the right to it.
    const Status& failed = port_.lastOpenError();
    e.whyInFull = failed.message();
    e.why = unavailableReason(failed, port_.pathOf(e.name));
    if (e.why.empty()) e.why = "cannot be opened";
  }
}

void ConnectionDialog::rebuildAndTest() {
  const bool skipTest = doNotScan();
  scanVisible_ = !skipTest;
  const std::string before = entries_.at(static_cast<std::size_t>(checkedEntry_)).caption;
  reset();
  checkAvailability(!skipTest);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].caption == before) {
      clickEntry(static_cast<int>(i));
      break;
    }
  }
  entryClicked();
}

void ConnectionDialog::clickEntry(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return;
  checkedEntry_ = index;
  port_.SelectedPort = entries_[static_cast<std::size_t>(index)].name;
  entryClicked();
}

void ConnectionDialog::entryClicked() {
  okEnabled_ = checkedEntry_ >= 1 && entries_.at(static_cast<std::size_t>(checkedEntry_)).enabled;
}

bool ConnectionDialog::ChoosePort(const ConnectionOffer& offer) {
  if (port_.SelectedPort.empty()) {
    // An option that makes no sense for this device must not act on it unseen.
    if (!offer.slow) checked_.slow = false;
    if (!offer.rs485) checked_.rs485 = false;
    shown_ = offer;

    rebuildAndTest();
    if (window_.showModal(*this) != ModalResult::Ok) {
      checked_.slow = false;
      checked_.restart = false;
      if (hooks_.uncheckManualSelect) hooks_.uncheckManualSelect();
      clickEntry(0);
    }
    if (port_.SelectedPort.empty()) {
      flags_.Cancelled = true;
      return false;
    }
  }
  // "&Restart" ticked from the command line reaches devices the dialog would not
  // offer it for; there it must not act unseen either.
  if (!offer.restart) checked_.restart = false;
  if (serialPicked_) serialPicked_();
  return true;
}

}  // namespace isp
