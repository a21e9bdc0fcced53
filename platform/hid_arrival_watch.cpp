/*
 * Keeps a sorted snapshot of the enumerated devices and compares a fresh one with it once the
 * period has passed.
 */
#include "platform/hid_arrival_watch.h"

#include <algorithm>

namespace isp {

HidArrivalWatch::HidArrivalWatch(Clock& clock, Enumerate enumerate)
    : clock_(clock), enumerate_(std::move(enumerate)) {
  seen_ = look();
}

std::vector<HidDeviceInfo> HidArrivalWatch::look() {
  // Stamped before enumerating, so the time that takes counts towards the period.
  lastLook_ = clock_.tickCount();
  std::vector<HidDeviceInfo> devices = enumerate_();
  // The system's enumeration order is not promised to stay the same.
  std::sort(devices.begin(), devices.end(),
            [](const HidDeviceInfo& a, const HidDeviceInfo& b) { return a.path < b.path; });
  return devices;
}

bool HidArrivalWatch::changed() {
  // Unsigned subtraction stays right when the tick count wraps: 20 - 4294967286 gives 30.
  if (clock_.tickCount() - lastLook_ < kPeriodMs) return false;
  std::vector<HidDeviceInfo> now = look();
  if (now == seen_) return false;
  seen_ = std::move(now);
  return true;
}

}  // namespace isp
