// The session driver end to end on the virtual clock: a real container reader over a
// packed updater, a real link over a simulated device, scripted dialogs. Each case
// checks the result code, the status lines that tell the user what happened and
// what the device's memory holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "engine/version_rules.h"
#include "fake_ports.h"
#include "link/contract_defaults.h"
#include "platform/wake_latency.h"
#include "link/device_contract.h"
#include "session_rig.h"
#include "sim/permission_server.h"

namespace isp {
namespace {

using test::SessionRig;

constexpr std::uint16_t kGsm = 12;

const sim::DeviceFamily& gsmFamily() { return *sim::familyOfType(kGsm); }

// A GSM-module image; versions below x.09 leave the default settings alone.
Bytes gsmImage(const std::string& version, std::uint16_t type = kGsm, std::uint32_t seed = 5) {
  return test::imageOf(test::imageRecipe(type, gsmFamily(), version, seed));
}

sim::DeviceSettings gsmDevice() {
  sim::DeviceSettings s;
  s.type = kGsm;
  return s;
}

// A GSM module holding `inDevice` (blank when empty), packed with `file`.
std::unique_ptr<SessionRig> gsmRig(const Bytes& file, const Bytes& inDevice = {}) {
  auto rig = std::make_unique<SessionRig>(gsmDevice(), std::vector<PackedEntry>{{EntryKind::SizeKeyed, file}});
  if (!inDevice.empty()) rig->model.loadMemory(inDevice);
  return rig;
}

int countLines(const SessionRig& rig, const std::string& text) {
  int n = 0;
  for (const auto& l : rig.status.lines) n += l.text == text;
  return n;
}

// ---- The failure table -------------------------------------------------------------------

TEST(SessionDriver, PortThatCannotBeOpenedEndsWithTwo) {
  for (const bool fullAuto : {false, true}) {
    SCOPED_TRACE(fullAuto);
    auto rig = gsmRig(gsmImage("1.08"));
    rig->ctx.options.autoMode = fullAuto;
    rig->ctx.options.fullAutoMode = fullAuto;
    rig->port->SelectedPort = "COM2";  // names a device that is not there
    rig->run();
    EXPECT_EQ(rig->ctx.ExitCode, kResultPortFailed);
    const auto* line = rig->status.find("Port COM2");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, "ERROR");
    EXPECT_EQ(line->attr, kAttrError);
    EXPECT_EQ(rig->window.terminateRequests > 0, fullAuto);
    EXPECT_FALSE(rig->line->isOpen());
    EXPECT_FALSE(rig->ctx.deviceReached);
  }
}

TEST(SessionDriver, SilentDeviceEndsWithThree) {
  for (const bool fullAuto : {false, true}) {
    SCOPED_TRACE(fullAuto);
    const Bytes image = gsmImage("1.08");
    auto rig = gsmRig(image);
    rig->model.settings().answers = false;
    rig->ctx.options.autoMode = fullAuto;
    rig->ctx.options.fullAutoMode = fullAuto;
    const std::uint32_t start = rig->clock.tickCount();
    rig->run();
    const std::uint32_t took = rig->clock.tickCount() - start;
    EXPECT_EQ(rig->ctx.ExitCode, kResultNoDevice);
    EXPECT_EQ(rig->window.terminateRequests > 0, fullAuto);
    EXPECT_FALSE(rig->ctx.deviceReached);
    EXPECT_FALSE(rig->hasLine("ISP module version"));
    EXPECT_FALSE(rig->hasLine("Restarting"));
    EXPECT_EQ(rig->restartsAfterSettling(), 0);
    // The wake-up gave the device its time before giving up.
    EXPECT_GT(took, 1000u);
    EXPECT_FALSE(rig->ctx.options.quitAfterRun);
  }
}

// The paths this build does not have end the run as a device that cannot be reached:
// result 3, said on a status line, and FULLAUTO ends the program.
TEST(SessionDriver, PathsNotBuiltEndWithThree) {
  struct Case {
    std::uint16_t type;
    bool fileServer;
    const char* line;
  };
  const Case cases[] = {
      {144, false, "USB devices are not supported by this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto rig = std::make_unique<SessionRig>(gsmDevice(), std::vector<PackedEntry>{{EntryKind::SizeKeyed,
                                                                                   gsmImage("1.08", c.type)}},
                                            &gsmFamily());
    rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
    rig->ports.boxes.meridan2expanders = c.fileServer;
    rig->run();
    EXPECT_EQ(rig->ctx.ExitCode, kResultNoDevice);
    const auto* line = rig->status.find(c.line);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, "ERROR");
    EXPECT_GT(rig->window.terminateRequests, 0);
  }
}

// ---- The processors' wake-up latency ------------------------------------------------------

// The system's latency request, seen from the session; `permitted` false is a system
// that refuses it.
class RecordingWakeLatency : public WakeLatency {
 public:
  bool hold(std::int32_t targetUs) override {
    if (!permitted) return false;
    held_ = true;
    targets.push_back(targetUs);
    return true;
  }
  void release() override {
    if (held_) ++releases;
    held_ = false;
  }
  bool held() const override { return held_; }

  bool permitted = true;
  std::vector<std::int32_t> targets;  // one per request made
  int releases = 0;

 private:
  bool held_ = false;
};

// The connection dialog, noting whether the request was held while the user chose.
class WatchedPorts : public test::FakePorts {
 public:
  WatchedPorts(RunFlags& flags, const WakeLatency& latency) : FakePorts(flags), latency_(latency) {}
  bool ChoosePort(const ConnectionOffer& offer) override {
    heldWhileChoosing = heldWhileChoosing || latency_.held();
    return FakePorts::ChoosePort(offer);
  }
  bool heldWhileChoosing = false;

 private:
  const WakeLatency& latency_;
};

// The request is held for every byte the session sends, not while the user chooses
// the port, and given back when the session ends, whatever its end; a system that
// refuses it changes nothing else.
TEST(SessionDriver, HoldsTheWakeUpLatencyWhileExchangingOnly) {
  struct Case {
    const char* name;
    bool permitted;
    bool devicePresent;
    const char* port;
    std::uint8_t result;
  };
  const Case cases[] = {
      {"written", true, true, "COM1", kResultWritten},
      {"refused by the system", false, true, "COM1", kResultWritten},
      {"silent device", true, false, "COM1", kResultNoDevice},
      {"port cannot be opened", true, true, "COM2", kResultPortFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = gsmImage("1.08");
    auto rig = gsmRig(image);
    rig->model.settings().answers = c.devicePresent;
    rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
    rig->port->SelectedPort = c.port;
    RecordingWakeLatency latency;
    latency.permitted = c.permitted;
    WatchedPorts ports(rig->ctx.flags, latency);
    rig->engine->s.wakeLatency = &latency;
    rig->engine->s.ports = &ports;
    int sentUnheld = 0, sent = 0;
    rig->sessionLine->onWrite([&](const Bytes&) {
      ++sent;
      sentUnheld += !latency.held();
    });
    rig->run();
    EXPECT_EQ(rig->ctx.ExitCode, c.result);
    EXPECT_FALSE(ports.heldWhileChoosing);
    EXPECT_FALSE(latency.held());
    EXPECT_EQ(latency.releases, static_cast<int>(latency.targets.size()));
    if (c.permitted) {
      EXPECT_FALSE(latency.targets.empty());
      EXPECT_EQ(sentUnheld, 0);
      for (const std::int32_t t : latency.targets) EXPECT_TRUE(t > 0 && t <= 100) << t;
    } else {
      EXPECT_EQ(sentUnheld, sent);
    }
    if (c.devicePresent && c.result == kResultWritten) {
      EXPECT_GT(sent, 100);
      EXPECT_TRUE(rig->memoryHolds(image));
    }
  }
}

// A loader that answers 420 ms after each request, later than the version query
// waits (each reply comes just after the next request): every reply still arrives
// whole, and a late one must not shift the replies that follow. (At 400 ms the
// replies fall into the last millisecond of the next query's discard time, which
// throws them away.)
TEST(SessionDriver, SlowLoaderIsProgrammedInFullAuto) {
  constexpr std::uint16_t kType = 24;
  const sim::DeviceFamily& family = *sim::familyOfType(kType);
  const Bytes image = test::imageOf(test::imageRecipe(kType, family, "1.08", 5));
  sim::DeviceSettings device;
  device.type = kType;
  device.turnaroundMs = 420;
  auto rig = std::make_unique<SessionRig>(device, std::vector<PackedEntry>{{EntryKind::SizeKeyed, image}});
  rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
  rig->pump.setTimer(100, [&] { rig->link->keepAliveTick(); });
  rig->run();
  EXPECT_EQ(rig->result(), kResultWritten);
  EXPECT_TRUE(rig->memoryHolds(image));
}

// A plain-greeting bus keypad at a lawful pace: a blank check of one progress byte
// every 50 ms, 112 of them (5.6 s), or an erase of 6 s. The window's timer and its
// keep-alive run throughout; neither wait may be cut short by the query.
TEST(SessionDriver, SlowBlankCheckAndEraseOutlastTheKeepAlive) {
  constexpr std::uint16_t kType = 109;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> eraseMs, blankCheckByteMs;
    std::optional<int> blankCheckBytes;
  };
  const Case cases[] = {{"blank check of 5.6 s", {}, 50, 112}, {"erase of 6 s", 6000, {}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::DeviceFamily& family = *sim::familyOfType(kType);
    const Bytes image = test::imageOf(test::imageRecipe(kType, family, "1.08", 5));
    sim::DeviceSettings device;
    device.type = kType;
    device.eraseMs = c.eraseMs;
    device.blankCheckByteMs = c.blankCheckByteMs;
    device.blankCheckBytes = c.blankCheckBytes;
    auto rig = std::make_unique<SessionRig>(device, std::vector<PackedEntry>{{EntryKind::SizeKeyed, image}});
    rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
    rig->pump.setTimer(100, [&] { rig->link->keepAliveTick(); });
    std::map<std::string, int> heard;
    rig->model.setTrace([&](const std::string& line) { ++heard[line]; });
    rig->run();
    EXPECT_EQ(rig->result(), kResultWritten);
    EXPECT_TRUE(rig->memoryHolds(image));
    EXPECT_EQ(heard["<- k"], 1) << "the erase was cut short and written again";
    EXPECT_EQ(heard["<- <95>"], 1) << "the blank check was cut short and repeated";
  }
}

// A signal while Stop is locked (erasing, blank check, writing, verifying): the
// command in flight completes, nothing of the write follows, and the run ends as a
// failed write that says "interrupted", leaving the device in its loader.
TEST(SessionDriver, InterruptDuringTheWriteEndsWithFourInterrupted) {
  struct Case {
    const char* phase;
    std::string request;  // the request during which the signal arrives...
    int nth;              // ...the nth of them
  };
  const Case cases[] = {
      {"erasing", "<- k", 1},
      {"blank check", "<- <95>", 1},
      {"writing", "<- #", 5},
      {"verifying", "<- L", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const Bytes image = gsmImage("1.08");
    auto rig = gsmRig(image);
    rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
    bool written = false, signalled = false;
    int seen = 0, afterSignal = 0;
    rig->model.setTrace([&](const std::string& l) {
      const bool writePhase = l.rfind("<- k", 0) == 0 || l.rfind("<- <95>", 0) == 0 || l.rfind("<- #", 0) == 0 ||
                              (written && l.rfind("<- L", 0) == 0);
      if (signalled && writePhase) ++afterSignal;
      if (l.rfind("<- #", 0) == 0) written = true;
      const bool counts = c.request == "<- L" ? written : true;
      if (!signalled && counts && l.rfind(c.request, 0) == 0 && ++seen == c.nth) {
        rig->ctx.flags.InterruptRequested = true;
        signalled = true;
      }
    });
    rig->run();
    ASSERT_TRUE(signalled);
    EXPECT_EQ(rig->result(), kResultFailed);
    EXPECT_EQ(afterSignal, 0);
    const auto* said = rig->status.withStatus("interrupted");
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(said->attr, kAttrError);
    EXPECT_FALSE(rig->hasLine("Restarting"));
    EXPECT_EQ(rig->restartsAfterSettling(), 0);
    EXPECT_FALSE(rig->status.withStatus("firmware successfully updated"));
  }
}

// A termination signal as the program takes it: while the write attempts run (and
// Stop is locked, as in the automatic modes), the command in flight completes first;
// anywhere else it is the Stop command.
void signalArrives(SessionRig& rig) {
  if (rig.engine->ps.writing) {
    rig.ctx.flags.InterruptRequested = true;
    return;
  }
  rig.ctx.flags.Deadline = 0;
  rig.ctx.flags.AbortRequested = true;
  rig.ctx.flags.Cancelled = true;
}

// The same for a panel that programs itself from the image written to its memory and
// is reached again afterwards: in every phase, before, during and after the write and
// in the pass after its restart, the run ends at the next safe point. Nothing the
// run did not have in flight follows: no new step, no restart, no second pass.
TEST(SessionDriver, ASignalEndsAMemoryImageRunAtTheNextSafePointOfEveryPhase) {
  constexpr std::uint16_t kPanel = 178;  // as the small panels (146...), outside their set
  const sim::DeviceFamily& family = *sim::familyOfType(kPanel);
  const Bytes image = test::imageOf(test::imageRecipe(kPanel, family, "1.08", 5));
  const auto line = [](const char* text) {
    return [text](const SessionRig& r) { return r.status.find(text) != nullptr; };
  };
  struct Case {
    const char* phase;
    std::function<bool(const SessionRig&)> when;  // the signal arrives once this holds
    bool locked;                                  // the write lets its command complete
  };
  const Case cases[] = {
      {"comparing", line("Comparing"), false},
      {"erasing", line("Erasing"), true},
      {"writing", line("Writing to memory"), true},
      // The write loop has ended with the write: a plain stop, before the restart.
      {"just after the write",
       [](const SessionRig& r) {
         const auto* w = r.status.find("Writing to memory");
         return w && w->status == "ok";
       },
       false},
      {"restarting", line("Restarting"), false},
      {"waiting for the end of programming", line("Waiting for end of programming"), false},
      {"comparing after the restart", [](const SessionRig& r) { return r.status.count("Comparing") == 2; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    sim::DeviceSettings device;
    device.type = kPanel;
    auto rig = std::make_unique<SessionRig>(device, std::vector<PackedEntry>{{EntryKind::SizeKeyed, image}});
    rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
    std::optional<std::uint32_t> signalledAt;
    std::size_t linesThen = 0;
    SessionRig* r = rig.get();
    rig->clock.onEachMs([&, r] {
      if (signalledAt || !c.when(*r)) return;
      signalledAt = r->clock.tickCount();
      linesThen = r->status.lines.size();
      signalArrives(*r);
    });
    rig->run();
    ASSERT_TRUE(signalledAt.has_value());
    EXPECT_LE(rig->clock.tickCount() - *signalledAt, 3000u);
    for (std::size_t i = linesThen; i < rig->status.lines.size(); ++i)
      EXPECT_EQ(rig->status.lines[i].text, "") << "a step after the signal: " << rig->status.lines[i].text;
    EXPECT_NE(rig->result(), kResultSame);
    EXPECT_NE(rig->result(), kResultWritten);
    EXPECT_FALSE(rig->ctx.options.quitAfterRun);
    if (c.locked) {
      EXPECT_EQ(rig->result(), kResultFailed);
      EXPECT_NE(rig->status.withStatus("interrupted"), nullptr);
    }
  }
}

// An adapter pulled out in an unattended run: while comparing or verifying the run
// ends about as soon as it does while writing, not after the power-cycle wait, and
// nothing says it waited for an answer (the record tells that the port vanished).
TEST(SessionDriver, AVanishedPortEndsComparingAndVerifyingAsSoonAsWriting) {
  struct Case {
    const char* phase;
    std::string request;  // the device vanishes at this request...
    int nth;              // ...the nth of the phase
    std::optional<bool> afterWrite;  // counted only before or after the first block written
    std::uint8_t result;
  };
  const Case cases[] = {
      {"comparing", "<- L", 2, false, kResultNoDevice},
      {"writing", "<- #", 5, std::nullopt, kResultFailed},
      {"verifying", "<- L", 3, true, kResultFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    auto rig = gsmRig(gsmImage("1.08"));
    rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
    rig->portFollowsDevice();
    // Nobody answers the retry question of the write.
    if (c.request == "<- #") rig->dialogs.expect("Error - try again ?", DialogResult::No);
    bool written = false;
    int seen = 0;
    std::optional<std::uint32_t> vanishedAt;
    rig->model.setTrace([&](const std::string& l) {
      const bool inPhase = !c.afterWrite || written == *c.afterWrite;
      if (l.rfind("<- #", 0) == 0) written = true;
      if (vanishedAt || !inPhase || l.rfind(c.request, 0) != 0 || ++seen != c.nth) return;
      vanishedAt = rig->clock.tickCount();
      rig->pump.at(0, [&] { rig->model.disappear(rig->clock.tickCount(), 3'600'000); });
    });
    rig->stopAt(rig->clock.tickCount() + 400000);
    rig->run();
    ASSERT_TRUE(vanishedAt.has_value());
    EXPECT_LE(rig->clock.tickCount() - *vanishedAt, 20000u);
    EXPECT_EQ(rig->result(), c.result);
    EXPECT_FALSE(rig->port->PortExists(rig->port->SelectedPort));
    for (const auto& l : rig->status.lines) EXPECT_EQ(l.text.rfind("No answer", 0), std::string::npos) << l.text;
    EXPECT_FALSE(rig->hasLine("Restarting"));
  }
}

// Restart mode waits for the user to switch the device off and on. Nobody does in an
// automatic run: the wait ends after the power-cycle wait with 3, saying what it
// waited for; an attended run waits until Stop.
TEST(SessionDriver, PowerCycleWaitEndsUnattendedRunsWithThree) {
  struct Case {
    bool autoMode, fullAuto, headless;
  };
  const Case cases[] = {{true, true, false}, {true, false, false}, {false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.autoMode << c.fullAuto << c.headless);
    auto rig = gsmRig(gsmImage("1.08"));
    rig->model.settings().answers = false;
    rig->ports.boxes.restart = true;
    rig->ctx.options.autoMode = c.autoMode;
    rig->ctx.options.fullAutoMode = c.fullAuto;
    rig->ctx.options.headless = c.headless;
    rig->ctx.options.powerCycleWaitMs = 30000;
    const std::uint32_t start = rig->clock.tickCount();
    rig->stopAt(start + 400000);
    rig->run();
    const std::uint32_t took = rig->clock.tickCount() - start;
    EXPECT_EQ(rig->result(), kResultNoDevice);
    EXPECT_FALSE(rig->ctx.flags.Cancelled);
    EXPECT_GE(took, 29000u);
    EXPECT_LE(took, 32000u);
    ASSERT_NE(rig->status.find("Waiting for ISP mode"), nullptr);
    const auto* said = rig->status.find("No \"?\" from the boot loader after a power cycle within 30 s");
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(said->status, "ERROR");
    EXPECT_EQ(rig->window.terminateRequests > 0, c.fullAuto);
  }
  // Attended: no deadline, Stop ends it.
  auto rig = gsmRig(gsmImage("1.08"));
  rig->model.settings().answers = false;
  rig->ports.boxes.restart = true;
  const std::uint32_t start = rig->clock.tickCount();
  rig->stopAt(start + 300000);
  rig->run();
  EXPECT_TRUE(rig->ctx.flags.Cancelled);
  EXPECT_GE(rig->clock.tickCount() - start, 300000u);
  EXPECT_EQ(rig->result(), kResultNoDevice);
}

// Faults that start once the device is reached and compared, in an unattended run:
// every loop of the loader phases ends with its own failure within its bound.
TEST(SessionDriver, LoaderPhaseFaultsEndWithinTheirBounds) {
  struct Case {
    const char* name;
    std::function<void(SessionRig&)> fault;  // from the second block request on
    std::uint8_t result;
    std::uint32_t boundMs;
    const char* line;                        // a line that says why, if any
  };
  const Case cases[] = {
      {"silent", [](SessionRig& r) { r.model.settings().answers = false; }, kResultNoDevice, 60000,
       "No answer to the comparison within 30 s"},
      {"garbage", [](SessionRig& r) { r.model.setFaults(sim::FaultPlan{.seed = 7, .corruptSent = 1.0}); },
       kResultFailed, 120000, nullptr},
      {"scrambler out of step",
       [](SessionRig& r) {
         const Scrambler& s = r.link->scrambling();
         r.link->setScrambler(s.ScrambleOn, s.ScrambleState ^ 0x5A5A);
       },
       kResultWritten, 120000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = gsmImage("1.08");
    auto rig = gsmRig(image);
    rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
    rig->ctx.options.powerCycleWaitMs = 30000;
    // Nobody answers the retry question of a command that keeps failing.
    if (c.result == kResultFailed) rig->dialogs.expect("Error - try again ?", DialogResult::No);
    int blockRequests = 0;
    rig->model.setTrace([&](const std::string& l) {
      if (l.rfind("<- L", 0) == 0 && ++blockRequests == 2) rig->pump.at(0, [&] { c.fault(*rig); });
    });
    const std::uint32_t start = rig->clock.tickCount();
    rig->stopAt(start + 400000);
    rig->run();
    EXPECT_FALSE(rig->ctx.flags.Cancelled && c.result != kResultFailed) << "ended only by Stop";
    EXPECT_LE(rig->clock.tickCount() - start, c.boundMs);
    EXPECT_EQ(rig->result(), c.result);
    if (c.line) {
      EXPECT_NE(rig->status.find(c.line), nullptr);
    }
    if (c.result == kResultWritten) {
      EXPECT_TRUE(rig->memoryHolds(image));
    }
  }
}

// What a session learnt stays in it: a write of an earlier session (an earlier
// Program command) counts neither for the questions nor for the result.
TEST(SessionDriver, EarlierSessionsLeaveNoSessionFlags) {
  auto rig = gsmRig(gsmImage("1.08"));
  rig->model.settings().answers = false;
  rig->engine->ps.writeSucceededThisSession = true;
  rig->engine->ps.optionRestarts = 3;
  rig->engine->ps.reconnections = 3;
  rig->link->startKeepAlive(20);  // an earlier session ended inside the loader
  rig->pump.setTimer(100, [&] { rig->link->keepAliveTick(); });
  rig->ctx.options.autoMode = true;
  rig->ports.boxes.restart = true;  // a wait that only its deadline can end
  rig->ctx.options.powerCycleWaitMs = 20000;
  const std::uint32_t start = rig->clock.tickCount();
  rig->stopAt(start + 400000);
  rig->run();
  EXPECT_FALSE(rig->ctx.flags.Cancelled);
  EXPECT_EQ(rig->link->keepAliveTicks(), 0);
  EXPECT_EQ(rig->result(), kResultNoDevice);
  EXPECT_FALSE(rig->engine->ps.writeSucceededThisSession);
  EXPECT_EQ(rig->engine->ps.optionRestarts, 0);
  EXPECT_EQ(rig->engine->ps.reconnections, 0);
}

// Type 102 programs itself from the written image and says "run" when done; its
// reconnection pass ends right after that wait. A verified write whose device
// reported its end is a success.
TEST(SessionDriver, SelfProgrammingModuleThatReportsItsEndEndsWithSix) {
  constexpr std::uint16_t kType = 102;
  const sim::DeviceFamily& family = *sim::familyOfType(kType);
  const Bytes image = test::imageOf(test::imageRecipe(kType, family, "1.08", 5));
  sim::DeviceSettings device;
  device.type = kType;
  device.startsInLoader = true;
  auto rig = std::make_unique<SessionRig>(device, std::vector<PackedEntry>{{EntryKind::SizeKeyed, image}});
  rig->model.options().stm32Words = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
  rig->ctx.options.autoMode = rig->ctx.options.fullAutoMode = true;
  // Two seconds after it left its loader, the module says it is done.
  bool told = false;
  rig->model.setTrace([&](const std::string& l) {
    if (told || l != "<- <F4>") return;
    told = true;
    rig->pump.at(rig->clock.tickCount() + 2000, [&] {
      for (char c : std::string("run")) rig->sessionLine->input.push_back(static_cast<std::uint8_t>(c));
    });
  });
  rig->run();
  ASSERT_TRUE(told);
  EXPECT_EQ(rig->result(), kResultWritten);
  ASSERT_NE(rig->status.find("Waiting for end of programming"), nullptr);
  EXPECT_EQ(rig->status.find("Waiting for end of programming")->status, "ok");
  EXPECT_NE(rig->status.withStatus("firmware successfully updated"), nullptr);
}

TEST(SessionDriver, IdenticalDeviceEndsWithFiveWithoutErasing) {
  const Bytes image = gsmImage("1.08");
  auto rig = gsmRig(image, image);
  rig->run();
  EXPECT_EQ(rig->ctx.ExitCode, kResultSame);
  EXPECT_TRUE(rig->ctx.deviceReached);
  EXPECT_FALSE(rig->hasLine("Erasing"));
  EXPECT_FALSE(rig->hasLine("Programming"));
  ASSERT_NE(rig->status.withStatus("the same"), nullptr);
  const auto* restart = rig->status.find("Restarting");
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->status, "ok");
  EXPECT_EQ(rig->restartsAfterSettling(), 1);
  EXPECT_TRUE(rig->memoryHolds(image));
  EXPECT_TRUE(rig->dialogs.shown.empty());
}

// The blocks the device model logged as received, decoded from its readable trace.
std::vector<Bytes> receivedBlocks(const std::vector<std::string>& trace) {
  std::vector<Bytes> blocks;
  for (const std::string& line : trace) {
    if (line.rfind("<- ", 0) != 0) continue;
    Bytes b;
    for (std::size_t i = 3; i < line.size(); ++i) {
      if (line[i] == '<' && i + 3 < line.size() && line[i + 3] == '>') {
        b.push_back(static_cast<Byte>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
        i += 3;
      } else {
        b.push_back(static_cast<Byte>(line[i]));
      }
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// The scrambler state a session first hands its device: the state bytes of the first
// announcement (C4 s0 s1 s2 s3), or of the first agreement block (tick, s0, s1, s2, "????").
Bytes firstHandedState(const std::vector<Bytes>& blocks) {
  for (const Bytes& b : blocks) {
    if (b.size() == 5 && b[0] == contract::kAnnounceCommand) return Bytes(b.begin() + 1, b.end());
    const bool agreement = b.size() == 8 && std::count(b.begin() + 4, b.end(), Byte{'?'}) == 4 &&
                           std::count(b.begin(), b.end(), Byte{'?'}) != 8;
    if (agreement) return Bytes(b.begin() + 1, b.begin() + 4);
  }
  return {};
}

// Every session starts its scrambler from the clock and the random source: two
// sessions hand their devices different states, none of them the unseeded one, and
// the devices follow whatever they are handed.
TEST(SessionDriver, EverySessionSeedsItsScramblerAfresh) {
  const std::uint32_t announcedUnseeded = contract::kAnnounceStep;  // a state of 0, announced
  const Bytes unseededAnnouncement{static_cast<Byte>(announcedUnseeded), static_cast<Byte>(announcedUnseeded >> 8),
                                   static_cast<Byte>(announcedUnseeded >> 16), static_cast<Byte>(announcedUnseeded >> 24)};
  const Bytes unseededAgreement{0, 0, 0};
  for (const std::uint16_t type : {std::uint16_t{12}, std::uint16_t{161}}) {
    const Bytes image = test::imageOf(test::imageRecipe(type, *sim::familyOfType(type), "1.08", 5));
    std::vector<Bytes> handed;
    for (const Byte firstRandom : {Byte{0x31}, Byte{0xA7}}) {
      sim::DeviceSettings device;
      device.type = type;
      SessionRig rig(device, {{EntryKind::SizeKeyed, image}});
      rig.model.loadMemory(image);
      rig.nextRandom = firstRandom;
      std::vector<std::string> trace;
      rig.model.setTrace([&](const std::string& line) { trace.push_back(line); });
      rig.run();
      EXPECT_EQ(rig.result(), kResultSame) << "type " << type;
      handed.push_back(firstHandedState(receivedBlocks(trace)));
      ASSERT_FALSE(handed.back().empty()) << "type " << type << ": no announcement or agreement seen";
      EXPECT_NE(handed.back(), handed.back().size() == 4 ? unseededAnnouncement : unseededAgreement)
          << "type " << type << ": the unseeded state";
      // The random part of the seed is the link's first two random bytes.
      EXPECT_EQ(rig.engine->ps.sessionId & 0xFFFFu, (firstRandom << 8 | (firstRandom + 1)) % 65535u)
          << "type " << type << ": the session id is the seed";
    }
    EXPECT_NE(handed[0], handed[1]) << "type " << type;
  }
}

TEST(SessionDriver, BlankDeviceIsWrittenAndEndsWithSix) {
  const Bytes image = gsmImage("1.08");
  auto rig = gsmRig(image);
  ASSERT_FALSE(rig->memoryHolds(image));
  rig->dialogs.expect(kContinueQuestion, DialogResult::Yes);
  rig->run();
  EXPECT_EQ(rig->ctx.ExitCode, kResultWritten);
  EXPECT_TRUE(rig->memoryHolds(image));
  EXPECT_EQ(countLines(*rig, "Erasing"), 1);
  EXPECT_EQ(countLines(*rig, "Verifying"), 1);
  const auto* success = rig->status.withStatus("firmware successfully updated");
  ASSERT_NE(success, nullptr);
  EXPECT_EQ(success->attr, kAttrSuccess);
  EXPECT_EQ(rig->restartsAfterSettling(), 1);
  EXPECT_TRUE(rig->ctx.deviceReached);
  // An attended run leaves the program open.
  EXPECT_FALSE(rig->ctx.options.quitAfterRun);
  EXPECT_EQ(rig->window.terminateRequests, 0);
}

// The device damages one written byte in the first `damaged` attempts (a flaky cell):
// the verification catches it and the next attempt starts from erasing.
TEST(SessionDriver, VerificationFailuresByAttempt) {
  struct Case {
    int damaged;
    std::uint8_t result;
    int attempts;
    bool memoryHoldsImage;
  };
  const Case cases[] = {
      {1, kResultWritten, 2, true},
      {2, kResultWritten, 3, true},
      {3, kResultFailed, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damaged);
    const Bytes image = gsmImage("1.08");
    auto rig = gsmRig(image);
    rig->ctx.options.autoMode = true;
    const MemoryRow& row = memoryRowOf(rig->model.chip().sizeKind);
    std::size_t at = (row.firstBlock + 5) * std::size_t{128};
    while (image[at] == 0xFF) ++at;
    int left = c.damaged;
    rig->clock.onEachMs([&] {
      Bytes& m = rig->model.memory();
      if (left > 0 && m[at] == image[at]) {
        m[at] ^= 0x01;
        --left;
      }
    });
    rig->run();
    EXPECT_EQ(rig->result(), c.result);
    EXPECT_EQ(countLines(*rig, "Erasing"), c.attempts);
    EXPECT_EQ(countLines(*rig, "Verifying"), c.attempts);
    EXPECT_EQ(rig->memoryHolds(image), c.memoryHoldsImage);
    EXPECT_EQ(rig->status.withStatus("firmware successfully updated") != nullptr, c.result == kResultWritten);
    if (c.result == kResultFailed) {
      EXPECT_TRUE(rig->engine->ps.verifyFailed);
      // Three failures end the session at once: an empty line closes the last verification.
      EXPECT_EQ(rig->status.lines.back().text, "");
      EXPECT_FALSE(rig->ctx.options.quitAfterRun);
    }
  }
}

TEST(SessionDriver, ImageOfAnotherTypeIsAVersionsConflict) {
  // The module reports type 12; the updater carries an image for type 25.
  const Bytes inDevice = gsmImage("1.02");
  auto rig = gsmRig(gsmImage("1.10", 25), inDevice);
  ASSERT_EQ(rig->ctx.firmware.currentType, 25);
  rig->run();
  EXPECT_EQ(rig->ctx.ExitCode, kResultNoDevice);
  const auto* conflict = rig->status.withStatus(kVersionsConflict);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->attr, kAttrError);
  EXPECT_FALSE(rig->hasLine("Comparing"));
  EXPECT_FALSE(rig->hasLine("Erasing"));
  EXPECT_TRUE(rig->hasLine("Restarting"));
  EXPECT_EQ(rig->restartsAfterSettling(), 1);
  EXPECT_TRUE(rig->memoryHolds(inDevice));
  EXPECT_TRUE(rig->dialogs.shown.empty());
}

// An image older than the device: asked about in attended runs, written silently in
// the automatic modes.
TEST(SessionDriver, OlderImage) {
  struct Case {
    const char* name;
    bool autoMode;
    std::optional<DialogResult> answer;
    std::uint32_t exitCode;
    bool written;
  };
  const Case cases[] = {
      {"attended, No", false, DialogResult::No, kResultFailed, false},
      {"attended, Yes", false, DialogResult::Yes, kResultWritten, true},
      {"automatic", true, std::nullopt, kResultWritten, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes inDevice = gsmImage("1.08", kGsm, 9);
    const Bytes file = gsmImage("1.05");
    auto rig = gsmRig(file, inDevice);
    rig->ctx.options.autoMode = c.autoMode;
    if (c.answer) rig->dialogs.expect("older than in device", *c.answer);
    rig->run();
    EXPECT_EQ(rig->ctx.ExitCode, c.exitCode);
    EXPECT_EQ(rig->memoryHolds(file), c.written);
    EXPECT_EQ(rig->memoryHolds(inDevice), !c.written);
    EXPECT_EQ(rig->hasLine("Erasing"), c.written);
    EXPECT_EQ(rig->restartsAfterSettling(), 1);
    EXPECT_EQ(rig->ctx.options.quitAfterRun, c.autoMode);
    EXPECT_TRUE(rig->dialogs.allAnswered());
  }
}

TEST(SessionDriver, StopDuringTheWakeUpEndsWithThreeWithoutRestart) {
  for (const bool fullAuto : {false, true}) {
    SCOPED_TRACE(fullAuto);
    auto rig = gsmRig(gsmImage("1.08"));
    rig->model.settings().answers = false;
    rig->ctx.options.autoMode = fullAuto;
    rig->ctx.options.fullAutoMode = fullAuto;
    const std::uint32_t stop = rig->clock.tickCount() + 300;
    rig->stopAt(stop);
    rig->run();
    const std::uint32_t afterStop = rig->clock.tickCount() - stop;
    EXPECT_EQ(rig->ctx.ExitCode, kResultNoDevice);
    EXPECT_TRUE(rig->ctx.flags.Cancelled);
    EXPECT_FALSE(rig->hasLine("Restarting"));
    EXPECT_EQ(rig->restartsAfterSettling(), 0);
    EXPECT_FALSE(rig->ctx.deviceReached);
    // Stop ends the wait within a tick or two.
    EXPECT_LT(afterStop, 200u);
    EXPECT_EQ(rig->window.terminateRequests > 0, fullAuto);
  }
}

TEST(SessionDriver, StopAgainstAnAnsweringDeviceWritesNothing) {
  // Stop pressed while the device is waking: it must not be restarted or written.
  const Bytes inDevice = gsmImage("1.02");
  auto rig = gsmRig(gsmImage("1.08"), inDevice);
  rig->stopAt(rig->clock.tickCount() + 20);
  rig->run();
  EXPECT_EQ(rig->ctx.ExitCode, kResultNoDevice);
  EXPECT_FALSE(rig->hasLine("Erasing"));
  EXPECT_EQ(rig->restartsAfterSettling(), 0);
  EXPECT_TRUE(rig->memoryHolds(inDevice));
}

TEST(SessionDriver, CancelledCardAddressEndsTheSessionSilently) {
  // A card of type 14 on the bus; the updater carries its image.
  sim::DeviceSettings card;
  card.type = 14;
  const sim::DeviceFamily& family = *sim::familyOfType(14);
  SessionRig rig(card, {{EntryKind::SizeKeyed, test::imageOf(test::imageRecipe(14, family, "1.08"))}});
  ASSERT_EQ(rig.ctx.firmware.currentType, 14);
  rig.ctx.ExitCode = 0x4706;  // the previous run's result stays
  rig.selection.answers.push_back(std::nullopt);
  rig.run();
  ASSERT_EQ(rig.selection.captions.size(), 1u);
  EXPECT_EQ(rig.selection.captions[0], "Choose card address");
  EXPECT_EQ(rig.ctx.ExitCode, 0x4706u);
  EXPECT_TRUE(rig.status.lines.empty());
  EXPECT_FALSE(rig.line->isOpen());
  EXPECT_EQ(rig.window.terminateRequests, 0);
}

TEST(SessionDriver, ChosenCardAddressGoesIntoTheFrames) {
  sim::DeviceSettings card;
  card.type = 14;
  card.cardAddress = 5;
  const sim::DeviceFamily& family = *sim::familyOfType(14);
  const Bytes image = test::imageOf(test::imageRecipe(14, family, "1.08"));
  SessionRig rig(card, {{EntryKind::SizeKeyed, image}});
  rig.model.loadMemory(image);
  rig.selection.answers.push_back(5);
  rig.run();
  // "auto" is preselected while no address was chosen before.
  ASSERT_EQ(rig.selection.preselected.size(), 1u);
  EXPECT_EQ(rig.selection.preselected[0], 0);
  EXPECT_EQ(rig.engine->ps.TargetAddress, 5);
  EXPECT_EQ(rig.ctx.resultCode(), kResultSame);
}

// ---- Language permission against the in-process server -----------------------------------

class LanguageConflict : public ::testing::Test {
 protected:
  // The device's firmware has a version record; the image is an old one known only by
  // its fingerprint, whose version names another language edition.
  void SetUp() override {
    test::LanguageConflictCase c = test::languageConflictCase();
    inDevice = std::move(c.inDevice);
    image = std::move(c.image);
    rig = std::move(c.rig);
    rig->ctx.options.autoMode = true;
  }

  void startServer(const std::string& kinds) {
    PermissionServer::Config config;
    config.port = 0;
    ASSERT_TRUE(config.policy.setKinds(kinds));
    config.policy.anyType = true;
    config.policy.anyLanguage = true;
    server = std::make_unique<PermissionServer>(config);
    ASSERT_TRUE(server->start());
    rig->settings.parse("[ports]\nCOM1 = " + rig->portPath +
                        "\n[permission]\nhost = 127.0.0.1\nport = " + std::to_string(server->port()) + "\n");
    // The server runs inside the updater's own waits.
    serve = [this] {
      server->runOnce(0);
      rig->pump.at(rig->clock.tickCount() + 1, serve);
    };
    rig->pump.at(0, serve);
  }

  // The user runs the service function that starts the loader, a moment after the
  // session began waiting for it.
  void serviceFunctionAt(std::uint32_t at) {
    rig->pump.at(at, [this] { rig->model.powerCycle(rig->clock.tickCount()); });
  }

  std::unique_ptr<SessionRig> rig;
  std::unique_ptr<PermissionServer> server;
  std::function<void()> serve;
  Bytes inDevice, image;
};

TEST_F(LanguageConflict, RefusedByTheServerWritesNothing) {
  startServer("check");
  serviceFunctionAt(rig->clock.tickCount() + 1500);
  rig->run();
  EXPECT_GT(server->refused(), 0u);
  EXPECT_EQ(server->granted(), 0u);
  const auto* line = rig->status.withStatus(kLanguageConflict);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->attr, kAttrError);
  EXPECT_EQ(rig->ctx.ExitCode, kResultFailed);
  EXPECT_FALSE(rig->hasLine("Erasing"));
  EXPECT_EQ(rig->restartsAfterSettling(), 1);
  EXPECT_TRUE(std::equal(inDevice.begin(), inDevice.end(), rig->model.memory().begin()));
}

TEST_F(LanguageConflict, GrantedByTheServerIsWritten) {
  startServer("conflict");
  serviceFunctionAt(rig->clock.tickCount() + 1500);
  rig->run();
  EXPECT_EQ(server->granted(), 1u);
  EXPECT_EQ(rig->status.withStatus(kLanguageConflict), nullptr);
  EXPECT_EQ(rig->ctx.ExitCode, kResultWritten);
  EXPECT_TRUE(rig->memoryHolds(image));
}


}  // namespace
}  // namespace isp
