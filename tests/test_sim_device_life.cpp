// What a simulated device does between and around the requests: the end of
// programming it reports after a write and a restart, its greeting after power-on
// and where that ends, the loader an option write restarts into, the type its
// loader reports, and the speed raise of the service-mode modems. Everything on
// the virtual clock, spoken to with hand-built frames.
#include <gtest/gtest.h>

#include "link/checksums.h"
#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "link/scrambler.h"
#include "sim/loader_memory.h"
#include "sim_rig.h"

namespace isp {
namespace {

using test::bytesOf;
using test::SimRig;

bool contains(const Bytes& hay, std::string_view needle) {
  const Bytes n = bytesOf(needle);
  return std::search(hay.begin(), hay.end(), n.begin(), n.end()) != hay.end();
}

Bytes writeRequest(const sim::DeviceFamily& family, std::uint32_t block, Byte fill) {
  const sim::AddressForm form = sim::addressFormOf(family.chip);
  Bytes w{'#'};
  const Bytes field = sim::addressField(form, sim::addressOfBlock(form, block));
  w.insert(w.end(), field.begin(), field.end());
  w.insert(w.end(), 128, fill);
  return w;
}

// ---- the end of programming: "?", "rdy" or "run" after a write and a restart ----------

struct EndCase {
  std::uint16_t type;
  std::string_view signal;
  std::uint32_t baud;          // the speed the updater's end-of-programming wait listens at
  sim::LoaderPhase afterward;  // where the device is a second after its report
};

class EndOfProgramming : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfProgramming, AfterAWriteTheRestartedDeviceReportsItAtTheWaitsSpeed) {
  const EndCase c = GetParam();
  SimRig rig(c.type);
  const sim::DeviceFamily& family = rig.model.family();
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(family.loaderBaud);
  rig.sendBlock(writeRequest(family, 0, 0x11));
  ASSERT_EQ(rig.raw(50), bytesOf("+"));
  rig.sendBlock(Bytes{0xF4});
  ASSERT_EQ(rig.raw(50), bytesOf("+"));
  rig.open(c.baud);
  // It programs or checks itself for longer than the updater's 2.7 s pause.
  EXPECT_TRUE(rig.raw(3000).empty());
  const Bytes report = rig.raw(2000);
  ASSERT_GE(report.size(), c.signal.size());
  EXPECT_EQ(Bytes(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(c.signal.size())), bytesOf(c.signal));
  rig.raw(1000);
  EXPECT_EQ(rig.model.phase(), c.afterward);
  EXPECT_EQ(rig.model.memory()[0], 0x11);
}

TEST_P(EndOfProgramming, WithoutAWriteTheRestartReportsNothing) {
  const EndCase c = GetParam();
  SimRig rig(c.type);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(rig.model.family().loaderBaud);
  rig.sendBlock(Bytes{0xF4});
  ASSERT_EQ(rig.raw(50), bytesOf("+"));
  rig.open(c.baud);
  const Bytes heard = rig.raw(6000);
  if (c.signal == "?") {
    EXPECT_TRUE(heard.empty()) << c.type;
  } else {
    EXPECT_FALSE(contains(heard, c.signal)) << c.type;
  }
}

std::string endName(const ::testing::TestParamInfo<EndCase>& info) { return "type" + std::to_string(info.param.type); }

INSTANTIATE_TEST_SUITE_P(
    Families, EndOfProgramming,
    ::testing::Values(EndCase{26, "?", 115200, sim::LoaderPhase::Greeting},
                      EndCase{137, "?", 115200, sim::LoaderPhase::Greeting},
                      EndCase{160, "?", 115200, sim::LoaderPhase::Greeting},
                      EndCase{34, "?", 19200, sim::LoaderPhase::Loader}, EndCase{99, "?", 19200, sim::LoaderPhase::Loader},
                      EndCase{157, "?", 115200, sim::LoaderPhase::Greeting},
                      EndCase{218, "?", 115200, sim::LoaderPhase::Greeting},
                      EndCase{178, "?", 115200, sim::LoaderPhase::Greeting},
                      EndCase{135, "rdy", 19200, sim::LoaderPhase::Loader},
                      EndCase{240, "rdy", 57600, sim::LoaderPhase::Loader},
                      EndCase{29, "rdy", 19200, sim::LoaderPhase::Loader},
                      EndCase{28, "rdy", 4800, sim::LoaderPhase::Greeting},
                      EndCase{102, "run", 115200, sim::LoaderPhase::Application},
                      EndCase{119, "run", 115200, sim::LoaderPhase::Application},
                      EndCase{239, "run", 115200, sim::LoaderPhase::Application}),
    endName);

TEST(SimRunKeypad, AnIdleLoaderLeavesForItsApplicationButAKeptAliveOneStays) {
  SimRig rig(119);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(115200);
  // The updater's keep-alive every 4.5 s keeps the loader.
  for (int i = 0; i < 4; ++i) {
    rig.raw(4500);
    rig.sendBlock(bytesOf("Y"));
  }
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Loader);
  rig.raw(100);
  const Bytes heard = rig.raw(7000);
  EXPECT_TRUE(contains(heard, "run"));
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Application);
}

TEST(SimRunKeypad, ALoaderLeftRunningTakesTheNextWakeUpForItsApplication) {
  SimRig rig(119);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(9600);  // the next session wakes the application: 0xFF preamble, start command
  rig.send(Bytes(6, 0xFF));
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Application);
  rig.send(bytesOf(contract::bytesFor(contract::kStartCommands, 119)));
  rig.open(115200);
  EXPECT_TRUE(contains(rig.raw(1000), "????????"));
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Greeting);
}

// ---- the greeting: after power-on, taken up by a wake-up, given up after a while ------

TEST(SimGreeting, ChallengeKeypadsGreetAfterPowerOnAndTakeEitherTheAgreementOrTheAnswer) {
  for (std::uint16_t type : {53, 68, 83, 95}) {
    {  // restart mode: the eight question marks and the agreement
      SimRig rig(type);
      rig.open(115200);
      rig.model.powerCycle(rig.clock.tickCount());
      const Bytes greeting = rig.raw(1000);
      ASSERT_TRUE(contains(greeting, "????????")) << type;
      rig.scrambler.startSession(rig.clock.tickCount(), 9);
      rig.sendBlock(beginAgreement(rig.scrambler, rig.clock.tickCount()));
      const Bytes answer = rig.raw(50);
      ASSERT_EQ(answer.size(), 8u) << type;
      ASSERT_TRUE(adoptAgreedState(rig.scrambler, answer));
      rig.sendBlock(agreementConfirmation());
      EXPECT_EQ(rig.raw(50), bytesOf("?")) << type;
      EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Loader) << type;
    }
    if (!contract::bytesFor(contract::kPreludeCommands, type).empty()) continue;
    {  // the normal entry of a keypad without prelude: its challenge comes first
      SimRig rig(type);
      rig.open(115200);
      rig.model.powerCycle(rig.clock.tickCount());
      const Bytes heard = rig.raw(400);
      ASSERT_GE(heard.size(), 12u) << type;
      ASSERT_EQ(Bytes(heard.begin(), heard.begin() + 3), bytesOf("ISP")) << type;
      std::array<Byte, 8> challenge{};
      std::copy(heard.begin() + 3, heard.begin() + 11, challenge.begin());
      const auto answer = DeviceContract{}.challenges.answerStart(challenge);
      rig.send(Bytes(answer.begin(), answer.end()));
      EXPECT_TRUE(contains(rig.raw(100), "?")) << type;
      EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Loader) << type;
    }
  }
}

TEST(SimGreeting, AWakeUpHeardWhileGreetingKeepsItGreetingAndSilenceEndsInTheApplication) {
  struct Case {
    std::uint16_t type;
    std::uint32_t baud;
    Bytes wake;
  };
  Bytes wake90 = bytesOf(contract::bytesFor(contract::kWakeStrings, 90));
  Bytes prelude95 = bytesOf(contract::bytesFor(contract::kPreludeCommands, 95));
  const Case cases[] = {{90, 4800, wake90}, {95, 115200, {}}};
  for (const Case& c : cases) {
    SimRig rig(c.type);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(rig.model.family().loaderBaud);
    rig.sendBlock(Bytes{0xF4});  // restarted without a write: it greets again
    rig.raw(50);
    rig.open(c.baud);
    ASSERT_TRUE(contains(rig.raw(1500), "????????")) << c.type;
    // The updater, not knowing the loader runs, sends its wake-up or start command.
    if (c.type == 95) {
      rig.sendFrame(prelude95);
    } else {
      rig.send(c.wake);
    }
    EXPECT_TRUE(contains(rig.raw(1500), "????????")) << c.type << ": still greeting";
    EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Greeting);
    // Nobody agrees: the loader gives up and starts the application.
    rig.raw(25000);
    EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Application) << c.type;
    EXPECT_TRUE(rig.raw(2000).empty()) << c.type;
  }
}

// The time (on the rig's clock) at which each burst of the greeting began.
std::vector<std::uint32_t> greetingTimes(SimRig& rig, std::uint32_t ms) {
  std::vector<std::uint32_t> at;
  bool inBurst = false;
  for (std::uint32_t i = 0; i < ms; ++i) {
    const Bytes got = rig.raw(1);
    if (!got.empty() && !inBurst) at.push_back(rig.clock.tickCount());
    inBurst = !got.empty();
  }
  return at;
}

// An updater that saw a greeting sends its agreement between two of them: a wake-up
// heard in between must not move the rhythm, or the next greeting meets the answer.
TEST(SimGreeting, AWakeUpHeardWhileGreetingKeepsTheGreetingsRhythm) {
  SimRig rig(90);
  rig.open(4800);
  rig.model.powerCycle(rig.clock.tickCount());
  const auto before = greetingTimes(rig, 1200);
  ASSERT_GE(before.size(), 2u);
  rig.clock.advance(130);
  rig.send(bytesOf(contract::bytesFor(contract::kWakeStrings, 90)));
  const auto after = greetingTimes(rig, 1700);
  ASSERT_GE(after.size(), 3u);
  // (the first may reach the rig late, behind the wake-up still on the line)
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ((after[i] - before.front()) % 500, 0u) << after[i];
}

TEST(SimGreeting, ServiceModeLoadersAskUntilSpokenToAndStartAgainAfterARestart) {
  SimRig rig(2);
  rig.open(38400);
  // Started 2 s after power-on by the user, the loader asks until it is spoken to.
  const Bytes asked = rig.raw(10100);  // between two questions
  EXPECT_GE(asked.size(), 20u);
  EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](Byte b) { return b == '?'; }));
  rig.send("Start ISP mode\r\n");
  EXPECT_EQ(rig.raw(100), bytesOf("ISP-Ready"));
  EXPECT_TRUE(rig.raw(1000).empty());
  rig.sendBlock(Bytes{0xF4});
  EXPECT_EQ(rig.raw(50), bytesOf("+"));
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Application);
  EXPECT_TRUE(contains(rig.raw(3000), "?")) << "the user starts the service functions again";
}

TEST(SimAnnouncing, AModuleLeftInItsLoaderAnnouncesAgainOnItsStartCommand) {
  SimRig rig(116);
  rig.open(115200);
  const Bytes start = bytesOf(contract::bytesFor(contract::kStartCommands, 116));
  rig.send(start);
  EXPECT_EQ(rig.raw(50), bytesOf("ISP READY"));  // SK21
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Loader);
  // The updater does not restart it after its reconnection pass; the next session
  // sends the start command again and waits for the announcement.
  rig.send(start);
  EXPECT_EQ(rig.raw(50), bytesOf("ISP READY"));
}

// A running loader that takes a raw message again (an announcing module's start
// command, a keypad's wake string and pair) takes it only between blocks: a block
// whose data holds the same bytes is a request like any other.
struct RawInLoaderCase {
  std::uint16_t type;
  Bytes message;
  std::string_view answer;
};

Bytes wakeWithPair(std::uint16_t type) {
  Bytes m = bytesOf(contract::bytesFor(contract::kWakeStrings, type));
  m.insert(m.end(), {0xB2, 0xFF});
  return m;
}

TEST(SimRawInLoader, TheMessageBetweenBlocksIsAnsweredAndTheSameBytesInsideABlockAreNot) {
  const RawInLoaderCase cases[] = {
      {43, bytesOf(contract::bytesFor(contract::kStartCommands, 43)), "ISP ready"},   // converter module
      {116, bytesOf(contract::bytesFor(contract::kStartCommands, 116)), "ISP READY"},  // announcing module
      {6, wakeWithPair(6), "?"},                                                      // LED keypad
  };
  for (const RawInLoaderCase& c : cases) {
    SimRig rig(c.type);
    const sim::DeviceFamily& family = rig.model.family();
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(family.loaderBaud);
    rig.send(c.message);
    EXPECT_EQ(rig.raw(50), bytesOf(c.answer)) << c.type;
    // Written data, the message among it (as scrambled data may hold it): written, nothing more.
    Bytes write = writeRequest(family, 1, 0x11);
    std::copy(c.message.begin(), c.message.end(), write.end() - 40);
    rig.sendBlock(write);
    EXPECT_EQ(rig.raw(50), bytesOf("+")) << c.type;
    EXPECT_EQ(rig.model.memory()[2 * contract::kCompareBlockBytes - 40], c.message[0]) << c.type;
    rig.send(c.message);
    EXPECT_EQ(rig.raw(50), bytesOf(c.answer)) << c.type << ": after the block, again";
  }
}

// The next run's wake-up can be under way while the device restarts into its
// greeting: what its application heard of it counts with the rest.
TEST(SimRawInLoader, AWakeStringHeardAcrossTheRestartIntoTheGreetingResumesIt) {
  SimRig rig(90);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(4800);
  rig.sendBlock(Bytes{0xF4});
  ASSERT_EQ(rig.raw(400), bytesOf("+"));
  ASSERT_EQ(rig.model.phase(), sim::LoaderPhase::Application);
  const Bytes wake = bytesOf(contract::bytesFor(contract::kWakeStrings, 90));
  rig.send(Bytes(wake.begin(), wake.end() - 1));
  EXPECT_TRUE(rig.raw(400).empty());
  ASSERT_EQ(rig.model.phase(), sim::LoaderPhase::Greeting);
  rig.send(Bytes{wake.back()});
  EXPECT_TRUE(contains(rig.raw(1100), "????????"));
}

// ---- restarts by an option write, power cycles, what the loader reports ----------------

TEST(SimOptionRestart, AfterTheOptionWordWriteTheLoaderAsksAtItsRestartSpeed) {
  for (std::uint16_t type : {21, 102}) {
    SimRig rig(type);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(9600);
    Bytes write{0xB1};
    write.resize(23, 0x5A);
    rig.sendBlock(write);
    EXPECT_EQ(rig.model.restartRequests(), 1);
    const Bytes asked = rig.raw(1500);
    EXPECT_TRUE(contains(asked, "?")) << type;
    EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Loader) << type;
    EXPECT_EQ(rig.model.restarts(), 1);
  }
}

TEST(SimReportedType, TheRs485PanelReportsItsOwnTypeAndAnExplicitOneStillWins) {
  {
    SimRig rig(30199);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(4800);
    rig.sendBlock(bytesOf("Y"));
    const Bytes reply = rig.raw(50);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[5], 0);
    EXPECT_EQ(reply[6], 199);
  }
  sim::DeviceSettings s = test::settingsFor(30199);
  s.reportedType = 198;
  SimRig rig(s);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(4800);
  rig.sendBlock(bytesOf("Y"));
  const Bytes reply = rig.raw(50);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[6], 198);
}

// The link-speed raise of the types that have a target pair: the pair, low byte
// first, is acknowledged at the old speed and the new one is in force after it.
TEST(SimSpeedRaise, TypesWithATargetPairTakeItAndAnswerBeforeSwitching) {
  struct Case {
    std::uint16_t type;
    std::uint16_t pair;
    std::uint32_t from, to;
  } cases[] = {{2, 0xFFF3, 38400, 57600},  {45, 0xFFF3, 38400, 57600}, {11, 0xFFF3, 9600, 57600},
               {126, 0x080B, 4800, 115200}, {28, 0x080B, 4800, 115200}, {135, 0x080B, 19200, 115200},
               {240, 0x080B, 57600, 115200}, {1, 0xFFF6, 4800, 38400},   {12, 0xDD0F, 9600, 57600}};
  for (const Case& c : cases) {
    SimRig rig(c.type);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(c.from);
    ASSERT_EQ(rig.model.line().baud, c.from) << c.type;
    rig.sendBlock({':', static_cast<Byte>(c.pair), static_cast<Byte>(c.pair >> 8)});
    EXPECT_EQ(rig.raw(50), bytesOf("+")) << c.type;
    EXPECT_EQ(rig.model.line().baud, c.to) << c.type;
  }
}

// ---- a main processor that forwards to a sub-processor ----------------------------------

TEST(SimSubProcessor, ForwardedBlocksLandInTheSubProcessorAndTheMainEraseClearsBoth) {
  SimRig rig(50);
  ASSERT_EQ(rig.model.processors(), 2);
  Bytes image(rig.model.memory(0).size(), 0x00);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<Byte>(i / 128);
  rig.model.loadMemory(image);
  // The sub-processor holds the image from its first block on, from its address 0.
  EXPECT_EQ(rig.model.memory(1)[0], static_cast<Byte>(1985));
  EXPECT_EQ(rig.model.memory(0)[1984 * 128], static_cast<Byte>(1984));

  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(115200);
  rig.sendBlock(Bytes{0x6B});
  EXPECT_EQ(rig.raw(300), bytesOf("+"));
  EXPECT_EQ(rig.model.memory(0)[0], 0xFF);
  EXPECT_EQ(rig.model.memory(1)[0], 0xFF);

  // A write to block 3 of the sub-processor: a whole stuffed frame inside an E1 block.
  Bytes inner{'#', 0x00, 0x01, 0x80};
  inner.insert(inner.end(), 128, 0x42);
  Bytes outer{kForwardPrefixE1};
  for (const Bytes& piece : buildStuffedFrame(inner)) outer.insert(outer.end(), piece.begin(), piece.end());
  rig.sendBlock(outer);
  EXPECT_EQ(rig.raw(50), bytesOf("+"));
  EXPECT_EQ(rig.model.memory(1)[3 * 128], 0x42);
  EXPECT_EQ(rig.model.memory(0)[3 * 128], 0xFF);
}

}  // namespace
}  // namespace isp
