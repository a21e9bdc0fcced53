/*
 * Checks the small helpers that turn numbers into hex and decimal text, read hex back and raise
 * letters to upper case; the tests share no state.
 */
#include <gtest/gtest.h>

#include <optional>

#include "link/hex_text.h"

namespace isp {
namespace {

TEST(HexText, DigitsAreUpperCaseAndHighNibbleFirst) {
  EXPECT_EQ(HexDigit(0x0A), 'A');
  EXPECT_EQ(HexDigit(0xF3), '3');  // only the low nibble counts
  EXPECT_EQ(HexByte(0x00), "00");
  EXPECT_EQ(HexByte(0x4F), "4F");
  EXPECT_EQ(HexByte(0xA2), "A2");
}

// A count below the value's digits drops the high ones, and one above eight pads with zeros.
TEST(HexText, ShowsTheLowDigitsOfAValue) {
  struct Case { std::uint32_t value; int count; const char* text; };
  const Case cases[] = {
      {0xABCD, 4, "ABCD"}, {0xABCD, 2, "CD"}, {0x5, 3, "005"}, {0xDEADBEEF, 8, "DEADBEEF"},
      {0x12, 0, ""},       {0x1, 10, "0000000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexText(c.value, c.count), c.text) << c.value << "/" << c.count;
}

// The value decides, not the digit count: the nine digits of "000000012" fit in 16 bits, "10000"
// does not. Lower-case digits and spaces are refused, and empty text reads as 0.
TEST(HexText, ParseHex16) {
  struct Case { const char* text; std::optional<std::uint16_t> value; };
  const Case cases[] = {
      {"", 0},          {"0", 0},           {"7F", 0x7F},          {"0FFF0", 0xFFF0},
      {"FFFF", 0xFFFF}, {"10000", std::nullopt}, {"fff", std::nullopt}, {"0a", std::nullopt},
      {"1G", std::nullopt}, {" 1", std::nullopt}, {"000000012", 0x12},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHex16(c.text), c.value) << '"' << c.text << '"';
}

TEST(HexText, DecDigitShowsQuestionMarkAboveNine) {
  EXPECT_EQ(DecDigit(0), '0');
  EXPECT_EQ(DecDigit(9), '9');
  EXPECT_EQ(DecDigit(0x29), '9');
  EXPECT_EQ(DecDigit(10), '?');
  EXPECT_EQ(DecDigit(15), '?');
}

TEST(HexText, DecimalWithWidthAndUpperCase) {
  EXPECT_EQ(decimalText(7, 3), "  7");
  EXPECT_EQ(decimalText(256, 1), "256");
  EXPECT_EQ(decimalText(-5, 3), " -5");
  EXPECT_EQ(upperCase("fullAuto\xE9z"), "FULLAUTO\xE9Z");
  // The length 3 is passed because a plain C string would end at the zero byte.
  EXPECT_EQ(upperCase(std::string("a\0b", 3)), std::string("A\0B", 3));
}

}  // namespace
}  // namespace isp
