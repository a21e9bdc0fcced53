#pragma once
// Every value a device's boot loader and this program must agree on, in one place.
// The updater, the device simulator and the packing tool all take them from here,
// so the two sides of the wire cannot drift apart. Values shared with the permission
// server are secrets and live in the settings instead (with their defaults).
#include <array>
#include <cstddef>
#include <cstdint>

namespace isp::contract {

// ---- Firmware container cipher ----------------------------------------------------
// Starting key and sum of the payload cipher, reset for every entry. Whatever packs
// containers (isp-pack) must use the same pair, or every trailer check fails.
inline constexpr std::uint32_t kContainerKeyInit = 0x6A09E667u;
inline constexpr std::uint32_t kContainerSumInit = 0xBB67AE85u;

// ---- Wake-up strings and boot-loader commands ------------------------------------


// ---- Stream scrambler --------------------------------------------------------------


// ---- Encrypted block exchange ------------------------------------------------------


// ---- Block checksums of comparison tables ------------------------------------------
// A comparison request names one 128-byte block of program memory; the boot loader
// answers with a 32-bit value computed over the block as it sits in its memory.
inline constexpr std::size_t kCompareBlockBytes = 128;

// The block signature: from a seed, per byte i: add the byte, fold bits 7..14 down by
// three, add i mod 7, rotate left by one.
inline constexpr std::uint32_t blockSignature(std::uint32_t seed, const std::uint8_t* block) {
  std::uint32_t v = seed;
  for (std::uint32_t i = 0; i < kCompareBlockBytes; ++i) {
    v += block[i];
    v ^= (v & 0x7F80u) >> 3;
    v += i % 7;
    v = (v << 1) | (v >> 31);
  }
  return v;
}

// Images whose size kind carries a comparison table store, per block, the value the
// boot loader computes for that block: the signature from this fixed seed, so the
// answer depends only on the block's content, not on where the loader maps it.
inline constexpr std::uint32_t kTableChecksumSeed = 0x3C6EF372u;
inline constexpr std::uint32_t tableBlockChecksum(const std::uint8_t* block) {
  return blockSignature(kTableChecksumSeed, block);
}

}  // namespace isp::contract
