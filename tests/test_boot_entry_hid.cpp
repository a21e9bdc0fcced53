// The wake-up of the USB HID families against their simulated devices, on the
// virtual clock: the device model sits behind an in-process HID device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/boot_entry.h"
#include "engine/loader_routines.h"
#include "engine_rig.h"
#include "link/device_contract.h"
#include "sim/sim_hid.h"

namespace isp {
namespace {

using test::EngineRig;

// The engine rig with the device behind USB HID: the updater's device list hands
// the device back once it reappears on the bus.
struct HidRig {
  explicit HidRig(std::uint16_t type, bool answers = true) {
    sim::DeviceSettings s;
    s.answers = answers;
    rig = std::make_unique<EngineRig>(type, s);
    hid = std::make_unique<sim::SimHid>(*rig->model, rig->clock);
    sim::SimHid* device = hid.get();
    rig->clock.onEachMs([device] { device->run(); });
    rig->link->attachHid(device);
    if (std::getenv("ISP_SIM_TRACE")) {
      EngineRig* t = rig.get();
      rig->model->setTrace([t](const std::string& l) {
        std::printf("%8u %s\n", t->now(), l.c_str());
        std::fflush(stdout);
      });
    }
    usb.awaitReturn = [this](std::uint32_t ms) {
      ++awaits;
      const std::uint32_t start = rig->now();
      while (rig->now() - start < ms && !rig->aborted()) {
        if (hid->present()) {
          rig->link->attachHid(hid.get());
          return true;
        }
        rig->link->WaitMs(5, false);
      }
      return false;
    };
  }
  ~HidRig() { rig->link->attachHid(nullptr); }

  int requestsOf(std::string_view request) const {
    return static_cast<int>(std::count_if(hid->requests().begin(), hid->requests().end(), [&](const Bytes& r) {
      return r.size() == request.size() && std::equal(request.begin(), request.end(), r.begin(),
                                                      [](char a, Byte b) { return static_cast<Byte>(a) == b; });
    }));
  }

  std::unique_ptr<EngineRig> rig;
  std::unique_ptr<sim::SimHid> hid;
  UsbReturn usb;
  int awaits = 0;
};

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
  const WakeResult w = EnterIspMode(r.rig->e(), &r.usb);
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
  const WakeResult w = EnterIspMode(r.rig->e(), &r.usb);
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
