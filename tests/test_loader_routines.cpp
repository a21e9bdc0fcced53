// The reusable boot-loader entry routines on the virtual clock.
#include <gtest/gtest.h>

#include "engine/loader_routines.h"
#include "engine_rig.h"
#include "link/checksums.h"

namespace isp {
namespace {

using test::EngineRig;

// Sum8 is computed on the body before push_back grows it, so the sum does not cover itself.
Bytes withSum(Bytes b) {
  b.push_back(Sum8(b));
  return b;
}

TEST(VersionReplies, FormsAreClassifiedAndNormalised) {
  struct Case {
    Bytes reply;
    VersionVerdict verdict;
  } cases[] = {
      {withSum({'v', '1', '.', '0', '6'}), VersionVerdict::Valid},
      {withSum({'W', '1', '.', '0', '6', 3}), VersionVerdict::Valid},
      {withSum({'Y', '1', '.', '0', '6', 0, 12}), VersionVerdict::Valid},
      {withSum({'L', '1', '.', '0', '6', 0, 146, 2}), VersionVerdict::Valid},
      {{'V', '1', '.', '0', '6', 0, 208, 0x12, 0x34, 0xED, 0xCB}, VersionVerdict::Valid},
      {{'V', '1', '.', '0', '6', 0, 208, 0x12, 0x34, 0xED, 0xCC}, VersionVerdict::Invalid},
      {{'Y', '1', '.', '0', '6', 0, 12, 0x00}, VersionVerdict::Invalid},       // wrong sum
      {withSum({'Y', '1', '-', '0', '6', 0, 12}), VersionVerdict::Invalid},    // not d.dd
      {{'Y', '1', '.'}, VersionVerdict::Incomplete},
      {{0x31, 0x30, 0x33, 0x94}, VersionVerdict::Valid},
      {{'Q'}, VersionVerdict::Invalid},
  };
  // The classifier rewrites the bytes it is given, so it gets a copy and the failure text can
  // still show the reply as it was sent.
  for (Case& c : cases) {
    Bytes r = c.reply;
    EXPECT_EQ(classifyVersionReply(r, false), c.verdict) << std::string(c.reply.begin(), c.reply.end());
  }
  // For type 208 the last two bytes are the complements of the two before them, 0x12 with 0xED and
  // 0x34 with 0xCB, which is why 0xCC fails in the table above. After a valid verdict these four
  // bytes read 00 00 FF FF.
  Bytes v{'V', '1', '.', '0', '6', 0, 208, 0x12, 0x34, 0xED, 0xCB};
  ASSERT_EQ(classifyVersionReply(v, false), VersionVerdict::Valid);
  EXPECT_EQ(Bytes(v.begin() + 7, v.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
  // 0x31 + 0x30 + 0x33 = 0x94, so this short form ends in a plain sum as well. A valid one gets
  // its first byte rewritten to '-'.
  Bytes legacy{0x31, 0x30, 0x33, 0x94};
  classifyVersionReply(legacy, false);
  EXPECT_EQ(legacy[0], '-');
  // A single-report HID reply comes padded; "W" is cut to its 7 bytes.
  Bytes padded = withSum({'W', '1', '.', '0', '6', 3});
  padded.resize(32, 0);
  EXPECT_EQ(classifyVersionReply(padded, true), VersionVerdict::Valid);
  EXPECT_EQ(padded.size(), 7u);
}

TEST(ReadVersion, ThreeEqualRepliesFromTheLoader) {
  EngineRig rig(12);
  // No entry sequence runs here, so the test itself puts the model into the loader and sets the
  // line before asking for the version.
  rig.model->placeInLoader(rig.now());
  rig.port->configure(9600, 'N');
  VersionReply reply;
  ASSERT_TRUE(ReadVersion(rig.e(), 0, 0, 0, reply));
  EXPECT_EQ(reply.type, 12);
  EXPECT_EQ(reply.text[0], 'Y');
}

TEST(ReadVersion, InvalidReplyBetweenValidOnesDoesNotBreakTheRun) {
  EngineRig rig(12);
  rig.model->placeInLoader(rig.now());
  rig.port->configure(9600, 'N');
  // The second query goes unanswered: the first, third and fourth replies still count.
  int queries = 0;
  // The trace runs when a request is heard and before it is answered, so the silence hits query 2
  // itself. A lost reply neither counts nor restarts the run: 3 equal replies and 1 lost one make
  // 4 queries, where a restart would need 5.
  rig.model->setTrace([&](const std::string& l) {
    if (l == "<- Y" && ++queries == 2) rig.model->stayQuietFor(1);
  });
  VersionReply reply;
  ASSERT_TRUE(ReadVersion(rig.e(), 0, 0, 0, reply));
  EXPECT_EQ(queries, 4);
}

TEST(ReadVersion, SilentLoaderFailsAfterNineQueries) {
  sim::DeviceSettings s;
  s.answers = false;
  EngineRig rig(12, s);
  rig.model->placeInLoader(rig.now());
  rig.port->configure(9600, 'N');
  int queries = 0;
  rig.model->setTrace([&](const std::string& l) { queries += l == "<- Y"; });
  VersionReply reply;
  EXPECT_FALSE(ReadVersion(rig.e(), 0, 0, 0, reply));
  EXPECT_EQ(queries, 9);
  // Silence is reported by the return value alone; the abort flag stays down.
  EXPECT_FALSE(rig.aborted());
}

TEST(ScanBusForLoader, FindsTheCardAtItsAddress) {
  // With 255 the address has to be found, with 7 it is already right; both starts must end at 7.
  for (std::uint16_t given : {std::uint16_t{255}, std::uint16_t{7}}) {
    sim::DeviceSettings s;
    s.type = 14;
    s.cardAddress = 7;
    EngineRig rig(14, s);
    rig.e().ps.TargetAddress = given;
    ASSERT_TRUE(ScanBusForLoader(rig.e(), "P", "p", "", "", 19200, 19200)) << given;
    EXPECT_EQ(rig.e().ps.TargetAddress, 7);
    EXPECT_FALSE(rig.aborted());
    EXPECT_EQ(rig.port->OpenBaud(), 19200);
    if (given == 255) {
      EXPECT_EQ(rig.status.last, "#7");
    }
  }
}

TEST(ReadImageWord, LittleEndianFromTheWorkingImage) {
  EngineRig rig(12);
  rig.ctx.firmware.working.data = {0x78, 0x56, 0x34, 0x12, 0xAA};
  // The argument is a byte offset, not a word number: offset 1 takes 56 34 12 AA, lowest byte
  // first.
  EXPECT_EQ(ReadImageWord(rig.e(), 0), 0x12345678u);
  EXPECT_EQ(ReadImageWord(rig.e(), 1), 0xAA123456u);
}

}  // namespace
}  // namespace isp
