#pragma once
// An Engine in front of a simulated device that already sits in its boot loader, on
// the virtual clock: status lines kept with their status and attribute, scripted
// questions, and a working image built from an image recipe.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "firmware/identification.h"
#include "firmware/image_builder.h"
#include "line_engine_rig.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_serial.h"
#include "support_firmware.h"

namespace isp::test {

inline ImageRecipe imageRecipe(DeviceType type, const sim::DeviceFamily& family, const std::string& version,
                           std::uint32_t seed = 1) {
  ImageRecipe s;
  s.type = type;
  s.entryKind = family.chip.entryKind;
  s.sizeKind = family.chip.sizeKind;
  s.version = version;
  s.seed = seed;
  s.processors = family.processors;
  return s;
}

class RulesRig : public LineEngineRig {
 public:
  // A device of the sim family of `simulated.type` (reporting `simulated.reportedType`
  // when set) holding `device`, and `file` as the working image of engine type `type`.
  RulesRig(sim::DeviceSettings simulated, const ImageRecipe& device, const ImageRecipe& file, std::uint16_t type)
      : LineEngineRig(0x21, "/dev"),
        family(*sim::familyOfType(simulated.type)),
        model(own(std::make_unique<sim::BootLoaderModel>(family, simulated))) {
    settingsFile.parse("[ports]\nCOM1 = /dev/isp-rules\n");
    model.loadMemory(imageOf(device));
    model.placeInLoader(clock.tickCount());
    connect(std::make_unique<sim::SimSerial>(model, clock), ReaderEnvironment{});
    port->configure(family.loaderBaud, 'N');
    link->session.DeviceType = simulated.type;
    link->session.entryKind = family.chip.entryKind;
    link->session.sizeKind = family.chip.sizeKind;
    setImage(file, type);
  }

  void setImage(const ImageRecipe& file, std::uint16_t type) {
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
  sim::BootLoaderModel& model;
  // The settings the engine reads, under the name the rules tests use.
  Settings& settingsFile = LineEngineRig::settings;
};

inline sim::DeviceSettings device(std::uint16_t type, const std::string& loaderVersion = "1.06") {
  sim::DeviceSettings s;
  s.type = type;
  s.loaderVersion = loaderVersion;
  return s;
}

}  // namespace isp::test
