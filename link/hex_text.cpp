/*
 * Converts between numbers and short text, digit by digit, with no state kept between calls; the
 * byte and multi-digit writers both build on HexDigit, whose mask lets them pass unmasked values.
 */
#include "link/hex_text.h"

namespace isp {

char HexDigit(Byte b) { return "0123456789ABCDEF"[b & 15]; }

std::string HexByte(Byte b) { return {HexDigit(static_cast<Byte>(b >> 4)), HexDigit(b)}; }

std::string HexText(std::uint32_t value, int count) {
  std::string out;
  for (int i = count - 1; i >= 0; --i) {
    // Digits above the 32-bit value are zero rather than a shift past the width.
    const Byte nibble = i < 8 ? static_cast<Byte>(value >> (4 * i)) : 0;
    out += HexDigit(nibble);
  }
  return out;
}

std::optional<std::uint16_t> ParseHex16(std::string_view text) {
  std::uint16_t value = 0;
  for (char c : text) {
    // Tested before each digit, so leading zeros cost nothing: 0FFF can still take a digit and
    // become FFFF, while 1000 cannot.
    if (value > 0x0FFF) return std::nullopt;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

char DecDigit(Byte b) {
  const Byte n = b & 15;
  return n < 10 ? static_cast<char>('0' + n) : '?';
}

std::string decimalText(long value, int width) {
  std::string digits = std::to_string(value);
  // The size test also keeps the unsigned subtraction from wrapping; longer numbers are returned
  // uncut.
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), ' ');
  return digits;
}

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace isp
