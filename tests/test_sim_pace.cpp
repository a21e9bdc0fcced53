// How fast a simulated device does its flash work: the timing table of the flash
// classes (typical and maximum figures, each inside what the updater waits for),
// a blank check whose progress bytes are spread over its time, the slowest lawful
// device and the drawn durations of the jittering one, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "link/device_contract.h"
#include "link/contract_defaults.h"
#include "firmware/memory_blocks.h"
#include "link/device_profile.h"
#include "link/flash_timing.h"
#include "link/timing.h"
#include "link/wake_windows.h"
#include "sim/device_family.h"
#include "sim/line.h"
#include "sim/loader_memory.h"
#include "sim/power_cycle_user.h"
#include "sim_rig.h"

namespace isp {
namespace {

using test::bytesOf;
using test::SimRig;

constexpr FlashClass kClasses[] = {FlashClass::Small8Bit,      FlashClass::Stm8Blocks, FlashClass::CortexPaged,
                                   FlashClass::CortexSectored, FlashClass::SerialNor,  FlashClass::SlowChecked};

// The updater's wait less the slowest device's margin (a tenth, at least 100 ms).
// Just inside a wait of the updater: its countdown may already hold a tick of the time
// before it was set, and it runs while the request is still on the line.
std::uint32_t lawful(std::uint32_t waitMs) { return waitMs - std::max<std::uint32_t>(waitMs / 10, 2 * kTickCapMs); }

TEST(FlashTiming, EveryClassHasItsRowAndNoTypicalFigureAboveItsMaximum) {
  for (FlashClass c : kClasses) {
    const FlashTiming& t = flashTimingOf(c);
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(t.flashClass, c);
    for (const DurationSpan& d : {t.eraseMs, t.eraseBlockUs, t.checkKiBUs, t.writeBlockUs, t.verifyBlockUs,
                                  t.optionWriteMs, t.restartMs})
      EXPECT_LE(d.typical, d.maximum);
    EXPECT_GT(t.writeBlockUs.typical, 0u);
    EXPECT_GT(t.checkKiBUs.typical, 0u);
  }
}

TEST(FlashTiming, TheClassComesFromTheProfileOrElseFromTheImage) {
  struct Case {
    FlashClass profile;
    EntryKind entry;
    std::optional<SizeKind> kind;
    FlashClass expected;
  };
  const Case cases[] = {
      {FlashClass::BySizeKind, EntryKind::SizeKeyed, std::nullopt, FlashClass::Small8Bit},
      {FlashClass::BySizeKind, EntryKind::SizeKeyed, SizeKind::SK1, FlashClass::Small8Bit},
      {FlashClass::BySizeKind, EntryKind::SizeKeyed, SizeKind::SK33, FlashClass::Small8Bit},
      {FlashClass::BySizeKind, EntryKind::SizeKeyed, SizeKind::SK9, FlashClass::CortexPaged},
      {FlashClass::BySizeKind, EntryKind::SizeKeyed, SizeKind::SK30, FlashClass::CortexPaged},
      {FlashClass::BySizeKind, EntryKind::SizeKeyed, SizeKind::SK19, FlashClass::CortexSectored},
      {FlashClass::BySizeKind, EntryKind::SizeKeyed, SizeKind::SK21, FlashClass::Stm8Blocks},
      {FlashClass::BySizeKind, EntryKind::SizeKeyed, SizeKind::SK29, FlashClass::Stm8Blocks},
      {FlashClass::BySizeKind, EntryKind::HeadRecord, std::nullopt, FlashClass::SerialNor},
      {FlashClass::SlowChecked, EntryKind::SizeKeyed, SizeKind::SK9, FlashClass::SlowChecked},
  };
  for (const Case& c : cases) EXPECT_EQ(flashClassOf(c.profile, c.entry, c.kind), c.expected);
  EXPECT_EQ(profileOf(166).flash, FlashClass::SlowChecked);
  EXPECT_EQ(profileOf(12).flash, FlashClass::BySizeKind);
}

// A real chip at its datasheet maximum still answers inside the updater's waits:
// the whole erase, a block write and the blank check of every simulated family.
TEST(FlashTiming, EveryFamilysMaximumFitsTheUpdatersWaits) {
  for (const sim::DeviceFamily& f : sim::deviceFamilies()) {
    if (f.types.empty()) continue;
    const std::uint16_t type = f.types.front();
    SCOPED_TRACE(std::string(f.name));
    const FlashTiming& t = flashTimingOf(flashClassOf(profileOf(type).flash, f.chip.entryKind, f.chip.sizeKind));
    const std::size_t bytes = f.chip.entryKind == EntryKind::SizeKeyed ? sim::memoryBytesOf(f.chip) : 65'536;
    CommandTimeoutInput in{sizeKindGroup(f.chip.sizeKind), f.chip.entryKind, type, 0, true};
    const std::uint64_t eraseMs = t.eraseMs.maximum + (t.eraseBlockUs.maximum * (bytes / 128) + 999) / 1000;
    EXPECT_LE(eraseMs, lawful(commandTimeoutMs(in) - kDeadlineExpired));
    in.longOperation = false;
    EXPECT_LE((t.writeBlockUs.maximum + 999) / 1000, lawful(commandTimeoutMs(in) - kDeadlineExpired));
    // Each progress byte of the check comes within the updater's wait for it.
    const std::uint64_t checkMs = t.checkKiBUs.maximum * ((bytes + 1023) / 1024) / 1000;
    const std::uint64_t progressBytes = (8192 + memoryRowOf(f.chip.sizeKind).blankStep - 1) / memoryRowOf(f.chip.sizeKind).blankStep;
    const std::uint32_t wait = profileOf(type).slowBlankCheck ? kSlowBlankCheckByteWaitMs : kBlankCheckByteWaitMs;
    EXPECT_LE(checkMs / progressBytes, lawful(wait - kDeadlineExpired));
  }
}

// The updater's side, as WriteBlock sends a command for a stuffed type.
void command(SimRig& rig, const Bytes& c) {
  rig.parser.startRequest();
  rig.sendBlock(c);
}

struct Heard {
  Byte value;
  std::uint32_t atMs;  // since the command
};

// Bytes the updater's side hears during the next ms, each with its moment.
std::vector<Heard> heardFor(SimRig& rig, std::uint32_t ms) {
  std::vector<Heard> got;
  const std::uint32_t start = rig.clock.tickCount();
  for (std::uint32_t i = 0; i <= ms; ++i) {
    std::uint8_t b = 0;
    while (rig.line.readByte(b)) got.push_back({b, rig.clock.tickCount() - start});
    if (i < ms) rig.clock.advance(1);
  }
  return got;
}

SimRig loaderRig(std::uint16_t type, sim::DeviceSettings s) {
  s.type = type;
  return SimRig(s);
}

TEST(SimPace, AQuickBlankCheckSpacesItsEightProgressBytes) {
  SimRig rig(3);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(sim::familyOfType(3)->loaderBaud);
  command(rig, {0x95});
  const std::vector<Heard> heard = heardFor(rig, 300);
  ASSERT_EQ(heard.size(), 9u);
  for (std::size_t i = 1; i < 8; ++i) {
    EXPECT_EQ(heard[i].value, '.');
    EXPECT_EQ(heard[i].atMs - heard[i - 1].atMs, 10u) << "progress byte " << i;
  }
  EXPECT_EQ(heard.back().value, '+');
}

// The check a test sets: 112 progress bytes 50 ms apart, 5.6 s in all.
TEST(SimPace, ABlankCheckOfSetIntervalAndCountTakesItsWholeTime) {
  sim::DeviceSettings s;
  s.pace = sim::DevicePace::Typical;
  s.blankCheckByteMs = 50;
  s.blankCheckBytes = 112;
  s.turnaroundMs = 0;
  SimRig rig = loaderRig(3, s);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(sim::familyOfType(3)->loaderBaud);
  command(rig, {0x95});
  const std::vector<Heard> heard = heardFor(rig, 6000);
  ASSERT_EQ(heard.size(), 113u);
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const Heard& h) { return h.value == '.'; }), 112);
  for (std::size_t i = 1; i < 112; ++i) EXPECT_NEAR(heard[i].atMs - heard[i - 1].atMs, 50.0, 1.0) << i;
  EXPECT_EQ(heard.back().value, '+');
  EXPECT_NEAR(heard.back().atMs, 5600.0, 5.0);
}

// At the typical pace a check sends as many bytes as fill the updater's progress
// bar for the chip (8,192 ÷ its step), over the time its flash class reads the memory.
TEST(SimPace, ATypicalBlankCheckFillsTheUpdatersProgressBar) {
  struct Case {
    std::uint16_t type;
    int bytes;
  };
  for (const Case c : {Case{3, 8192}, Case{12, 512}, Case{116, 26}}) {
    SCOPED_TRACE(c.type);
    sim::DeviceSettings s;
    s.pace = sim::DevicePace::Typical;
    SimRig rig = loaderRig(c.type, s);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(rig.model.line().baud);
    command(rig, {0x95});
    const std::vector<Heard> heard = heardFor(rig, 2000);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().value, '+');
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const Heard& h) { return h.value == '.'; }), c.bytes);
  }
}

std::uint32_t answerMs(SimRig& rig, const Bytes& c, std::uint32_t within = 30000) {
  command(rig, c);
  const std::vector<Heard> heard = heardFor(rig, within);
  return heard.empty() ? 0 : heard.front().atMs;
}

Bytes writeRequest(std::uint32_t block) {
  Bytes w{'#', 0, static_cast<Byte>(block >> 1), static_cast<Byte>(block << 7)};
  w.insert(w.end(), 128, 0x5A);
  return w;
}

// Type 3 (size kind SK1, group A): a write is acknowledged within 1,200 - 200 ms,
// an erase within 20,000 - 200 ms; the slowest device answers just inside both.
TEST(SimPace, TheSlowestDeviceAnswersJustInsideTheUpdatersWaits) {
  sim::DeviceSettings s;
  s.pace = sim::DevicePace::Slowest;
  SimRig rig = loaderRig(3, s);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(sim::familyOfType(3)->loaderBaud);
  EXPECT_EQ(answerMs(rig, {0x6B}), lawful(19800));
  EXPECT_EQ(answerMs(rig, writeRequest(1)), lawful(1000));
  command(rig, {0x95});
  const std::vector<Heard> heard = heardFor(rig, 2 * lawful(2000) + 10);
  ASSERT_EQ(heard.size(), 2u) << "one progress byte per wait";
  EXPECT_EQ(heard[0].atMs, lawful(2000));
  EXPECT_EQ(heard[1].atMs - heard[0].atMs, lawful(2000));
}

// The slowest device gives each first reply of a wake-up just inside the updater's
// wait for it, read from the same table the updater waits by: the greeting after a
// start, an update request or a restart, the "?" after a wake message, a speed
// command or the plain greeting's block, the fixed answer and the ready text.
struct WindowCase {
  const char* what;
  std::uint16_t type;
  std::uint32_t windowMs;  // the updater's wait, as the table gives it
  Byte firstByte;          // of the reply awaited
  // Brings the device to where the reply is awaited; the last thing it does is send
  // the request, the clock then runs from there. Returns the speed to listen at.
  std::function<std::uint32_t(SimRig&)> request;
};

Bytes withPair(std::string_view text, std::uint16_t pair) {
  Bytes b = bytesOf(text);
  b.push_back(static_cast<Byte>(pair & 0xFF));
  b.push_back(static_cast<Byte>(pair >> 8));
  return b;
}

std::uint32_t toLoader(SimRig& rig) {
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(rig.model.line().baud);
  return rig.model.line().baud;
}

TEST(SimPace, TheSlowestDeviceGivesEachWakeUpReplyJustInsideTheUpdatersWait) {
  using contract::bytesFor;
  const WindowCase cases[] = {
      {"frame-started panel: greeting after the start frame", 157, greetingWithinMs(profileOf(157)), '?',
       [](SimRig& rig) {
         rig.open(38400);
         rig.sendFrame(bytesOf(bytesFor(contract::kStartCommands, 157)));
         return 115200u;
       }},
      {"network panel: greeting after the update request", 26, greetingWithinMs(profileOf(26)), '?',
       [](SimRig& rig) {
         rig.open(115200);
         rig.send(bytesFor(contract::kWakeStrings, 26));
         return 115200u;
       }},
      {"RS-485 panel: greeting after the wake string (its own short wait)", 30199, greetingWithinMs(profileOf(30199)),
       '?',
       [](SimRig& rig) {
         rig.open(rig.model.line().baud);
         rig.send(bytesFor(contract::kWakeStrings, 30199));
         return 4800u;
       }},
      {"wireless bus keypad: greeting after the restart request", 97, restartGreetingWithinMs(profileOf(97)), '?',
       [](SimRig& rig) {
         const std::uint32_t baud = toLoader(rig);
         command(rig, {0xF4});
         return sim::familyOfType(97)->restartBaud ? sim::familyOfType(97)->restartBaud : baud;
       }},
      {"LCD keypad: \"?\" after the wake message", 1, wakeQuestionWithinMs(profileOf(1)), '?',
       [](SimRig& rig) {
         rig.open(4800);
         rig.send(withPair(bytesFor(contract::kWakeStrings, 1), 0xFFB2));
         return 4800u;
       }},
      {"multi-speed loader: \"?\" after the sweep's wake message (a soft wait)", 3, wakeQuestionWithinMs(profileOf(3)),
       '?',
       [](SimRig& rig) {
         rig.open(rig.model.line().baud);
         rig.send(withPair(bytesFor(contract::kWakeStrings, 3), 0xFFF3));
         return 28800u;
       }},
      {"greeting keypad: the fixed answer", 7, profileOf(7).wake.deadlineMs, contract::kType7Answer[0],
       [](SimRig& rig) {
         rig.open(4800);
         rig.send(contract::kType7Greeting);
         return 4800u;
       }},
      {"greeting keypad: \"?\" after the speed command", 7, wakeQuestionWithinMs(profileOf(7)), '?',
       [](SimRig& rig) {
         rig.open(4800);
         rig.send(contract::kType7Greeting);
         rig.raw(1200);
         Bytes c = bytesOf(contract::kType7SpeedHead);
         c.insert(c.end(), {0xB2, 0xFF});
         c.push_back(DeviceContract{}.type7SpeedCheck(c));
         rig.send(c);
         return 4800u;
       }},
      {"plain greeting keypad: \"?\" after the sixteen-byte block", 109, kGreetingQuestionMs, '?',
       [](SimRig& rig) {
         rig.model.powerCycle(rig.clock.tickCount());
         rig.open(rig.model.line().baud);
         rig.raw(8000);  // its greetings, as slow as they come
         Bytes sixteen;
         for (Byte i = 0; i < 16; ++i) sixteen.push_back(i);
         rig.sendBlock(sixteen);
         return rig.model.line().baud;
       }},
      {"ready text after \"Start ISP mode\" (a soft wait)", 1, kReadyTextMs - kSoftWaitEndMs, 'I',
       [](SimRig& rig) {
         const std::uint32_t baud = toLoader(rig);
         rig.send(std::string_view("Start ISP mode\r\n"));
         return baud;
       }},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.windowMs, 0u);
    sim::DeviceSettings s;
    s.pace = sim::DevicePace::Slowest;
    SimRig rig = loaderRig(c.type, s);
    const std::uint32_t listenBaud = c.request(rig);
    rig.open(listenBaud);
    const std::vector<Heard> heard = heardFor(rig, c.windowMs + 500);
    const auto first = std::find_if(heard.begin(), heard.end(), [&](const Heard& h) { return h.value == c.firstByte; });
    ASSERT_NE(first, heard.end());
    // Its request still crossing the line and the reply's own first byte take some
    // milliseconds at these speeds; the margin is the slowest device's.
    EXPECT_GE(first->atMs, lawful(c.windowMs));
    EXPECT_LE(first->atMs, lawful(c.windowMs) + 60);
    EXPECT_LT(first->atMs, c.windowMs);
  }
}

// The jittering device's durations lie between the typical and the maximum figure
// (and its turnaround between 2 and 100 ms), the same for the same seed.
TEST(SimPace, JitterDrawsEachDurationBetweenTypicalAndMaximumRepeatably) {
  const auto erases = [](std::uint32_t seed) {
    sim::DeviceSettings s;
    s.pace = sim::DevicePace::Jitter;
    s.jitterSeed = seed;
    SimRig rig = loaderRig(3, s);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(sim::familyOfType(3)->loaderBaud);
    std::vector<std::uint32_t> ms;
    for (int i = 0; i < 6; ++i) ms.push_back(answerMs(rig, {0x6B}, 1000));
    return ms;
  };
  const FlashTiming& t = flashTimingOf(FlashClass::Small8Bit);
  const std::vector<std::uint32_t> a = erases(7);
  for (std::uint32_t ms : a) {
    EXPECT_GE(ms, t.eraseMs.typical + 2);
    EXPECT_LE(ms, t.eraseMs.maximum + 100 + 1);
  }
  EXPECT_EQ(erases(7), a);
  EXPECT_NE(erases(8), a);
  EXPECT_GT(*std::max_element(a.begin(), a.end()) - *std::min_element(a.begin(), a.end()), 10u);
}

TEST(SimPace, ABytesLineTimeCountsItsParityBit) {
  EXPECT_EQ(sim::byteTimeNs(sim::LineSettings{4800, 'N'}), 2'083'333u);
  EXPECT_EQ(sim::byteTimeNs(sim::LineSettings{4800, 'E'}), 2'291'666u);
  EXPECT_EQ(sim::byteTimeNs(sim::LineSettings{115200, 'O'}), 95'486u);
}

// The power cycle armed by one run's restart request must not cut short the
// absence of the next run's reset request (type 179 leaves for 4 s).
TEST(SimPace, APowerCycleIsNotFiredWhileTheDeviceIsAwayOnItsOwnReset) {
  SimRig rig(179);
  rig.open(rig.model.line().baud);
  sim::PowerCycleUser user(1500);
  const auto runFor = [&](std::uint32_t ms) {
    bool cycled = false;
    for (std::uint32_t i = 0; i < ms; ++i) {
      rig.clock.advance(1);
      rig.line.run();
      cycled = user.watch(rig.model, rig.clock.tickCount()) || cycled;
    }
    return cycled;
  };
  // Run 1 ends with the restart request.
  command(rig, {0xF4});
  EXPECT_FALSE(runFor(100));
  ASSERT_EQ(rig.model.restartRequests(), 1);
  EXPECT_TRUE(user.armed());
  // Run 2 asks for the reset; the device leaves for four seconds.
  rig.send(bytesOf(std::string(contract::bytesFor(contract::kResetRequests, 179))));
  EXPECT_FALSE(runFor(100));
  EXPECT_FALSE(rig.model.present(rig.clock.tickCount()));
  EXPECT_FALSE(runFor(3000));
  EXPECT_FALSE(rig.model.present(rig.clock.tickCount())) << "back after 3.1 s of a 4 s absence";
  EXPECT_FALSE(runFor(1000));
  EXPECT_TRUE(rig.model.present(rig.clock.tickCount()));
  EXPECT_FALSE(user.armed());
}

}  // namespace
}  // namespace isp
