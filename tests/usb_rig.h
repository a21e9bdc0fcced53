#pragma once
// The engine rig with a simulated USB bus and the updater's USB device list over it:
// devices are plugged in, pulled out and come back on the virtual clock, and the
// bus's changes reach the list through the pump, as in the window.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/contract_defaults.h"
#include "engine/usb_device_list.h"
#include "engine_rig.h"
#include "platform/usb_vendor.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_hid.h"
#include "sim/sim_hid_bus.h"

namespace isp::test {

struct UsbRig {
  // A device on the bus: a model of `family`'s kind that reports `productId`.
  struct Module {
    std::unique_ptr<sim::BootLoaderModel> model;
    std::unique_ptr<sim::SimHid> hid;
    int slot = -1;
  };

  // `device`: the session's own device model (EngineRig's), when not of the type's family.
  explicit UsbRig(std::uint16_t type, std::optional<sim::DeviceSettings> device = std::nullopt)
      : engine(type, device) {
    engine.clock.onEachMs([this] { bus.run(); });
    // The window looks at the bus on every round of the message pump.
    engine.pump.setTimer(1, [this] { bus.poll(); });
    list = std::make_unique<UsbDeviceList>(bus, contract::kUsbVendorId, engine.ctx, *engine.link, engine.window);
  }
  ~UsbRig() { list.reset(); }

  // Plugs in a device reporting productId; its model is of the family of
  // `familyType` (the product ID's own family when 0).
  int plug(std::uint16_t productId, std::string serial = {}, std::string manufacturer = {},
           std::uint16_t familyType = 0) {
    auto m = std::make_unique<Module>();
    sim::DeviceSettings s;
    s.type = productId;
    m->model = std::make_unique<sim::BootLoaderModel>(*sim::familyOfType(familyType ? familyType : productId), s);
    m->hid = std::make_unique<sim::SimHid>(*m->model, engine.clock);
    m->slot = bus.plug(*m->hid, {std::move(serial), std::move(manufacturer)});
    modules.push_back(std::move(m));
    return modules.back()->slot;
  }
  // Plugs in the device the engine's session runs against.
  int plugSessionDevice(std::string serial = {}) {
    sessionHid = std::make_unique<sim::SimHid>(*engine.model, engine.clock);
    return bus.plug(*sessionHid, {std::move(serial), {}});
  }

  // Lets the pump run for ms of virtual time.
  void runFor(std::uint32_t ms) {
    const std::uint32_t start = engine.now();
    while (engine.now() - start < ms) engine.link->Tick();
  }
  void at(std::uint32_t delayMs, std::function<void()> action) {
    engine.pump.at(engine.now() + delayMs, std::move(action));
  }
  bool hasLine(const std::string& text) const { return engine.hasLine(text); }

  EngineRig engine;
  std::vector<std::unique_ptr<Module>> modules;
  std::unique_ptr<sim::SimHid> sessionHid;
  sim::SimHidBus bus;
  std::unique_ptr<UsbDeviceList> list;
};

}  // namespace isp::test
