/*
 * Drives a Link over a fake serial line and a fake HID device and checks the bytes that leave and
 * the payload that comes back. The device type and connection flags in link->session choose the
 * transport and the framing, so each test sets them before it sends or receives. Sent data is
 * compared with the codec's own frames or with report bytes written out by hand; replies are
 * queued on the fakes and read back a byte at a time. The scrambler state, the keep-alive counter
 * and unread replies live in the link between calls, which makes the order of calls matter.
 */
#include <gtest/gtest.h>

#include "link/device_contract.h"
#include "link/device_classes.h"
#include "link/frame_codec.h"
#include "link_fixture.h"

namespace isp {
namespace {



// Counts up from first and wraps after 255. Starting at 1 keeps short sequences distinct from zero
// padding.
Bytes sequence(std::size_t n, Byte first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(first + i);
  return b;
}

class ChannelTest : public ::testing::Test, protected test::LinkFixture {
 protected:
  // Every payload byte available now: each call takes at most one byte off the line.
  Bytes drain(Link& l) {
    // A false from ReceiveByte does not mean the end: the call may have taken a framing byte that
    // yields no payload. The loop therefore stops only when nothing was delivered and the serial
    // input is empty too. With HID the serial input is empty, so the first false ends it.
    Bytes out;
    Byte b = 0;
    for (;;) {
      if (l.ReceiveByte(b))
        out.push_back(b);
      else if (serial->input.empty())
        return out;
    }
  }
  // A HID input report of a chained reply: sequence byte, then 62 data bytes.
  static Bytes chainReport(Byte seq, const Bytes& data62) {
    // Bit 0x80 of the sequence byte marks the last report of a chain, the low bits count from 0.
    // The data of the first report opens with the payload length in two bytes, high byte first.
    // Short data is padded with zeros to 63 bytes.
    Bytes r{seq};
    r.insert(r.end(), data62.begin(), data62.end());
    r.resize(63, 0);
    return r;
  }
};

// RS-485 is offered but not in use, so type 199 is mapped to the direct panel type and neither
// direction is framed.
TEST_F(ChannelTest, DirectRs485PanelIsSpokenToRaw) {
  link->session = LinkSession{};
  link->session.DeviceType = 199;
  link->session.Rs485Offered = true;
  link->session.TargetAddress = 5;
  EXPECT_EQ(link->mappedType(), kDirectRs485PanelType);
  link->SendFrame("AB", 0);
  EXPECT_EQ(serial->written(), toBytes("AB"));
  serial->reply({0x10, 0x20});
  EXPECT_EQ(drain(*link), (Bytes{0x10, 0x20}));
}

// With useRs485 set the type stays 199 and frames carry the target address. The first byte of the
// reply payload, 0x99, is not handed on to the reader.
TEST_F(ChannelTest, Rs485PanelOnItsBusUsesBusFrames) {
  link->session = LinkSession{};
  link->session.DeviceType = 199;
  link->session.useRs485 = true;
  link->session.Rs485Offered = true;
  link->session.TargetAddress = 5;
  EXPECT_EQ(link->mappedType(), 199);
  const Bytes payload{0x41, 0x42};
  link->SendFrame(payload, 0);
  EXPECT_EQ(serial->written(), buildBusFrame16(payload, 5));
  serial->reply(buildReply(FrameKind::BusFrame16, Bytes{0x99, 0x01, 0x02}, 5, DeviceContract{}.syncReplyHead));
  EXPECT_EQ(drain(*link), (Bytes{0x01, 0x02}));
}

TEST_F(ChannelTest, BinaryFramedRequestDropsStaleReplies) {
  link->session = LinkSession{};
  link->session.DeviceType = 199;
  link->session.useRs485 = true;
  link->session.Rs485Offered = true;
  link->session.TargetAddress = 5;
  serial->reply(buildReply(FrameKind::BusFrame16, Bytes{0x99, 0x07, 0x08}, 5, DeviceContract{}.syncReplyHead));
  Byte b = 0;
  // Reads until the first payload byte, 0x07, comes out, which leaves 0x08 unread. SendFrame must
  // drop that byte, or it would be taken for the answer to the new request.
  while (!link->ReceiveByte(b)) {
  }  // the stale reply is in the ring, partly read
  link->SendFrame("Q", 0);
  EXPECT_FALSE(link->ReceiveByte(b));
}

// The override has to hold in both directions: blocks go out as bus frames and HID reports are
// ignored. Turning it off sends the next block as a report again.
TEST_F(ChannelTest, SerialOverrideMakesAHidTypeSerialInEveryRespect) {
  hid.setOutputReportLength(33);
  link->attachHid(&hid);
  link->session = LinkSession{};
  link->session.DeviceType = 159;
  link->session.TargetAddress = 3;
  link->useSerialForHid(true);
  const Bytes block{0x6B, 0x01};
  link->WriteBlock(block, 0);
  EXPECT_TRUE(hid.reports.empty());
  EXPECT_EQ(serial->written(), buildBusFrame8(block, 3));
  hid.deliver(1, sequence(32));
  EXPECT_FALSE(link->holdsUnread());  // no HID reassembly
  serial->reply(buildReply(FrameKind::BusFrame8, Bytes{0x00, 0x2B}, 3, DeviceContract{}.syncReplyHead));
  EXPECT_EQ(drain(*link), (Bytes{0x2B}));

  link->useSerialForHid(false);
  link->WriteBlock(block, 0);
  EXPECT_EQ(hid.reports.size(), 1u);
}

// The transport is picked again whenever the type changes: a HID type's blocks
// become reports, a serial type's go out on the line, and back again.
TEST_F(ChannelTest, EveryTypeChangePicksTheTransportAgain) {
  link->attachHid(&hid);
  const Bytes block{0x6B};
  // The second round covers the change from the serial type back to the HID type.
  for (int round = 0; round < 2; ++round) {
    hid.reports.clear();
    serial->writes.clear();
    link->session.DeviceType = 41;
    link->WriteBlock(block, 0);
    EXPECT_EQ(hid.reports.size(), 1u);
    EXPECT_TRUE(serial->writes.empty());
    link->session.DeviceType = 1;
    link->WriteBlock(block, 0);
    EXPECT_EQ(hid.reports.size(), 1u);
    EXPECT_EQ(serial->written(), buildStuffedFrame(block).front());
  }
}

// Blocks of up to 32 bytes use report 1, longer ones up to 132 use report 2. Both go out at the
// device's full output length, 133 with the ID, with zeros after the block.
TEST_F(ChannelTest, SingleReportIdFollowsTheBlockLength) {
  hid.setOutputReportLength(133);
  link->attachHid(&hid);
  link->session.DeviceType = 138;
  struct Case {
    std::size_t length;
    Byte reportId;
  };
  for (const Case c : {Case{0, 1}, Case{32, 1}, Case{33, 2}, Case{132, 2}}) {
    hid.reports.clear();
    const Bytes block = sequence(c.length, 0x40);
    link->WriteBlock(block, 0);
    ASSERT_EQ(hid.reports.size(), 1u);
    const Bytes& r = hid.reports[0];
    ASSERT_EQ(r.size(), 133u) << "one report of the device's output length";
    EXPECT_EQ(r[0], c.reportId) << c.length;
    EXPECT_TRUE(std::equal(block.begin(), block.end(), r.begin() + 1));
    EXPECT_TRUE(std::all_of(r.begin() + 1 + static_cast<std::ptrdiff_t>(c.length), r.end(), [](Byte x) { return x == 0; }));
  }
}

// Each report holds the ID, the sequence byte and 62 data bytes. In the first, two of those are
// the content length, leaving 60 for content. So 61 bytes need a second report, and 200 need four:
// 60 + 62 + 62 + 16, the last marked 0x80 | 3.
TEST_F(ChannelTest, ChainedWriteSplitsAfterSixtyContentBytes) {
  link->attachHid(&hid);
  link->session.DeviceType = 41;

  link->WriteBlock(sequence(60), 0);
  ASSERT_EQ(hid.reports.size(), 1u);
  EXPECT_EQ(hid.reports[0].size(), 64u);
  EXPECT_EQ(hid.reports[0][0], 1);
  EXPECT_EQ(hid.reports[0][1], 0x80);
  EXPECT_EQ(hid.reports[0][2], 0x00);
  EXPECT_EQ(hid.reports[0][3], 60);
  EXPECT_EQ(hid.reports[0][4], 1);
  EXPECT_EQ(hid.reports[0][63], 60);

  hid.reports.clear();
  link->WriteBlock(sequence(61), 0);
  ASSERT_EQ(hid.reports.size(), 2u);
  EXPECT_EQ(hid.reports[0][1], 0x00);
  EXPECT_EQ(hid.reports[1][1], 0x81);
  EXPECT_EQ(hid.reports[1][2], 61);  // content byte 61 opens the second report
  EXPECT_EQ(hid.reports[1][3], 0);

  hid.reports.clear();
  link->WriteBlock(sequence(200), 0);
  ASSERT_EQ(hid.reports.size(), 4u);
  EXPECT_EQ(hid.reports[3][1], 0x83);
}

TEST_F(ChannelTest, StuffedChainCarriesTheForwardPrefixAndRestartMark) {
  link->attachHid(&hid);
  link->session.DeviceType = 39;
  link->stuffHidBlocks(true);
  const Bytes block{0x00, 0x6B};
  link->WriteBlock(block, 0);
  Bytes content{kForwardPrefixE1};
  const Bytes stuffed = stuffedLayout(block);
  content.insert(content.end(), stuffed.begin(), stuffed.end());
  ASSERT_EQ(hid.reports.size(), 1u);
  EXPECT_EQ(hid.reports[0][3], content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), hid.reports[0].begin() + 4));

  // The mark replaces the length bytes of the next chain with FF FF and is used up by that one
  // write.
  link->markHidRestart();
  link->WriteBlock(block, 0);
  EXPECT_FALSE(link->hidRestartMarked());
  EXPECT_EQ(hid.reports[1][2], 0xFF);
  EXPECT_EQ(hid.reports[1][3], 0xFF);
}

// The 70 bytes arrive as 60 after the length and 10 in the second report, whose remaining 52 bytes
// are padding that the length cuts off. A second report without its first, a wrong ID and a wrong
// size must each leave the reassembly untouched.
TEST_F(ChannelTest, ChainedReplyIsReassembledInSequenceOnly) {
  link->attachHid(&hid);
  link->session.DeviceType = 262;
  Bytes first{0x00, 70};  // 70 payload bytes follow
  const Bytes payload = sequence(70, 0x20);
  first.insert(first.end(), payload.begin(), payload.begin() + 60);
  const Bytes second(payload.begin() + 60, payload.end());

  hid.deliver(1, chainReport(0x81, second));  // second report first: ignored
  EXPECT_FALSE(link->holdsUnread());
  hid.deliver(2, chainReport(0x00, first));  // wrong report ID
  hid.deliver(1, Bytes(62, 0));              // wrong size
  EXPECT_FALSE(link->holdsUnread());
  hid.deliver(1, chainReport(0x00, first));
  EXPECT_FALSE(link->holdsUnread());
  hid.deliver(1, chainReport(0x81, second));
  EXPECT_EQ(drain(*link), payload);
}

// The gap in the sequence gives up the chain, so its last report cannot complete it either. A
// report with sequence 0 starts afresh.
TEST_F(ChannelTest, InterruptedChainNeverProducesData) {
  link->attachHid(&hid);
  link->session.DeviceType = 41;
  hid.deliver(1, chainReport(0x00, Bytes{0x00, 100}));
  hid.deliver(1, chainReport(0x02, Bytes(62, 0xAA)));  // sequence 1 went missing
  hid.deliver(1, chainReport(0x82, Bytes(62, 0xAA)));
  EXPECT_FALSE(link->holdsUnread());
  hid.deliver(1, chainReport(0x80, Bytes{0x00, 0x01, 0x2B}));  // a fresh one-report reply
  EXPECT_EQ(drain(*link), (Bytes{0x2B}));
}

// Report 1 yields 32 bytes and report 2 yields 132, with anything beyond cut off; report 3 is
// taken at the length it arrives with.
TEST_F(ChannelTest, SingleReportReplyCountsByReportId) {
  link->attachHid(&hid);
  link->session.DeviceType = 189;
  hid.deliver(1, sequence(40));
  EXPECT_EQ(drain(*link), sequence(32));
  hid.deliver(2, sequence(140));
  EXPECT_EQ(drain(*link).size(), 132u);
  hid.deliver(3, sequence(7));
  EXPECT_EQ(drain(*link), sequence(7));
  // A write drops an unread reply.
  hid.deliver(1, sequence(40));
  link->WriteBlock("Y", 0);
  Byte b = 0;
  EXPECT_FALSE(link->ReceiveByte(b));
}

TEST_F(ChannelTest, NoHidDeviceChosenSendsNothing) {
  link->session.DeviceType = 41;
  const Bytes reply = chainReport(0x80, Bytes{0x00, 0x05, 1, 2, 3, 4, 5});
  // No device is attached, so the reply is handed to the link directly. The write still drops it,
  // and the block must not fall back to the serial line.
  link->onHidReport(1, reply.data(), reply.size());
  ASSERT_TRUE(link->holdsUnread());
  link->WriteBlock("Y", 0);
  EXPECT_FALSE(link->holdsUnread());
  EXPECT_TRUE(serial->writes.empty());
}

TEST_F(ChannelTest, DiscardingDropsAnUnreadHidReply) {
  link->attachHid(&hid);
  link->session.DeviceType = 41;
  hid.deliver(1, chainReport(0x80, Bytes{0x00, 0x02, 0x2B, 0x2B}));
  ASSERT_TRUE(link->holdsUnread());
  link->discardReceived();
  Byte b = 0;
  EXPECT_FALSE(link->ReceiveByte(b));
}

// 100 bytes make two reports. The first failure does not stop the second, and each adds its own
// status line.
TEST_F(ChannelTest, HidWriteErrorIsReportedAndTheChainStillSent) {
  hid.failWrites = true;
  link->attachHid(&hid);
  link->session.DeviceType = 41;
  link->WriteBlock(sequence(100), 0);
  EXPECT_EQ(hid.reports.size(), 2u);
  ASSERT_EQ(status.lines.size(), 2u);
  EXPECT_EQ(status.lines[0].text, "WRITE ERROR: The device is not connected. (48f)");
}

TEST_F(ChannelTest, SplitDelayHoldsTheLastByteAndDiscardsInput) {
  link->session.DeviceType = 1;
  const std::uint32_t t0 = clock.tickCount();
  // The answer arrives 50 ms into the 200 ms delay, after WAK but before the held-back E, and must
  // not be read as a reply.
  serial->when(toBytes("WAK"), {0x55, 0x66}, 50);
  link->SendFrame("WAKE", 200);
  ASSERT_EQ(serial->writes.size(), 2u);
  EXPECT_EQ(serial->writes[0].bytes, toBytes("WAK"));
  EXPECT_EQ(serial->writes[1].bytes, toBytes("E"));
  EXPECT_EQ(serial->writes[0].at, t0);
  EXPECT_GE(serial->writes[1].at - t0, 200u);
  EXPECT_LE(serial->writes[1].at - t0, 205u);
  Byte b = 0;
  EXPECT_FALSE(link->ReceiveByte(b));  // the echo during the delay was discarded
}

TEST_F(ChannelTest, TaggedAndHexTextFramesLeaveInOneWrite) {
  link->session.DeviceType = 95;
  const Bytes payload{0xA7, 0x5F, 0x03};
  link->SendFrame(payload, 0);
  ASSERT_EQ(serial->writes.size(), 1u);
  EXPECT_EQ(serial->writes[0].bytes, buildTagFrame(payload, 0x03));
  link->session.directConnection = true;  // direct connection: raw
  link->SendFrame(payload, 0);
  EXPECT_EQ(serial->writes[1].bytes, payload);
  link->session = LinkSession{};
  link->session.DeviceType = 24;
  link->SendFrame(payload, 0);
  EXPECT_EQ(serial->writes[2].bytes, buildHexTextFrame(payload));
}

TEST_F(ChannelTest, SerialBlocksTakeTheirFamilysForm) {
  const Bytes block{0x6B, 0x00, 0x10};
  link->session.DeviceType = 1;  // stuffed, scrambling off
  link->WriteBlock(block, 0);
  EXPECT_EQ(serial->written(), buildStuffedFrame(block).front());

  serial->writes.clear();
  link->WriteBlock(block, 1);  // forwarded: the stuffed frame travels inside an outer one after E1
  Bytes inner{kForwardPrefixE1};
  const Bytes stuffed = buildStuffedFrame(block).front();
  inner.insert(inner.end(), stuffed.begin(), stuffed.end());
  EXPECT_EQ(serial->written(), buildStuffedFrame(inner).front());

  serial->writes.clear();
  link->session.DeviceType = 166;
  // The last argument picks the forwarding target: 2 puts FF E2 FF before the block, and the reply
  // decoder is set to the matching mode.
  link->WriteBlock(block, 2);
  EXPECT_EQ(serial->written(), buildCrc32Frame(Bytes{0xFF, 0xE2, 0xFF, 0x6B, 0x00, 0x10}));
  EXPECT_EQ(link->replies().forwardMode(), ForwardMode::ViaE2);

  serial->writes.clear();
  link->session.DeviceType = 210;
  link->WriteBlock(block, 0);
  EXPECT_EQ(serial->written(), buildNullHeadFrame(block));
}

// The main processor descrambles the outer frame and hands the inner one on as it
// came: only the outer frame may be scrambled, and only it moves the state.
TEST_F(ChannelTest, ForwardedBlockIsScrambledOnceOutsideOnly) {
  link->session.DeviceType = 1;
  link->setScrambler(true, 0x12345678);
  const Bytes block{'#', 0x00, 0x01, 0x80, 0xAA, 0x55, 0x00};
  link->WriteBlock(block, 1);
  Bytes outer{kForwardPrefixE1};
  const Bytes plainInner = buildStuffedFrame(block).front();
  outer.insert(outer.end(), plainInner.begin(), plainInner.end());
  // Starts from the same seed and advances once for each byte it scrambles. Equal end states show
  // that the inner frame did not move the link's scrambler.
  Scrambler expected{true, 0x12345678};
  EXPECT_EQ(serial->written(), buildStuffedFrame(outer, [&](Byte b) { return expected.Scramble(b); }).front());
  EXPECT_EQ(link->scrambling().ScrambleState, expected.ScrambleState);
}

// The block is passed with target 0, yet it goes out with the E1 prefix: for a head-record image
// the processor selected beforehand decides.
TEST_F(ChannelTest, HeadRecordImagesWriteToTheCurrentProcessor) {
  link->session = LinkSession{};
  link->session.DeviceType = 167;
  link->session.entryKind = EntryKind::HeadRecord;
  link->selectProcessor(1);
  link->WriteBlock(Bytes{0x49}, 0);
  EXPECT_EQ(serial->written(), buildCrc32Frame(Bytes{0xFF, 0xE1, 0xFF, 0x49}));
  EXPECT_EQ(link->replies().forwardMode(), ForwardMode::ViaE1);
}

TEST_F(ChannelTest, ScramblingFollowsTheScramblerState) {
  link->session.DeviceType = 1;
  link->setScrambler(true, 0x12345678);
  const Bytes block{1, 2, 3};
  link->WriteBlock(block, 0);
  Scrambler expected{true, 0x12345678};
  EXPECT_EQ(serial->written(), buildStuffedFrame(block, [&](Byte b) { return expected.Scramble(b); }).front());
  EXPECT_EQ(link->scrambling().ScrambleState, expected.ScrambleState);
}

// A tick stands for 100 ms, so 44 are silent and the 45th sends Y. That tick then waits at least
// 80 ms, so the reply due after 30 ms is swallowed and no later read mistakes it for an answer.
// The deadline set beforehand is 0 afterwards.
TEST_F(ChannelTest, KeepAliveQueriesAfterFourAndAHalfSecondsAndSwallowsTheReply) {
  link->attachHid(&hid);
  link->session.DeviceType = 41;
  link->startKeepAlive(1);
  link->WriteBlock("Q", 0);
  hid.reports.clear();
  flags.Deadline = 5000;
  for (int i = 0; i < 44; ++i) link->keepAliveTick();
  EXPECT_TRUE(hid.reports.empty());
  // The device answers "Y" 30 ms after the query.
  pump.at(clock.tickCount() + 30, [&] { hid.deliver(1, chainReport(0x80, Bytes{0x00, 0x03, 'V', '1', '0'})); });
  const std::uint32_t t0 = clock.tickCount();
  link->keepAliveTick();
  ASSERT_EQ(hid.reports.size(), 1u);
  EXPECT_EQ(hid.reports[0][4], 'Y');
  EXPECT_EQ(link->keepAliveTicks(), 1);
  EXPECT_EQ(flags.Deadline, 0u);
  EXPECT_GE(clock.tickCount() - t0, 80u);
  Byte b = 0;
  EXPECT_FALSE(link->ReceiveByte(b));
  // A write restarts the period.
  for (int i = 0; i < 20; ++i) link->keepAliveTick();
  link->WriteBlock("Q", 0);
  EXPECT_EQ(link->keepAliveTicks(), 1);
}

// The first query takes 600 ticks. The counter then goes back to 551, not to 1, so the following
// query comes after 50 more ticks: a minute at first, then five seconds.
TEST_F(ChannelTest, SecondGenerationPanelKeepAlivePeriods) {
  link->session.DeviceType = 166;
  link->startKeepAlive(1);
  int queries = 0;
  serial->onWrite([&](const Bytes& chunk) { queries += chunk == buildCrc32Frame(Bytes{0xFF, 'Y'}); });
  for (int i = 0; i < 599; ++i) link->keepAliveTick();
  EXPECT_EQ(queries, 0);
  link->keepAliveTick();
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(link->keepAliveTicks(), 551);
  for (int i = 0; i < 50; ++i) link->keepAliveTick();
  EXPECT_EQ(queries, 2);
}

TEST_F(ChannelTest, KeepAliveOffDoesNothing) {
  link->session.DeviceType = 1;
  for (int i = 0; i < 100; ++i) link->keepAliveTick();
  EXPECT_TRUE(serial->writes.empty());
  EXPECT_EQ(link->keepAliveTicks(), 0);
}

TEST_F(ChannelTest, ReceiveRingWrapsAround) {
  link->session.DeviceType = 1;
  // The first 1022 bytes bring the ring to two places before its end. They are drained before the
  // next four arrive, so those cross the end with nothing unread in their way.
  serial->reply(Bytes(1022, 0x11));
  EXPECT_EQ(drain(*link).size(), 1022u);
  serial->reply({1, 2, 3, 4});  // the last two bytes are written at the ring's start
  EXPECT_EQ(drain(*link), (Bytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace isp
