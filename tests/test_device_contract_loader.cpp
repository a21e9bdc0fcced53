/*
 * Checks the byte strings and calculations used to talk to a device's loader. The command tables
 * are tested for one row per type and for the shape of chosen rows, the speed check against a
 * value worked out by hand. The challenge answers are tested only for how well they spread
 * changes, so new constants pass as long as they still mix.
 */
#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "link/contract_defaults.h"
#include "link/device_contract.h"

namespace isp::contract {
namespace {

template <std::size_t N>
bool typesUnique(const TypedBytes (&table)[N]) {
  std::set<std::uint16_t> seen;
  for (const TypedBytes& row : table)
    if (!seen.insert(row.type).second) return false;
  return true;
}

// Rows are looked up by type alone, so a second row for the same type would leave it unclear which
// bytes are meant.
TEST(LoaderContract, EveryTypeHasOneRowPerTable) {
  EXPECT_TRUE(typesUnique(kWakeStrings));
  EXPECT_TRUE(typesUnique(kStartCommands));
  EXPECT_TRUE(typesUnique(kPreludeCommands));
  EXPECT_TRUE(typesUnique(kJumpCommands));
  EXPECT_TRUE(typesUnique(kSpeedCommands));
  EXPECT_TRUE(typesUnique(kWakeTexts15));
}

TEST(LoaderContract, LookupByType) {
  EXPECT_EQ(bytesFor(kWakeStrings, 1).size(), 16u);
  EXPECT_TRUE(bytesFor(kWakeStrings, 4).empty());  // woken by the user, not by a string
  EXPECT_EQ(bytesFor(kJumpCommands, 262), std::string_view("\xA1\xA2\xA3\xA4"));
  EXPECT_EQ(bytesFor(kSpeedCommands, 30199).size(), 2u);
  // 1 and 58 share their string but for the last character
  const auto a = bytesFor(kWakeStrings, 1), b = bytesFor(kWakeStrings, 58);
  EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
  EXPECT_NE(a.back(), b.back());
  EXPECT_NE(bytesFor(kWakeStrings, 254), bytesFor(kWakeStrings, 255));
}

TEST(LoaderContract, InterleavedWakeStringsAlternateWithTheirFiller) {
  for (std::uint16_t type : {21, 49, 66, 90, 30199}) {
    const std::string_view w = bytesFor(kWakeStrings, type);
    ASSERT_EQ(w.size(), 16u) << type;
    // The filler is read from the string itself, so types may differ in it, but one string may not
    // mix the two values.
    const char filler = w[1];
    EXPECT_TRUE(filler == '\xFF' || filler == '\xFE') << type;
    for (std::size_t i = 0; i < w.size(); i += 2) {
      EXPECT_NE(w[i], filler) << type;
      EXPECT_EQ(w[i + 1], filler) << type;
    }
  }
}

TEST(LoaderContract, Type7SpeedCheckIsRotateThenAdd) {
  const std::uint8_t cmd[] = {0x01, 0x80};
  // from 0xA7: rol -> 0x4F, +1 = 0x50; rol -> 0xA0, +0x80 = 0x20
  EXPECT_EQ(DeviceContract{}.type7SpeedCheck(cmd), 0x20);
}

// A challenge routine is only a guard if different challenges get different
// answers and a one-bit change moves about half the answer bits.
template <typename F>
void expectMixing(F answer) {
  std::set<std::uint32_t> answers;
  int flipped = 0, samples = 0;
  for (std::uint32_t c = 1; c < 4000; c += 7) {
    // Multiplying by an odd constant maps different 32-bit numbers to different results, so the
    // 572 values of c give 572 distinct challenges, the count expected of the answers.
    const std::uint32_t x = c * 0x9E3779B1u;
    answers.insert(answer(x));
    EXPECT_NE(answer(x), x);
    for (int bit = 0; bit < 32; bit += 5) {
      flipped += std::popcount(answer(x) ^ answer(x ^ (1u << bit)));
      ++samples;
    }
  }
  EXPECT_EQ(answers.size(), 572u);
  // Seven bits are flipped for each challenge, 4004 samples in all. Ideal mixing changes 16 of 32
  // bits on average; the limits allow 8 either way.
  const double mean = static_cast<double>(flipped) / samples;
  EXPECT_GT(mean, 8.0);
  EXPECT_LT(mean, 24.0);
}

TEST(LoaderContract, SerialAndRegionChallengesMix) {
  const ChallengeConstants k = DeviceContract{}.challenges;
  expectMixing([&](std::uint32_t x) { return k.answerSerial(x); });
  expectMixing([&](std::uint32_t x) { return k.answerRegion(x); });
  EXPECT_NE(k.answerSerial(0x12345678), k.answerRegion(0x12345678));
}

TEST(LoaderContract, StartChallengeMixesAllEightBytes) {
  const std::array<std::uint8_t, 8> base = {'0', '1', '2', '3', '4', '5', '6', '7'};
  const auto a = DeviceContract{}.challenges.answerStart(base);
  EXPECT_NE(a, base);
  for (std::size_t i = 0; i < 8; ++i) {
    auto c = base;
    c[i] ^= 1;
    const auto b = DeviceContract{}.challenges.answerStart(c);
    int differing = 0;
    for (std::size_t k = 0; k < 8; ++k) differing += a[k] != b[k];
    // Up to two of the eight bytes may stay the same, since even a well mixed byte can keep its
    // value by chance.
    EXPECT_GE(differing, 6) << i;
  }
}

}  // namespace
}  // namespace isp::contract
