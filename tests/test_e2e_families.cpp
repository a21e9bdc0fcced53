// Every serial device family the simulator knows, end to end over a pseudo-terminal,
// as a technician meets it: the updater in FULLAUTO writes the image into an erased
// device (6); run again against the same device, still powered and as the first run
// left it, it finds nothing to do (5); and a fresh device started from the first
// device's memory is up to date as well (5). Most rows meet a device that answers at
// once; one family of each way of waking and each reply framing meets one in real
// time (`./test.sh --long`: every family, also the slowest lawful device).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "device_station.h"
#include "firmware/firmware_set.h"
#include "link/frame_kind.h"
#include "sim/simulated_types.h"


namespace isp {
namespace {

using test::DeviceStation;
using test::ImageKind;
using test::UpdaterRun;

// The bytes of an image of the kind: record images are packed with this payload.
constexpr std::int32_t kRecordPayload = 8192;
std::int32_t imageBytes(const sim::ImageKind& k) {
  if (k.size) return sizeKindRow(*k.size).total;
  return k.entry == EntryKind::SizeKeyed ? kLegacy32kLength : kRecordPayload * k.processors;
}

// The smallest or the largest image kind the type's loader takes. Record images
// carry a version record of their own format; legacy images one their fingerprint
// can express.
ImageKind imageKindOf(const sim::SimulatedType& t, bool largest = false) {
  sim::SimulatedType one = t;
  const auto pick = largest ? std::max_element(t.kinds.begin(), t.kinds.end(),
                                               [](const auto& a, const auto& b) { return imageBytes(a) < imageBytes(b); })
                            : std::min_element(t.kinds.begin(), t.kinds.end(),
                                               [](const auto& a, const auto& b) { return imageBytes(a) < imageBytes(b); });
  one.kinds = {*pick};
  const sim::ImageKind& k = one.kinds.front();
  return test::imageKindOf(one, k.entry != EntryKind::HeadRecord && !k.size ? "2.10" : "2.14");
}

// One row per family reached over a serial line, and per way of reaching it where
// the family's types differ (restart mode, power cycles); the first such type
// stands for the others.
bool reachedAlike(const sim::SimulatedType& a, const sim::SimulatedType& b) {
  return a.family == b.family && a.restartMode == b.restartMode && a.needsPowerCycle == b.needsPowerCycle &&
         a.needsInLoader == b.needsInLoader && a.selfStart == b.selfStart;
}

// How the simulated device keeps time in a row.
enum class Pace {
  Fast,     // answers at once: the row checks what is said, not how fast
  Real,     // the line at its speed, the flash at its typical pace
  Slowest,  // every operation as slow as the updater may wait for it
  Jitter,   // each duration drawn between typical and slowest
};

struct FamilyRow {
  sim::SimulatedType type;
  Pace pace = Pace::Fast;
  bool largestImage = false;
};

void PrintTo(const FamilyRow& r, std::ostream* os) { *os << "type " << r.type.type << " (" << r.type.family->name << ")"; }

// `./test.sh --long` runs every family in real time at its largest image, and once
// more against the slowest lawful device and one of random lawful pace.
bool longRun() {
  const char* v = std::getenv("ISP_E2E_LONG");
  return v != nullptr && std::string(v) == "1";
}

std::vector<FamilyRow> serialFamilies() {
  std::vector<sim::SimulatedType> families;
  for (const sim::SimulatedType& t : sim::simulatedTypes()) {
    if (!t.serial || t.kinds.empty()) continue;
    if (std::none_of(families.begin(), families.end(), [&](const sim::SimulatedType& r) { return reachedAlike(r, t); }))
      families.push_back(t);
  }
  std::vector<FamilyRow> rows;
  if (longRun()) {
    for (const sim::SimulatedType& t : families)
      for (Pace pace : {Pace::Real, Pace::Slowest, Pace::Jitter}) rows.push_back({t, pace, pace == Pace::Real});
    return rows;
  }
  // In every run of the suite one family of each way of waking a loader and each
  // reply framing meets its device in real time: the one with the smallest image,
  // which it is given.
  const auto way = [](const sim::SimulatedType& t) { return std::pair{t.family->wake, replyFrameKind(t.type)}; };
  const auto smallest = [](const sim::SimulatedType& t) {
    std::int32_t least = INT32_MAX;
    for (const sim::ImageKind& k : t.kinds) least = std::min(least, imageBytes(k));
    return least;
  };
  for (const sim::SimulatedType& t : families) {
    const bool paced = std::none_of(families.begin(), families.end(), [&](const sim::SimulatedType& o) {
      if (&o == &t || way(o) != way(t)) return false;
      return smallest(o) < smallest(t) || (smallest(o) == smallest(t) && &o < &t);
    });
    rows.push_back({t, paced ? Pace::Real : Pace::Fast, false});
  }
  return rows;
}

std::string rowLabel(const FamilyRow& row) {
  std::string name = "type" + std::to_string(row.type.type) + "_";
  for (char c : row.type.family->name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  switch (row.pace) {
    case Pace::Fast: break;
    case Pace::Real: name += row.largestImage ? "_paced_full" : "_paced"; break;
    case Pace::Slowest: name += "_slowest"; break;
    case Pace::Jitter: name += "_jitter"; break;
  }
  return name;
}

// What the device needs beyond a plain start (starting in its loader, power cycles
// after the updater's restart requests), and its pace.
std::vector<std::string> deviceArgsOf(const sim::SimulatedType& t, Pace pace = Pace::Fast) {
  std::vector<std::string> args = sim::devsimArgsFor(t);
  switch (pace) {
    case Pace::Fast: args.insert(args.end(), {"--turnaround", "0"}); break;  // the station makes it --fast
    case Pace::Real: args.push_back("--pace"); break;
    case Pace::Slowest: args.push_back("--slowest"); break;
    case Pace::Jitter: args.insert(args.end(), {"--jitter", std::to_string(t.type)}); break;
  }
  return args;
}

// A run's limit: a device in real time takes the line's and the flash's time, the
// slowest lawful device up to every time-out the updater allows.
std::chrono::seconds runLimitOf(Pace pace) {
  switch (pace) {
    case Pace::Fast: return DeviceStation::runLimit();
    // The largest images of the slow-line families take over ten minutes a run.
    case Pace::Real: return std::max(DeviceStation::runLimit(), std::chrono::seconds(1800));
    // The slowest GSM module answers each 128-byte read just inside its time-out: its
    // comparison and its verification take over twelve minutes each, a first run
    // over half an hour.
    default: return std::max(DeviceStation::runLimit(), std::chrono::seconds(3600));
  }
}

class FamilyEndToEnd : public ::testing::TestWithParam<FamilyRow> {};

TEST_P(FamilyEndToEnd, WrittenThenSameDeviceThenFreshCopy) {
  const FamilyRow& param = GetParam();
  const sim::SimulatedType& row = param.type;
  const ImageKind kind = imageKindOf(row, param.largestImage);
  const std::vector<std::string> device = deviceArgsOf(row, param.pace);
  const std::chrono::seconds limit = runLimitOf(param.pace);
  const std::vector<std::string> run = {"7", "FULLAUTO"};
  DeviceStation st(rowLabel(param));
  ASSERT_TRUE(st.pack(row.type, kind, row.imageType));

  // Runs 1 and 2 against one device that keeps running in between.
  const test::fs::path memory = st.dir() / "memory.bin";
  ASSERT_TRUE(st.startDevice(memory, device));
  const UpdaterRun first = st.runUpdater(run, limit);
  const UpdaterRun second = st.runUpdater(run, limit);
  const bool deviceAlive = st.deviceRunning();
  EXPECT_EQ(st.stopDevice(), 0) << "the simulated device did not end cleanly";
  const ::testing::AssertionResult heldAfterFirst = st.memoryHoldsImage(memory);

  // Run 3: a fresh device that starts from the first device's memory files. What
  // it checks does not depend on the pace: the suite's real-time rows leave it to
  // the quick ones (`./test.sh --long` runs it in every row).
  const bool freshCopy = param.pace == Pace::Fast || longRun();
  const test::fs::path memory3 = st.dir() / "memory3.bin";
  UpdaterRun third;
  if (freshCopy && test::fs::exists(memory)) {
    std::vector<std::string> fresh = device;
    fresh.insert(fresh.end(), {"--image", memory.string()});
    EXPECT_TRUE(st.startDevice(memory3, fresh));
    third = st.runUpdater(run, limit);
    st.stopDevice();
  }

  std::printf("matrix: type %u  %-10s  %-8s runs %d/%d/%d  memory %s  (%.1f s, %.1f s, %.1f s)\n", row.type,
              kind.label.c_str(), rowLabel(param).substr(rowLabel(param).rfind('_') + 1).c_str(), first.exitCode,
              second.exitCode, third.exitCode, heldAfterFirst ? "holds the image" : "differs", first.seconds,
              second.seconds, third.seconds);
  EXPECT_EQ(first.exitCode, 6) << "first run:\n" << first.log;
  EXPECT_EQ(second.exitCode, 5) << "second run, same device:\n" << second.log;
  EXPECT_TRUE(deviceAlive) << "the simulated device ended during the runs";
  EXPECT_TRUE(heldAfterFirst);
  if (freshCopy) {
    EXPECT_EQ(third.exitCode, 5) << "third run, fresh device from the first one's memory:\n" << third.log;
  }
  if (test::fs::exists(memory3)) {
    EXPECT_TRUE(st.memoryHoldsImage(memory3));
  }
}

INSTANTIATE_TEST_SUITE_P(Serial, FamilyEndToEnd, ::testing::ValuesIn(serialFamilies()),
                         [](const ::testing::TestParamInfo<FamilyRow>& i) { return rowLabel(i.param); });

// An image of a kind the device's loader never takes: the loader's ready text is not
// the one the image kind calls for, so the run must end at the ready-text deadline
// with the wake-up failure and say which text it waited for.
struct WrongKindCase {
  const char* name;
  std::uint16_t type;
  const char* sizeKind;    // the image's kind, not the loader's
  const char* awaited;     // the ready text that kind calls for
};

void PrintTo(const WrongKindCase& c, std::ostream* os) { *os << "type " << c.type << " with " << c.sizeKind; }

class WrongImageKind : public ::testing::TestWithParam<WrongKindCase> {};

TEST_P(WrongImageKind, EndsAtTheReadyTextDeadlineSayingWhatItAwaited) {
  const WrongKindCase& c = GetParam();
  const std::optional<sim::SimulatedType> t = sim::simulatedType(c.type);
  ASSERT_TRUE(t.has_value());
  for (const sim::ImageKind& k : t->kinds) ASSERT_NE(sim::imageKindName(k), c.sizeKind) << "the loader takes it";

  DeviceStation st(std::string("wrongkind-") + c.name);
  ASSERT_TRUE(st.pack(c.type, {"size-keyed", {"--size-kind", c.sizeKind, "--version", "2.14"}, c.sizeKind}));
  ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin", deviceArgsOf(*t)));
  // A guard far past the family's wake-up and ready-text deadlines.
  const UpdaterRun r = st.runUpdater({"7", "FULLAUTO"}, std::chrono::seconds(60));
  st.stopDevice();
  EXPECT_EQ(r.exitCode, 3) << r.log;
  // One line names the awaited text and the deadline it was given.
  const std::size_t at = r.log.find(std::string("'") + c.awaited + "'");
  ASSERT_NE(at, std::string::npos) << "no line names the awaited ready text:\n" << r.log;
  const std::size_t begin = r.log.rfind('\n', at) == std::string::npos ? 0 : r.log.rfind('\n', at) + 1;
  const std::string line = r.log.substr(begin, r.log.find('\n', at) - begin);
  EXPECT_NE(line.find("1,400 ms"), std::string::npos) << line;
  EXPECT_EQ(r.log.find("Erasing"), std::string::npos) << r.log;
}

INSTANTIATE_TEST_SUITE_P(
    LoaderOfAnotherKind, WrongImageKind,
    ::testing::Values(
        // Each loader answers "Start ISP mode" with its own kind's text.
        WrongKindCase{"gsm12WithSK1", 12, "SK1", "ISP ready"},          // loader says "ISP-Ready"
        WrongKindCase{"hexText24WithSK7", 24, "SK7", "ISP-Ready"},      // loader says "ISP READY"
        WrongKindCase{"panel146WithSK21", 146, "SK21", "ISP READY"}),   // loader says "ISP-Ready"
    [](const ::testing::TestParamInfo<WrongKindCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace isp
