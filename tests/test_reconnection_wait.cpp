// The end-of-programming wait of the reconnection pass, on the virtual clock: each
// family's sign that the device is back, and the wait's own limit when it never is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "engine/reconnection_wait.h"
#include "hid_rig.h"

namespace isp {
namespace {

using test::EngineRig;
using test::HidRig;

// A device that never signals: every family's wait ends with its limit, not later.
TEST(EndOfProgramming, SilentDeviceEndsAtTheFamilysLimit) {
  struct Case {
    std::uint16_t type;
    std::uint32_t limitMs;
    const char* port;  // the port the wait looks for
  };
  const Case cases[] = {
      {26, 32000, "COM1"},    // waits for "?"
      {102, 75000, "COM1"},   // waits for "run"
      {28, 15000, "COM1"},    // waits for "rdy"
      {12, 75000, "COM2"},    // waits for its port, which never comes back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    sim::DeviceSettings s;
    s.answers = false;
    EngineRig rig(c.type, s);
    rig.port->SelectedPort = c.port;
    const std::uint32_t start = rig.now();
    rig.stopAt(start + 400000);
    EXPECT_FALSE(WaitEndOfProgramming(rig.e()));
    const std::uint32_t took = rig.now() - start;
    EXPECT_FALSE(rig.ctx.flags.Cancelled) << "ended only by Stop";
    EXPECT_GE(took, c.limitMs - 300);
    EXPECT_LE(took, c.limitMs + 1000);
  }
}

TEST(EndOfProgramming, PortThatComesBackEndsTheWait) {
  // The device's port is there again (a file stands for it in the port list).
  const std::string path = ::testing::TempDir() + "isp-port-back-" + std::to_string(::getpid());
  std::ofstream(path).put('\n');
  EngineRig rig(12, std::nullopt, path);
  const std::uint32_t start = rig.now();
  EXPECT_TRUE(WaitEndOfProgramming(rig.e()));
  EXPECT_LT(rig.now() - start, 5000u);
  EXPECT_TRUE(rig.port->isOpen());
  std::remove(path.c_str());
}

// The network checkers keep their USB device and are asked for their version at
// most every 3 s (jump request, then "Y"); they are not waited for as a device
// that returns to the USB device list.
TEST(EndOfProgramming, NetworkCheckersArePolledNotAwaitedOnTheBus) {
  for (const std::uint16_t type : {39, 100}) {
    SCOPED_TRACE(type);
    HidRig r(type, false);
    r.rig->link->stuffHidBlocks(true);
    const std::uint32_t start = r.rig->now();
    EXPECT_FALSE(WaitEndOfProgramming(r.rig->e()));
    const std::uint32_t took = r.rig->now() - start;
    EXPECT_NE(r.rig->status.last, "ERROR");
    EXPECT_GE(took, 31500u);
    EXPECT_LE(took, 33000u);
    const int polls = r.requestsOf("Y");
    EXPECT_GE(polls, 10);
    EXPECT_LE(polls, 11);
    EXPECT_EQ(r.requestsOf("\xA0"), polls);
  }
}

// A checker whose application runs again answers each poll with the same running
// version: the third equal reply ends the wait, 6 s after the first, and the
// application is left running (the poll's query is forwarded, not its loader's).
TEST(EndOfProgramming, NetworkCheckerRunningAgainEndsTheWaitOnItsThirdEqualReply) {
  for (const std::uint16_t type : {39, 100}) {
    SCOPED_TRACE(type);
    sim::DeviceSettings s;
    s.startsInLoader = false;
    HidRig r(type, true, s);
    const std::uint32_t start = r.rig->now();
    EXPECT_TRUE(WaitEndOfProgramming(r.rig->e()));
    const std::uint32_t took = r.rig->now() - start;
    EXPECT_GE(took, 6000u);
    EXPECT_LE(took, 7000u);
    EXPECT_EQ(r.requestsOf("Y"), 3);
    EXPECT_EQ(r.rig->model->phase(), sim::LoaderPhase::Application);
  }
}

}  // namespace
}  // namespace isp
