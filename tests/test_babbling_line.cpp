// Loops that a silent device ends by their deadlines but a device that never stops
// talking could keep going: each ends within its own bound however long the noise
// lasts, on the virtual clock.
#include <gtest/gtest.h>

#include <functional>

#include "engine/loader_routines.h"
#include "engine/write_attempt.h"
#include "engine_rig.h"
#include "fake_serial.h"

namespace isp {
namespace {

using test::EngineRig;

struct Case {
  const char* name;
  std::uint16_t type;
  Byte after;                    // the noise starts with the request holding this byte (0: at once)
  Byte noise;                    // the byte the line repeats every millisecond
  std::function<void(EngineRig&)> run;
  std::function<void(EngineRig&)> check;
  std::uint32_t boundMs;
};

class BabblingLine : public ::testing::TestWithParam<Case> {};

TEST_P(BabblingLine, EndsWithinItsBound) {
  const Case c = GetParam();
  test::FakeSerial* line = nullptr;
  EngineRig rig(c.type, std::nullopt, "/dev/isp-sim", [&line](test::VirtualClock& clock) {
    auto scripted = std::make_unique<test::FakeSerial>(clock);
    line = scripted.get();
    return scripted;
  });
  rig.port->configure(115200, 'N');
  // Every command is acknowledged at once until the request that starts the noise;
  // from then on the line never falls silent.
  bool babbling = c.after == 0;
  line->onWrite([&](const Bytes& chunk) {
    if (std::find(chunk.begin(), chunk.end(), c.after) != chunk.end()) babbling = true;
    if (!babbling) line->reply({'+'}, 1);
  });
  rig.clock.onEachMs([&] {
    if (babbling) line->input.push_back(c.noise);
  });
  const std::uint32_t start = rig.now();
  rig.stopAt(start + 400000);
  c.run(rig);
  EXPECT_FALSE(rig.ctx.flags.Cancelled) << "ended only by Stop";
  EXPECT_LE(rig.now() - start, c.boundMs);
  c.check(rig);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, BabblingLine,
    ::testing::Values(
        // The blank check counts progress dots: more than a whole check's worth is
        // noise, and the attempt starts over (after a flush bounded in its turn).
        Case{"BlankCheckOfDots", 12, 0x95, '.',
             [](EngineRig& r) {
               r.e().ps.ispModuleVersion = "106";
               EXPECT_EQ(WriteAttempt(r.e()), AttemptResult::Retry);
             },
             [](EngineRig& r) {
               EXPECT_FALSE(r.aborted());
               EXPECT_NE(r.status.find("Blank checking"), nullptr);
             },
             40000},
        // The card scan listens for replies that begin with an address; a bus full of
        // such bytes is not one long reply. The module that seems to answer out of
        // turn is told off for ever (until Stop); nobody is there to press it in an
        // unattended run, which ends at the power-cycle wait.
        Case{"CardScanOfAddressBytes", 14, 0, 0x07,
             [](EngineRig& r) {
               r.ctx.options.autoMode = true;
               r.ctx.options.powerCycleWaitMs = 30000;
               r.e().ps.TargetAddress = 255;
               EXPECT_FALSE(ScanBusForLoader(r.e(), "P", "p", "", "", 19200, 19200));
             },
             [](EngineRig& r) {
               EXPECT_TRUE(r.aborted());
               EXPECT_NE(r.status.find("No answer from a card on the bus within 30 s"), nullptr);
             },
             31000}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isp
