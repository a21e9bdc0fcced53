// The simulated USB HID device: the link's reports reach the device model as the
// requests they carry, and its replies come back through the link's reassembly.
#include <gtest/gtest.h>

#include <numeric>

#include "hid_rig.h"
#include "link/checksums.h"

namespace isp {
namespace {

using test::HidRig;

Bytes counting(std::size_t n, Byte from) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

// Collects what the link yields until n bytes came or the virtual time ran out.
Bytes collect(HidRig& r, std::size_t n, std::uint32_t ms = 500) {
  Bytes got;
  const std::uint32_t start = r.rig->now();
  while (got.size() < n && r.rig->now() - start < ms) {
    r.rig->link->Tick();
    Byte b = 0;
    while (r.rig->link->ReceiveByte(b)) got.push_back(b);
  }
  return got;
}

TEST(SimHid, ChainedBlocksArriveWholeStuffedOrNot) {
  // Block sizes around the report boundaries (60 content bytes fit one report)
  // and one that takes three reports; type 39 stuffs behind the forwarding prefix.
  for (std::uint16_t type : {39, 41}) {
    for (bool stuffed : {false, true}) {
      for (std::size_t n : {1u, 60u, 61u, 122u, 123u, 170u}) {
        HidRig r(type);
        r.rig->link->stuffHidBlocks(stuffed);
        // Blocks of 00 need their "U" escape in the stuffed form.
        const Bytes block = counting(n, 0);
        r.rig->link->WriteBlock(block, 0);
        ASSERT_FALSE(r.hid->requests().empty()) << type << " " << stuffed << " " << n;
        EXPECT_EQ(r.hid->requests().back(), block) << type << " " << stuffed << " " << n;
      }
    }
  }
}

TEST(SimHid, ReplyLongerThanOneReportIsReassembledByTheLink) {
  HidRig r(39);
  r.rig->model->memory().assign(r.rig->model->memory().size(), 0x5A);
  r.rig->link->WriteBlock(std::string_view("W"), 0);
  // The record reply: 64 bytes and a check byte, in two chained reports.
  const Bytes got = collect(r, 65);
  ASSERT_EQ(got.size(), 65u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 64), Bytes(64, 0x5A));
  EXPECT_EQ(got[64], static_cast<Byte>(13 + 64 * 0x5A));
}

TEST(SimHid, VersionReplyComesBackThroughTheInputHandler) {
  HidRig r(39);
  r.rig->link->WriteBlock(std::string_view("Y"), 0);
  const Bytes got = collect(r, 8);
  const Bytes expected = sim::versionReply(sim::ReplyForm::Y, "1.06", 39, 0xFF);
  EXPECT_EQ(got, expected);
}

TEST(SimHid, WritesFailWhileTheDeviceIsAway) {
  HidRig r(39);
  r.rig->model->disappear(r.rig->now(), 1000);
  r.rig->link->WriteBlock(std::string_view("Y"), 0);
  ASSERT_FALSE(r.rig->status.lines.empty());
  EXPECT_EQ(r.rig->status.lines.back().text, "WRITE ERROR: The device is not connected. (48f)");
  EXPECT_TRUE(r.hid->requests().empty());
  r.rig->clock.advance(1000);
  r.rig->link->WriteBlock(std::string_view("Y"), 0);
  EXPECT_EQ(r.hid->requests().size(), 1u);
}

TEST(SimHid, RestartMarkIsRecognisedAndCarriesNoRequest) {
  HidRig r(39);
  r.rig->link->markHidRestart();
  r.rig->link->WriteBlock(std::string_view("Y"), 0);
  EXPECT_EQ(r.hid->restartMarks(), 1);
  EXPECT_TRUE(r.hid->requests().empty());
  // The mark is sent once; the next block is an ordinary request.
  r.rig->link->WriteBlock(std::string_view("Y"), 0);
  EXPECT_EQ(r.hid->requests().size(), 1u);
}

TEST(SimHid, OutOfSequenceReportBreaksTheChain) {
  HidRig r(39);
  std::array<Byte, 64> report{};
  report[0] = 1;
  report[1] = 1 | 0x80;  // a last report without its first
  report[2] = 0;
  report[3] = 1;
  report[4] = 'Y';
  ASSERT_TRUE(r.hid->writeReport(report.data(), report.size()));
  EXPECT_TRUE(r.hid->requests().empty());
  report[1] = 0x80;
  ASSERT_TRUE(r.hid->writeReport(report.data(), report.size()));
  EXPECT_EQ(r.hid->requests(), std::vector<Bytes>{Bytes{'Y'}});
}

TEST(SimHid, SingleReportsCarryShortAndLongReplies) {
  test::VirtualClock clock;
  sim::DeviceSettings s;
  s.type = 39;
  sim::BootLoaderModel model(*sim::familyOfType(39), s);
  sim::SimHid single(model, clock, false);
  std::vector<std::pair<std::uint8_t, Bytes>> inputs;
  single.setInputHandler([&](std::uint8_t id, const std::uint8_t* d, std::size_t n) { inputs.push_back({id, Bytes(d, d + n)}); });
  EXPECT_EQ(single.outputReportLength(), 133u);
  Bytes report(133, 0);
  report[0] = 1;
  report[1] = 'Y';
  ASSERT_TRUE(single.writeReport(report.data(), report.size()));
  clock.advance(20);
  single.run();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].first, 1);
  ASSERT_EQ(inputs[0].second.size(), 32u);
  const Bytes version = sim::versionReply(sim::ReplyForm::Y, "1.06", 39, 0xFF);
  EXPECT_TRUE(std::equal(version.begin(), version.end(), inputs[0].second.begin()));
  report[1] = 'W';
  ASSERT_TRUE(single.writeReport(report.data(), report.size()));
  clock.advance(20);
  single.run();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1].first, 2);
  EXPECT_EQ(inputs[1].second.size(), 132u);
}

}  // namespace
}  // namespace isp
