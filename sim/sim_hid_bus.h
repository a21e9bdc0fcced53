#pragma once
// An in-process USB bus for simulated HID devices: the updater enumerates and opens
// SimHid devices through it like real ones. A device is on the bus while it is
// plugged in and its model is present; a model that restarts and re-enumerates
// leaves the bus and comes back as a new device (a new path; handles opened before
// stay disconnected), possibly under another serial number. Arrivals and removals
// reach the change handler from poll().
//
// Call run() from a clock hook (VirtualClock::onEachMs), as with SimHid: it moves
// the devices on and notices every departure, however short. Without the hook the
// bus looks whenever it is used (enumerate, open, poll, a handle's write).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_device.h"
#include "sim/sim_hid.h"

namespace isp::sim {

class SimHidBus final : public HidBus {
 public:
  // The strings a device reports besides the identifiers of its SimHid.
  struct Strings {
    std::string serialNumber;
    std::string manufacturer;
  };

  SimHidBus();
  ~SimHidBus() override;
  SimHidBus(const SimHidBus&) = delete;
  SimHidBus& operator=(const SimHidBus&) = delete;

  // Plugs `device` in; it must outlive the bus and every handle opened on it.
  // Returns the slot that names it below. `productId`, when not 0, is listed in
  // place of the model's type (a network checker is reached through its
  // communicator module, which lists itself as the module).
  int plug(SimHid& device, Strings strings = {}, std::uint16_t productId = 0);
  void unplug(int slot);
  void replug(int slot);
  // The strings the device reports from its next arrival on (it is plugged in
  // again, or its model comes back after a restart).
  void returnAs(int slot, Strings strings);
  // The device in `slot` as it is listed now; path empty while it is away.
  HidDeviceInfo listed(int slot) const;

  // Moves every plugged device to its clock's time and notes arrivals and removals.
  void run();

  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendorId) override;
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info, Status& status) override;
  void setChangeHandler(std::function<void()> handler) override { onChange_ = std::move(handler); }
  // Runs the devices, then calls the change handler once if any device came or went.
  void poll() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::function<void()> onChange_;
};

}  // namespace isp::sim
