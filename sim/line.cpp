#include "sim/line.h"

#include <algorithm>

namespace isp::sim {

std::optional<Byte> acrossLine(Byte b, const LineSettings& from, const LineSettings& to) {
  if (from == to) return b;
  if (to.baud != 0 && from.baud != 0 && to.baud * 2 < from.baud) return std::nullopt;
  return static_cast<Byte>(b ^ 0xA5) | 0x80;
}

std::uint64_t LinePacer::arrival(std::uint64_t nowUs, std::uint32_t baud) {
  busyUntilUs_ = std::max(busyUntilUs_, nowUs) + byteTimeUs(baud);
  return busyUntilUs_;
}

std::int64_t burstWakeUs(std::uint64_t firstUs, std::uint64_t lastUs, std::uint64_t nowUs) {
  if (firstUs <= nowUs) return 0;
  const std::uint64_t batchEnd = nowUs + static_cast<std::uint64_t>(kBurstBatchUs);
  const std::uint64_t at = firstUs > batchEnd ? firstUs : std::min(lastUs, batchEnd);
  return static_cast<std::int64_t>(at > nowUs ? at - nowUs : 0);
}

}  // namespace isp::sim
