#pragma once
// The user who switches a device off and on a while after each restart request of
// the updater, as one does for devices whose loader is reached only from power-on.
// Nobody switches a device off whose loader came up again since the request (the
// updater may be in a session with it), nor one that has left by itself (it comes
// back on its own, and a power cycle would cut its absence short).
#include <cstdint>
#include <optional>

#include "sim/boot_loader_model.h"

namespace isp::sim {

class PowerCycleUser {
 public:
  explicit PowerCycleUser(std::uint32_t afterMs) : afterMs_(afterMs) {}

  // Looks at the device at nowMs; switches it off and on when the time has come.
  // True when it did.
  bool watch(BootLoaderModel& device, std::uint32_t nowMs);
  // The user was asked to do it now (a signal): done, and nothing stays pending.
  void cycleNow(BootLoaderModel& device, std::uint32_t nowMs);
  bool armed() const { return at_.has_value(); }

 private:
  std::uint32_t afterMs_;
  std::optional<std::uint32_t> at_;
  int requestsSeen_ = 0;
  std::uint64_t loaderStartsAtRequest_ = 0;
};

}  // namespace isp::sim
