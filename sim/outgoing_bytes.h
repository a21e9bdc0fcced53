#pragma once
// A device's bytes waiting to leave on the line, each with the moment it is due.
// Bytes leave in the order they were queued; a byte is never handed out before
// its time (times are compared as a wrapping millisecond clock).
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "sim/line_device.h"

namespace isp::sim {

class OutgoingBytes {
 public:
  void push(std::span<const Byte> bytes, std::uint32_t dueMs, LineSettings line) {
    for (Byte b : bytes) queue_.push_back({b, dueMs, line});
  }

  // The bytes due by nowMs, oldest first; later ones stay queued.
  std::vector<WireByte> takeDue(std::uint32_t nowMs) {
    std::vector<WireByte> due;
    while (!queue_.empty() && static_cast<std::int32_t>(nowMs - queue_.front().dueMs) >= 0) {
      due.push_back(queue_.front());
      queue_.pop_front();
    }
    return due;
  }

  // When the first queued byte is due, if any is queued.
  std::optional<std::uint32_t> nextDue() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().dueMs;
  }

 private:
  std::deque<WireByte> queue_;
};

}  // namespace isp::sim
