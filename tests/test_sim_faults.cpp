// Faults on demand repeat from their seed; the line paces bytes at its baud rate.
#include <gtest/gtest.h>

#include "link/contract_defaults.h"
#include "sim/line.h"
#include "sim_rig.h"

namespace isp {
namespace {

using test::bytesOf;
using test::SimRig;

// The same traffic to a device in its loader: twenty version queries.
Bytes trafficWith(const sim::FaultPlan& plan) {
  SimRig rig(3);
  rig.model.setFaults(plan);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(28800);
  Bytes heard;
  for (int i = 0; i < 20; ++i) {
    rig.sendBlock(bytesOf("Y"));
    const Bytes got = rig.raw(20);
    heard.insert(heard.end(), got.begin(), got.end());
  }
  return heard;
}

TEST(SimFaults, DropAndCorruptionRepeatFromTheirSeed) {
  sim::FaultPlan plan;
  plan.seed = 42;
  plan.dropReceived = 0.02;
  plan.corruptSent = 0.2;
  plan.dropSent = 0.05;
  const Bytes clean = trafficWith({});
  const Bytes first = trafficWith(plan);
  EXPECT_EQ(first, trafficWith(plan));
  EXPECT_NE(first, clean);
  plan.seed = 43;
  EXPECT_NE(trafficWith(plan), first);
  EXPECT_EQ(clean.size(), 20u * 7u);
}

TEST(SimFaults, RefusedBlankCheckQuietRequestsAndAVanishingPort) {
  SimRig rig(3);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(28800);
  rig.model.refuseNextBlankCheck();
  rig.sendBlock({0x95});
  EXPECT_EQ(rig.raw(200).back(), '-');  // erased, yet refused once
  rig.sendBlock({0x95});
  EXPECT_EQ(rig.raw(200).back(), '+');

  rig.model.stayQuietFor(2);
  for (int i = 0; i < 2; ++i) {
    rig.sendBlock(bytesOf("Y"));
    EXPECT_TRUE(rig.raw(50).empty());
  }
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.raw(50).size(), 7u);

  rig.model.disappear(rig.clock.tickCount(), 1000);
  rig.sendBlock(bytesOf("Y"));
  EXPECT_TRUE(rig.raw(50).empty());
  rig.line.close();
  EXPECT_EQ(rig.line.open("/dev/sim", 28800, 'N').kind(), ErrorKind::NotFound);
  rig.clock.advance(1000);
  rig.open(28800);
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.raw(50).size(), 7u);
}

TEST(SimFaults, AMuteDeviceHearsButNeverAnswers) {
  sim::DeviceSettings s = test::settingsFor(1);
  s.answers = false;
  SimRig rig(s);
  rig.open(4800);
  Bytes wake = bytesOf(contract::bytesFor(contract::kWakeStrings, 1));
  wake.insert(wake.end(), {0xB2, 0xFF});
  rig.send(wake);
  EXPECT_TRUE(rig.raw(300).empty());
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Loader);
}

TEST(SimLine, PacedRepliesTakeTenBitsPerByteAndTheModelRunsOnTheClockHook) {
  SimRig rig(1);
  rig.line.setPacing(true);
  rig.clock.onEachMs([&] { rig.line.run(); });
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(4800);  // 2.08 ms a byte
  rig.sendBlock(bytesOf("Y"));  // 9 bytes stuffed: about 19 ms before the device has it
  std::uint32_t start = rig.clock.tickCount();
  Bytes got;
  while (got.size() < 6 && rig.clock.tickCount() - start < 200) {
    std::uint8_t b = 0;
    while (rig.line.readByte(b)) got.push_back(b);
    rig.clock.advance(1);
  }
  ASSERT_EQ(got.size(), 6u);
  const std::uint32_t took = rig.clock.tickCount() - start;
  // 9 bytes up and 6 down at 2.08 ms each, plus the loader's 2 ms turnaround.
  EXPECT_GE(took, 33u);
  EXPECT_LE(took, 35u);

  rig.line.setPacing(false);
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.raw(3).size(), 6u) << "unpaced, the reply follows the turnaround at once";
}

// A paced host wakes once a batch in the middle of a burst, and exactly when the
// burst's last byte is due.
TEST(SimLine, BurstWakeUpsComeInBatchesAndOnTimeForTheLastByte) {
  struct Case {
    std::uint64_t first, last, now;  // µs
    std::int64_t sleepUs;
  };
  const Case cases[] = {
      {10'000, 10'000, 10'000, 0},        // due now
      {9'000, 12'000, 10'000, 0},         // overdue: at once, whatever follows
      {10'087, 20'000, 10'000, 1'000},    // mid-burst: a batch, not the next byte
      {10'087, 10'500, 10'000, 500},      // the last byte sooner than a batch
      {15'000, 16'000, 10'000, 5'000},    // a burst that starts later
      {10'900, 10'900, 10'000, 900},      // a single byte at its time
  };
  for (const Case& c : cases)
    EXPECT_EQ(sim::burstWakeNs(c.first * 1000, c.last * 1000, c.now * 1000), c.sleepUs * 1000) << c.first << ".." << c.last << " at " << c.now;
}

TEST(SimLine, ModemLinesReachTheModel) {
  SimRig rig(1);
  rig.open(4800);
  rig.line.setDtr(true);
  rig.line.setRts(false);
  EXPECT_TRUE(rig.model.dtr());
  EXPECT_FALSE(rig.model.rts());
}

}  // namespace
}  // namespace isp
