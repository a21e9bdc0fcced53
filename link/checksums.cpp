/*
 * Each function folds the bytes in order into a value that begins at `start`, so passing a result
 * back as `start` continues over the next piece, and empty data returns `start`.
 */
#include "link/checksums.h"

namespace isp {

Byte Sum8(std::span<const Byte> data, Byte start) {
  Byte s = start;
  for (Byte b : data) addWrap(s, b);
  return s;
}

Byte RolSum8(std::span<const Byte> data, Byte start) {
  Byte s = start;
  // The cast drops the carry before the rotation: from 7, byte 0x80 gives 0x87, then 0x0F.
  for (Byte b : data) s = rol1(static_cast<Byte>(s + b));
  return s;
}

std::uint16_t RolSum16(std::span<const Byte> data, std::uint16_t start) {
  std::uint16_t s = start;
  for (Byte b : data) s = rol1(static_cast<std::uint16_t>(s + b));
  return s;
}

CheckPair checkPairOver(std::span<const Byte> data, CheckPair start) {
  CheckPair p = start;
  for (Byte b : data) p.add(b);
  return p;
}

std::uint16_t crc16AugCcitt(std::span<const Byte> data, std::uint16_t start) {
  std::uint16_t crc = start;
  for (Byte b : data) {
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int bit = 0; bit < 8; ++bit) {
      // The cast cuts the promoted int back to 16 bits, or old top bits would pile up above.
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::uint32_t crc32Mpeg2(std::span<const Byte> data, std::uint32_t start) {
  std::uint32_t crc = start;
  for (Byte b : data) {
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      // Unsigned 32-bit shifts drop the top bit themselves, so no cast is needed.
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

}  // namespace isp
