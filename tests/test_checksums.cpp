#include <gtest/gtest.h>

#include "link/checksums.h"
#include "platform/bytes.h"

namespace isp {
namespace {

const Bytes kCheck = toBytes("123456789");
const Bytes kAbc = toBytes("abc");

TEST(Crc, PublishedCheckValues) {
  EXPECT_EQ(crc16AugCcitt(kCheck), 0xE5CC);
  EXPECT_EQ(crc32Mpeg2(kCheck), 0x0376E6E7u);
}

TEST(Crc, EmptyInputLeavesTheStartValue) {
  EXPECT_EQ(crc16AugCcitt({}), kCrc16AugCcittStart);
  EXPECT_EQ(crc32Mpeg2({}), kCrc32Mpeg2Start);
}

TEST(Crc, ContinuesFromAPartialResult) {
  // Framings compute over a prefix and then carry on; splitting must not matter.
  const std::span<const Byte> all(kCheck);
  EXPECT_EQ(crc16AugCcitt(all.subspan(4), crc16AugCcitt(all.first(4))), 0xE5CC);
  EXPECT_EQ(crc32Mpeg2(all.subspan(5), crc32Mpeg2(all.first(5))), 0x0376E6E7u);
}

TEST(Crc, SingleBitErrorsChangeTheCrc) {
  for (std::size_t i = 0; i < kCheck.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = kCheck;
      damaged[i] ^= static_cast<Byte>(1 << bit);
      EXPECT_NE(crc16AugCcitt(damaged), 0xE5CC) << i << ":" << bit;
      EXPECT_NE(crc32Mpeg2(damaged), 0x0376E6E7u) << i << ":" << bit;
    }
  }
}

TEST(RollingSums, WorkedValues) {
  EXPECT_EQ(RolSum16(kAbc, kBusSumStart), 0xA00E);
  EXPECT_EQ(RolSum8(kAbc, kHexTextSumStart), 0x8F);
  EXPECT_EQ(checkPairOver(kAbc, kStuffedCheckStart), (CheckPair{0x74, 0x83}));
}

TEST(RollingSums, HandComputedSmallCases) {
  struct Case {
    Bytes data;
    Byte sum8;
    Byte rol8From0;
    std::uint16_t rol16From0;
  };
  const Case cases[] = {
      {{}, 0x00, 0x00, 0x0000},
      {{0x80}, 0x80, 0x01, 0x0100},           // the top bit re-enters at bit 0
      // 8 bit: rol(0xFF) = 0xFF, then 0xFF + 2 wraps to 0x01 and rotates to 0x02.
      // 16 bit: rol(0x00FF) = 0x01FE, then 0x0200 rotates to 0x0400.
      {{0xFF, 0x02}, 0x01, 0x02, 0x0400},
      {{0x01, 0x01, 0x01}, 0x03, 0x0E, 0x000E},  // ((1*2+1)*2+1)*2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sum8(c.data), c.sum8);
    EXPECT_EQ(RolSum8(c.data, 0), c.rol8From0);
    EXPECT_EQ(RolSum16(c.data, 0), c.rol16From0);
  }
}

TEST(RollingSums, WrapAtTheirWidth) {
  EXPECT_EQ(Sum8(Bytes{0xF0, 0x20}, 0x01), 0x11);
  EXPECT_EQ(RolSum16(Bytes{0x01}, 0xFFFF), 0x0000);  // 0xFFFF + 1 wraps to 0
  EXPECT_EQ(RolSum16(Bytes{0x02}, 0xFFFF), 0x0002);
}

TEST(CheckPairSteps, FirstByteRotatesBeforeAddingSecondAfterXor) {
  CheckPair p{0x80, 0x00};
  p.add(0x00);
  // c1: rol(0x80) = 0x01, + 0 + 9 = 0x0A. c2: (0 + 0x5B) xor 0 = 0x5B, rol = 0xB6.
  EXPECT_EQ(p, (CheckPair{0x0A, 0xB6}));
  CheckPair q{0xFF, 0xA5};
  q.add(0xFF);
  // c1: rol(0xFF) = 0xFF, + 0xFF + 9 wraps to 0x07. c2: 0xA5 + 0x5B = 0x00, xor 0xFF, rol = 0xFF.
  EXPECT_EQ(q, (CheckPair{0x07, 0xFF}));
}

TEST(WrapHelpers, RotateAndWrapInTheirOwnWidth) {
  EXPECT_EQ(rol1<std::uint8_t>(0x81), 0x03);
  EXPECT_EQ(rol1<std::uint16_t>(0x8001), 0x0003);
  EXPECT_EQ(rol1<std::uint32_t>(0x80000001u), 0x00000003u);
  std::uint8_t b = 0xFE;
  addWrap<std::uint8_t>(b, 3);
  EXPECT_EQ(b, 0x01);
  subWrap<std::uint8_t>(b, 2);
  EXPECT_EQ(b, 0xFF);
  std::uint16_t w = 1;
  subWrap<std::uint16_t>(w, 2);
  EXPECT_EQ(w, 0xFFFF);
  std::uint32_t d = 0xFFFFFFFFu;
  addWrap<std::uint32_t>(d, 2);
  EXPECT_EQ(d, 1u);
}

}  // namespace
}  // namespace isp
