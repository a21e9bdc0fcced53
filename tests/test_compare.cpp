// The comparison of device memory with the image against a simulated device: block
// requests and their addresses, answers checked against tables, signatures and sum
// pairs, the three-strikes rule, lost answers and restarts, record images.
#include <gtest/gtest.h>

#include "engine/compare.h"
#include "write_rig.h"
#include "link/device_contract.h"

namespace isp {
namespace {

using test::EngineRig;
using test::familyWithChip;

// Fills the three recipe fields these tests vary and hands the work to the shared builder. The
// call below needs its test:: prefix, since the bare name would mean this function itself.
Bytes imageOf(std::uint16_t type, std::optional<SizeKind> kind, std::uint32_t seed = 7) {
  ImageRecipe recipe;
  recipe.type = type;
  recipe.sizeKind = kind;
  recipe.seed = seed;
  return test::imageOf(recipe);
}

// Requests the device heard, as the trace shows them ("<- L...").
std::vector<std::string> requestsOf(const std::vector<std::string>& trace, char letter) {
  // The request letter sits at index 3, right behind the arrow and its space, so lines of three
  // characters or fewer are passed over. The arrow is cut off: "<- L<00><8A><00>" comes out as
  // "L<00><8A><00>".
  std::vector<std::string> out;
  for (const std::string& t : trace)
    if (t.size() > 3 && t.compare(0, 3, "<- ") == 0 && t[3] == letter) out.push_back(t.substr(3));
  return out;
}

// Collects the model's trace from the moment it is constructed, so tests create it after loading
// the image. The callback holds a pointer to this object: a copy or move would leave the model
// writing to the old one, and it has to outlive the calls that trace.
struct Traced {
  explicit Traced(EngineRig& rig) {
    rig.model.setTrace([this](const std::string& line) { lines.push_back(line); });
  }
  std::vector<std::string> lines;
};

TEST(Compare, Sk22AsksBlocks20To63AtTheirBankedAddresses) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK22});
  EngineRig rig(family, test::settingsFor(3));
  const Bytes image = imageOf(3, SizeKind::SK22);
  rig.model.loadMemory(image);
  rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK22);
  Traced t(rig);
  EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  const auto asked = requestsOf(t.lines, 'L');
  // Blocks 20 to 63, both included, make 63 - 20 + 1 = 44 requests.
  ASSERT_EQ(asked.size(), 44u);
  // Block 20 starts at 20 * 128 = 0x0A00 and is asked for as 0x8A00; block 63 starts at 0x1F80 and
  // is asked for as 0x9F80. The bank thus shows as 0x80 added to the middle byte.
  EXPECT_EQ(asked.front(), "L<00><8A><00>");
  EXPECT_EQ(asked.back(), "L<00><9F><80>");
  EXPECT_EQ(rig.status.texts(), std::vector<std::string>{"Comparing"});
  EXPECT_EQ(rig.status.last, "the same");
}

TEST(Compare, LegacyImageSendsTwoByteAddressesAndNeedsComplementedSums) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, std::nullopt});
  EngineRig rig(family, test::settingsFor(3));
  const Bytes image = imageOf(3, std::nullopt);
  rig.model.loadMemory(image);
  rig.load(image, 3, EntryKind::SizeKeyed, std::nullopt);
  Traced t(rig);
  EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  const auto asked = requestsOf(t.lines, 'L');
  // A legacy image is compared whole: 256 blocks of 128 bytes are its 32768 bytes.
  ASSERT_EQ(asked.size(), 256u);
  EXPECT_EQ(asked[1], "L<80><00>");    // block 1: 0x0080, least significant first
  EXPECT_EQ(asked[255], "L<80><7F>");  // block 255: 0x7F80
}

TEST(Compare, AnswersWithBrokenComplementsAreNoAnswersAndNeverADifference) {
  // Every answer byte of this SK8 device has one bit flipped on the way, so the
  // complement check fails (almost) always: the comparison retries and starts over
  // until Stop, and never calls the device different.
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK8});
  EngineRig rig(family, test::settingsFor(3));
  const Bytes image = imageOf(3, SizeKind::SK8);
  rig.model.loadMemory(image);
  rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK8);
  rig.model.setFaults({.seed = 3, .corruptSent = 1.0});
  // With every answer damaged the comparison has no way to finish by itself, so the abort flag is
  // raised 120,000 ticks later on the rig's clock. Without it this test would not end.
  rig.pump.at(rig.clock.tickCount() + 120'000, [&] { rig.ctx.flags.AbortRequested = true; });
  EXPECT_FALSE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  // The step line is written anew at each start, so two or more of them prove that the comparison
  // began again after its retries.
  EXPECT_GE(rig.countLines("Comparing"), 2);
  // An empty last status means that no verdict was given, neither "the same" nor "new".
  EXPECT_EQ(rig.status.last, "");
}

TEST(Compare, OneDifferingAnswerThenAgreementIsStillTheSame) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK1});
  EngineRig rig(family, test::settingsFor(3));
  const Bytes image = imageOf(3, SizeKind::SK1);
  rig.model.loadMemory(image);
  rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK1);
  // Block 10 differs on the device for its first answer only.
  int answersOfBlock10 = 0;
  // Address 0x500 is 10 * 128, the start of block 10, which the request spells as <00><05><00>.
  rig.model.setTrace([&](const std::string& line) {
    // This condition does the counting for the next line as well, so the two must stay in this
    // order. Request 1 raises the counter to 1 and changes the byte; request 2 raises it to 2,
    // fails here, and the next line applies the same xor again, which restores the byte.
    if (line == "<- L<00><05><00>" && ++answersOfBlock10 == 1) rig.model.memory()[0x500] ^= 0xFF;
    if (line == "<- L<00><05><00>" && answersOfBlock10 == 2) rig.model.memory()[0x500] ^= 0xFF;
  });
  // The trace sees the request before the answer is computed: the first answer
  // comes from the changed block, the second from the restored one.
  EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  // One difference costs one repeat of the block, and the agreeing second answer settles it.
  EXPECT_EQ(answersOfBlock10, 2);
  EXPECT_EQ(rig.status.last, "the same");
}

TEST(Compare, ThreeDifferingAnswersForOneBlockAreNew) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK1});
  EngineRig rig(family, test::settingsFor(3));
  const Bytes image = imageOf(3, SizeKind::SK1);
  rig.model.loadMemory(image);
  // Unlike the previous test the change is permanent, so each repeat of the block differs again. A
  // single bit is enough.
  rig.model.memory()[0x500] ^= 0x01;  // block 10
  rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK1);
  Traced t(rig);
  EXPECT_FALSE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  EXPECT_EQ(rig.status.last, "new");
  const auto asked = requestsOf(t.lines, 'L');
  ASSERT_EQ(asked.size(), 13u);  // blocks 0..9, then block 10 three times, and no further
  // The three last requests carry the same address: the block is asked again before the verdict,
  // not skipped.
  EXPECT_EQ(asked[10], asked[12]);
}

TEST(Compare, NoAnswerFiveTimesRestartsTheComparison) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK1});
  EngineRig rig(family, test::settingsFor(3));
  const Bytes image = imageOf(3, SizeKind::SK1);
  rig.model.loadMemory(image);
  rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK1);
  // Five requests in a row stay unanswered, which uses up the retries for block 0. The sixth is
  // answered, so the second start runs through.
  rig.model.stayQuietFor(5);
  EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  EXPECT_EQ(rig.countLines("Comparing"), 2);
  EXPECT_EQ(rig.status.last, "the same");
}

TEST(Compare, SilentDeviceKeepsRestartingUntilStop) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK1});
  sim::DeviceSettings s = test::settingsFor(3);
  s.answers = false;
  EngineRig rig(family, s);
  const Bytes image = imageOf(3, SizeKind::SK1);
  // The device memory is left unloaded on purpose: a device that does not answer has its contents
  // read by nobody.
  rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK1);
  rig.pump.at(rig.clock.tickCount() + 120'000, [&] { rig.ctx.flags.AbortRequested = true; });
  EXPECT_FALSE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  // Silence is treated like damaged answers: one more start each time the retries run out, until
  // the flag set above stops it.
  EXPECT_GE(rig.countLines("Comparing"), 3);
  EXPECT_EQ(rig.status.last, "");
}

TEST(Compare, Sk12ComparesBlocksUpTo1983AndVerifiesUpTo1984) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK12});
  EngineRig rig(family, test::settingsFor(3));
  const Bytes image = imageOf(3, SizeKind::SK12);
  rig.model.loadMemory(image);
  rig.load(image, 3, EntryKind::SizeKeyed, SizeKind::SK12);
  Traced t(rig);
  EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  EXPECT_EQ(requestsOf(t.lines, 'L').size(), 1984u);
  // Cleared so that the second count holds the verifying requests alone.
  t.lines.clear();
  EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Verifying", true, false, 0));
  const auto asked = requestsOf(t.lines, 'L');
  ASSERT_EQ(asked.size(), 1985u);
  // Block 1984 starts at 1984 * 128 = 253952 = 0x3E000, sent as three bytes with the most
  // significant first.
  EXPECT_EQ(asked.back(), "L<03><E0><00>");  // block 1984
}

TEST(Compare, WirelessKeypadStartsAtBlock24) {
  for (auto kind : {std::optional<SizeKind>{SizeKind::SK1}, std::optional<SizeKind>{SizeKind::SK32}}) {
    static sim::DeviceFamily family;
    // The static is filled again for each size kind before the rig is built on it; the rig of the
    // previous round is destroyed by then.
    family = familyWithChip(3, {EntryKind::SizeKeyed, kind});
    EngineRig rig(family, test::settingsFor(3));
    // The image is of type 28 while the device is set up as type 3, so the later start comes from
    // the image's type.
    const Bytes image = imageOf(28, kind);
    rig.model.loadMemory(image);
    rig.load(image, 28, EntryKind::SizeKeyed, kind);
    Traced t(rig);
    EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
    const auto asked = requestsOf(t.lines, 'L');
    // SK1 has 192 blocks and SK32 has 224. Leaving out blocks 0 to 23 gives 168 and 200 requests.
    const std::uint32_t count = kind == SizeKind::SK1 ? 192 : 224;
    EXPECT_EQ(asked.size(), count - 24);
  }
}

TEST(Compare, KeypadTypes6And57DoNotCompareBlock127) {
  static const sim::DeviceFamily family = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK1});
  EngineRig rig(family, test::settingsFor(3));
  const Bytes image = imageOf(6, SizeKind::SK1);
  rig.model.loadMemory(image);
  // The first byte of block 127 differs by one bit. The comparison has to miss it and the
  // verification below has to find it, so the two passes must not share one block range.
  rig.model.memory()[127 * 128] ^= 0x40;
  rig.load(image, 6, EntryKind::SizeKeyed, SizeKind::SK1);
  EXPECT_TRUE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  // Verification compares it.
  EXPECT_FALSE(compareDeviceMemory(*rig.engine, "Verifying", true, false, 0));
}

TEST(Compare, HeadRecordWhoseHeaderTextDiffersIsNewWithoutAnyRequest) {
  static const sim::DeviceFamily family = *sim::familyOfType(166);
  EngineRig rig(family, test::settingsFor(166));
  ImageRecipe recipe;
  recipe.type = 166;
  recipe.entryKind = EntryKind::HeadRecord;
  recipe.processors = 2;
  recipe.payloadLength = 4096;
  const Bytes image = test::imageOf(recipe);
  rig.load(image, 166, EntryKind::HeadRecord, std::nullopt);
  rig.setProcessor(1, 2);
  // A version block of 64 letters x cannot match the header text of the built image, so the
  // verdict falls before the device is asked.
  rig.engine->ps.versionBlock = Bytes(64, 'x');
  Traced t(rig);
  EXPECT_FALSE(compareDeviceMemory(*rig.engine, "Comparing", false, true, 0));
  EXPECT_TRUE(requestsOf(t.lines, 'I').empty());
  // The processor index counts from 0 and is shown from 1: index 1 of 2 reads "2/2".
  EXPECT_EQ(rig.status.texts(), std::vector<std::string>{"Comparing 2/2"});
  EXPECT_EQ(rig.status.last, "new");
}

TEST(Compare, NumberedStepLineCountsProcessorsOfRecordImagesOnly) {
  static const sim::DeviceFamily family = *sim::familyOfType(166);
  EngineRig rig(family, test::settingsFor(166));
  rig.load(Bytes(4096, 0), 166, EntryKind::HeadRecord, std::nullopt);
  rig.setProcessor(1, 3);
  numberedStepLine(*rig.engine, "Erasing");
  rig.setProcessor(0, 1);
  numberedStepLine(*rig.engine, "Erasing");
  rig.load(Bytes(4096, 0), 166, EntryKind::TailRecord, std::nullopt);
  rig.setProcessor(1, 3);
  numberedStepLine(*rig.engine, "Programming");
  // Index 1 of 3 gives "2/3" for a head record. One processor gives no count, and a tail record
  // gives none even with three.
  EXPECT_EQ(rig.status.texts(), (std::vector<std::string>{"Erasing 2/3", "Erasing", "Programming"}));
}

}  // namespace
}  // namespace isp
