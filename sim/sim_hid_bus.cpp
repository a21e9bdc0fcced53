/*
 * Keeps a table of slots, one for each plugged device, and finds arrivals and removals by
 * comparing each device's presence with the state last noted. Shared::sample() makes that
 * comparison, and listing, opening and writing call it first, so they work on the present state.
 * An arrival gets a new number and path; a handle remembers the number it was opened under and
 * counts as disconnected once the slot has moved on. Changes are only flagged when noticed, and
 * poll() reports them to the change handler.
 */
#include "sim/sim_hid_bus.h"

#include <optional>

namespace isp::sim {

namespace {

struct Slot {
  SimHid* device = nullptr;
  SimHidBus::Strings strings;
  std::optional<SimHidBus::Strings> next;  // taken at the next arrival
  bool plugged = true;
  bool onBus = false;
  std::uint64_t arrival = 0;  // which arrival the device is on the bus by; 0 before the first
  HidDeviceInfo info;         // as listed during this arrival
  std::uint16_t productId = 0;  // listed in place of the device's own; 0: its own
  const HidDevice* inputOwner = nullptr;
};

}  // namespace

// Held by the bus and by every open handle, so a handle outliving the bus stays safe.
struct SimHidBus::Shared {
  std::vector<Slot> slots;
  std::uint64_t arrivals = 0;
  bool changed = false;

  // Brings every slot's bus state up to date with its device.
  void sample() {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      // An unplugged device is off the bus whatever its model says.
      const bool present = s.plugged && s.device->present();
      if (present == s.onBus) continue;
      s.onBus = present;
      changed = true;
      if (present) {
        arrive(s, i);
      } else {
        // Handles of this arrival are dead: nothing more reaches them.
        s.device->setInputHandler({});
        s.inputOwner = nullptr;
        // Only the path is cleared; listed() still shows the other fields of the last arrival.
        s.info.path.clear();
      }
    }
  }

  void arrive(Slot& s, std::size_t index) {
    // Strings set by returnAs() are used up here and then stay the device's strings for later
    // arrivals too.
    if (s.next) {
      s.strings = std::move(*s.next);
      s.next.reset();
    }
    // The counter is shared by all slots and starts at 1: slot 0 arrives as "sim-hid-0-1", slot 1
    // as "sim-hid-1-2", and slot 0 comes back as "sim-hid-0-3".
    s.arrival = ++arrivals;
    s.info = s.device->info();
    s.info.serialNumber = s.strings.serialNumber;
    s.info.manufacturer = s.strings.manufacturer;
    if (s.productId != 0) s.info.productId = s.productId;
    s.info.path = "sim-hid-" + std::to_string(index) + "-" + std::to_string(s.arrival);
  }
};

namespace {

// An opened device: bound to one arrival of its slot's device.
class SimHidHandle final : public HidDevice {
 public:
  SimHidHandle(std::shared_ptr<SimHidBus::Shared> shared, std::size_t slot)
      : shared_(std::move(shared)), slot_(slot), arrival_(s().arrival), info_(s().info) {}
  // Takes the input handler off the device only if this handle still owns it, so closing an old
  // handle leaves a newer one's input alone.
  ~SimHidHandle() override { setInputHandler({}); }

  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength() const override { return s().device->outputReportLength(); }
  std::uint32_t lastErrorCode() const override { return errorCode_; }
  bool connected() const override {
    shared_->sample();
    // Being on the bus is not enough: after a restart the device is back under another arrival
    // number, and this handle stays dead.
    return s().onBus && s().arrival == arrival_;
  }

  Status writeReport(const std::uint8_t* report, std::size_t size) override {
    if (!connected()) {
      errorCode_ = SimHid::kNotConnected;
      return Status(ErrorKind::Closed, "The device is not connected.");
    }
    Status written = s().device->writeReport(report, size);
    errorCode_ = s().device->lastErrorCode();
    return written;
  }

  void setInputHandler(InputHandler handler) override {
    Slot& slot = s();
    // The last connected handle to set a handler takes over the device's input. On a dead handle a
    // new handler is not installed.
    if (handler && connected()) {
      slot.device->setInputHandler(std::move(handler));
      slot.inputOwner = this;
    } else if (slot.inputOwner == this) {
      slot.device->setInputHandler({});
      slot.inputOwner = nullptr;
    }
  }

 private:
  // Looked up by index each time, because plug() may move the slots when the vector grows.
  Slot& s() const { return shared_->slots[slot_]; }

  std::shared_ptr<SimHidBus::Shared> shared_;
  std::size_t slot_;
  std::uint64_t arrival_;
  HidDeviceInfo info_;
  std::uint32_t errorCode_ = 0;
};

}  // namespace

SimHidBus::SimHidBus() : shared_(std::make_shared<Shared>()) {}
SimHidBus::~SimHidBus() = default;

int SimHidBus::plug(SimHid& device, Strings strings, std::uint16_t productId) {
  Slot s;
  s.device = &device;
  s.strings = std::move(strings);
  s.productId = productId;
  shared_->slots.push_back(std::move(s));
  // A device already present arrives at once, and the next poll() reports it.
  shared_->sample();
  return static_cast<int>(shared_->slots.size() - 1);
}

void SimHidBus::unplug(int slot) {
  shared_->slots.at(static_cast<std::size_t>(slot)).plugged = false;
  // Noting the removal right away makes even an immediate replug() count as a new arrival.
  shared_->sample();
}

void SimHidBus::replug(int slot) {
  shared_->slots.at(static_cast<std::size_t>(slot)).plugged = true;
  shared_->sample();
}

void SimHidBus::returnAs(int slot, Strings strings) {
  // Nothing changes for the current arrival; a second call before the next one replaces these
  // strings.
  shared_->slots.at(static_cast<std::size_t>(slot)).next = std::move(strings);
}

HidDeviceInfo SimHidBus::listed(int slot) const {
  shared_->sample();
  return shared_->slots.at(static_cast<std::size_t>(slot)).info;
}

void SimHidBus::run() {
  // The devices move on first, so that sample() sees the presence that results.
  for (Slot& s : shared_->slots)
    if (s.plugged) s.device->run();
  shared_->sample();
}

std::vector<HidDeviceInfo> SimHidBus::enumerate(std::uint16_t vendorId) {
  shared_->sample();
  std::vector<HidDeviceInfo> out;
  // Vendor 0 lists every device on the bus.
  for (const Slot& s : shared_->slots)
    if (s.onBus && (vendorId == 0 || s.info.vendorId == vendorId)) out.push_back(s.info);
  return out;
}

std::unique_ptr<HidDevice> SimHidBus::open(const HidDeviceInfo& info, Status& status) {
  shared_->sample();
  for (std::size_t i = 0; i < shared_->slots.size(); ++i) {
    const Slot& s = shared_->slots[i];
    // Information kept from an earlier arrival carries its old path and finds nothing.
    if (s.onBus && s.info.path == info.path) {
      status = Status::ok();
      return std::make_unique<SimHidHandle>(shared_, i);
    }
  }
  status = Status(ErrorKind::NotFound, info.path + ": no such device");
  return nullptr;
}

void SimHidBus::poll() {
  run();
  if (!shared_->changed) return;
  // Cleared before the call, so a change noticed while the handler runs is kept for the next
  // poll().
  shared_->changed = false;
  if (onChange_) onChange_();
}

}  // namespace isp::sim
