// The wake-up of the USB HID families against their simulated devices, on the
// virtual clock: the device model sits behind an in-process HID device.
#include <gtest/gtest.h>

#include "engine/boot_entry.h"
#include "engine/loader_routines.h"
#include "hid_rig.h"
#include "link/contract_defaults.h"
#include "link/device_contract.h"

namespace isp {
namespace {

using test::HidRig;

struct HidRowCase {
  std::uint16_t type;
  // The device starts in its application and is woken by its jump command.
  bool jumps;
  // A silent device ends the exchange within these bounds (ms after the start),
  // after this many version queries.
  std::uint32_t silentMinMs, silentMaxMs;
  int silentQueries;
};

std::string caseName(const ::testing::TestParamInfo<HidRowCase>& info) {
  return "type" + std::to_string(info.param.type);
}

class HidWakeRowTest : public ::testing::TestWithParam<HidRowCase> {};

TEST_P(HidWakeRowTest, DeviceIsWokenAndAnswersItsVersion) {
  const HidRowCase c = GetParam();
  HidRig r(c.type);
  ASSERT_TRUE(r.rig->link->usesHidChain());
  const WakeResult w = enterBootLoader(r.rig->e(), &r.usb);
  EXPECT_EQ(w.outcome, WakeOutcome::Reached);
  EXPECT_FALSE(r.rig->aborted());
  EXPECT_TRUE(r.rig->ctx.deviceReached);
  EXPECT_EQ(r.rig->model->phase(), sim::LoaderPhase::Loader);
  const std::string_view jump = contract::bytesFor(contract::kJumpCommands, c.type);
  if (c.jumps) {
    // Its application took the jump once, left the bus and came back as the loader.
    EXPECT_EQ(r.requestsOf(jump), 1);
    EXPECT_EQ(r.rig->model->restarts(), 1);
    EXPECT_GE(r.awaits, 1);
  } else {
    EXPECT_EQ(r.rig->model->restarts(), 0);
    EXPECT_EQ(r.awaits, 0);
  }
  EXPECT_GE(r.requestsOf("Y"), 1);
  // The loader answers over the reattached device.
  VersionReply version;
  EXPECT_TRUE(ReadVersion(r.rig->e(), 0, 1, 1, version));
  EXPECT_EQ(version.text.at(0), 'Y');
}

TEST_P(HidWakeRowTest, SilentDeviceEndsWithAbortAfterItsTries) {
  const HidRowCase c = GetParam();
  HidRig r(c.type, false);
  const std::uint32_t start = r.rig->now();
  const WakeResult w = enterBootLoader(r.rig->e(), &r.usb);
  const std::uint32_t took = r.rig->now() - start;
  EXPECT_EQ(w.outcome, WakeOutcome::Failed);
  EXPECT_TRUE(r.rig->aborted());
  EXPECT_FALSE(r.rig->ctx.flags.Cancelled);
  EXPECT_FALSE(r.rig->ctx.deviceReached);
  EXPECT_GE(took, c.silentMinMs);
  EXPECT_LE(took, c.silentMaxMs);
  EXPECT_EQ(r.requestsOf("Y"), c.silentQueries);
  const std::string_view jump = contract::bytesFor(contract::kJumpCommands, c.type);
  if (c.type == 39) {
    EXPECT_EQ(r.requestsOf(contract::kVersionWindowRequest), 3);
    EXPECT_EQ(r.rig->status.last, "not found");
  } else if (c.jumps && c.silentQueries == 4) {
    // A jump after each of the first three unanswered queries; the fourth ends it.
    EXPECT_EQ(r.requestsOf(jump), 3);
  }
}

TEST_P(HidWakeRowTest, LoaderAlreadyRunningInRestartModeIsNotSentTheJump) {
  const HidRowCase c = GetParam();
  HidRig r(c.type);
  r.rig->e().ps.RestartMode = true;
  r.rig->e().ps.firstWake = true;
  // The previous pass left the device in its loader.
  r.rig->model->restartIntoLoader(r.rig->now());
  const WakeResult w = enterBootLoader(r.rig->e(), &r.usb);
  EXPECT_EQ(w.outcome, WakeOutcome::Reached);
  EXPECT_EQ(r.requestsOf(contract::bytesFor(contract::kJumpCommands, c.type)), 0);
  EXPECT_EQ(r.awaits, 0);
  EXPECT_EQ(r.rig->model->restarts(), 0);
}

INSTANTIATE_TEST_SUITE_P(UsbFamilies, HidWakeRowTest,
                         ::testing::Values(
                             // three window queries 3 s apart
                             HidRowCase{39, false, 6500, 8000, 3},
                             // three rounds of query, jump, 600 ms text, 500 + 500 ms, then a fourth query
                             HidRowCase{41, true, 7500, 10000, 4}, HidRowCase{141, true, 7500, 10000, 4},
                             HidRowCase{262, true, 7500, 10000, 4},
                             // four rounds, then sixteen queries with their "?" and ready-text waits
                             HidRowCase{131, true, 185000, 205000, 16}),
                         caseName);

}  // namespace
}  // namespace isp
