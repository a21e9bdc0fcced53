// The wake-up of every family against its simulated device, on the virtual clock.
#include <gtest/gtest.h>

#include "engine/boot_entry.h"
#include "engine/loader_routines.h"
#include "engine/wake_table.h"
#include "engine_rig.h"

namespace isp {
namespace {

using test::EngineRig;

struct RowCase {
  std::uint16_t type;
  // The divisor the port is left at once the device answered.
  std::uint16_t endDivisor;
};

class WakeRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(WakeRow, DeviceIsWokenAndTheEntryCompletes) {
  const RowCase c = GetParam();
  EngineRig rig(c.type);
  const WakeResult r = EnterIspMode(rig.e());
  EXPECT_EQ(r.outcome, WakeOutcome::Reached) << rig.status.lines.size();
  EXPECT_FALSE(rig.aborted());
  EXPECT_TRUE(rig.ctx.deviceReached);
  EXPECT_EQ(rig.model->phase(), sim::LoaderPhase::Loader);
  EXPECT_EQ(rig.port->OpenDivisor(), c.endDivisor);
}

TEST_P(WakeRow, SilentDeviceEndsWithAbort) {
  const RowCase c = GetParam();
  sim::DeviceSettings s;
  s.answers = false;
  EngineRig rig(c.type, s);
  rig.stopAt(rig.now() + 400000);  // rows without a deadline end only by Stop
  const WakeResult r = EnterIspMode(rig.e());
  EXPECT_EQ(r.outcome, WakeOutcome::Failed);
  EXPECT_TRUE(rig.aborted());
}

INSTANTIATE_TEST_SUITE_P(Families, WakeRow,
                         ::testing::Values(RowCase{1, 24}, RowCase{3, 4}, RowCase{12, 12}, RowCase{29, 6},
                                           RowCase{24, 2}, RowCase{146, 1}, RowCase{14, 6}, RowCase{28, 24},
                                           RowCase{95, 1}, RowCase{166, 1}, RowCase{208, 1}),
                         [](const auto& info) { return "type" + std::to_string(info.param.type); });

TEST(WakeDeadlines, SilentRowsGiveUpAfterTheirDeadlineOrTries) {
  struct Case {
    std::uint16_t type;
    std::uint32_t minMs, maxMs;
  } cases[] = {
      {1, 1300, 2000},     // 1,200 ms question-mark wait after the break
      {3, 5 * 1000, 9000}, // five speeds, a soft 1,200 ms wait each
      {12, 6 * 800, 16000},  // six attempts, then the ready text is missing
  };
  for (const Case& c : cases) {
    sim::DeviceSettings s;
    s.answers = false;
    EngineRig rig(c.type, s);
    const std::uint32_t start = rig.now();
    EnterIspMode(rig.e());
    const std::uint32_t took = rig.now() - start;
    EXPECT_TRUE(rig.aborted()) << c.type;
    EXPECT_GE(took, c.minMs) << c.type;
    EXPECT_LE(took, c.maxMs) << c.type;
  }
}

TEST(WakeEdges, Type3IsFoundOnItsThirdSpeed) {
  sim::DeviceSettings s;
  s.listenBaud = 4800;
  EngineRig rig(3, s);
  const WakeResult r = runWakeExchange(rig.e());
  EXPECT_EQ(r.outcome, WakeOutcome::Reached);
  EXPECT_EQ(r.lastParamPair, 0xFFF3);
  // 19,200 and 9,600 went unanswered, 4,800 woke it.
  const Bytes& w = rig.line->written();
  int wakes = 0;
  const std::string_view wake = contract::bytesFor(contract::kWakeStrings, 3);
  for (std::size_t i = 0; i + wake.size() <= w.size(); ++i)
    if (std::equal(wake.begin(), wake.end(), w.begin() + static_cast<std::ptrdiff_t>(i),
                   [](char a, Byte b) { return static_cast<Byte>(a) == b; }))
      ++wakes;
  EXPECT_EQ(wakes, 3);
}

TEST(WakeEdges, Type1InRestartModeWaitsWithoutDeadline) {
  EngineRig rig(1);
  rig.e().ps.RestartMode = true;
  // The user power-cycles the keypad a minute later.
  rig.pump.at(rig.now() + 60000, [&rig] { rig.model->powerCycle(rig.now()); });
  const WakeResult r = runWakeExchange(rig.e());
  EXPECT_EQ(r.outcome, WakeOutcome::Reached);
  EXPECT_GE(rig.now(), 1000u + 60000u);
  EXPECT_EQ(rig.port->OpenDivisor(), 12);
  EXPECT_EQ(rig.ctx.flags.Deadline, 0u);
}

TEST(WakeEdges, Type1InRestartModeEndsOnlyByStop) {
  EngineRig rig(1);
  rig.e().ps.RestartMode = true;
  rig.stopAt(rig.now() + 250000);
  runWakeExchange(rig.e());
  EXPECT_TRUE(rig.aborted());
  EXPECT_GE(rig.now(), 1000u + 250000u);
}

TEST(WakeEdges, Type24ShowsTheReceivedCode) {
  EngineRig rig(24);
  ASSERT_EQ(runWakeExchange(rig.e()).outcome, WakeOutcome::Reached);
  EXPECT_TRUE(rig.hasLine("sent"));
  EXPECT_TRUE(rig.hasLine("recd = 63 ="));
}

TEST(WakeEdges, SlowModeAddsNoSpeedLines) {
  // Type 12: no working-speed step but a link-speed raise; slow mode drops the raise.
  for (bool slow : {false, true}) {
    EngineRig rig(12);
    test::ConnectionDialogStub chooser;
    chooser.boxes.slow = slow;
    rig.engine->s.ports = &chooser;
    rig.e().ps.ispModuleVersion = "106";
    const WakeResult r = EnterIspMode(rig.e());
    ASSERT_EQ(r.outcome, WakeOutcome::Reached);
    const SpeedRaise raised = raiseLinkSpeed(rig.e(), r.lastParamPair);
    EXPECT_EQ(raised, slow ? SpeedRaise::NotNeeded : SpeedRaise::Raised);
    EXPECT_EQ(rig.hasLine("Increase RS speed"), !slow);
    for (const auto& l : rig.status.lines) EXPECT_EQ(l.find("Setting up RS"), std::string::npos);
    if (!slow) {
      EXPECT_EQ(rig.port->OpenDivisor(), 2);
    }
  }
}

TEST(Announcement, LinesByModeAndType) {
  struct Case {
    std::uint16_t type;
    bool restart, first;
    std::vector<std::string> lines;
  } cases[] = {
      {2, false, true, {"Enter service mode and run service functions  11, 12, 13, 15  in this order", "Starting ISP mode"}},
      {4, false, true, {"Enter service mode and run service function 244", "Starting ISP mode"}},
      {51, false, true, {"Power off and next power on the device", "Starting ISP mode"}},
      {95, false, true, {"Enter service mode and run service function 09", "Starting ISP mode"}},
      {39, false, true, {"VESTRA-ETH/PSTN checking"}},
      {1, false, true, {"Starting ISP mode"}},
      {26, true, true, {"Power off and next power on the device"}},
      {166, true, true, {"Starting ISP mode"}},
      {200, true, true, {}},
      {1, true, true, {"Waiting for ISP mode"}},
      {1, true, false, {"Restarting"}},
  };
  for (const Case& c : cases) {
    EngineRig rig(1);
    rig.ctx.firmware.currentType = c.type;
    rig.link->session.DeviceType = c.type;
    rig.e().ps.RestartMode = c.restart;
    rig.e().ps.firstWake = c.first;
    announceIspEntry(rig.e());
    EXPECT_EQ(rig.status.lines, c.lines) << c.type;
  }
}

}  // namespace
}  // namespace isp
