#pragma once
// How a firmware image is laid out, as far as the wire cares: where its
// identification record sits (entry kind) and which chip memory it fills (size
// kind). The link's time-outs and timing command depend on them, so they live
// here rather than with the firmware set that stores the images.
#include <cstdint>

namespace isp {

enum class EntryKind : std::uint8_t { SizeKeyed = 0, TailRecord = 1, HeadRecord = 2 };

enum class SizeKind : std::uint8_t {
  SK1 = 1, SK2, SK3, SK4, SK5, SK6, SK7, SK8, SK9, SK10, SK11, SK12, SK13, SK14, SK15, SK16, SK17,
  SK18, SK19, SK20, SK21, SK22, SK23, SK24, SK25, SK26, SK27, SK28, SK29, SK30, SK31, SK32, SK33
};
constexpr int kSizeKindCount = 33;

}  // namespace isp
