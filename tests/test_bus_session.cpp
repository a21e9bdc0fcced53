// A whole session against a simulated access-control bus on the virtual clock: the
// real session driver, container reader and link, the simulated modules behind an
// in-process line.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/session_driver.h"
#include "fake_dialogs.h"
#include "fake_status.h"
#include "firmware/image_builder.h"
#include "line_engine_rig.h"
#include "recording_selection.h"
#include "sim/module_bus.h"
#include "sim/sim_serial.h"
#include "support_firmware.h"

namespace isp::test {
namespace {

// The rig enters this path in the settings as COM1 and also gives it to the simulated line; both
// must agree for the session to reach the simulated bus.
constexpr char kBusPortPath[] = "/dev/isp-bus";

// The rig passes a different version and seed for the older and the newer image, so holdsImage can
// tell an updated module from an untouched one.
Bytes moduleImage(std::uint16_t type, const std::string& version, std::uint32_t seed) {
  ImageRecipe s;
  s.type = type;
  s.entryKind = EntryKind::HeadRecord;
  s.payloadLength = 2048;
  s.version = version;
  s.seed = seed;
  return imageOf(s);
}


struct ModuleCase {
  std::uint16_t address;
  sim::ModuleFaults faults;
};

class BusSessionRig : public PackedSessionRig {
 public:
  // Each module starts with version 1.00 in its memory while the container delivers 2.00. The bus
  // is handed to own() and used here through a reference. The raw line pointer has to be taken
  // before the unique_ptr is moved into connectPacked.
  BusSessionRig(std::uint16_t type, const std::vector<ModuleCase>& modules)
      : bus(own(std::make_unique<sim::ModuleBus>(*sim::busFrameKind(std::vector<std::uint16_t>{type})))), type(type) {
    image = moduleImage(type, "2.00", 11);
    const Bytes older = moduleImage(type, "1.00", 3);
    for (const ModuleCase& c : modules) {
      sim::ModuleSettings s;
      s.type = type;
      s.address = c.address;
      s.faults = c.faults;
      s.seed = c.address + 1u;
      sim::BusModule* m = bus.add(s);
      EXPECT_NE(m, nullptr);
      m->loadMemory(older);
    }
    settings.parse(std::string("[ports]\nCOM1 = ") + kBusPortPath + "\n");
    auto serial = std::make_unique<sim::SimSerial>(bus, clock, kBusPortPath);
    line = serial.get();
    connectPacked(std::move(serial), {{EntryKind::HeadRecord, image}}, selection);
    readDelivered();
    dialogs.answerAll(DialogResult::Ok);
  }

  void run() { runProgrammingSession(*engine); }

  sim::BusModule& module(std::uint16_t address) {
    for (auto& m : bus.modules())
      if (m->address() == address) return *m;
    // An address the rig was not given ends the test with an exception, so no caller works on a
    // module that does not exist.
    throw std::out_of_range("no module");
  }
  bool holdsImage(std::uint16_t address) {
    const Bytes& m = module(address).memory();
    return m.size() >= image.size() && std::equal(image.begin(), image.end(), m.begin());
  }
  // The status of the module's summary line ("" when it has none).
  std::string reported(std::uint16_t address) {
    char head[16];
    std::snprintf(head, sizeof head, "0x%04X: ", address);
    // Lines that name the address but have an empty status are passed over; the first one with a
    // status is the answer. For module 17 the line starts with 0x0011.
    for (const auto& l : status.lines)
      if (l.text.rfind(head, 0) == 0 && !l.status.empty()) return l.status;
    return "";
  }

  sim::ModuleBus& bus;
  sim::SimSerial* line = nullptr;
  RecordingSelection selection;
  std::uint16_t type;
  Bytes image;
};

const std::vector<std::uint16_t> kSix{3, 4, 17, 40, 63, 100};

// A faulty address that is not in kSix, such as 0, gives six healthy modules.
std::vector<ModuleCase> six(std::uint16_t faulty, sim::ModuleFaults faults) {
  std::vector<ModuleCase> v;
  for (std::uint16_t a : kSix) v.push_back({a, a == faulty ? faults : sim::ModuleFaults{}});
  return v;
}

// The controller's bus (its own framing, reached over a serial port though it is a
// USB type too) and the module buses.
class BusSessionTypes : public testing::TestWithParam<std::uint16_t> {};

// A missed count above zero shows that module 17 really lost blocks, so the complete image it ends
// with must include blocks that were sent again.
TEST_P(BusSessionTypes, ModuleMissingBroadcastBlocksGetsThemAgainAndAllSixAreUpdated) {
  BusSessionRig rig(GetParam(), six(17, {.missesBlocks = true}));
  rig.run();
  EXPECT_EQ(rig.selection.shown, 1);
  EXPECT_EQ(rig.selection.rows.size(), 6u);
  EXPECT_GT(rig.module(17).missedBlocks(), 0);
  for (std::uint16_t a : kSix) {
    EXPECT_TRUE(rig.holdsImage(a)) << a;
    EXPECT_EQ(rig.reported(a), "updated") << a;
  }
  EXPECT_EQ(rig.ctx.resultCode(), kResultWritten);
}

INSTANTIATE_TEST_SUITE_P(AccessControl, BusSessionTypes, testing::Values(159, 190, 217, 225));

// One failed module makes the whole run kResultFailed although the other five are updated. Module
// 40 appears as 0x0028 in the error dialog, and auto mode shows no module selection.
TEST(BusSession, WrongTagFailsThatModuleAndTheRunWithoutAQuestionInAutoMode) {
  BusSessionRig rig(190, six(40, {.wrongTag = true}));
  rig.ctx.options.autoMode = true;
  rig.run();
  EXPECT_EQ(rig.selection.shown, 0);
  for (std::uint16_t a : kSix) EXPECT_EQ(rig.reported(a), a == 40 ? "error, not updated" : "updated") << a;
  EXPECT_EQ(rig.ctx.resultCode(), kResultFailed);
  ASSERT_GE(rig.dialogs.shown.size(), 2u);
  EXPECT_NE(rig.dialogs.shown[0].text.find("0x0028"), std::string::npos);
  EXPECT_EQ(rig.dialogs.shown[0].icon, DialogIcon::Error);
  EXPECT_TRUE(rig.ctx.options.quitAfterRun);
}

// Unattended, a bus already up to date is reported module by module as the same
// and ends 5, without a broadcast that would write every module again.
TEST(BusSession, UnattendedSecondRunReportsEveryModuleTheSame) {
  BusSessionRig rig(190, six(0, {}));
  rig.ctx.options.autoMode = true;
  rig.run();
  ASSERT_EQ(rig.ctx.resultCode(), kResultWritten);
  const int restartsAfterFirst = rig.module(3).restarts();
  // The lines and the exit code of the first run are cleared, since reported() returns the first
  // matching line and would otherwise find the old "updated".
  rig.status.lines.clear();
  rig.ctx.ExitCode = 0;
  rig.ctx.options.autoMode = true;
  rig.ctx.firmware.RunImageIndex = 1;
  rig.run();
  for (std::uint16_t a : kSix) EXPECT_EQ(rig.reported(a), "the same") << a;
  EXPECT_EQ(rig.module(3).restarts(), restartsAfterFirst);  // nothing was broadcast to them
  EXPECT_EQ(rig.ctx.resultCode(), kResultSame);
}

// The single dialog is the one about the empty bus; the run counts as cancelled and yet its result
// is kResultNoDevice.
TEST(BusSession, EmptyBusEndsWithNoDevice) {
  BusSessionRig rig(190, {});
  rig.run();
  ASSERT_EQ(rig.dialogs.shown.size(), 1u);
  EXPECT_EQ(rig.dialogs.shown[0].text, "No one was found.");
  EXPECT_TRUE(rig.ctx.flags.Cancelled);
  EXPECT_EQ(rig.ctx.resultCode(), kResultNoDevice);
}

}  // namespace
}  // namespace isp::test
