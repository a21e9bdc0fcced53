// Erase, blank check, write and verify against a simulated device of every image
// kind: afterwards the device memory holds the image, a new comparison finds it
// "the same"; refused blank checks and verification differences start new
// attempts, three failures end with result code 4; on a lossy line a write never
// ends in success over wrong memory.
#include <gtest/gtest.h>

#include "engine/compare.h"
#include "engine/write_attempt.h"
#include "firmware/memory_blocks.h"
#include "write_rig.h"
#include "link/device_contract.h"

namespace isp {
namespace {

using test::EngineRig;
using test::familyWithChip;

struct Case {
  const char* name;
  EntryKind entryKind;
  std::optional<SizeKind> sizeKind;
};

void setLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<Byte>(v >> (8 * i));
}

// Blocks a and b of a size-keyed image made blank, with the table kept right.
void blankTwoBlocks(Bytes& image, SizeKind kind, std::uint32_t a) {
  for (std::uint32_t n : {a, a + 1}) std::fill_n(image.begin() + n * 128, 128, 0xFF);
  if (auto t = comparisonTableOf(kind))
    for (std::uint32_t n : {a, a + 1})
      if (static_cast<std::int32_t>(n) < t->entries)
        setLe32(image, static_cast<std::size_t>(t->offset) + 4 * n, DeviceContract{}.tableBlockChecksum(image.data() + n * 128));
}

// The record images of the test: a TailRecord image of 40 blocks and a HeadRecord
// image of two processors with 20 blocks each, identities computed as the loader does.
constexpr std::uint32_t kTailBlocks = 40;
constexpr std::uint32_t kHeadBlocks = 20;
constexpr std::uint32_t kHeadStart = 256;

Bytes tailRecordImage(std::uint32_t seed) {
  ImageRecipe recipe;
  recipe.type = 3;
  recipe.entryKind = EntryKind::TailRecord;
  recipe.payloadLength = static_cast<std::int32_t>(kTailBlocks * 128 + 68 + 50);
  recipe.seed = seed;
  Bytes image = test::imageOf(recipe);
  recipe.identity = DeviceContract{}.programIdentity(image.data(), kTailBlocks * 128);
  return test::imageOf(recipe);
}

Bytes headRecordImage(std::uint32_t seed) {
  ImageRecipe recipe;
  recipe.type = 166;
  recipe.entryKind = EntryKind::HeadRecord;
  recipe.processors = 2;
  recipe.payloadLength = static_cast<std::int32_t>(kHeadStart + 2 * kHeadBlocks * 128);
  recipe.seed = seed;
  Bytes image = test::imageOf(recipe);
  image[63] = 0;  // several processors
  for (std::uint32_t p = 0; p < 2; ++p) {
    const std::uint32_t start = kHeadStart + p * kHeadBlocks * 128;
    setLe32(image, p * 128, start);
    setLe32(image, p * 128 + 4, kHeadBlocks * 128);
    setLe32(image, p * 128 + 8, DeviceContract{}.programIdentity(image.data() + start, kHeadBlocks * 128));
  }
  return image;
}

std::vector<Case> everyKind() {
  std::vector<Case> cases;
  static std::vector<std::string> names;
  names.reserve(40);
  for (const SizeKindRow& row : sizeKindTable()) {
    names.push_back(sizeKindName(row.kind));
    cases.push_back({names.back().c_str(), EntryKind::SizeKeyed, row.kind});
  }
  cases.push_back({"legacy32k", EntryKind::SizeKeyed, std::nullopt});
  cases.push_back({"TailRecord", EntryKind::TailRecord, std::nullopt});
  cases.push_back({"HeadRecord", EntryKind::HeadRecord, std::nullopt});
  return cases;
}

int writeRequests(const std::vector<std::string>& trace) {
  int n = 0;
  for (const std::string& t : trace) n += t.rfind("<- #", 0) == 0 || t.rfind("<- <83>", 0) == 0;
  return n;
}

class EveryImageKind : public ::testing::TestWithParam<Case> {};

TEST_P(EveryImageKind, ComparedWrittenVerifiedAndHeldByTheDevice) {
  const Case c = GetParam();
  const bool head = c.entryKind == EntryKind::HeadRecord;
  const std::uint16_t type = head ? 166 : 3;
  static sim::DeviceFamily family;
  family = head ? *sim::familyOfType(166)
                : familyWithChip(3, {c.entryKind, c.sizeKind}, c.sizeKind == SizeKind::SK13 ? 2 : 1);
  EngineRig rig(family, test::settingsFor(type));
  std::vector<std::string> trace;
  rig.model.setTrace([&](const std::string& l) {
    trace.push_back(l);
    if (std::getenv("TRACE")) std::printf("%u %s\n", rig.clock.tickCount(), l.c_str());
  });

  Bytes image, other;
  std::uint32_t blanks = 0;
  if (c.entryKind == EntryKind::TailRecord) {
    image = tailRecordImage(5);
  } else if (head) {
    image = headRecordImage(5);
  } else {
    ImageRecipe recipe;
    recipe.type = type;
    recipe.sizeKind = c.sizeKind;
    recipe.seed = 5;
    image = test::imageOf(recipe);
    recipe.seed = 6;
    other = test::imageOf(recipe);
    const MemoryRow& row = memoryRowOf(c.sizeKind);
    blankTwoBlocks(image, c.sizeKind.value_or(SizeKind::SK1), row.firstBlock + 3);
    const bool keepsBlank = c.sizeKind && *c.sizeKind >= SizeKind::SK20 && *c.sizeKind <= SizeKind::SK29;
    blanks = keepsBlank ? 0 : 2;
  }
  rig.load(image, type, c.entryKind, c.sizeKind);

  const int processors = head ? 2 : 1;
  for (int p = 0; p < processors; ++p) {
    SCOPED_TRACE(p);
    rig.setProcessor(static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(processors));
    if (head) rig.engine->ps.versionBlock.assign(image.begin() + p * 128 + 64, image.begin() + p * 128 + 128);
    // A blank device is "new".
    EXPECT_FALSE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
    EXPECT_EQ(rig.status.last, "new");
    trace.clear();
    ASSERT_EQ(runWriteAttempts(*rig.engine), WriteLoopResult::Succeeded);
    EXPECT_EQ(rig.engine->ps.programAttempt, 1);
    EXPECT_TRUE(rig.engine->ps.succeeded);
    EXPECT_EQ(rig.countLines(head ? "Verifying " + std::to_string(p + 1) + "/2" : "Verifying"), 1);
    // The device holds the image where it was written.
    if (c.entryKind == EntryKind::TailRecord) {
      EXPECT_EQ(writeRequests(trace), static_cast<int>(kTailBlocks));
      EXPECT_TRUE(std::equal(image.begin(), image.begin() + kTailBlocks * 128, rig.model.memory().begin()));
    } else if (head) {
      EXPECT_EQ(writeRequests(trace), static_cast<int>(kHeadBlocks));
      const auto from = image.begin() + kHeadStart + p * kHeadBlocks * 128;
      EXPECT_TRUE(std::equal(from, from + kHeadBlocks * 128, rig.model.memory(p).begin()));
    } else {
      const MemoryRow& row = memoryRowOf(c.sizeKind);
      EXPECT_EQ(writeRequests(trace), static_cast<int>(row.writeBlocks - row.firstBlock - blanks));
      const std::size_t mainEnd =
          (c.sizeKind == SizeKind::SK13 ? kSk13SubFirstBlock : row.writeBlocks) * static_cast<std::size_t>(128);
      const std::size_t from = row.firstBlock * 128;
      EXPECT_TRUE(std::equal(image.begin() + from, image.begin() + mainEnd, rig.model.memory().begin() + from));
      if (c.sizeKind == SizeKind::SK13) {
        EXPECT_TRUE(std::equal(image.begin() + mainEnd, image.begin() + row.writeBlocks * 128, rig.model.memory(1).begin()));
      }
    }
    // Compared again: "the same".
    EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
    EXPECT_EQ(rig.status.last, "the same");
  }
  if (!other.empty()) {
    // A device holding another image is "new".
    rig.model.loadMemory(other);
    EXPECT_FALSE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
    EXPECT_EQ(rig.status.last, "new");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryImageKind, ::testing::ValuesIn(everyKind()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

class Attempts : public ::testing::Test {
 protected:
  static const sim::DeviceFamily& family() {
    static const sim::DeviceFamily f = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK1});
    return f;
  }
  Attempts() : rig(family(), test::settingsFor(3)) {
    ImageRecipe recipe;
    recipe.type = 3;
    recipe.sizeKind = SizeKind::SK1;
    image = test::imageOf(recipe);
    rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK1);
  }
  EngineRig rig;
  Bytes image;
};

TEST_F(Attempts, RefusedBlankCheckStartsANewAttemptWithErasing) {
  rig.model.refuseNextBlankCheck();
  EXPECT_EQ(runWriteAttempts(*rig.engine), WriteLoopResult::Succeeded);
  EXPECT_EQ(rig.engine->ps.programAttempt, 2);
  const std::vector<std::string> expected{"Erasing", "Blank checking", "Erasing", "Blank checking", "Programming", "Verifying"};
  EXPECT_EQ(rig.status.texts(), expected);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 193 * 128, rig.model.memory().begin()));
}

// An SK1 loader advances the bar by one of 8,192 per progress byte: a whole check
// is 8,192 of them and its "+".
TEST_F(Attempts, ABlankCheckThatFillsTheBarIsNoBabble) {
  rig.model.settings().blankCheckBytes = 8192;
  rig.model.settings().blankCheckByteMs = 1;
  EXPECT_EQ(runWriteAttempts(*rig.engine), WriteLoopResult::Succeeded);
  EXPECT_EQ(rig.engine->ps.programAttempt, 1);
  EXPECT_EQ(rig.countLines("Blank checking"), 1);
}

// One progress byte more than a whole bar: the loader babbles, and every attempt
// ends at it.
TEST_F(Attempts, ABlankCheckBeyondAWholeBarIsBabble) {
  rig.model.settings().blankCheckBytes = 8193;
  rig.model.settings().blankCheckByteMs = 1;
  EXPECT_EQ(runWriteAttempts(*rig.engine), WriteLoopResult::Failed);
  EXPECT_EQ(rig.countLines("Programming"), 0);
}

TEST_F(Attempts, VerificationDifferenceStartsANewAttempt) {
  // The first write of block 7 lands damaged (a flaky cell), later ones hold.
  int writesOfBlock7 = 0;
  rig.model.setTrace([&](const std::string& l) {
    if (l.rfind("<- #<00><03><80>", 0) == 0) ++writesOfBlock7;
  });
  rig.pump.at(0, [] {});
  bool damaged = false;
  rig.clock.onEachMs([&] {
    if (writesOfBlock7 == 1 && !damaged) {
      damaged = true;
      rig.model.memory()[7 * 128 + 5] ^= 0x10;
    }
  });
  EXPECT_EQ(runWriteAttempts(*rig.engine), WriteLoopResult::Succeeded);
  EXPECT_EQ(rig.engine->ps.programAttempt, 2);
  EXPECT_EQ(rig.countLines("Erasing"), 2);
  // The record names the block the verification stopped at.
  EXPECT_EQ(rig.status.causes, std::vector<std::string>{"3 answers in a row differ from the image at block 7"});
  EXPECT_FALSE(rig.engine->ps.verifyFailed);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 193 * 128, rig.model.memory().begin()));
}

TEST_F(Attempts, ThreeFailedAttemptsEndWithResultCode4) {
  rig.model.refuseNextBlankCheck();
  rig.model.refuseNextBlankCheck();
  rig.model.refuseNextBlankCheck();
  rig.ctx.ExitCode = kResultFailed;
  EXPECT_EQ(runWriteAttempts(*rig.engine), WriteLoopResult::Failed);
  EXPECT_EQ(rig.engine->ps.programAttempt, 3);
  EXPECT_EQ(rig.ctx.resultCode(), kResultFailed);
  EXPECT_EQ(rig.countLines("Erasing"), 3);
  EXPECT_EQ(rig.countLines("Programming"), 0);
  EXPECT_FALSE(rig.engine->ps.succeeded);
}

TEST_F(Attempts, ThreeFailedVerificationsEndWithAnEmptyLineAndResultCode4) {
  // Every write of block 7 is damaged.
  rig.model.setTrace([&](const std::string& l) {
    if (l.rfind("<- #<00><03><80>", 0) == 0)
      rig.pump.at(rig.clock.tickCount() + 50, [&] { rig.model.memory()[7 * 128] ^= 0x01; });
  });
  EXPECT_EQ(runWriteAttempts(*rig.engine), WriteLoopResult::Failed);
  EXPECT_EQ(rig.countLines("Verifying"), 3);
  EXPECT_EQ(rig.status.lines.back().text, "");
  EXPECT_EQ(rig.ctx.resultCode(), kResultFailed);
}

TEST_F(Attempts, BlankBlocksAreSkippedUnlessTheTypeWritesThem) {
  for (std::uint16_t type : {3, 29}) {
    SCOPED_TRACE(type);
    EngineRig r(family(), test::settingsFor(type));
    Bytes img = image;
    std::fill(img.begin() + 173 * 128, img.begin() + 193 * 128, 0xFF);  // the last 20 blocks
    for (std::uint32_t n = 173; n < 192; n += 2) blankTwoBlocks(img, SizeKind::SK1, n);
    blankTwoBlocks(img, SizeKind::SK1, 100);
    r.load(img, type, EntryKind::SizeKeyed, SizeKind::SK1);
    std::vector<std::string> trace;
    r.model.setTrace([&](const std::string& l) { trace.push_back(l); });
    r.model.memory().assign(r.model.memory().size(), 0x00);  // erased by the attempt
    const WriteLoopResult result = runWriteAttempts(*r.engine);
    EXPECT_EQ(result, WriteLoopResult::Succeeded);
    EXPECT_EQ(writeRequests(trace), type == 29 ? 193 : 193 - 22);
  }
}

// 1 % of the bytes in either direction dropped or damaged: the write ends with the
// image in memory, or with a reported failure, never with success over wrong memory.
TEST(LossyLine, WriteNeverSucceedsOverWrongMemory) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK21});
  ImageRecipe recipe;
  recipe.type = 3;
  recipe.sizeKind = SizeKind::SK21;
  const Bytes image = test::imageOf(recipe);
  int succeeded = 0, failed = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    EngineRig rig(family, test::settingsFor(3));
    rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK21);
    rig.model.setFaults({.seed = seed, .dropReceived = 0.005, .corruptReceived = 0.005, .dropSent = 0.005,
                         .corruptSent = 0.005});
    // A run that keeps failing is stopped by the user after ten virtual minutes.
    rig.pump.at(rig.clock.tickCount() + 600'000, [&] { rig.ctx.flags.AbortRequested = true; });
    const WriteLoopResult r = runWriteAttempts(*rig.engine);
    if (r == WriteLoopResult::Succeeded) {
      ++succeeded;
      EXPECT_TRUE(std::equal(image.begin(), image.begin() + 50 * 128, rig.model.memory().begin()));
    } else {
      ++failed;
      EXPECT_EQ(rig.ctx.resultCode(), kResultFailed);
    }
  }
  EXPECT_GT(succeeded, 0);
  std::printf("lossy line: %d succeeded, %d failed\n", succeeded, failed);
}

}  // namespace
}  // namespace isp
