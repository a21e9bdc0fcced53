/*
 * Builds the whole chain from engine down to serial line in one constructor, so a test adds
 * modules, drives the engine and then inspects the recorded state. Bytes the engine sends pass
 * through the link and port to an in-memory line, where the scripted bus is attached. Everything
 * shares one clock and one set of run flags.
 */
#pragma once
// An engine in front of a scripted bus of modules (scripted_bus.h) on the virtual
// clock, with a choice window that records what it was shown.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "fake_dialogs.h"
#include "fake_platform.h"
#include "fake_serial.h"
#include "fake_status.h"
#include "fake_window.h"
#include "null_firmware_host.h"
#include "scripted_bus.h"
#include "firmware/image_builder.h"
#include "link/frame_codec.h"
#include "link/frame_kind.h"
#include "link/request_parser.h"
#include "platform/selection_dialogs.h"

namespace isp::test {

// The choice window: records what it was shown and ticks as told.
class FakeSelection : public SelectionDialogs {
 public:
  ModalResult showChoose(ChooseDialogModel&) override { return ModalResult::Cancel; }
  ModalResult showAddress(AddressDialogModel&) override { return ModalResult::Cancel; }
  ModalResult showExpanders(ExpanderDialogModel& m) override {
    ++shown;
    // Copied before any unticking, so the rows keep the ticks as the engine offered them.
    rows = m.list.items();
    if (untick) for (int i = 0; i < m.list.count(); ++i) m.list.setChecked(i, false);
    return answer;
  }
  int shown = 0;
  bool untick = false;
  ModalResult answer = ModalResult::Ok;
  std::vector<CheckItem> rows;
};


class BusRig {
 public:
  explicit BusRig(std::uint16_t type) : pump(clock), host(dialogs) {
    settings.parse("[ports]\nCOM1 = /dev/isp-bus\n");
    auto serial = std::make_unique<FakeSerial>(clock);
    // The port takes ownership of the serial object below, so this plain pointer is taken first;
    // it is valid only while the port lives.
    line = serial.get();
    bus = std::make_unique<ScriptedBus>(*line, type);
    port = std::make_unique<SerialLink>(std::move(serial), directory, clock, pump);
    port->SelectedPort = "COM1";
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, ctx.flags, [] { return Byte{0x21}; });
    reader = std::make_unique<ContainerReader>(ctx.firmware, ctx.catalogue, host, ReaderEnvironment{});
    engine = std::make_unique<Engine>(ctx, EngineServices{clock, pump, status, dialogs, window, *port, *link, *reader,
                                                          settings});
    engine->s.selection = &selection;
    ctx.firmware.currentType = type;
    link->session.DeviceType = type;
    link->useSerialForHid(true);  // the bus is on a picked serial port (159 is a USB type too)
    port->configure(ScriptedBus::kBaud, 'N');
  }

  // Addresses are not checked for duplicates; module() returns the first match.
  void addModule(std::uint16_t address, std::uint16_t type, std::string version = "1.05") {
    BusModule m;
    m.address = address;
    m.type = type;
    m.version = std::move(version);
    bus->modules.push_back(m);
  }
  BusModule& module(std::uint16_t address) {
    for (BusModule& m : bus->modules)
      if (m.address == address) return m;
    throw std::out_of_range("no module");
  }
  Engine& e() { return *engine; }
  bool aborted() const { return ctx.flags.AbortRequested; }
  // Virtual time starts at 1000, not 0, so compare differences rather than absolute values.
  std::uint32_t now() { return clock.tickCount(); }

  // Declared first because the pump and line keep references to it; members die in reverse order,
  // so the engine goes before what it uses.
  VirtualClock clock;
  // With inputWaiting unset, idle(50) at 1000 returns at 1001, so waiting code must loop.
  FakePump pump;
  Settings settings;
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/nonexistent/dev"}};
  FakeStatus status;
  FakeDialogs dialogs;
  FakeWindow window;
  FakeSelection selection;
  NullFirmwareHost host;
  IspContext ctx;
  FakeSerial* line = nullptr;
  std::unique_ptr<ScriptedBus> bus;
  std::unique_ptr<SerialLink> port;
  std::unique_ptr<Link> link;
  std::unique_ptr<ContainerReader> reader;
  std::unique_ptr<Engine> engine;
};

}  // namespace isp::test
