#pragma once
// Old 32 KiB and 64 KiB images carry no readable version record; their version is
// recognised from a fingerprint of their last 128 bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "firmware/identification.h"

namespace isp {

using LegacyFingerprint = std::uint16_t;

struct LegacyVersionRow {
  LegacyFingerprint fingerprint;
  // Bit 15: 24 MHz clock; bits 8..11 major digit; bits 4..7 and 0..3 the minor digits.
  std::uint16_t code;
};

// 1,080 rows ascending by fingerprint: versions 1.00..9.59, each for 24 and 12 MHz.
std::span<const LegacyVersionRow> LegacyVersionTable();

// Images built before version records existed were marked with this fingerprint.
constexpr LegacyFingerprint kPrototypeFingerprint = 0x9BBE;

std::optional<std::uint16_t> legacyVersionCode(LegacyFingerprint fingerprint);

// The two-byte running sum over the fingerprint bytes, from (0x9B, 0x45).
LegacyFingerprint legacyFingerprintOf(std::span<const std::uint8_t> bytes);

struct LegacyIdentification {
  Identification id;
  bool clock24MHz = true;
};

// A class-3 record B wins; otherwise the fingerprint decides ("prototype", a
// version with its clock, or "unknown").
LegacyIdentification LegacyVersionLookup(std::string_view recordB, LegacyFingerprint fingerprint);

}  // namespace isp
