/*
 * Holds the fixed table that says how each size kind's program memory is walked, and finds the row
 * for a given kind. Comparison, writing and the packing tool's memory check read the same rows, so
 * a change to one row reaches them all. Lookup is by size kind, with the legacy image as the
 * fallback; the block-24 rule is separate because it goes by device type.
 */
#include "firmware/memory_blocks.h"

#include "link/device_profile.h"

namespace isp {
namespace {

using K = SizeKind;
constexpr BlockAddressForm kMsb3{3, true, 0, 0, 0};
constexpr BlockAddressForm kLsb3{3, false, 0, 0, 0};
constexpr BlockAddressForm kStm8Banked{3, true, 0x8000, 1024, 0x4000};
// Table rows also fill in the table offset and entry count. SK2, for example, compares 224 blocks
// of 128 bytes, which is 0x7000 bytes, and its table starts at exactly 0x7000.
constexpr auto T = ExpectedValue::Table;
constexpr auto S = ExpectedValue::Signature;
// Rows checked by sum pair or signature have no table in the image, so their table offset and
// entry count are 0 and must not be used.
constexpr auto P = ExpectedValue::SumPair;

// compare, verify, write, first block, address, expected, table offset, entries, blank step
constexpr MemoryRow kRows[] = {
    {K::SK1, 192, 192, 193, 0, kMsb3, T, 0x6080, 192, 1},
    {K::SK2, 224, 224, 224, 0, kMsb3, T, 0x7000, 224, 3},
    {K::SK3, 416, 416, 416, 0, kMsb3, T, 0xD000, 416, 39},
    {K::SK4, 448, 448, 448, 0, kMsb3, T, 0xE000, 448, 36},
    {K::SK5, 480, 480, 480, 0, kMsb3, T, 0xF000, 480, 35},
    {K::SK6, 896, 896, 896, 0, kMsb3, T, 0x1C000, 896, 16},
    {K::SK7, 912, 912, 912, 0, kMsb3, T, 0x1C800, 912, 16},
    {K::SK8, 960, 960, 960, 0, kLsb3, P, 0, 0, 17},
    {K::SK9, 1888, 1920, 1920, 0, kMsb3, T, 0x3C000, 1920, 7},
    {K::SK10, 7702, 7702, 7702, 0, kMsb3, T, 0xF0AE0, 1984, 6},
    {K::SK11, 1984, 1984, 1984, 0, kMsb3, T, 0x3E000, 1984, 8},
    {K::SK12, 1984, 1985, 1985, 0, kMsb3, T, 0x3E080, 1985, 128},
    {K::SK13, 10048, 10048, 10050, 0, kMsb3, T, 0x13A100, 10048, 64},
    {K::SK14, 4032, 4032, 4032, 0, kMsb3, T, 0x7E000, 4032, 4},
    {K::SK15, 7936, 7968, 7968, 0, kMsb3, T, 0xF9000, 7968, 2},
    {K::SK16, 7936, 7968, 7968, 0, kMsb3, T, 0xF9000, 7936, 2},
    {K::SK17, 8064, 8064, 8064, 0, kMsb3, T, 0xFC000, 8064, 2},
    {K::SK18, 8064, 8096, 8096, 0, kMsb3, T, 0xFD000, 8096, 2},
    {K::SK19, 16256, 16256, 16256, 0, kMsb3, T, 0x1FC000, 16256, 1},
    {K::SK20, 9500, 9600, 9600, 0, kMsb3, T, 0x12C000, 9500, 52},
    {K::SK21, 50, 50, 50, 0, {3, true, 0x8700, 0, 0}, S, 0, 0, 327},
    {K::SK22, 64, 64, 64, 20, {3, true, 0x8000, 0, 0}, T, 0x2000, 64, 372},
    {K::SK23, 256, 256, 256, 20, {3, true, 0x8000, 256, 0x4000}, T, 0x8400, 256, 69},
    {K::SK24, 800, 800, 800, 0, {3, true, 0x9000, 0, 0}, T, 0x19000, 800, 32},
    {K::SK25, 1000, 1000, 1000, 0, {3, true, 0x8C00, 0, 0}, T, 0x1F400, 1000, 32},
    {K::SK26, 1040, 1040, 1040, 20, kStm8Banked, T, 0x20800, 1040, 32},
    {K::SK27, 256, 256, 256, 20, kStm8Banked, T, 0x8000, 256, 32},
    {K::SK28, 512, 512, 512, 20, kStm8Banked, T, 0x10000, 512, 32},
    {K::SK29, 1024, 1024, 1024, 20, kStm8Banked, T, 0x20000, 1024, 32},
    {K::SK30, 4096, 4096, 4096, 0, kLsb3, P, 0, 0, 4},
    {K::SK31, 448, 448, 448, 0, {2, false, 0x1000, 0, 0}, P, 0, 0, 32},
    {K::SK32, 224, 224, 224, 0, {2, false, 0x8000, 0, 0}, P, 0, 0, 64},
    {K::SK33, 512, 512, 512, 0, {2, false, 0, 0, 0}, P, 0, 0, 32},
};
// 256 blocks of 128 bytes make 32,768 bytes, the whole 32 KiB image.
constexpr MemoryRow kLegacy32k{std::nullopt, 256, 256, 256, 0, {2, false, 0, 0, 0}, P, 0, 0, 64};

}  // namespace

// The returned reference points at constant static data, so callers may keep it.
const MemoryRow& memoryRowOf(std::optional<SizeKind> kind) {
  if (kind)
    for (const MemoryRow& row : kRows)
      if (row.kind == kind) return row;
  // Reached without a kind, and also by a kind that has no row in kRows, so a new size kind needs
  // its own row to avoid being walked as a legacy image.
  return kLegacy32k;
}

bool startsAtBlock24(std::uint16_t type) { return profileOf(type).startsAtBlock24; }

}  // namespace isp
