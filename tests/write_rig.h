#pragma once
// The real engine against an in-process simulated device on the virtual clock: a
// context with a loaded working image, a link over a simulated serial line, and
// recorded status lines. Dialogs answer "Yes" (or OK) and are kept.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fake_dialogs.h"
#include "fake_platform.h"
#include "fake_status.h"
#include "fake_window.h"
#include "firmware/image_builder.h"
#include "link_fixture.h"
#include "platform/serial_ports.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_serial.h"
#include "sim_rig.h"
#include "support_firmware.h"

namespace isp::test {

// A family row whose chip is the one a test asks for, at 115,200 baud.
inline sim::DeviceFamily familyWithChip(std::uint16_t baseType, sim::ChipKind chip, int processors = 1) {
  sim::DeviceFamily f = *sim::familyOfType(baseType);
  f.chip = chip;
  f.processors = processors;
  f.loaderBaud = 115200;
  f.restartBaud = 115200;
  return f;
}

class EngineRig {
 public:
  EngineRig(const sim::DeviceFamily& family, sim::DeviceSettings s)
      : pump(clock), model(family, std::move(s)) {
    settings.parse("[ports]\nCOM1 = /dev/isp-sim\n");
    auto line = std::make_unique<sim::SimSerial>(model, clock, "/dev/isp-sim");
    serial = line.get();
    port = std::make_unique<SerialLink>(std::move(line), directory, clock, pump);
    port->SelectedPort = "COM1";
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, ctx.flags, [this] { return nextRandom++; });
    reader = std::make_unique<ContainerReader>(ctx.firmware, ctx.catalogue, host, ReaderEnvironment{});
    engine = std::make_unique<Engine>(
        ctx, EngineServices{clock, pump, status, dialogs, window, *port, *link, *reader, settings});
    dialogs.answerAll(DialogResult::Yes);
    // As every session starts.
    link->setFfPrefixMode(true);
    model.placeInLoader(clock.tickCount());
    EXPECT_TRUE(port->configure(115200, 'N'));
  }

  // Makes `payload` the working image for device type `type`.
  void load(const Bytes& payload, std::uint16_t type, EntryKind entryKind, std::optional<SizeKind> sizeKind) {
    WorkingImage& w = ctx.firmware.working;
    w.data = payload;
    w.length = static_cast<std::int32_t>(payload.size()) + kTrailerBytes;
    w.entryKind = entryKind;
    w.sizeKind = sizeKind;
    ctx.firmware.currentType = type;
    link->session.DeviceType = type;
    link->session.entryKind = entryKind;
    link->session.sizeKind = sizeKind;
  }
  void setProcessor(std::uint8_t index, std::uint8_t count) {
    link->selectProcessor(index);  // the session names the link's processor
    engine->ps.ProcessorCount = count;
  }
  int countLines(const std::string& text) const { return status.count(text); }

  VirtualClock clock;
  FakePump pump;
  sim::BootLoaderModel model;
  Settings settings;
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/dev"}};
  sim::SimSerial* serial = nullptr;
  std::unique_ptr<SerialLink> port;
  FakeStatus status;
  FakeDialogs dialogs;
  FakeWindow window;
  FakeFirmwareHost host;
  IspContext ctx;
  Byte nextRandom = 0x11;
  std::unique_ptr<Link> link;
  std::unique_ptr<ContainerReader> reader;
  std::unique_ptr<Engine> engine;
};

}  // namespace isp::test
