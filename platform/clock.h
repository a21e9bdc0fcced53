#pragma once
#include <cstdint>

namespace isp {

// Millisecond tick count (wraps at 2^32, like the tick counts devices are timed against)
// and a plain sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint32_t tickCount() = 0;
  virtual void sleepMs(std::uint32_t ms) = 0;
};

// Monotonic clock of the running system.
class SystemClock final : public Clock {
 public:
  std::uint32_t tickCount() override;
  void sleepMs(std::uint32_t ms) override;
};

}  // namespace isp
