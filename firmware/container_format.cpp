/*
 * Builds and recognises the markers that tell the entry kinds of a container apart. The halves are
 * stored as complements and turned back on each call; entryMarker joins the two halves, and
 * markerKind compares a window against each kind in turn.
 */
#include "firmware/container_format.h"

#include <algorithm>

namespace isp {
namespace {

// Bitwise complements of the marker halves, one table each; see markerFirstHalf().
constexpr MarkerHalf kFirstHalvesInverted[] = {
    {0x58, 0x52, 0x4C, 0x4A, 0x40, 0x3E, 0x3A, 0x38},
    {0x04, 0x0E, 0x10, 0x16, 0x1A, 0x1C, 0x20, 0x2C},
    {0x04, 0x0E, 0x10, 0x16, 0x1A, 0x1C, 0x20, 0x2C},
};
// Rows are picked by the numeric value of EntryKind, so both tables must keep its order.
constexpr MarkerHalf kSecondHalvesInverted[] = {
    {0x2C, 0x20, 0x1C, 0x1A, 0x16, 0x10, 0x0E, 0x04},
    {0x38, 0x3A, 0x3E, 0x40, 0x4A, 0x4C, 0x52, 0xFE},
    {0x38, 0x3A, 0x3E, 0x40, 0x4A, 0x4C, 0x52, 0xFD},
};

MarkerHalf inverted(const MarkerHalf& h) {
  MarkerHalf out{};
  // The complement is computed as int; the cast keeps its low byte, so 0x0F becomes 0xF0.
  for (std::size_t i = 0; i < h.size(); ++i) out[i] = static_cast<std::uint8_t>(~h[i]);
  return out;
}

constexpr EntryKind kKinds[] = {EntryKind::SizeKeyed, EntryKind::TailRecord, EntryKind::HeadRecord};

}  // namespace

MarkerHalf markerFirstHalf(EntryKind kind) { return inverted(kFirstHalvesInverted[static_cast<int>(kind)]); }
MarkerHalf markerSecondHalf(EntryKind kind) { return inverted(kSecondHalvesInverted[static_cast<int>(kind)]); }

std::array<std::uint8_t, kMarkerBytes> entryMarker(EntryKind kind) {
  std::array<std::uint8_t, kMarkerBytes> m{};
  const MarkerHalf a = markerFirstHalf(kind), b = markerSecondHalf(kind);
  std::copy(a.begin(), a.end(), m.begin());
  std::copy(b.begin(), b.end(), m.begin() + 8);
  return m;
}

std::optional<EntryKind> markerKind(std::span<const std::uint8_t, kMarkerBytes> window) {
  for (EntryKind k : kKinds) {
    const MarkerHalf b = markerSecondHalf(k);
    // Both halves must match; a window that fits none of the kinds gives nullopt.
    if (!std::equal(b.begin(), b.end(), window.begin() + 8)) continue;
    const MarkerHalf a = markerFirstHalf(k);
    if (std::equal(a.begin(), a.end(), window.begin())) return k;
  }
  return std::nullopt;
}

}  // namespace isp
