#pragma once
// Arrival and removal of HID devices, found by enumerating again and comparing with
// the previous look. Enumeration happens at most once per period (it reads sysfs
// and the devices' strings), so callers may ask on every pump round.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_device.h"

namespace isp {

class HidArrivalWatch {
 public:
  using Enumerate = std::function<std::vector<HidDeviceInfo>()>;
  static constexpr std::uint32_t kPeriodMs = 100;

  // Takes the first look at once, so only later differences count as changes.
  HidArrivalWatch(Clock& clock, Enumerate enumerate);

  // True when a look taken now (the period having passed) differs from the previous
  // one: a device came, went, or came back under other strings.
  bool changed();

 private:
  std::vector<HidDeviceInfo> look();

  Clock& clock_;
  Enumerate enumerate_;
  std::uint32_t lastLook_ = 0;
  std::vector<HidDeviceInfo> seen_;
};

}  // namespace isp
