/*
 * Supplies millisecond ticks and sleeps from the standard library.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace isp {

std::uint32_t SystemClock::tickCount() {
  using namespace std::chrono;
  // The cast wraps after 2^32 ms, about 49.7 days.
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::sleepMs(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace isp
