#pragma once
// The serial line between the updater and a simulated device: the settings each
// end uses, what a byte becomes when they differ, and the pace the line allows.
#include <cstdint>
#include <optional>

#include "platform/bytes.h"

namespace isp::sim {

struct LineSettings {
  std::uint32_t baud = 0;
  char parity = 'N';  // 'N', 'E' or 'O'
  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// A byte sent with `from` as the receiver set to `to` hears it: unchanged when both
// agree; otherwise a framing error that the receiver still stores as a byte with the
// top bit set (never an ASCII answer such as "?" or "+"), or nothing at all when
// the receiver runs more than twice as slow as the sender (it misses the start bit).
std::optional<Byte> acrossLine(Byte b, const LineSettings& from, const LineSettings& to);

// Bytes leave no faster than the line allows: ten bits (start, eight data, stop)
// per byte. Times in microseconds so that 115,200 baud (87 µs a byte) is exact
// enough; a paced line hands each byte on when its last bit has arrived.
class LinePacer {
 public:
  // The time (µs) at which a byte handed over at `nowUs` has fully arrived.
  std::uint64_t arrival(std::uint64_t nowUs, std::uint32_t baud);
  void reset() { busyUntilUs_ = 0; }

 private:
  std::uint64_t busyUntilUs_ = 0;
};

// Bytes in the middle of a burst are handed on in batches at most this far apart
// (µs) rather than one wake-up per byte (87 µs at 115,200 baud); the last byte of a
// burst, the one the other side waits for, is handed on at its own time. A
// device's clock counts milliseconds, so it sees no difference.
constexpr std::int64_t kBurstBatchUs = 1000;

// How long (µs from nowUs) to sleep for a queue of bytes due at `firstUs` ..
// `lastUs`: until the first, but not less than a batch unless the last falls due
// sooner. 0 when something is due now.
std::int64_t burstWakeUs(std::uint64_t firstUs, std::uint64_t lastUs, std::uint64_t nowUs);

constexpr std::uint64_t byteTimeUs(std::uint32_t baud) { return baud == 0 ? 0 : (10'000'000ull + baud - 1) / baud; }

}  // namespace isp::sim
