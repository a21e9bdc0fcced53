// Option registers against simulated chips of every group, in check and write mode,
// and the region-register classification.
#include <gtest/gtest.h>

#include "engine/loader_routines.h"
#include "engine/option_registers.h"
#include "write_rig.h"
#include "link/checksums.h"

namespace isp {
namespace {

using test::EngineRig;
using test::familyWithChip;

// A simulated chip with a matching image already loaded into the engine, so a test only has to set
// the chip's options and call CheckOptionRegisters. The same type and size kind go into the
// family, the image and the load call; a mismatch would compare the chip with another kind's
// option bytes.
struct Chip {
  explicit Chip(SizeKind kind, std::uint16_t type = 3, const std::string& loaderVersion = "1.06")
      : family(familyWithChip(3, {EntryKind::SizeKeyed, kind})), rig(family, settings(type, loaderVersion)) {
    ImageRecipe recipe;
    recipe.type = type;
    recipe.sizeKind = kind;
    image = test::imageOf(recipe);
    rig.load(image, type, EntryKind::SizeKeyed, kind);
    // The engine keeps the version without its point: "1.06" gives "1" + "06" = "106".
    rig.engine->ps.ispModuleVersion = loaderVersion.substr(0, 1) + loaderVersion.substr(2, 2);
  }
  static sim::DeviceSettings settings(std::uint16_t type, const std::string& v) {
    sim::DeviceSettings s = test::settingsFor(type);
    s.loaderVersion = v;
    return s;
  }
  // The seven option bytes the image expects.
  Bytes expected() const { return Bytes(image.end() - 7, image.end()); }
  std::vector<std::string> trace;
  // Keeps the requests to the chip and drops the "<- " mark. The callback holds this, so a Chip
  // must stay where it was built once tracing is on.
  void traceRequests() {
    rig.model.setTrace([this](const std::string& l) {
      if (l.rfind("<- ", 0) == 0) trace.push_back(l.substr(3));
    });
  }
  // Compares beginnings, since a request may carry data after its command: "3" matches any request
  // that starts with 3.
  bool heard(const std::string& prefix) const {
    for (const std::string& t : trace)
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Declared before rig because members are initialised in declaration order and rig is built from
  // family.
  sim::DeviceFamily family;
  EngineRig rig;
  Bytes image;
};

// Builds the stored form in which an option is followed by its inverse: 0x12 becomes 0x12, 0xED.
Bytes withComplements(const Bytes& b) {
  Bytes out;
  for (Byte x : b) out.insert(out.end(), {x, static_cast<Byte>(~x)});
  return out;
}

TEST(OptionRegisters, VariantSProtectedWithMatchingPairsIsOkWithoutAnyWrite) {
  Chip c(SizeKind::SK24);
  // For this kind 0xAA means protected; for the variant L kinds below the same value means
  // unprotected.
  c.rig.model.options().protection = 0xAA;
  c.rig.model.options().stm8Options = withComplements(c.expected());
  c.traceRequests();
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsChecked);
  EXPECT_EQ(c.rig.status.lines.back().text, "Option registers");
  EXPECT_EQ(c.rig.status.last, "ok");
  EXPECT_FALSE(c.heard("3"));
  EXPECT_FALSE(c.heard("4"));
}

TEST(OptionRegisters, VariantLUnprotectedInCheckModeNeedsUpdateAndWritesNothing) {
  Chip c(SizeKind::SK27);
  c.traceRequests();
  EXPECT_EQ(c.rig.model.options().protection, 0xAA);
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, false), kOptionsNeedUpdate);
  // One read is enough to decide, and check mode sends nothing after it.
  EXPECT_EQ(c.trace, std::vector<std::string>{"5"});
}

TEST(OptionRegisters, VariantSOptionEqualToItsCompanionCountsAsDifferent) {
  Chip c(SizeKind::SK24);
  c.rig.model.options().protection = 0xAA;
  Bytes pairs = withComplements(c.expected());
  // pairs[2] still holds the expected value, so comparing values alone would pass; the broken
  // companion at pairs[3] is what must be noticed.
  pairs[3] = pairs[2];  // option 2 stored without its complement
  c.rig.model.options().stm8Options = pairs;
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, false), kOptionsNeedUpdate);
  // In write mode the chip was protected before: "ERROR", the session goes on.
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsChecked);
  EXPECT_EQ(c.rig.status.last, "ERROR");
}

TEST(OptionRegisters, WriteModeProtectsWritesAndReadsBack) {
  Chip c(SizeKind::SK24);
  c.rig.model.options().stm8Options = withComplements(Bytes(7, 0x00));
  // The image was already loaded by the constructor, so a change to it has to be loaded again.
  // expected() reads c.image and follows the change by itself.
  c.image[c.image.size() - 7] = 0x00;  // the first expected byte is not below the old one
  c.rig.load(c.image, 3, EntryKind::SizeKeyed, SizeKind::SK24);
  c.traceRequests();
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsChecked);
  EXPECT_EQ(c.rig.model.options().protection, 0xAA);
  EXPECT_EQ(c.rig.model.options().stm8Options, withComplements(c.expected()));
  EXPECT_TRUE(c.heard("1Pd"));
  EXPECT_TRUE(c.heard("1Pb"));
  EXPECT_EQ(c.rig.status.last, "ok");
  EXPECT_TRUE(c.rig.dialogs.shown.empty());
  // Read back after the write: "5" three times (before and after protecting, after writing).
  EXPECT_EQ(std::count(c.trace.begin(), c.trace.end(), "5"), 3);
}

TEST(OptionRegisters, WriteOverALargerFirstOptionAsksForARestart) {
  Chip c(SizeKind::SK28);  // variant L: 0xAA = unprotected
  // The old first option 0xFF is above the new 0x10, and that is what brings up the restart
  // message. The protection ends at 0x00, the protected state of this variant, and the options are
  // stored as seven plain bytes without complements.
  c.rig.model.options().stm8Options = Bytes(7, 0xFF);
  c.image[c.image.size() - 7] = 0x10;
  c.rig.load(c.image, 3, EntryKind::SizeKeyed, SizeKind::SK28);
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsRestartToUnprotect);
  EXPECT_EQ(c.rig.model.options().protection, 0x00);
  EXPECT_EQ(c.rig.model.options().stm8Options, c.expected());
  ASSERT_EQ(c.rig.dialogs.shown.size(), 1u);
  EXPECT_EQ(c.rig.dialogs.shown[0].text, "Programming must restart in order to unprotect device.");
}

TEST(OptionRegisters, Sk21ComparesOnlyFiveOptionBytes) {
  Chip c(SizeKind::SK21);
  c.rig.model.options().protection = 0xAA;
  Bytes options = c.expected();
  // Bytes 5 and 6 are inverted before the complements are added, so the pairs stay consistent and
  // only the two values differ from the image. The check must still pass because it compares bytes
  // 0 to 4.
  options[5] ^= 0xFF;
  options[6] ^= 0xFF;
  c.rig.model.options().stm8Options = withComplements(options);
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, false), kOptionsChecked);
}

TEST(OptionRegisters, Type161ShowsAQuestionMarkAndChecksNothing) {
  Chip c(SizeKind::SK24, 161);
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, false), kOptionsNothingToCheck);
  EXPECT_EQ(c.rig.status.last, "?");
}

TEST(OptionRegisters, WirelessKeypadsAndUnlistedKindsHaveNothingToCheck) {
  Chip keypad(SizeKind::SK24, 28);
  EXPECT_EQ(CheckOptionRegisters(*keypad.rig.engine, true), kOptionsNothingToCheck);
  // No status line at all, unlike type 161, which shows its question mark before giving the same
  // result.
  EXPECT_TRUE(keypad.rig.status.lines.empty());
  Chip plain(SizeKind::SK1);
  EXPECT_EQ(CheckOptionRegisters(*plain.rig.engine, true), kOptionsNothingToCheck);
  EXPECT_TRUE(plain.rig.status.lines.empty());
}

TEST(OptionRegisters, OldLoaderReadsWithB1AndWidensTheTwoByteReply) {
  // "1.99" becomes "199", just under the "2.00" used for the next chip, and selects the old read
  // command.
  Chip c(SizeKind::SK3, 3, "1.99");
  c.rig.model.options().stm32Bytes = {0x01, 0x00, 0xF8};  // the middle byte is not read by B1
  c.traceRequests();
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, false), kOptionsChecked);
  EXPECT_EQ(c.trace, std::vector<std::string>{"<B1>"});
}

TEST(OptionRegisters, Stm32BytesWrittenWithTheKeysOncePerSession) {
  Chip c(SizeKind::SK11, 3, "2.00");
  c.traceRequests();
  // The first call checks without writing, which shows that the chip differs before the second
  // call repairs it.
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, false), kOptionsNeedUpdate);
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsChecked);
  EXPECT_EQ(c.rig.model.options().stm32Bytes, (std::array<Byte, 3>{0x01, 0xF8, 0xFC}));
  EXPECT_TRUE(c.rig.engine->ps.UnlockedThisSession);
  // '#', 0x01, 'g', 'E' are the bytes 23 01 67 45, so the key is 0x45670123; the trace shows
  // printable bytes as characters.
  EXPECT_TRUE(c.heard("<CC>#<01>gE"));  // KEY1, least significant byte first
  EXPECT_TRUE(c.heard("<A1>"));
  EXPECT_TRUE(c.heard("<A3>"));
  EXPECT_FALSE(c.heard("<A2>"));
  // Spoiling one byte forces a second write, and clearing the trace keeps the first write's keys
  // out of the check below. UnlockedThisSession is still set, so no key may be sent again.
  c.rig.model.options().stm32Bytes = {0x00, 0xF8, 0xFC};
  c.trace.clear();
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsChecked);
  EXPECT_FALSE(c.heard("<CC>"));
}

TEST(OptionRegisters, Stm32WordsWriteRestartsTheDevice) {
  Chip c(SizeKind::SK12);
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, false), kOptionsNeedUpdate);
  EXPECT_FALSE(c.rig.engine->ps.RestartMode);
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsRestarting);
  EXPECT_TRUE(c.rig.engine->ps.RestartMode);
  EXPECT_EQ(c.rig.status.lines.back().text, "Restarting");
  // The restart happens on the virtual clock after the call has returned, so time has to pass
  // before the restarts are counted.
  c.rig.link->WaitMs(200, true);
  EXPECT_EQ(c.rig.model.restarts(), 1);
  EXPECT_EQ(c.rig.model.options().stm32Words, (std::array<Byte, 6>{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC}));
}

// The option write restarts the chip; a keep-alive still running would switch off the
// 5 s deadline of the restart wait that follows in FULLAUTO, and the wait would never end.
TEST(OptionRegisters, Stm32WordsWriteStopsTheKeepAliveSoTheRestartWaitEnds) {
  Chip c(SizeKind::SK12, 102);
  c.rig.ctx.options.autoMode = c.rig.ctx.options.fullAutoMode = true;
  c.rig.link->startKeepAlive(1);
  // Nothing here cancels this timer, so the test depends on the option write to bring the tick
  // count to 0.
  c.rig.pump.setTimer(100, [&] { c.rig.link->keepAliveTick(); });
  ASSERT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsRestarting);
  EXPECT_EQ(c.rig.link->keepAliveTicks(), 0);
  // The device restarts into its application and stays quiet.
  c.rig.model.settings().answers = false;
  const std::uint32_t start = c.rig.clock.tickCount();
  EnterByWakeList(*c.rig.engine, "", 9600, {}, "", {});
  EXPECT_TRUE(c.rig.ctx.flags.AbortRequested);
  // The 5000 ms deadline plus 100 ms of slack. The unsigned difference stays right even if the
  // tick count wraps.
  EXPECT_LE(c.rig.clock.tickCount() - start, 5100u);
}

TEST(OptionRegisters, GuardedChipTakesTheGuardInWriteModeOnly) {
  Chip c(SizeKind::SK18);
  c.traceRequests();
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, false), kOptionsNeedUpdate);
  // Check mode asks three times before it reports that an update is needed; it leaves the guard
  // for write mode to remove.
  EXPECT_EQ(std::count(c.trace.begin(), c.trace.end(), "<A4>"), 3);
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsChecked);
  EXPECT_FALSE(c.rig.model.options().guarded);
  EXPECT_EQ(c.rig.status.last, "ok");
  // The same size kind with type 189 is exempt, even in write mode.
  Chip exempt(SizeKind::SK18, 189);
  EXPECT_EQ(CheckOptionRegisters(*exempt.rig.engine, true), kOptionsNothingToCheck);
}

TEST(OptionRegisters, UnreadableChipNeedsUpdateAfterThreeReads) {
  Chip c(SizeKind::SK12);
  // The silence covers exactly the three reads. A trace of three requests also shows that no write
  // follows, although write mode was asked for.
  c.rig.model.stayQuietFor(3);
  c.traceRequests();
  EXPECT_EQ(CheckOptionRegisters(*c.rig.engine, true), kOptionsNeedUpdate);
  EXPECT_EQ(c.trace.size(), 3u);
}

// The expected text is the eight registers in hex, with " = " and the label when the pattern is
// known. An unknown pattern keeps the bare hex and gets '?'; registers that are all 0xFF give an
// empty text and kind 0.
struct RegionCase {
  std::array<Byte, 8> registers;
  std::string text;
  Byte kind;
};

class RegionRegisters : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionRegisters, ClassifiedByTheirHexText) {
  sim::DeviceFamily f = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK1});
  f.regionRegisters = true;
  // Static storage outlives the rig, so a reference kept to the family stays valid. It is assigned
  // in the body because a static initialiser would run once for all parameters.
  static sim::DeviceFamily family;
  family = f;
  EngineRig rig(family, test::settingsFor(3));
  rig.load(Bytes(25540, 0), 3, EntryKind::SizeKeyed, SizeKind::SK1);
  rig.model.options().region = GetParam().registers;
  // The read succeeds for every row, including the unknown pattern and the all-0xFF one; only the
  // text and the kind tell them apart.
  EXPECT_TRUE(ReadOptionRegisterSet(*rig.engine));
  EXPECT_EQ(rig.engine->ps.optionText, GetParam().text);
  EXPECT_EQ(rig.ctx.OptionKind, GetParam().kind);
}

// Read as bits with byte 0 first, the four labels own adjoining blocks: W is bit 0, B bits 1 to
// 17, G bits 18 to 34 and Y bits 35 to 54. FE FF 03, for example, sets 7 + 8 + 2 = 17 bits.
INSTANTIATE_TEST_SUITE_P(
    Labels, RegionRegisters,
    ::testing::Values(RegionCase{{0x01, 0, 0, 0, 0, 0, 0, 0}, "0100000000000000 = W", 'W'},
                      RegionCase{{0xFE, 0xFF, 0x03, 0, 0, 0, 0, 0}, "FEFF030000000000 = B", 'B'},
                      RegionCase{{0, 0, 0xFC, 0xFF, 0x07, 0, 0, 0}, "0000FCFF07000000 = G", 'G'},
                      RegionCase{{0, 0, 0, 0, 0xF8, 0xFF, 0x7F, 0}, "00000000F8FF7F00 = Y", 'Y'},
                      RegionCase{{0x12, 0x34, 0, 0, 0, 0, 0, 0}, "1234000000000000", '?'},
                      RegionCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "", 0}));

TEST(RegionRegisterRead, AlternatingRepliesNeverAgreeAndFailAfterEightAttempts) {
  sim::DeviceFamily f = familyWithChip(3, {EntryKind::SizeKeyed, SizeKind::SK1});
  f.regionRegisters = true;
  static sim::DeviceFamily family;
  family = f;
  EngineRig rig(family, test::settingsFor(3));
  rig.load(Bytes(25540, 0), 3, EntryKind::SizeKeyed, SizeKind::SK1);
  int reads = 0;
  rig.model.setTrace([&](const std::string& l) {
    if (l == "<- <DD>") {
      ++reads;
      // The first register goes 1, 0, 1, 0 from request to request, so no two replies in a row are
      // equal and the read gives up with the kind still 0.
      rig.model.options().region[0] = static_cast<Byte>(reads % 2);
    }
  });
  EXPECT_FALSE(ReadOptionRegisterSet(*rig.engine));
  EXPECT_EQ(reads, 8);
  EXPECT_EQ(rig.ctx.OptionKind, 0);
}

}  // namespace
}  // namespace isp
