// A device loaded with an image answers every kind of comparison request as the
// image's tables, signatures and sums expect; erasing and writing really change
// what later requests see; the option registers of each chip group.
#include <gtest/gtest.h>

#include "firmware/image_builder.h"
#include "link/checksums.h"
#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "sim/loader_memory.h"
#include "sim_rig.h"

namespace isp {
namespace {

using test::bytesOf;
using test::SimRig;

// Sends a command the way WriteBlock does for the type (a frame for the framed
// kinds, with the FF prefix for the second-generation panels; a stuffed block else).
Bytes ask(SimRig& rig, const Bytes& command, std::uint32_t ms = 50) {
  rig.parser.startRequest();
  const FrameKind kind = requestFrameKind(rig.type, false);
  if (kind == FrameKind::NullHeadFrame) {
    rig.sendFrame(command);
  } else if (kind == FrameKind::Crc32Frame) {
    Bytes p{0xFF};
    p.insert(p.end(), command.begin(), command.end());
    rig.parser.setFfPrefixMode(true);
    rig.sendFrame(p);
  } else {
    rig.sendBlock(command);
  }
  return rig.replies(ms);
}

Bytes imageFor(const sim::DeviceFamily& f, std::uint16_t type) {
  ImageRecipe recipe;
  recipe.type = type;
  recipe.sizeKind = f.chip.sizeKind;
  recipe.seed = type;
  Bytes image;
  EXPECT_TRUE(buildImage(recipe, image).isOk());
  return image;
}

// What the updater compares a reply with, taken from the image alone.
Bytes expectedFromImage(const Bytes& image, std::optional<SizeKind> kind, std::uint32_t block) {
  const Byte* data = image.data() + block * 128;
  const auto msb = [](std::uint32_t v) {
    return Bytes{static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16), static_cast<Byte>(v >> 8), static_cast<Byte>(v)};
  };
  if (kind == SizeKind::SK20 && block >= 9500) return msb(contract::blockSignature(block * 128 - 0x124600, data));
  if (kind) {
    if (auto t = comparisonTableOf(*kind)) {
      const std::size_t at = static_cast<std::size_t>(t->offset) + 4 * block;
      return {image[at + 3], image[at + 2], image[at + 1], image[at]};
    }
  }
  const CheckPair p = checkPairOver(std::span<const Byte>(data, 128), kOptionCheckStart);
  return {p.c1, p.c2, static_cast<Byte>(~p.c1), static_cast<Byte>(~p.c2)};
}

struct CompareCase {
  std::uint16_t type;
  std::uint32_t blocks;     // blocks the updater compares
  std::uint32_t probe;      // a block whose address field is checked
  Bytes probeField;         // that block's address as the updater sends it
};

class SimCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(SimCompare, AnswersAsTheImageExpectsAndWritesChangeTheAnswers) {
  const CompareCase& c = GetParam();
  const sim::DeviceFamily& family = *sim::familyOfType(c.type);
  SimRig rig(c.type);
  const Bytes image = imageFor(family, c.type);
  rig.model.loadMemory(image);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(family.loaderBaud);

  const sim::AddressForm form = sim::addressFormOf(family.chip);
  EXPECT_EQ(sim::addressField(form, sim::addressOfBlock(form, c.probe)), c.probeField);
  const auto compare = [&](std::uint32_t block) {
    Bytes request{'L'};
    const Bytes field = sim::addressField(form, sim::addressOfBlock(form, block));
    request.insert(request.end(), field.begin(), field.end());
    return ask(rig, request);
  };
  for (std::uint32_t block : {0u, c.probe, c.blocks / 2, c.blocks - 1})
    EXPECT_EQ(compare(block), expectedFromImage(image, family.chip.sizeKind, block)) << c.type << " block " << block;

  // Erase: the answers no longer match, and the blank check says so.
  EXPECT_EQ(ask(rig, {0x6B}, 300), bytesOf("+"));
  const Bytes blank = ask(rig, {0x95}, 200);
  ASSERT_FALSE(blank.empty());
  EXPECT_EQ(blank.back(), '+');
  EXPECT_EQ(std::count(blank.begin(), blank.end(), '.'), static_cast<long>(blank.size() - 1));
  EXPECT_NE(compare(c.probe), expectedFromImage(image, family.chip.sizeKind, c.probe));

  // Writing the block back restores its answer; the rest of the chip stays erased.
  Bytes write{'#'};
  const Bytes field = sim::addressField(form, sim::addressOfBlock(form, c.probe));
  write.insert(write.end(), field.begin(), field.end());
  write.insert(write.end(), image.begin() + c.probe * 128, image.begin() + (c.probe + 1) * 128);
  EXPECT_EQ(ask(rig, write), bytesOf("+"));
  EXPECT_EQ(compare(c.probe), expectedFromImage(image, family.chip.sizeKind, c.probe));
  EXPECT_TRUE(std::equal(image.begin() + c.probe * 128, image.begin() + (c.probe + 1) * 128,
                         rig.model.memory().begin() + c.probe * 128));
  EXPECT_EQ(ask(rig, {0x95}, 200).back(), '-');
}

INSTANTIATE_TEST_SUITE_P(
    Families, SimCompare,
    ::testing::Values(CompareCase{1, 256, 3, {0x80, 0x01}},         // legacy 32 KiB: 2 bytes, LSB first
                      CompareCase{3, 192, 5, {0x00, 0x02, 0x80}},   // SK1: table
                      CompareCase{12, 912, 900, {0x01, 0xC2, 0x00}},  // SK7
                      CompareCase{146, 4096, 2, {0x00, 0x01, 0x00}},  // SK30: 3 bytes LSB first, sum pair
                      CompareCase{24, 64, 20, {0x00, 0x8A, 0x00}},    // SK22: A + 0x8000
                      CompareCase{95, 256, 30, {0x00, 0x8F, 0x00}},   // SK27
                      CompareCase{208, 9600, 9550, {0x12, 0xA7, 0x00}},  // SK20 upper blocks: signature
                      CompareCase{14, 448, 1, {0x80, 0x10}},          // SK31: A + 0x1000, LSB first
                      CompareCase{28, 224, 24, {0x00, 0x8C}}),        // SK32: A + 0x8000, LSB first
    [](const auto& info) { return "type" + std::to_string(info.param.type); });

TEST(SimCompareLegacy, TheFingerprintRequestWrapsToTheLastBlockOfA32KiBChip) {
  SimRig rig(1);
  const Bytes image = imageFor(*sim::familyOfType(1), 1);
  rig.model.loadMemory(image);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(4800);
  // "L" 0x80 0xFF names 0xFF80, which a 32 KiB chip sees as 0x7F80.
  EXPECT_EQ(ask(rig, {'L', 0x80, 0xFF}), expectedFromImage(image, std::nullopt, 0x7F80 / 128));
}

TEST(SimIdentification, RecordAndCheckByteFromMemory) {
  for (std::uint16_t type : {3, 12, 24, 146}) {
    SimRig rig(type);
    const sim::DeviceFamily& family = *sim::familyOfType(type);
    const Bytes image = imageFor(family, type);
    rig.model.loadMemory(image);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(family.loaderBaud);
    const Bytes reply = ask(rig, {'W'});
    ASSERT_EQ(reply.size(), 65u) << type;
    const auto at = static_cast<std::size_t>(sizeKindRow(*family.chip.sizeKind).recordAt);
    EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + 64, image.begin() + static_cast<long>(at))) << type;
    EXPECT_EQ(reply[64], Sum8(std::span<const Byte>(reply).first(64), 13)) << type;
  }
}

// A session writes only the code blocks; for most kinds the record lies beyond
// them, so the image carries a copy inside them that the loader reports.
TEST(SimIdentification, AfterASessionWroteOnlyTheCodeTheLoaderReportsTheImagesRecord) {
  for (std::uint16_t type : {12, 3, 24, 116, 50, 21, 117, 47}) {
    SimRig rig(type);
    const sim::DeviceFamily& family = *sim::familyOfType(type);
    const Bytes image = imageFor(family, type);
    const auto copy = recordCopyOffsetOf(*family.chip.sizeKind);
    ASSERT_TRUE(copy) << type;
    const auto at = static_cast<std::size_t>(sizeKindRow(*family.chip.sizeKind).recordAt);
    ASSERT_GE(at, *copy + 128) << type << ": the record lies beyond the copy's block";
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(family.loaderBaud);
    const Bytes erased = ask(rig, {'W'});
    ASSERT_EQ(erased.size(), 65u) << type;
    EXPECT_TRUE(std::all_of(erased.begin(), erased.begin() + 64, [](Byte b) { return b == 0xFF; })) << type;
    // The blocks up to and including the copy's, as a session writes them.
    Bytes& m = rig.model.memory();
    std::copy_n(image.begin(), *copy + 128, m.begin());
    const Bytes reply = ask(rig, {'W'});
    ASSERT_EQ(reply.size(), 65u) << type;
    EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + 64, image.begin() + static_cast<long>(at))) << type;
  }
}

TEST(SimWrite, HeadByteFollowsTheLoaderVersionAndUnknownCommandsAreRefused) {
  for (const char* version : {"1.06", "5.01"}) {
    sim::DeviceSettings s = test::settingsFor(3);
    s.loaderVersion = version;
    SimRig rig(s);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(28800);
    const bool old = std::string(version) < "5";
    for (Byte head : {Byte{'#'}, Byte{0x83}}) {
      Bytes w{head, 0x00, 0x01, 0x00};
      w.resize(4 + 128, 0x42);
      EXPECT_EQ(ask(rig, w), bytesOf((head == '#') == old ? "+" : "-")) << version;
    }
    EXPECT_EQ(ask(rig, {0x8A, 0xFB, 0xFF}), bytesOf("+"));  // SetTiming 5
    EXPECT_EQ(ask(rig, {0x77}), bytesOf("-"));
  }
}

TEST(SimRestart, RestartAcknowledgesAndLeavesTheLoader) {
  SimRig rig(12);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(9600);
  EXPECT_EQ(ask(rig, {0xF4}, 100), bytesOf("+"));
  EXPECT_EQ(rig.model.restarts(), 1);
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Application);
  EXPECT_TRUE(ask(rig, {'Y'}).empty());
}

// ---- option registers -----------------------------------------------------------------

Bytes withCheck(Bytes b) {
  const CheckPair p = checkPairOver(b, kOptionCheckStart);
  b.push_back(p.c1);
  b.push_back(p.c2);
  return b;
}

TEST(SimOptions, Stm8VariantsReadProtectAndWrite) {
  {  // type 24, SK22: variant S, option bytes with complements, 0xAA = protected
    SimRig rig(24);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(57600);
    Bytes initial{0x00};
    for (int i = 0; i < 7; ++i) initial.insert(initial.end(), {0x00, 0xFF});
    EXPECT_EQ(ask(rig, {'5'}), withCheck(initial));
    EXPECT_EQ(ask(rig, {'1', 'P', 'd', 0xAE, 'P', 'd', 'V'}), bytesOf("+"));
    EXPECT_EQ(ask(rig, {'4', 0xAA}), bytesOf("+"));
    Bytes write{'3'};
    for (Byte b : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}) write.insert(write.end(), {b, static_cast<Byte>(~b)});
    EXPECT_EQ(ask(rig, write), bytesOf("+"));
    Bytes now{0xAA};
    now.insert(now.end(), write.begin() + 1, write.end());
    EXPECT_EQ(ask(rig, {'5'}), withCheck(now));
  }
  {  // type 95, SK27: variant L, single bytes, 0xAA = unprotected
    SimRig rig(95);
    rig.model.placeInLoader(rig.clock.tickCount());
    rig.open(115200);
    EXPECT_EQ(ask(rig, {'5'}), withCheck({0xAA, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ask(rig, {'4', 0x00}), bytesOf("+"));
    EXPECT_EQ(ask(rig, {'3', 1, 2, 3, 4, 5, 6, 7}), bytesOf("+"));
    EXPECT_EQ(ask(rig, {'5'}), withCheck({0x00, 1, 2, 3, 4, 5, 6, 7}));
  }
}

// Chip groups no family of this set carries yet: the same model with another chip.
sim::DeviceFamily familyWithChip(SizeKind kind) {
  sim::DeviceFamily f = *sim::familyOfType(3);
  f.chip = {EntryKind::SizeKeyed, kind};
  f.loaderBaud = 115200;
  return f;
}

TEST(SimOptions, Stm32ByteOptionsOldAndNewReadsAndTheirWrites) {
  static const sim::DeviceFamily family = familyWithChip(SizeKind::SK11);
  SimRig rig(family, test::settingsFor(3));
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(115200);
  EXPECT_EQ(ask(rig, {0xA0}), (Bytes{0x00, 0xF8, 0xF8}));
  EXPECT_EQ(ask(rig, {0xB1}), (Bytes{0x00, 0xF8}));
  EXPECT_EQ(ask(rig, {0xCC, 0x23, 0x01, 0x67, 0x45}), bytesOf("+"));
  EXPECT_EQ(ask(rig, {0xA1}), bytesOf("+"));
  EXPECT_EQ(ask(rig, {0xA3}), bytesOf("+"));
  EXPECT_EQ(ask(rig, {0xA0}), (Bytes{0x01, 0xF8, 0xFC}));
}

TEST(SimOptions, Stm32WordOptionsWriteRestartsTheChip) {
  static const sim::DeviceFamily family = familyWithChip(SizeKind::SK12);
  SimRig rig(family, test::settingsFor(3));
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(115200);
  EXPECT_EQ(ask(rig, {0xB0}), Bytes(6, 0xFF));
  Bytes write{0xB1};
  write.resize(23, 0x5A);
  EXPECT_TRUE(ask(rig, write, 100).empty());
  EXPECT_EQ(rig.model.restarts(), 1);
  rig.model.placeInLoader(rig.clock.tickCount());
  EXPECT_EQ(ask(rig, {0xB0}), (Bytes{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC}));
}

TEST(SimOptions, GuardedChipLiftsProtectionOnlyWithTheGuardAndErasesItself) {
  static const sim::DeviceFamily family = familyWithChip(SizeKind::SK17);
  SimRig rig(family, test::settingsFor(3));
  rig.model.memory()[0] = 0x12;
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(115200);
  EXPECT_EQ(ask(rig, {0xA4}), bytesOf("-"));
  Bytes wrong{0xA5, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ask(rig, wrong), bytesOf("-"));
  Bytes right{0xA5};
  right.insert(right.end(), contract::kUnprotectGuard.begin(), contract::kUnprotectGuard.end());
  EXPECT_EQ(ask(rig, right, 300), bytesOf("+"));
  EXPECT_EQ(ask(rig, {0xA4}), bytesOf("+"));
  EXPECT_EQ(rig.model.memory()[0], 0xFF);
}

TEST(SimOptions, RegionRegistersReadAsARegReply) {
  sim::DeviceFamily f = *sim::familyOfType(3);
  f.regionRegisters = true;
  static const sim::DeviceFamily family = f;
  SimRig rig(family, test::settingsFor(3));
  rig.model.options().region = {0xFE, 0xFF, 0x03, 0, 0, 0, 0, 0};
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(28800);
  EXPECT_EQ(ask(rig, {0xDD}), (Bytes{'R', 'E', 'G', 0xFE, 0xFF, 0x03, 0, 0, 0, 0, 0, 0xAA}));
}

}  // namespace
}  // namespace isp
