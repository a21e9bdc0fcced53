#pragma once
// An Engine in front of a simulated device that already sits in its boot loader, on
// the virtual clock: status lines kept with their status and attribute, scripted
// questions, and a working image built from an image spec.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fake_dialogs.h"
#include "fake_platform.h"
#include "fake_status.h"
#include "fake_window.h"
#include "firmware/identification.h"
#include "firmware/image_builder.h"
#include "firmware/service_marker.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_serial.h"
#include "support_firmware.h"

namespace isp::test {

class FixedMarker : public ServiceMarker {
 public:
  bool ServiceMarkerFile() const override { return present; }
  bool present = false;
};

inline ImageSpec imageSpec(DeviceType type, const sim::DeviceFamily& family, const std::string& version,
                           std::uint32_t seed = 1) {
  ImageSpec s;
  s.type = type;
  s.entryKind = family.chip.entryKind;
  s.sizeKind = family.chip.sizeKind;
  s.version = version;
  s.seed = seed;
  s.processors = family.processors;
  return s;
}

class RulesRig {
 public:
  // A device of the sim family of `simType` (reporting `settings.reportedType` when
  // set) holding `device`, and `file` as the working image of engine type `type`.
  RulesRig(sim::DeviceSettings settings, const ImageSpec& device, const ImageSpec& file, std::uint16_t type)
      : family(*sim::familyOfType(settings.type)), model(family, settings) {
    settingsFile.parse("[ports]\nCOM1 = /dev/isp-rules\n");
    model.loadMemory(imageOf(device));
    model.placeInLoader(clock.tickCount());
    auto line = std::make_unique<sim::SimSerial>(model, clock);
    port = std::make_unique<SerialLink>(std::move(line), directory, clock, pump);
    port->SelectedPort = "COM1";
    port->configure(family.loaderBaud, 'N');
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, ctx.flags, [this] { return nextRandom++; });
    link->session.DeviceType = settings.type;
    link->session.entryKind = family.chip.entryKind;
    link->session.sizeKind = family.chip.sizeKind;
    setImage(file, type);
    reader = std::make_unique<ContainerReader>(ctx.firmware, ctx.catalogue, host, ReaderEnvironment{});
    engine = std::make_unique<Engine>(ctx, EngineServices{clock, pump, status, dialogs, window, *port, *link, *reader,
                                                          settingsFile});
    engine->s.serviceMarker = &marker;
  }

  void setImage(const ImageSpec& file, std::uint16_t type) {
    WorkingImage& w = ctx.firmware.working;
    w.data = imageOf(file);
    w.length = static_cast<std::int32_t>(w.data.size()) + 4;
    w.entryKind = file.entryKind;
    w.sizeKind = file.sizeKind;
    Bytes record;
    EXPECT_TRUE(identificationRecord(file, record).isOk());
    const Identification id = ParseIdentification(std::string(record.begin(), record.end()));
    w.versionText = id.versionText;
    w.declaredType = id.declaredType;
    w.fileType = file.type;
    w.languageCode = id.languageCode;
    ctx.firmware.currentType = type;
    ctx.firmware.SourcePath = "rules-test";
  }

  Engine& e() { return *engine; }
  FakeDialogs& script() { return dialogs; }

  const sim::DeviceFamily& family;
  VirtualClock clock;
  FakePump pump{clock};
  Settings settingsFile;
  SerialPortDirectory directory{settingsFile, {"/nonexistent/sys/class/tty", "/dev"}};
  sim::BootLoaderModel model;
  std::unique_ptr<SerialLink> port;
  FakeStatus status;
  FakeDialogs dialogs;
  FakeWindow window;
  IspContext ctx;
  FakeFirmwareHost host;
  FixedMarker marker;
  Byte nextRandom = 0x21;
  std::unique_ptr<Link> link;
  std::unique_ptr<ContainerReader> reader;
  std::unique_ptr<Engine> engine;
};

inline sim::DeviceSettings device(std::uint16_t type, const std::string& loaderVersion = "1.06") {
  sim::DeviceSettings s;
  s.type = type;
  s.loaderVersion = loaderVersion;
  return s;
}

}  // namespace isp::test
