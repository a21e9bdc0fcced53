// The wake-up of every family against its simulated device, on the virtual clock.
#include <gtest/gtest.h>

#include "link/contract_defaults.h"
#include "engine/boot_entry.h"
#include "engine/loader_routines.h"
#include "link/device_profile.h"
#include "crypto_outage.h"
#include "engine_rig.h"
#include "fake_ports.h"
#include "fake_serial.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace isp {
namespace {

using test::EngineRig;
namespace fs = std::filesystem;

// A file standing for the device's port: it exists while the device's port does,
// so the port list sees a USB serial converter vanish and come back.
class PortFile {
 public:
  PortFile() : path_(fs::path(::testing::TempDir()) / ("isp-port-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {}
  ~PortFile() { fs::remove(path_); }
  const std::string path() const { return path_.string(); }
  void follow(EngineRig& rig) {
    sync(rig);
    rig.clock.onEachMs([this, &rig] { sync(rig); });
  }

 private:
  void sync(EngineRig& rig) {
    // The device lives on while the updater's port is closed.
    rig.model->advance(rig.now());
    const bool present = rig.model->present(rig.now());
    if (present == exists_) return;
    exists_ = present;
    if (present) {
      std::ofstream(path_).put('\n');
    } else {
      fs::remove(path_);
    }
  }
  static inline int next_ = 0;
  fs::path path_;
  bool exists_ = false;
};

struct RowCase {
  std::uint16_t type;
  // The speed (baud) the port is left at once the entry completed (working speed included).
  std::uint32_t endBaud;
  // A silent device ends the exchange within these bounds (ms after the start);
  // 0, 0: the row waits without deadline and ends only by Stop.
  std::uint32_t silentMinMs = 0, silentMaxMs = 0;
  // The row has a form for restart mode.
  bool restartForm = true;
  // The user switches the device off and on this long after the start (0: never).
  std::uint32_t powerOnAtMs = 0;
  // The device's type when it differs (the RS-485 panel behind type 199).
  std::uint16_t deviceType = 0;
};

std::string caseName(const ::testing::TestParamInfo<RowCase>& info) { return "type" + std::to_string(info.param.type); }

class WakeRowTest : public ::testing::TestWithParam<RowCase> {
 protected:
  std::unique_ptr<EngineRig> rig(bool answers = true, bool userPowersOn = true) {
    const RowCase c = GetParam();
    sim::DeviceSettings s;
    s.type = c.deviceType;
    s.answers = answers;
    auto r = std::make_unique<EngineRig>(c.type, s, port_.path());
    port_.follow(*r);
    if (std::getenv("ISP_SIM_TRACE")) {
      EngineRig* t = r.get();
      r->model->setTrace([t](const std::string& l) { std::printf("%8u %s\n", t->now(), l.c_str());
        std::fflush(stdout); });
    }
    if (c.powerOnAtMs != 0 && userPowersOn) {
      EngineRig* raw = r.get();
      r->pump.at(r->now() + c.powerOnAtMs, [raw] { raw->model->powerCycle(raw->now()); });
    }
    return r;
  }
  PortFile port_;
};

TEST_P(WakeRowTest, DeviceIsWokenAndTheEntryCompletes) {
  const RowCase c = GetParam();
  auto r = rig();
  const WakeResult w = enterBootLoader(r->e());
  EXPECT_EQ(w.outcome, WakeOutcome::Reached) << r->status.lines.size();
  EXPECT_FALSE(r->aborted());
  EXPECT_TRUE(r->ctx.deviceReached);
  EXPECT_EQ(r->model->phase(), sim::LoaderPhase::Loader);
  EXPECT_EQ(r->port->OpenBaud(), c.endBaud);
  // The port speed matches the device's: a version query gets its reply.
  if (c.type != 166) {
    VersionReply version;
    EXPECT_TRUE(ReadVersion(r->e(), 0, 1, 1, version));
  }
}

TEST_P(WakeRowTest, SilentDeviceEndsWithAbort) {
  const RowCase c = GetParam();
  auto r = rig(false);
  const std::uint32_t start = r->now();
  r->stopAt(start + 400000);  // rows without a deadline end only by Stop
  const WakeResult w = enterBootLoader(r->e());
  const std::uint32_t took = r->now() - start;
  EXPECT_EQ(w.outcome, WakeOutcome::Failed);
  EXPECT_TRUE(r->aborted());
  EXPECT_FALSE(r->ctx.deviceReached);
  if (c.silentMaxMs == 0) {
    EXPECT_GE(took, 400000u);
  } else {
    EXPECT_FALSE(r->ctx.flags.Cancelled);
    EXPECT_GE(took, c.silentMinMs);
    EXPECT_LE(took, c.silentMaxMs);
  }
}

TEST_P(WakeRowTest, RestartModeWaitsForTheRestartedDevice) {
  const RowCase c = GetParam();
  if (!c.restartForm) GTEST_SKIP() << "no restart form";
  auto r = rig(true, false);
  r->e().ps.RestartMode = true;
  r->e().ps.firstWake = true;
  // The previous pass restarted the device (or the user switched it off and on).
  EngineRig* raw = r.get();
  r->pump.at(r->now() + 200, [raw] { raw->model->restartIntoLoader(raw->now()); });
  const WakeResult w = enterBootLoader(r->e());
  EXPECT_EQ(w.outcome, WakeOutcome::Reached);
  EXPECT_TRUE(r->ctx.deviceReached);
  EXPECT_EQ(r->model->phase(), sim::LoaderPhase::Loader);
  if (c.type != 166) {
    VersionReply version;
    EXPECT_TRUE(ReadVersion(r->e(), 0, 1, 1, version));
  }
}

// Nobody is there to power-cycle the device or press Stop: every wait of every row
// ends by itself, the open ones (no deadline of their own) after the power-cycle wait
// with a line saying what they waited for.
TEST_P(WakeRowTest, UnattendedRunsEndWithoutStop) {
  const RowCase c = GetParam();
  constexpr std::uint32_t kWaitMs = 20000;
  // Rows whose restart form waits without a deadline of its own.
  const std::vector<std::uint16_t> openInRestart = {1,  5,  9,   12,  13,  17,  19,  21,  26,  28, 46,
                                                    47, 51, 63,  66,  81,  90,  94,  95,  101, 109, 114,
                                                    113, 135, 146, 157, 161, 178, 240, 254, 255, 14,
                                                    50,  116, 117};
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart mode" : "normal entry");
    auto r = rig(false, false);
    r->ctx.options.autoMode = true;
    r->ctx.options.powerCycleWaitMs = kWaitMs;
    r->e().ps.RestartMode = restart;
    const std::uint32_t start = r->now();
    r->stopAt(start + 400000);
    const WakeResult w = enterBootLoader(r->e());
    const std::uint32_t took = r->now() - start;
    EXPECT_FALSE(r->ctx.flags.Cancelled) << "ended only by Stop";
    const bool open = restart ? std::count(openInRestart.begin(), openInRestart.end(), c.type) > 0
                              : c.silentMaxMs == 0;
    if (!open) continue;
    EXPECT_EQ(w.outcome, WakeOutcome::Failed);
    EXPECT_GE(took, kWaitMs - 400);  // some waits end once the countdown is below 200
    EXPECT_LE(took, kWaitMs + 8000);
    const auto said = std::find_if(r->status.lines.begin(), r->status.lines.end(), [](const test::StatusLine& l) {
      return l.text.rfind("No ", 0) == 0 && l.text.find(" within 20 s") != std::string::npos;
    });
    EXPECT_NE(said, r->status.lines.end());
  }
}

constexpr std::uint32_t kAsked = 0;  // readability: no deadline, ends by Stop

INSTANTIATE_TEST_SUITE_P(
    Families, WakeRowTest,
    ::testing::Values(
        RowCase{1, 4800, 1300, 2000}, RowCase{2, 38400, 180000, 181000}, RowCase{3, 28800, 5000, 9000, false},
        RowCase{4, 9600, 180000, 181000}, RowCase{5, 19200, 1300, 2000}, RowCase{6, 4800, 1300, 2000},
        RowCase{7, 4800, 1200, 2000}, RowCase{9, 4800, 1300, 2000}, RowCase{10, 19200, 1200, 2000},
        RowCase{11, 9600, 1600, 2600}, RowCase{12, 9600, 4800, 16000}, RowCase{13, 19200, 1300, 2000},
        RowCase{14, 19200, 1200, 400000, false}, RowCase{17, 57600, 1300, 2000}, RowCase{18, 57600, 1300, 2000},
        RowCase{19, 4800, 4000, 6500}, RowCase{21, 6400, 5000, 8000}, RowCase{24, 57600, 1200, 2000},
        RowCase{26, 115200, 6000, 7000}, RowCase{29, 19200, 4800, 16000}, RowCase{34, 115200, 1200, 2000},
        RowCase{46, 38400, 1300, 2000}, RowCase{47, 19200, 1300, 2000}, RowCase{50, 115200, 2600, 3600},
        RowCase{51, 57600, kAsked, kAsked, true, 2000}, RowCase{63, 115200, 1300, 2000}, RowCase{66, 38400, 1300, 2000},
        RowCase{116, 115200, 1200, 2000}, RowCase{117, 115200, 1200, 1600}, RowCase{135, 19200, 25000, 36000},
        RowCase{146, 115200, 6000, 8000}, RowCase{157, 115200, 6000, 7000}, RowCase{161, 115200, 6000, 7000},
        RowCase{166, 115200, kAsked, kAsked}, RowCase{178, 115200, 6000, 7000}, RowCase{179, 115200, kAsked, kAsked},
        RowCase{208, 115200, kAsked, kAsked}, RowCase{240, 57600, 9500, 12500}, RowCase{254, 9600, 7000, 11000},
        RowCase{255, 19200, 7000, 11000},
        // bus keypads, one per step
        RowCase{94, 115200, 6000, 7000}, RowCase{95, 115200, 24000, 26000}, RowCase{76, 115200, 7000, 8500},
        RowCase{91, 9600, 6000, 7000}, RowCase{113, 115200, 6000, 7000}, RowCase{67, 115200, 6000, 7500},
        RowCase{90, 115200, 6000, 7500}, RowCase{199, 19200, 4500, 9000, true, 0, 30199}, RowCase{28, 4800, 6000, 6500},
        RowCase{81, 4800, kAsked, kAsked}, RowCase{101, 9600, kAsked, kAsked}, RowCase{114, 9600, kAsked, kAsked},
        RowCase{109, 4800, kAsked, kAsked}, RowCase{68, 115200, kAsked, kAsked, true, 500},
        // USB serial converters: the port vanishes and comes back
        RowCase{43, 115200, 1200, 2000}, RowCase{87, 115200, 1200, 2000}),
    caseName);

TEST(WakeConverter, PortVanishesAndComesBackWithTheCableLines) {
  PortFile port;
  EngineRig rig(87, std::nullopt, port.path());
  port.follow(rig);
  int absentPolls = 0;
  rig.clock.onEachMs([&] { absentPolls += !rig.model->present(rig.now()); });
  const WakeResult r = enterBootLoader(rig.e());
  ASSERT_EQ(r.outcome, WakeOutcome::Reached);
  EXPECT_GT(absentPolls, 500);  // it was away, and the entry waited for it
  EXPECT_TRUE(rig.hasLine("Unplug the USB cable"));
  EXPECT_TRUE(rig.hasLine("Plug the USB cable"));
  EXPECT_TRUE(rig.port->isOpen());
  EXPECT_EQ(rig.model->restarts(), 1);
}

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
    enterBootLoader(rig.e());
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

// libcrypto failing in the middle of the encrypted start ends the wake-up with the
// reason on screen; the program itself carries on.
TEST(WakeEdges, CryptoFailureEndsTheEncryptedStartWithAMessage) {
  EngineRig rig(146, sim::DeviceSettings{});
  test::CryptoOutage outage;
  const WakeResult r = enterBootLoader(rig.e());
  EXPECT_EQ(r.outcome, WakeOutcome::Failed);
  EXPECT_TRUE(rig.aborted());
  EXPECT_FALSE(rig.ctx.deviceReached);
  EXPECT_NE(rig.status.find("ENCRYPTION ERROR: AES-128 is not available from libcrypto"), nullptr);
}

int occurrences(const Bytes& wire, std::string_view text) {
  int n = 0;
  for (std::size_t i = 0; i + text.size() <= wire.size(); ++i)
    n += std::equal(text.begin(), text.end(), wire.begin() + static_cast<std::ptrdiff_t>(i),
                    [](char a, Byte b) { return static_cast<Byte>(a) == b; });
  return n;
}

TEST(WakeEdges, Type19TriesItsSecondStringThenType9s) {
  const std::string_view own = contract::bytesFor(contract::kWakeStrings, 19);
  const std::string_view second = contract::bytesFor(contract::kSecondWakeStrings, 19);
  const std::string_view nine = contract::bytesFor(contract::kWakeStrings, 9);
  {
    // A keypad that knows only the second string.
    sim::DeviceSettings s;
    s.wakeString = std::string(second);
    EngineRig rig(19, s);
    ASSERT_EQ(runWakeExchange(rig.e()).outcome, WakeOutcome::Reached);
    EXPECT_EQ(occurrences(rig.line->written(), own), 1);
    EXPECT_EQ(occurrences(rig.line->written(), second), 1);
    EXPECT_EQ(occurrences(rig.line->written(), nine), 0);
  }
  {
    // An older keypad that answers only the wake message of type 9.
    sim::DeviceSettings s;
    s.type = 9;
    EngineRig rig(19, s);
    ASSERT_EQ(runWakeExchange(rig.e()).outcome, WakeOutcome::Reached);
    EXPECT_EQ(occurrences(rig.line->written(), own), 1);
    EXPECT_EQ(occurrences(rig.line->written(), second), 1);
    EXPECT_EQ(occurrences(rig.line->written(), nine), 1);
    EXPECT_EQ(rig.port->OpenBaud(), 4800);
  }
}

TEST(WakeEdges, RetryRowsSendTheirCountOfStarts) {
  struct Case {
    std::uint16_t type;
    std::vector<std::string_view> starts;
    int total;
  };
  const auto& c135 = contract::kStartCycles[0];
  const Case cases[] = {
      {135, {c135.commands.begin(), c135.commands.end()}, 12},
      {240, {contract::bytesFor(contract::kStartCommands, 240)}, 4},
      {254, {contract::bytesFor(contract::kWakeStrings, 254)}, 6},
  };
  for (const Case& c : cases) {
    sim::DeviceSettings s;
    s.answers = false;
    EngineRig rig(c.type, s);
    EXPECT_EQ(runWakeExchange(rig.e()).outcome, WakeOutcome::Failed) << c.type;
    int sent = 0;
    for (std::string_view start : c.starts) sent += occurrences(rig.line->written(), start);
    EXPECT_EQ(sent, c.total) << c.type;
  }
}

TEST(ScanBus, ForeignResponderIsToldItsAddressAndBang) {
  test::FakeSerial* line = nullptr;
  EngineRig rig(14, std::nullopt, "/dev/isp-sim", [&line](test::VirtualClock& clock) {
    auto scripted = std::make_unique<test::FakeSerial>(clock);
    line = scripted.get();
    return scripted;
  });
  // Module 5 answers the probe of address 0 out of turn; the card sits at address 2.
  line->when({0x00, 'P'}, {0x05, 'k'}, 20, 1);
  line->when({0x02, 'P'}, {0x02, 'p'}, 20, 1);
  ASSERT_TRUE(ScanBusForLoader(rig.e(), "P", "p", "", "", 19200, 19200));
  EXPECT_EQ(rig.e().ps.TargetAddress, 2);
  EXPECT_EQ(line->writesOf({0x05, '!'}), 1);
  EXPECT_EQ(line->writesOf({0x01, 'P'}), 1);
  EXPECT_EQ(rig.status.last, "#2");
  // The foreign module was told off before the scan went on to address 1.
  std::size_t bangAt = 0, nextProbeAt = 0;
  for (std::size_t i = 0; i < line->writes.size(); ++i) {
    if (line->writes[i].bytes == Bytes{0x05, '!'}) bangAt = i;
    if (line->writes[i].bytes == Bytes{0x01, 'P'}) nextProbeAt = i;
  }
  EXPECT_LT(bangAt, nextProbeAt);
}

TEST(WakeEdges, Type1InRestartModeWaitsWithoutDeadline) {
  EngineRig rig(1);
  rig.e().ps.RestartMode = true;
  // The user power-cycles the keypad a minute later.
  rig.pump.at(rig.now() + 60000, [&rig] { rig.model->powerCycle(rig.now()); });
  const WakeResult r = runWakeExchange(rig.e());
  EXPECT_EQ(r.outcome, WakeOutcome::Reached);
  EXPECT_GE(rig.now(), 1000u + 60000u);
  EXPECT_EQ(rig.port->OpenBaud(), 9600);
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

TEST(WakeEdges, Type179ApplicationIsRestartedByItsResetRequest) {
  // The instrument's application does not answer the part-ready query: the reset
  // request restarts it into its loader, whose replies then agree three times.
  sim::DeviceSettings s;
  s.startsInLoader = false;
  EngineRig rig(179, s);
  const WakeResult r = runWakeExchange(rig.e());
  EXPECT_EQ(r.outcome, WakeOutcome::Reached);
  EXPECT_EQ(rig.model->restarts(), 1);
  EXPECT_EQ(occurrences(rig.line->written(), contract::bytesFor(contract::kResetRequests, 179)), 1);
  EXPECT_EQ(rig.model->phase(), sim::LoaderPhase::Loader);
  EXPECT_TRUE(rig.port->isOpen());
}

TEST(WakeEdges, Type179TellsTheLoneQueryFromABlock) {
  EngineRig rig(179);
  const auto replyTo = [&rig](const std::function<void()>& send) {
    send();
    Bytes got;
    const std::uint32_t start = rig.now();
    while (rig.now() - start < 200) {
      rig.link->Tick();
      Byte b = 0;
      while (rig.link->ReceiveByte(b)) got.push_back(b);
    }
    return got;
  };
  const Bytes version = sim::versionReply(sim::ReplyForm::W, "1.06", 179, 0xFF);
  ASSERT_EQ(version.size(), 7u);
  // The lone byte, and the same query as a block: one answer each, never two.
  EXPECT_EQ(replyTo([&] { rig.link->SendFrame(std::string_view("Y"), 0); }), version);
  EXPECT_EQ(replyTo([&] { rig.link->WriteBlock(std::string_view("Y"), 0); }), version);
  // A block whose last data byte is "Y" is not a query either.
  const Bytes block = replyTo([&] { rig.link->WriteBlock(std::string_view("LY"), 0); });
  EXPECT_NE(block, version);
  EXPECT_EQ(std::search(block.begin(), block.end(), version.begin(), version.end()), block.end());
}

// The loader answers, but with the ready text of another image kind (it was given
// an image it does not take): the entry ends at the ready text's deadline and says
// what it expected and what came.
TEST(WakeEdges, ForeignReadyTextEndsQuicklyAndSaysWhatWasExpected) {
  for (const std::uint16_t type : {1, 12, 47, 21, 116}) {
    SCOPED_TRACE(type);
    EngineRig rig(type);
    const auto chip = rig.model->chip().sizeKind;
    const int n = chip ? static_cast<int>(*chip) - static_cast<int>(SizeKind::SK1) + 1 : 0;
    const bool upperCase = (n >= 21 && n <= 29) || n == 31 || n == 32;
    rig.ctx.firmware.working.sizeKind = upperCase ? SizeKind::SK2 : SizeKind::SK21;
    const std::string expected = upperCase ? "ISP-Ready" : "ISP READY";
    rig.ctx.options.autoMode = rig.ctx.options.fullAutoMode = true;
    // 116 is always reached in restart mode, where its ready text is its first reply:
    // another kind's ready text still ends the wait at once.
    rig.e().ps.RestartMode = type == 116;
    const std::uint32_t start = rig.now();
    const WakeResult w = enterBootLoader(rig.e());
    EXPECT_EQ(w.outcome, WakeOutcome::Failed);
    EXPECT_FALSE(rig.ctx.flags.Cancelled);
    EXPECT_LE(rig.now() - start, 20000u);
    const std::string said = "No ready text '" + expected + "' within 1,400 ms (received 'ISP";
    const auto line = std::find_if(rig.status.lines.begin(), rig.status.lines.end(),
                                   [&](const test::StatusLine& l) { return l.text.rfind(said, 0) == 0; });
    EXPECT_NE(line, rig.status.lines.end());
    EXPECT_EQ(rig.status.last, "ERROR");
    EXPECT_GT(rig.window.terminateRequests, 0);
  }
}

// Type 117 waits for nothing but its ready text; in restart mode that is its first
// reply, which has no deadline: "Start ISP mode" is repeated until the user has
// switched the device off and on.
TEST(WakeEdges, RestartModeWithoutFirstReplyWaitsForThePowerCycle) {
  for (const std::uint16_t type : {117}) {
    SCOPED_TRACE(type);
    sim::DeviceSettings s;
    s.answers = false;  // switched off
    EngineRig rig(type, s);
    rig.e().ps.RestartMode = true;
    EngineRig* raw = &rig;
    rig.pump.at(rig.now() + 10000, [raw] {
      raw->model->settings().answers = true;
      raw->model->powerCycle(raw->now());
    });
    const std::uint32_t start = rig.now();
    rig.stopAt(start + 400000);
    const WakeResult w = enterBootLoader(rig.e());
    EXPECT_EQ(w.outcome, WakeOutcome::Reached);
    EXPECT_GE(rig.now() - start, 10000u);
    EXPECT_LE(rig.now() - start, 12000u);
    EXPECT_EQ(rig.model->phase(), sim::LoaderPhase::Loader);
  }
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
    test::FakePorts chooser(rig.ctx.flags);
    chooser.boxes.slow = slow;
    rig.engine->s.ports = &chooser;
    rig.e().ps.ispModuleVersion = "106";
    const WakeResult r = enterBootLoader(rig.e());
    ASSERT_EQ(r.outcome, WakeOutcome::Reached);
    const SpeedRaise raised = raiseLinkSpeed(rig.e(), r.lastParamPair);
    EXPECT_EQ(raised, slow ? SpeedRaise::NotNeeded : SpeedRaise::Raised);
    EXPECT_EQ(rig.hasLine("Increase RS speed"), !slow);
    for (const auto& l : rig.status.lines) EXPECT_EQ(l.text.find("Setting up RS"), std::string::npos);
    if (!slow) {
      EXPECT_EQ(rig.port->OpenBaud(), 57600);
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
    EXPECT_EQ(rig.status.texts(), c.lines) << c.type;
  }
}

}  // namespace
}  // namespace isp
