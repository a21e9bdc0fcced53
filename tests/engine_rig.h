#pragma once
// A whole Engine against a simulated device on an in-process line, on the virtual
// clock: what the wake-up and the entry routines run against in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "fake_dialogs.h"
#include "fake_platform.h"
#include "fake_status.h"
#include "fake_window.h"
#include "link_fixture.h"
#include "null_firmware_host.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_serial.h"

namespace isp::test {


class EngineRig {
 public:
  // `type` is the session's type; the device runs the family of `deviceType`
  // (defaults to the same; 30199 for the directly wired RS-485 panel).
  // `makeLine`, when given, makes the line in place of the simulated device's (a
  // scripted far end on the rig's clock).
  using LineMaker = std::function<std::unique_ptr<SerialDevice>(VirtualClock&)>;
  explicit EngineRig(std::uint16_t type, std::optional<sim::DeviceSettings> device = std::nullopt,
                     std::string portPath = "/dev/isp-sim", const LineMaker& makeLine = {})
      : pump(clock), host(dialogs) {
    settings.parse("[ports]\nCOM1 = " + portPath + "\n");
    sim::DeviceSettings s = device.value_or(sim::DeviceSettings{});
    if (s.type == 0) s.type = type;
    model = std::make_unique<sim::BootLoaderModel>(*sim::familyOfType(s.type), s);
    std::unique_ptr<SerialDevice> serial = makeLine ? makeLine(clock) : nullptr;
    if (!serial) {
      auto simulated = std::make_unique<sim::SimSerial>(*model, clock);
      this->line = simulated.get();
      serial = std::move(simulated);
    }
    port = std::make_unique<SerialLink>(std::move(serial), directory, clock, pump);
    port->SelectedPort = "COM1";
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, ctx.flags, [this] { return nextRandom++; });
    reader = std::make_unique<ContainerReader>(ctx.firmware, ctx.catalogue, host, ReaderEnvironment{});
    engine = std::make_unique<Engine>(ctx, EngineServices{clock, pump, status, dialogs, window, *port, *link, *reader,
                                                          settings});
    ctx.firmware.currentType = type;
    link->session.DeviceType = type;
    link->session.Rs485Offered = type == 199;
    ctx.firmware.working.sizeKind = model->chip().sizeKind;
    ctx.firmware.working.entryKind = model->chip().entryKind;
    link->session.sizeKind = model->chip().sizeKind;
    link->session.entryKind = model->chip().entryKind;
    link->startScramblerSession();
    // The session opens the port at 115,200 baud before the wake-up.
    port->configure(115200, 'N');
    // Card types scan the bus ("auto").
    engine->ps.TargetAddress = 255;
  }

  Engine& e() { return *engine; }
  bool aborted() const { return ctx.flags.AbortRequested; }
  std::uint32_t now() { return clock.tickCount(); }
  // The user presses Stop at virtual time `at`.
  void stopAt(std::uint32_t at) {
    pump.at(at, [this] {
      ctx.flags.AbortRequested = true;
      ctx.flags.Cancelled = true;
      ctx.flags.Deadline = 0;
    });
  }
  bool hasLine(const std::string& text) const { return status.find(text) != nullptr; }

  VirtualClock clock;
  FakePump pump;
  Settings settings;
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/nonexistent/dev"}};
  FakeStatus status;
  FakeDialogs dialogs;
  FakeWindow window;
  NullFirmwareHost host;
  IspContext ctx;
  std::unique_ptr<sim::BootLoaderModel> model;
  sim::SimSerial* line = nullptr;
  std::unique_ptr<SerialLink> port;
  Byte nextRandom = 0x21;
  std::unique_ptr<Link> link;
  std::unique_ptr<ContainerReader> reader;
  std::unique_ptr<Engine> engine;
};

}  // namespace isp::test
