#include "sim/power_cycle_user.h"

namespace isp::sim {

bool PowerCycleUser::watch(BootLoaderModel& device, std::uint32_t nowMs) {
  if (device.restartRequests() != requestsSeen_) {
    requestsSeen_ = device.restartRequests();
    at_ = nowMs + afterMs_;
    loaderStartsAtRequest_ = device.loaderStarts();
  }
  // A device whose loader came up since answers (the updater may be in a session with
  // it again): no user switches it off then. One that was merely spoken to still sits
  // in its application, deaf to the updater, and needs the power cycle.
  if (at_ && device.loaderStarts() != loaderStartsAtRequest_) at_.reset();
  // One that left by itself (its reset request, a restart through its challenge)
  // comes back by itself.
  if (at_ && !device.present(nowMs)) at_.reset();
  // A device still programming itself is switched off once its report is out.
  if (at_ && static_cast<std::int32_t>(nowMs - *at_) >= 0 && !device.programmingItself() && !device.sending()) {
    at_.reset();
    device.powerCycle(nowMs);
    return true;
  }
  return false;
}

void PowerCycleUser::cycleNow(BootLoaderModel& device, std::uint32_t nowMs) {
  at_.reset();
  device.powerCycle(nowMs);
}

}  // namespace isp::sim
