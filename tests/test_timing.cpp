#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "link/device_contract.h"
#include "link/frame_codec.h"
#include "link/timing.h"
#include "link_fixture.h"

namespace isp {
namespace {

// ---- Pure rules -----------------------------------------------------------------------

struct DeadlineCase {
  std::uint32_t before;
  std::uint32_t elapsed;
  std::uint32_t after;
  bool expired;
};

TEST(DeadlineRules, CountsDownCappedAndRunsOutAtOne) {
  const DeadlineCase cases[] = {
      {1000, 50, 950, false}, {1000, 5000, 900, false},  // a long pause costs 100 ms at most
      {0, 50, 0, false},                                 // off
      {500, 0, 500, false},   {150, 100, 50, false},
      {80, 100, 1, true},     {100, 100, 1, true},       {1, 1, 1, true},
  };
  for (const DeadlineCase& c : cases) {
    std::uint32_t d = c.before;
    EXPECT_EQ(advanceDeadline(d, c.elapsed), c.expired) << c.before << " - " << c.elapsed;
    EXPECT_EQ(d, c.after) << c.before << " - " << c.elapsed;
  }
}

TEST(TimingRules, SizeKindGroups) {
  EXPECT_EQ(sizeKindGroup(SizeKind::SK1), SizeKindGroup::A);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK18), SizeKindGroup::A);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK19), SizeKindGroup::B);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK20), SizeKindGroup::B);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK21), SizeKindGroup::C);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK29), SizeKindGroup::C);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK30), SizeKindGroup::D);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK31), SizeKindGroup::E);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK32), SizeKindGroup::E);
  EXPECT_EQ(sizeKindGroup(SizeKind::SK33), SizeKindGroup::None);
  EXPECT_EQ(sizeKindGroup(std::nullopt), SizeKindGroup::None);
}

TEST(TimingRules, CommandTimeouts) {
  using G = SizeKindGroup;
  struct Case {
    CommandTimeoutInput in;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {{G::A, EntryKind::SizeKeyed, 1, 0, false}, 1200},   {{G::A, EntryKind::SizeKeyed, 1, 0, true}, 20000},
      {{G::B, EntryKind::SizeKeyed, 1, 0, true}, 30000},   {{G::C, EntryKind::SizeKeyed, 1, 0, true}, 10000},
      {{G::D, EntryKind::SizeKeyed, 1, 0, true}, 60000},   {{G::E, EntryKind::SizeKeyed, 1, 0, false}, 3000},
      {{G::E, EntryKind::SizeKeyed, 1, 0, true}, 60000},   {{G::None, EntryKind::SizeKeyed, 1, 0, true}, 1200},
      {{G::None, EntryKind::TailRecord, 1, 0, true}, 12000}, {{G::None, EntryKind::HeadRecord, 1, 0, false}, 1200},
      {{G::None, EntryKind::HeadRecord, 167, 0, true}, 60000}, {{G::None, EntryKind::HeadRecord, 167, 1, true}, 6000},
      {{G::None, EntryKind::HeadRecord, 167, 2, true}, 12000}, {{G::A, EntryKind::SizeKeyed, 212, 0, true}, 4000},
      {{G::A, EntryKind::SizeKeyed, 212, 0, false}, 1200},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commandTimeoutMs(c.in), c.ms) << static_cast<int>(c.in.group) << " type " << c.in.deviceType
                                            << " long " << c.in.longOperation;
}

TEST(TimingRules, TimingCommand) {
  EXPECT_EQ(timingCommand(16000, true, EntryKind::SizeKeyed, SizeKindGroup::None), (Bytes{0x8A, 0x00, 0x83}));
  EXPECT_EQ(timingCommand(16000, false, EntryKind::SizeKeyed, SizeKindGroup::None), (Bytes{0x8A, 0x80, 0xC1}));
  EXPECT_EQ(timingCommand(5, false, EntryKind::SizeKeyed, SizeKindGroup::None), (Bytes{0x8A, 0xFB, 0xFF}));
  EXPECT_EQ(timingCommand(65, true, EntryKind::SizeKeyed, SizeKindGroup::E), (Bytes{0x5A, 0x08}));
  for (SizeKindGroup g : {SizeKindGroup::A, SizeKindGroup::B, SizeKindGroup::C, SizeKindGroup::D})
    EXPECT_FALSE(timingCommand(65, false, EntryKind::SizeKeyed, g));
  EXPECT_FALSE(timingCommand(65, false, EntryKind::TailRecord, SizeKindGroup::None));
  EXPECT_FALSE(timingCommand(65, false, EntryKind::HeadRecord, SizeKindGroup::E));
}

// ---- The loops on the virtual clock -------------------------------------------------

class TimingTest : public ::testing::Test, protected test::LinkFixture {
 protected:
  // A type whose blocks leave as plain NullHeadFrames and are never scrambled, so
  // each command write is one recognisable chunk.
  void useFramedType() { link->session.DeviceType = 210; }
  static Bytes ack() { return buildNullHeadFrame(Bytes{0x2B}); }
};

TEST_F(TimingTest, TickAfterALongDialogCostsOneHundredMs) {
  flags.Deadline = 3000;
  link->Tick();
  const std::uint32_t before = flags.Deadline;
  pump.at(clock.tickCount(), [&] { clock.advance(5000); });  // a modal dialog held for 5 s
  link->Tick();
  EXPECT_EQ(before - flags.Deadline, 100u);
  EXPECT_FALSE(flags.AbortRequested);
}

// What one wait asks of the pump: sleeps that end on the line's input or at the
// moment the waiting loop acts, never a millisecond at a time.
struct SleepCase {
  const char* name;
  std::uint32_t deadline;             // countdown before the wait
  std::function<void(Link&)> wait;
  std::uint32_t tookMs;               // virtual time the wait lasted
  std::vector<std::uint32_t> idles;   // what it asked of the pump, in order
};

TEST_F(TimingTest, WaitsSleepInOnePollUntilTheirMoment) {
  const SleepCase cases[] = {
      // A plain tick may serve a loop with a clock of its own: it looks again soon.
      {"tick, countdown off", 0, [](Link& l) { l.Tick(); }, 5, {5}},
      // ... but not past the countdown's threshold.
      {"tick, 3 ms to the threshold", 202, [](Link& l) { l.Tick(); }, 3, {3}},
      {"pause of 350 ms", 0, [](Link& l) { l.WaitMs(350, false); }, 350, {50, 50, 50, 50, 50, 50, 50}},
      // 300 ms and the 200 ms margin: below the threshold after 301 ms.
      {"unanswered query", 0, [](Link& l) { (void)l.QueryReply(Bytes{0x59}, false, 4, 300, false); }, 301,
       {50, 50, 50, 50, 50, 50, 1}},
  };
  for (const SleepCase& c : cases) {
    SCOPED_TRACE(c.name);
    flags.Deadline = c.deadline;
    link->Tick();  // the last tick was just now
    flags.Deadline = c.deadline;
    pump.idleRequests.clear();
    const std::uint32_t t0 = clock.tickCount();
    c.wait(*link);
    EXPECT_EQ(clock.tickCount() - t0, c.tookMs);
    EXPECT_EQ(pump.idleRequests, c.idles);
  }
}

TEST_F(TimingTest, TickUntilSleepsToTheClockTimeInOnePoll) {
  flags.Deadline = 0;
  link->Tick();
  pump.idleRequests.clear();
  const std::uint32_t t0 = clock.tickCount();
  link->TickUntil(t0 + 37);
  EXPECT_EQ(clock.tickCount() - t0, 37u);
  EXPECT_EQ(pump.idleRequests, (std::vector<std::uint32_t>{37}));
}

// The reply wakes the wait at once, and the next request leaves on the same
// millisecond.
TEST_F(TimingTest, AReplyEndsTheSleepAndTheNextRequestGoesOutAtOnce) {
  useFramedType();
  const Bytes command{0x6B};
  serial->when(buildNullHeadFrame(command), ack(), 30);
  link->Tick();
  pump.idleRequests.clear();
  const std::uint32_t t0 = clock.tickCount();
  link->SendCommand(command, false, 0);
  link->SendCommand(command, false, 0);
  ASSERT_EQ(serial->writesOf(buildNullHeadFrame(command)), 2);
  EXPECT_EQ(serial->writes[0].at, t0);
  EXPECT_EQ(serial->writes[1].at, t0 + 30);
  EXPECT_EQ(clock.tickCount() - t0, 60u);
  EXPECT_EQ(pump.idleRequests.size(), 2u);  // one sleep per reply
}

// The time spent since the last tick (a dialog, a long computation) takes its share
// of the tick first: the sleep only fills the tick up to what one tick may count,
// so no waiting time is lost to the cap.
TEST_F(TimingTest, TimeBeforeATickShortensItsSleep) {
  flags.Deadline = 3000;
  link->Tick();
  clock.advance(70);
  pump.idleRequests.clear();
  const std::uint32_t t0 = clock.tickCount();
  link->WaitMs(500, false);
  ASSERT_FALSE(pump.idleRequests.empty());
  EXPECT_EQ(pump.idleRequests.front(), 30u);  // 70 + 30 = what one tick may count
  EXPECT_EQ(clock.tickCount() - t0, 430u);  // the 70 ms before it counted
}

// A HID device that offers a descriptor is slept on like a port; one that offers
// none delivers its input reports only through message rounds, looked at every
// millisecond.
TEST_F(TimingTest, HidLinkSleepsOnTheDevicesDescriptorOrLooksEveryMillisecond) {
  link->session.DeviceType = 41;
  ASSERT_TRUE(link->usesHid());
  link->attachHid(&hid);
  struct Case {
    int descriptor;
    std::vector<std::uint32_t> idles;
  };
  const Case cases[] = {{-1, std::vector<std::uint32_t>(20, 1u)}, {7, {20}}};
  for (const Case& c : cases) {
    hid.waitFd = c.descriptor;
    link->Tick();
    pump.idleRequests.clear();
    pump.idleHandles.clear();
    link->WaitMs(20, false);
    EXPECT_EQ(pump.idleRequests, c.idles) << c.descriptor;
    EXPECT_EQ(pump.idleHandles, std::vector<int>(c.idles.size(), c.descriptor));
  }
}

// The report that ends the sleep is read on the next tick without another sleep.
TEST_F(TimingTest, AHidReplyEndsTheSleepAndIsReadAtOnce) {
  link->attachHid(&hid);
  link->session.DeviceType = 41;
  hid.waitFd = 7;
  link->Tick();
  pump.idleRequests.clear();
  const std::uint32_t t0 = clock.tickCount();
  pump.at(t0 + 20, [&] {
    Bytes report{0x80, 0x00, 0x02, 'O', 'K'};
    report.resize(63, 0);
    hid.deliver(1, report);
  });
  EXPECT_EQ(link->QueryReply(toBytes("I"), true, 2, 500, false), toBytes("OK"));
  EXPECT_EQ(clock.tickCount() - t0, 20u);
  EXPECT_EQ(pump.idleRequests, (std::vector<std::uint32_t>{50}));
}

TEST_F(TimingTest, RunningOutAbortsTheRun) {
  flags.Deadline = 150;
  link->Tick();
  flags.Deadline = 150;
  const std::uint32_t t0 = clock.tickCount();
  int ticks = 0;
  while (!flags.AbortRequested && ticks < 1000) {
    link->Tick();
    ++ticks;
  }
  EXPECT_TRUE(flags.AbortRequested);
  EXPECT_EQ(flags.Deadline, 1u);
  EXPECT_EQ(clock.tickCount() - t0, 150u);
}

TEST_F(TimingTest, WaitMsExtendsTheCountdownAndNeverAborts) {
  flags.Deadline = 0;
  const std::uint32_t t0 = clock.tickCount();
  link->WaitMs(350, false);
  EXPECT_GE(clock.tickCount() - t0, 350u);
  EXPECT_LE(clock.tickCount() - t0, 352u);
  EXPECT_NEAR(flags.Deadline, 120, 2);
  EXPECT_FALSE(flags.AbortRequested);

  flags.Deadline = 5000;  // enough already: left as it is, then counted down
  link->WaitMs(350, false);
  EXPECT_NEAR(flags.Deadline, 4650, 2);
}

TEST_F(TimingTest, WaitMsConsumesInputOnlyWhenAsked) {
  link->session.DeviceType = 1;
  serial->reply({1, 2, 3}, 10);
  link->WaitMs(100, false);
  EXPECT_EQ(serial->input.size(), 3u);
  link->WaitMs(100, true);
  EXPECT_TRUE(serial->input.empty());
  Byte b = 0;
  EXPECT_FALSE(link->ReceiveByte(b));
}

TEST_F(TimingTest, WaitMsEndsOnStop) {
  pump.at(clock.tickCount() + 200, [&] {
    flags.AbortRequested = flags.Cancelled = true;
    flags.Deadline = 0;
  });
  const std::uint32_t t0 = clock.tickCount();
  link->WaitMs(10000, false);
  EXPECT_LE(clock.tickCount() - t0, 202u);
}

TEST_F(TimingTest, FlushInputWaitsForEightHundredQuietMs) {
  link->session.DeviceType = 199;
  link->session.useRs485 = true;
  link->session.Rs485Offered = true;
  // Unread payload in the ring: a whole reply of which one byte was read.
  serial->reply(buildReply(FrameKind::BusFrame16, Bytes{0x99, 1, 2, 3, 4, 5, 6, 7, 8}, 0,
                           DeviceContract{}.syncReplyHead));
  Byte b = 0;
  while (!link->ReceiveByte(b)) {
  }
  ASSERT_TRUE(link->holdsUnread());
  const std::uint32_t t0 = clock.tickCount();
  serial->reply({0xFF, 0xFF, 0x01}, 100);  // half a frame in the accumulator
  serial->reply({0x55}, 400);
  serial->reply({0x66}, 700);
  link->FlushInput();
  const std::uint32_t took = clock.tickCount() - t0;
  EXPECT_GE(took, 700u + 800u);
  EXPECT_LE(took, 700u + 805u);
  EXPECT_TRUE(serial->input.empty());
  EXPECT_FALSE(link->holdsUnread());
  EXPECT_TRUE(link->replies().accumulator().empty());
  EXPECT_EQ(link->replies().rxByteCount(), 0);
  EXPECT_FALSE(flags.AbortRequested);
}

// A line that never falls silent (a babbling device) is not flushed for ever.
TEST_F(TimingTest, FlushInputOfABabblingLineEndsAfterTenSeconds) {
  link->session.DeviceType = 12;
  for (std::uint32_t t = 0; t < 60000; t += 50) serial->reply({0x2E}, t);
  const std::uint32_t t0 = clock.tickCount();
  link->FlushInput();
  const std::uint32_t took = clock.tickCount() - t0;
  EXPECT_GE(took, 10000u);
  EXPECT_LE(took, 10100u);
  EXPECT_FALSE(flags.AbortRequested);
  EXPECT_FALSE(link->holdsUnread());
}

TEST_F(TimingTest, AcknowledgedCommandIsWrittenOnce) {
  useFramedType();
  const Bytes command{0x6B};
  serial->when(buildNullHeadFrame(command), ack(), 300);
  link->SendCommand(command, false, 0);
  EXPECT_FALSE(flags.AbortRequested);
  EXPECT_EQ(serial->writesOf(buildNullHeadFrame(command)), 1);
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(TimingTest, LongCommandShowsElapsedWaitAsProgress) {
  useFramedType();
  link->session.sizeKind = SizeKind::SK3;
  const Bytes command{0x8B};
  serial->when(buildNullHeadFrame(command), ack(), 3500);
  link->SendCommand(command, true, 0);
  EXPECT_FALSE(flags.AbortRequested);  // a long erase waits 4 s (bus modules 210..214)
  EXPECT_EQ(serial->writesOf(buildNullHeadFrame(command)), 1);
  ASSERT_FALSE(status.progress.empty());
  EXPECT_EQ(status.progress.front(), (std::pair<std::int32_t, std::int32_t>{0, 4000}));
  EXPECT_GT(status.progress.back().first, 3400);
}

// The keep-alive runs on the window's 100 ms timer, which fires inside every wait.
// A device that erases for 20 s and a blank check that sends a progress byte every
// 50 ms for 5.6 s must both be waited out: a query in the middle would clear the
// countdown, and the command would be taken for unanswered and written again.
TEST_F(TimingTest, KeepAliveNeverCutsAWaitForTheDevice) {
  link->session.DeviceType = 208;
  link->session.sizeKind = SizeKind::SK20;  // a long command waits 30 s
  link->startKeepAlive(1);
  pump.setTimer(100, [&] { link->keepAliveTick(); });
  const Bytes erase{0x8B};
  const Bytes query = buildNullHeadFrame(Bytes{'Y'});
  serial->when(buildNullHeadFrame(erase), ack(), 20000);
  link->SendCommand(erase, true, 0);
  EXPECT_FALSE(flags.AbortRequested);
  EXPECT_EQ(serial->writesOf(buildNullHeadFrame(erase)), 1);

  // The blank check: 112 progress bytes 50 ms apart, each awaited for 2.2 s (a
  // reply frame carries the command's code before its byte).
  link->WriteBlock(Bytes{0x95}, 0);
  for (int i = 1; i <= 112; ++i)
    serial->reply(buildNullHeadFrame(Bytes{0x95, '.'}), 50u * static_cast<std::uint32_t>(i));
  int progress = 0;
  Byte b = 0;
  while (progress < 112 && !flags.AbortRequested) {
    flags.Deadline = 2200 + 200;
    while (!link->ReceiveByte(b) && !flags.AbortRequested && flags.Deadline >= kDeadlineExpired) link->Tick();
    if (flags.Deadline < kDeadlineExpired) break;
    progress += b == '.';
  }
  EXPECT_EQ(progress, 112);
  EXPECT_FALSE(flags.AbortRequested);
  EXPECT_EQ(serial->writesOf(query), 0);

  // Where the session really idles (a question on screen: no wait runs), the query
  // follows 4.5 s after the last wait.
  for (int i = 0; i < 44; ++i) link->keepAliveTick();
  EXPECT_EQ(serial->writesOf(query), 0);
  link->keepAliveTick();
  EXPECT_EQ(serial->writesOf(query), 1);
}

// A split frame holds its last byte back while the port discards input; a query
// in that gap would land inside the frame.
TEST_F(TimingTest, KeepAliveWaitsForASplitFrameToEnd) {
  link->session.DeviceType = 208;
  link->startKeepAlive(45);
  pump.setTimer(100, [&] { link->keepAliveTick(); });
  link->SendFrame(Bytes{0x41, 0x42}, 300);
  ASSERT_EQ(serial->writes.size(), 2u);
  EXPECT_EQ(serial->written(), buildNullHeadFrame(Bytes{0x41, 0x42}));
}

TEST_F(TimingTest, FourWritesPerCycleThenTheQuestionAndNoAborts) {
  useFramedType();
  const Bytes command{0x6B};
  dialogs.expect("Error - try again ?", DialogResult::No);
  const std::uint32_t t0 = clock.tickCount();
  link->SendCommand(command, false, 0);
  EXPECT_TRUE(flags.AbortRequested);
  EXPECT_TRUE(flags.Cancelled);
  EXPECT_EQ(flags.Deadline, 0u);
  ASSERT_EQ(serial->writesOf(buildNullHeadFrame(command)), 4);
  // Each write waits about a second (1,200 ms to the 200 ms threshold).
  EXPECT_NEAR(serial->writes[1].at - serial->writes[0].at, 1000, 2);
  EXPECT_NEAR(clock.tickCount() - t0, 4000, 8);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text, "Error - try again ?");
  EXPECT_EQ(dialogs.shown[0].buttons, DialogButtons::YesNo);
  EXPECT_EQ(dialogs.shown[0].icon, DialogIcon::Confirmation);
}

TEST_F(TimingTest, GroupCQuestionListsTheBytesThatCameInstead) {
  link->session.DeviceType = 1;  // raw replies, stuffed and scrambled blocks
  link->session.sizeKind = SizeKind::SK24;
  const Bytes command{0x6B};
  serial->when(buildStuffedFrame(command).front(), {0x2D}, 20, 1);
  dialogs.expect("Error - try again ?", DialogResult::No);
  link->SendCommand(command, false, 0);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text, "Error - try again ?\n\nErrors: 0x2D");
}

TEST_F(TimingTest, YesGivesThreeSilentCyclesThenAsksAgain) {
  useFramedType();
  const Bytes command{0x6B};
  dialogs.expect("Error - try again ?", DialogResult::Yes);
  dialogs.expect("Error - try again ?", DialogResult::No);
  link->SendCommand(command, false, 0);
  EXPECT_EQ(serial->writesOf(buildNullHeadFrame(command)), 5 * 4);
  EXPECT_EQ(flags.AutoYesCount, 0);
  EXPECT_TRUE(flags.AbortRequested);
}

TEST_F(TimingTest, YesAfterFailuresThenSuccess) {
  useFramedType();
  const Bytes command{0x6B};
  dialogs.expect("Error - try again ?", DialogResult::Yes);
  // The device wakes up during the second cycle.
  pump.at(clock.tickCount() + 4500, [&] { serial->when(buildNullHeadFrame(command), ack(), 10); });
  link->SendCommand(command, false, 0);
  EXPECT_FALSE(flags.AbortRequested);
  EXPECT_EQ(serial->writesOf(buildNullHeadFrame(command)), 6);
  EXPECT_EQ(flags.AutoYesCount, 3);
}

TEST_F(TimingTest, YesToAllAnswersTheNextHundredAndThirtyQuestions) {
  useFramedType();
  flags.AutoYesCount = 0;
  dialogs.expect("Error - try again ?", DialogResult::YesToAll);
  EXPECT_TRUE(link->AskYesNo("Error - try again ?", 3, flags.AutoYesCount));
  EXPECT_EQ(flags.AutoYesCount, 130);
  // Ten failing cycles later nobody has been asked again.
  pump.at(clock.tickCount() + 10 * 4000 + 500, [&] {
    flags.AbortRequested = flags.Cancelled = true;
    flags.Deadline = 0;
  });
  link->SendCommand(Bytes{0x6B}, false, 0);
  EXPECT_EQ(flags.AutoYesCount, 120);
  EXPECT_EQ(dialogs.shown.size(), 1u);
}

TEST_F(TimingTest, StopDuringACommandAsksNothing) {
  useFramedType();
  pump.at(clock.tickCount() + 1500, [&] {
    flags.AbortRequested = flags.Cancelled = true;
    flags.Deadline = 0;
  });
  link->SendCommand(Bytes{0x6B}, false, 0);
  EXPECT_TRUE(flags.AbortRequested);
  EXPECT_EQ(serial->writesOf(buildNullHeadFrame(Bytes{0x6B})), 2);
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(TimingTest, AskYesNoKindsAndCounter) {
  struct Case {
    int kind;
    DialogResult answer;
    bool result;
    std::uint8_t counter;
  };
  const Case cases[] = {
      {1, DialogResult::Yes, true, 3},       {2, DialogResult::Yes, true, 3},      {3, DialogResult::Yes, true, 0},
      {4, DialogResult::YesToAll, true, 130}, {1, DialogResult::No, false, 0},     {0, DialogResult::Ok, false, 0},
      {2, DialogResult::Cancel, false, 0},
  };
  for (const Case& c : cases) {
    dialogs.expect("Question", c.answer);
    std::uint8_t counter = 0;
    EXPECT_EQ(link->AskYesNo("Question", c.kind, counter), c.result) << c.kind;
    EXPECT_EQ(counter, c.counter) << c.kind;
  }
  ASSERT_EQ(dialogs.shown.size(), 7u);
  EXPECT_EQ(dialogs.shown[0].buttons, DialogButtons::YesNo);
  EXPECT_EQ(dialogs.shown[1].icon, DialogIcon::Warning);
  EXPECT_EQ(dialogs.shown[2].buttons, DialogButtons::YesNoYesToAll);
  EXPECT_EQ(dialogs.shown[5].buttons, DialogButtons::Ok);

  std::uint8_t counter = 2;  // answered silently while the counter lasts
  EXPECT_TRUE(link->AskYesNo("Question", 1, counter));
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(dialogs.shown.size(), 7u);
}

TEST_F(TimingTest, QueryReplyWithoutRetryReturnsWhatCame) {
  link->session.DeviceType = 1;
  serial->when(toBytes("V?"), {'1', '2'}, 50);
  const std::uint32_t t0 = clock.tickCount();
  EXPECT_EQ(link->QueryReply(toBytes("V?"), false, 4, 500, false), toBytes("12"));
  EXPECT_NEAR(clock.tickCount() - t0, 500, 2);  // waited the full time-out for the rest
  EXPECT_FALSE(flags.AbortRequested);
}

TEST_F(TimingTest, QueryReplyRetriesUntilTheLengthMatches) {
  link->session.DeviceType = 1;
  int requests = 0;
  serial->onWrite([&](const Bytes& chunk) {
    if (chunk == toBytes("V?") && ++requests == 3) serial->reply(toBytes("1.23"), 30);
  });
  EXPECT_EQ(link->QueryReply(toBytes("V?"), false, 4, 300, true), toBytes("1.23"));
  EXPECT_EQ(requests, 3);
}

TEST_F(TimingTest, QueryReplyOfFiveBytesForFourNeverMatches) {
  link->session.DeviceType = 1;
  serial->when(toBytes("V?"), toBytes("12345"), 10);
  EXPECT_EQ(link->QueryReply(toBytes("V?"), false, 4, 300, false), toBytes("12345"));
  pump.at(clock.tickCount() + 3000, [&] {
    flags.AbortRequested = flags.Cancelled = true;
    flags.Deadline = 0;
  });
  EXPECT_TRUE(link->QueryReply(toBytes("V?"), false, 4, 300, true).empty());
  EXPECT_GE(serial->writesOf(toBytes("V?")), 1 + 5);
}

TEST_F(TimingTest, QueryReplyPrefixesSecondGenerationRequestsInFfMode) {
  link->session.DeviceType = 166;
  link->setFfPrefixMode(true);
  const Bytes body{0x56, 0x10, 0x20, 0x30, 0x40};  // reply code, then four bytes
  serial->when(buildCrc32Frame(Bytes{0xFF, 0x56}),
               buildReply(FrameKind::Crc32Frame, crc32ReplyContent(body, true, ForwardMode::Direct), 0, DeviceContract{}.syncReplyHead), 20);
  const Bytes reply = link->QueryReply(Bytes{0x56}, false, 4, 500, false);
  EXPECT_EQ(reply, (Bytes{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(link->replies().lastReplyCode(), 0x56);

  link->setFfPrefixMode(false);
  serial->writes.clear();
  link->QueryReply(Bytes{0x56}, false, 4, 100, false);
  EXPECT_EQ(serial->written(), buildCrc32Frame(Bytes{0x56}));

  link->session.DeviceType = 1;  // other types are never prefixed
  link->setFfPrefixMode(true);
  serial->writes.clear();
  link->QueryReply(Bytes{0x56}, false, 4, 100, false);
  EXPECT_EQ(serial->written(), (Bytes{0x56}));
}

TEST_F(TimingTest, QueryReplyAsBlockGoesOverHid) {
  link->attachHid(&hid);
  link->session.DeviceType = 41;
  pump.at(clock.tickCount() + 20, [&] {
    Bytes report{0x80, 0x00, 0x02, 'O', 'K'};
    report.resize(63, 0);
    hid.deliver(1, report);
  });
  EXPECT_EQ(link->QueryReply(toBytes("I"), true, 2, 500, false), toBytes("OK"));
  ASSERT_EQ(hid.reports.size(), 1u);
  EXPECT_EQ(hid.reports[0][4], 'I');
}

TEST_F(TimingTest, SetTimingSendsTheDoubledValue) {
  link->session.DeviceType = 1;
  link->session.DoubleTiming = true;
  const Bytes expected{0x8A, 0x00, 0x83};
  serial->when(buildStuffedFrame(expected).front(), {0x2B}, 20);
  link->SetTiming(16000);
  EXPECT_FALSE(flags.AbortRequested);
  EXPECT_EQ(serial->writesOf(buildStuffedFrame(expected).front()), 1);

  serial->writes.clear();
  link->session.sizeKind = SizeKind::SK5;  // group A: the loader takes no timing
  link->SetTiming(16000);
  EXPECT_TRUE(serial->writes.empty());
}

}  // namespace
}  // namespace isp
