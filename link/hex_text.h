#pragma once
// Hexadecimal and small text helpers shared by the framings, the option-register
// display and the command line. All hexadecimal digits are upper case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace isp {

// "0123456789ABCDEF"[b and 15]
char HexDigit(Byte b);
// Two characters, high nibble first.
std::string HexByte(Byte b);
// The low 4*count bits of value as count digits, most significant first.
std::string HexText(std::uint32_t value, int count);
// Upper-case digits only; fails once the value would pass 16 bits. "" gives 0.
std::optional<std::uint16_t> ParseHex16(std::string_view text);
// "0".."9" for a low nibble of 0..9, "?" above.
char DecDigit(Byte b);
// Decimal digits right-aligned in at least width characters.
std::string decimalText(long value, int width);
// ASCII upper case, length unchanged.
std::string upperCase(std::string_view text);

}  // namespace isp
