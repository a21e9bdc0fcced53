#include "sim/line.h"

#include <algorithm>

namespace isp::sim {

std::optional<Byte> acrossLine(Byte b, const LineSettings& from, const LineSettings& to) {
  if (from == to) return b;
  if (to.baud != 0 && from.baud != 0 && to.baud * 2 < from.baud) return std::nullopt;
  return static_cast<Byte>(b ^ 0xA5) | 0x80;
}

std::uint64_t LinePacer::arrival(std::uint64_t nowNs, const LineSettings& line) {
  busyUntilNs_ = std::max(busyUntilNs_, nowNs) + byteTimeNs(line);
  return busyUntilNs_;
}

std::int64_t burstWakeNs(std::uint64_t firstNs, std::uint64_t lastNs, std::uint64_t nowNs) {
  if (firstNs <= nowNs) return 0;
  const std::uint64_t batchEnd = nowNs + static_cast<std::uint64_t>(kBurstBatchNs);
  const std::uint64_t at = firstNs > batchEnd ? firstNs : std::min(lastNs, batchEnd);
  return static_cast<std::int64_t>(at > nowNs ? at - nowNs : 0);
}

}  // namespace isp::sim
