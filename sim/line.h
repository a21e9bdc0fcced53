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
// per byte, eleven with a parity bit. Times in nanoseconds: a byte at 115,200 baud takes 86.8 µs, and
// rounding it to whole microseconds would slow the line by a fifth of a percent.
// A paced line hands each byte on when its last bit has arrived.
class LinePacer {
 public:
  // The time (ns) at which a byte handed over at `nowNs` has fully arrived.
  std::uint64_t arrival(std::uint64_t nowNs, const LineSettings& line);
  void reset() { busyUntilNs_ = 0; }

 private:
  std::uint64_t busyUntilNs_ = 0;
};

// Bytes in the middle of a burst are handed on in batches at most this far apart
// (ns) rather than one wake-up per byte (87 µs at 115,200 baud); the last byte of a
// burst, the one the other side waits for, is handed on at its own time. A
// device's clock counts milliseconds, so it sees no difference.
constexpr std::int64_t kBurstBatchNs = 1'000'000;

// How long (ns from nowNs) to sleep for a queue of bytes due at `firstNs` ..
// `lastNs`: until the first, but not less than a batch unless the last falls due
// sooner. 0 when something is due now.
std::int64_t burstWakeNs(std::uint64_t firstNs, std::uint64_t lastNs, std::uint64_t nowNs);

// The line time of one byte, in ns: ten bits, eleven with parity.
constexpr std::uint64_t byteTimeNs(std::uint32_t baud) { return baud == 0 ? 0 : 10'000'000'000ull / baud; }
constexpr std::uint64_t byteTimeNs(const LineSettings& line) {
  return line.parity == 'N' ? byteTimeNs(line.baud) : line.baud == 0 ? 0 : 11'000'000'000ull / line.baud;
}

}  // namespace isp::sim
