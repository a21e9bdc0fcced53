#pragma once
// Checksums of the device framings. All arithmetic is unsigned and wraps; the
// sums are computed bytewise without tables because no frame exceeds 255 bytes.
#include <bit>
#include <concepts>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace isp {

// Wrapping helpers shared by the protocol code: 8- and 16-bit values are promoted to
// int in C++ arithmetic, so these bring every result back to the variable's width.
template <std::unsigned_integral T>
constexpr T rol1(T v) {
  return std::rotl(v, 1);
}
template <std::unsigned_integral T>
constexpr void addWrap(T& var, T value) {
  var = static_cast<T>(var + value);
}
template <std::unsigned_integral T>
constexpr void subWrap(T& var, T value) {
  var = static_cast<T>(var - value);
}

// Starting values fixed by the framings that use them.
constexpr Byte kHexTextSumStart = 7;
constexpr std::uint16_t kBusSumStart = 0x1357;
constexpr std::uint16_t kCrc16AugCcittStart = 0x1D0F;
constexpr std::uint32_t kCrc32Mpeg2Start = 0xFFFFFFFF;

// s := s + b
Byte Sum8(std::span<const Byte> data, Byte start = 0);
// s := rol(s + b)
Byte RolSum8(std::span<const Byte> data, Byte start);
// s := rol(s + b), 16 bits
std::uint16_t RolSum16(std::span<const Byte> data, std::uint16_t start);

// Two running bytes: c1 := rol(c1) + b + 9; c2 := rol((c2 + 0x5B) xor b).
struct CheckPair {
  Byte c1 = 0;
  Byte c2 = 0;

  constexpr void add(Byte b) {
    c1 = static_cast<Byte>(rol1(c1) + b + 9);
    c2 = rol1(static_cast<Byte>(static_cast<Byte>(c2 + 0x5B) ^ b));
  }
  friend constexpr bool operator==(const CheckPair&, const CheckPair&) = default;
};

constexpr CheckPair kStuffedCheckStart{0x31, 0xF7};
// Option-register replies and the legacy image fingerprint.
constexpr CheckPair kOptionCheckStart{0x9B, 0x45};

CheckPair checkPairOver(std::span<const Byte> data, CheckPair start);

// Polynomial 0x1021, MSB first, no reflection, no final xor.
std::uint16_t crc16AugCcitt(std::span<const Byte> data, std::uint16_t start = kCrc16AugCcittStart);
// Polynomial 0x04C11DB7, MSB first, no reflection, no final xor.
std::uint32_t crc32Mpeg2(std::span<const Byte> data, std::uint32_t start = kCrc32Mpeg2Start);

}  // namespace isp
