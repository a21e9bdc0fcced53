// Whole sessions against a simulated bus of expanders on the virtual clock: the real
// session driver identifies the bus, lists it, and updates the chosen expanders one
// address after another with the ordinary loader phases; the simulated modules
// behind an in-process line serve both the bus commands and those phases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/session_driver.h"
#include "fake_dialogs.h"
#include "fake_status.h"
#include "firmware/discovery.h"
#include "firmware/image_builder.h"
#include "firmware/memory_blocks.h"
#include "line_engine_rig.h"
#include "recording_selection.h"
#include "sim/module_bus.h"
#include "sim/sim_serial.h"
#include "support_firmware.h"

namespace isp::test {
namespace {

constexpr char kBusPortPath[] = "/dev/isp-expanders";

Bytes expanderImage(std::uint16_t type, const std::string& version) {
  ImageRecipe s;
  s.type = type;
  s.entryKind = EntryKind::SizeKeyed;
  s.sizeKind = SizeKind::SK1;
  s.recordFormat = 6;
  s.version = version;
  s.seed = type;
  return imageOf(s);
}


struct Placed {
  std::uint16_t type;
  std::uint16_t address;
  sim::ModuleFaults faults{};
  bool twice = false;
};

// Five expanders of two types and two modules answering on one address.
const std::vector<Placed> kBus{{193, 3}, {197, 9, {}, true}, {193, 17}, {197, 40}, {197, 63}, {193, 100}};
const std::uint16_t kUpdated[] = {3, 17, 40, 63, 100};

class ExpanderRig : public PackedSessionRig {
 public:
  explicit ExpanderRig(const std::vector<Placed>& modules, const std::string& moduleVersion = "1.00")
      : bus(own(std::make_unique<sim::ModuleBus>(FrameKind::BusFrame16))) {
    selection.tickAllWhenNoneTicked = true;  // the user ticks them all
    for (std::uint16_t t : {193, 197}) images[t] = expanderImage(t, "2.00");
    for (const Placed& p : modules) {
      for (int copy = 0; copy < (p.twice ? 2 : 1); ++copy) {
        sim::ModuleSettings s;
        s.type = p.type;
        s.address = p.address;
        s.faults = p.faults;
        s.seed = p.address + 1u;
        sim::BusModule* m = bus.add(s);
        EXPECT_NE(m, nullptr);
        m->loadMemory(expanderImage(p.type, moduleVersion));
      }
    }
    settings.parse(std::string("[ports]\nCOM1 = ") + kBusPortPath + "\n");
    connectPacked(std::make_unique<sim::SimSerial>(bus, clock, kBusPortPath),
                  {{EntryKind::SizeKeyed, images[193]}, {EntryKind::SizeKeyed, images[197]}}, selection);
    // Two of the fifteen expander types are an incomplete set: the warning is expected.
    host.script().expect("Incomplete set of firmwares.", DialogResult::Ok);
    ReadFiles(*reader, ctx.firmware, ctx.catalogue, host);
    dialogs.answerAll(DialogResult::Yes);
    if (std::getenv("BUS_TRACE")) bus.setTrace([](const std::string& l) { std::printf("%s\n", l.c_str()); });
  }

  // One Program command's session: image 1 first, as the command starts.
  void run() {
    status.lines.clear();
    dialogs.shown.clear();
    ctx.flags.Cancelled = false;
    ctx.flags.AbortRequested = false;
    ctx.ExitCode = 0;
    ctx.firmware.ChosenImageIndex = 0;
    ctx.firmware.RunImageIndex = 1;
    runProgrammingSession(*engine);
  }

  const sim::BusModule& module(std::uint16_t address) const {
    for (const auto& m : bus.modules())
      if (m->address() == address) return *m;
    throw std::out_of_range("no module");
  }
  // The written area of its chip holds its type's image.
  bool holdsImage(std::uint16_t address) const {
    const sim::BusModule& m = module(address);
    const Bytes& image = images.at(m.type());
    const MemoryRow& row = memoryRowOf(SizeKind::SK1);
    const auto from = static_cast<std::ptrdiff_t>(row.firstBlock * kBlockBytes);
    const auto to = static_cast<std::ptrdiff_t>(row.writeBlocks * kBlockBytes);
    return m.memory().size() >= static_cast<std::size_t>(to) &&
           std::equal(image.begin() + from, image.begin() + to, m.memory().begin() + from);
  }
  // The status of the module's summary line ("" when it has none).
  std::string reported(std::uint16_t address) const {
    char head[16];
    std::snprintf(head, sizeof head, "0x%04X: ", address);
    std::string last;
    for (const auto& l : status.lines)
      if (l.text.rfind(head, 0) == 0 && !l.status.empty()) last = l.status;
    return last;
  }
  int linesWith(const std::string& text) const {
    return static_cast<int>(std::count_if(status.lines.begin(), status.lines.end(), [&](const StatusLine& l) {
      return l.text.find(text) != std::string::npos || l.status.find(text) != std::string::npos;
    }));
  }

  sim::ModuleBus& bus;
  RecordingSelection selection;
  std::map<std::uint16_t, Bytes> images;
};

TEST(BusExpanders, ListsTheBusUpdatesEachChosenExpanderThenFindsThemTheSame) {
  ExpanderRig rig(kBus);
  rig.run();
  // Each pass names its module by address and the type found there.
  EXPECT_EQ(rig.linesWith("0x0028: Large panel bus expander BX-197"), 2);
  // Several modules: the one question before each write is the many-module form.
  int manyFormQuestions = 0;
  for (const auto& d : rig.dialogs.shown)
    if (d.text == "Continue ?") {
      EXPECT_EQ(d.buttons, DialogButtons::YesNoYesToAll);
      ++manyFormQuestions;
    }
  EXPECT_EQ(manyFormQuestions, 5);
  ASSERT_EQ(rig.selection.shown, 1);
  ASSERT_EQ(rig.selection.rows.size(), 6u);
  for (const CheckItem& row : rig.selection.rows) {
    const bool conflict = row.data == 9;
    EXPECT_EQ(row.enabled, !conflict) << row.text;
    EXPECT_EQ(row.checked, !conflict) << row.text;
    EXPECT_EQ(row.text.find("ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)") != std::string::npos, conflict)
        << row.text;
  }
  for (std::uint16_t a : kUpdated) {
    EXPECT_TRUE(rig.holdsImage(a)) << a;
    EXPECT_EQ(rig.reported(a), "updated") << a;
  }
  EXPECT_FALSE(rig.holdsImage(9));
  EXPECT_EQ(rig.ctx.resultCode(), kResultWritten);

  rig.run();
  for (std::uint16_t a : kUpdated) EXPECT_EQ(rig.reported(a), "the same") << a;
  EXPECT_EQ(rig.ctx.resultCode(), kResultSame);
}

// An expander whose type the delivered set has no image for is listed but cannot be
// chosen: it gets no pass and no summary line.
TEST(BusExpanders, ExpanderWithoutAnImageIsListedDisabledAndLeftAlone) {
  ExpanderRig rig({{193, 3}, {200, 5}});
  const Bytes before = rig.module(5).memory();
  rig.run();
  ASSERT_EQ(rig.selection.rows.size(), 2u);
  EXPECT_TRUE(rig.selection.rows[0].enabled);
  EXPECT_FALSE(rig.selection.rows[1].enabled);
  EXPECT_FALSE(rig.selection.rows[1].checked);
  EXPECT_NE(rig.selection.rows[1].text.find("0x0005 ("), std::string::npos);
  EXPECT_EQ(rig.reported(3), "updated");
  EXPECT_EQ(rig.reported(5), "");
  EXPECT_EQ(rig.module(5).memory(), before);
  EXPECT_EQ(rig.ctx.resultCode(), kResultWritten);
}

// Modules newer than the delivered images: the downgrade question comes in the
// many-module form, and "Yes to all" answers it for the modules that follow.
TEST(BusExpanders, DowngradeOfSeveralModulesAsksTheManyModuleFormOnce) {
  ExpanderRig rig(kBus, "3.00");
  rig.dialogs.answerAll(DialogResult::YesToAll);
  rig.run();
  int asked = 0;
  for (const auto& d : rig.dialogs.shown) {
    if (d.text.find("older than in device") == std::string::npos) continue;
    ++asked;
    EXPECT_EQ(d.buttons, DialogButtons::YesNoYesToAll);
    EXPECT_EQ(d.icon, DialogIcon::Warning);
  }
  EXPECT_EQ(asked, 1);
  for (std::uint16_t a : kUpdated) EXPECT_EQ(rig.reported(a), "updated") << a;
  EXPECT_EQ(rig.ctx.resultCode(), kResultWritten);
}

// Unattended: the prepared ticks, no window; a bus already up to date is compared
// module by module and reported the same rather than ending as if nobody answered.
TEST(BusExpanders, UnattendedRunsTakeThePreparedChoiceAndReportAnUpToDateBusTheSame) {
  ExpanderRig rig(kBus);
  rig.ctx.options.autoMode = true;
  rig.run();
  EXPECT_EQ(rig.selection.shown, 0);
  for (std::uint16_t a : kUpdated) EXPECT_EQ(rig.reported(a), "updated") << a;
  EXPECT_EQ(rig.ctx.resultCode(), kResultWritten);
  EXPECT_TRUE(rig.ctx.options.quitAfterRun);

  rig.ctx.options.autoMode = true;
  rig.run();
  for (std::uint16_t a : kUpdated) {
    EXPECT_EQ(rig.reported(a), "the same") << a;
    EXPECT_TRUE(rig.holdsImage(a)) << a;
  }
  EXPECT_EQ(rig.linesWith("Erasing"), 0);
  EXPECT_EQ(rig.ctx.resultCode(), kResultSame);
}

// A module whose flash keeps none of its blocks fails alone: the others are updated, the
// error box names it before the information box, and the run ends 4.
TEST(BusExpanders, OneFailingExpanderEndsFourWithTheOthersUpdated) {
  std::vector<Placed> modules = kBus;
  for (Placed& p : modules)
    if (p.address == 40) p.faults.badFlash = true;
  ExpanderRig rig(modules);
  rig.ctx.options.autoMode = true;
  rig.run();
  for (std::uint16_t a : kUpdated) {
    EXPECT_EQ(rig.reported(a), a == 40 ? "error, not updated" : "updated") << a;
    EXPECT_EQ(rig.holdsImage(a), a != 40) << a;
  }
  EXPECT_EQ(rig.ctx.resultCode(), kResultFailed);
  std::vector<const FakeDialogs::Shown*> boxes;
  for (const auto& d : rig.dialogs.shown)
    if (d.text.find("0x00") == 0) boxes.push_back(&d);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]->icon, DialogIcon::Error);
  EXPECT_EQ(boxes[0]->text, "0x0028: Large panel bus expander BX-197 - error, not updated\r\n");
  EXPECT_EQ(boxes[1]->icon, DialogIcon::Information);
  EXPECT_NE(boxes[1]->text.find("0x0064: Large panel bus expander BX-193 - updated"), std::string::npos);
}

// A module switched off after the identification fails its own pass only.
TEST(BusExpanders, ModuleGoneAfterIdentificationIsReportedAndTheOthersUpdated) {
  ExpanderRig rig(kBus);
  rig.ctx.options.autoMode = true;
  sim::BusModule* gone = nullptr;
  for (auto& m : rig.bus.modules())
    if (m->address() == 17) gone = m.get();
  rig.pump.onMessages = [&] {
    if (rig.linesWith("0x0011:") > 0) gone->setAbsent(true);
  };
  rig.run();
  for (std::uint16_t a : kUpdated) EXPECT_EQ(rig.reported(a), a == 17 ? "error, not updated" : "updated") << a;
  EXPECT_EQ(rig.ctx.resultCode(), kResultFailed);
}

// Stop during one module's pass ends the whole run: no further module, no summary.
TEST(BusExpanders, StopEndsTheBusRunWithoutSummary) {
  ExpanderRig rig(kBus);
  rig.ctx.options.autoMode = true;
  bool stopped = false;
  rig.pump.onMessages = [&] {
    if (!stopped && rig.linesWith("0x0011:") > 0) {
      stopped = true;
      rig.ctx.flags.AbortRequested = true;
      rig.ctx.flags.Cancelled = true;
      rig.ctx.flags.Deadline = 0;
    }
  };
  rig.run();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(rig.holdsImage(3));
  EXPECT_FALSE(rig.holdsImage(40));
  EXPECT_EQ(rig.linesWith("0x0028:"), 0);
  EXPECT_EQ(rig.reported(3), "");
}

}  // namespace
}  // namespace isp::test
