#pragma once
// Layout of the firmware container appended to the updater's executable.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "firmware/firmware_set.h"

namespace isp {

// The executable's own code lies before this offset; entries are searched from here.
constexpr std::int64_t kContainerScanStart = 541'184;
constexpr std::size_t kMarkerBytes = 16;
constexpr std::size_t kLengthFieldBytes = 4;

using MarkerHalf = std::array<std::uint8_t, 8>;

// First and second half of the marker of an entry kind. The halves are kept apart
// (and stored inverted), so the executable never holds a whole marker for the scan
// to find among its own bytes.
MarkerHalf markerFirstHalf(EntryKind kind);
MarkerHalf markerSecondHalf(EntryKind kind);
std::array<std::uint8_t, kMarkerBytes> entryMarker(EntryKind kind);

// The kind whose marker the last 16 bytes form, if any.
std::optional<EntryKind> markerKind(std::span<const std::uint8_t, kMarkerBytes> window);

}  // namespace isp
