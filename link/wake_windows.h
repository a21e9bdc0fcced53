#pragma once
// How long the updater waits for the first replies of a wake-up: the greeting, the
// "?" after a wake message or after the agreed greeting, and the ready text. The
// updater's entry routines wait by these figures and the simulated loaders read the
// same ones, so the slowest device a run must survive answers just inside them.
// All in ms.
#include <cstdint>

#include "link/device_profile.h"

namespace isp {

// A soft wait ends, without failing, once its countdown drops below this.
constexpr std::uint32_t kSoftWaitEndMs = 200;
// The "?" after a wake message, a speed command or a start of the fixed-speed and
// keypad routines.
constexpr std::uint32_t kWakeQuestionMs = 1200;
// The "?" after the agreed greeting (or the plain greeting's block).
constexpr std::uint32_t kGreetingQuestionMs = 1200;
// The ready text after "Start ISP mode": a soft wait.
constexpr std::uint32_t kReadyTextMs = 1400;
// The greeting in the pass after an update, where the row's restart form has one.
constexpr std::uint32_t kRestartGreetingAfterUpdateMs = 6000;

// By when, after its wake-up went out, the updater must have the eight-"?" greeting
// of a loader woken by that wake-up; 0 when it waits without limit (or the row's
// loader does not greet after a wake-up). Bus keypads: the unattended figure, which
// an attended run's open wait includes.
std::uint32_t greetingWithinMs(const DeviceProfile& profile);
// The same for the greeting after the device restarted in the pass after an update.
std::uint32_t restartGreetingWithinMs(const DeviceProfile& profile);
// By when, after the wake message (or the speed command), the "?" must be there on
// the first try of the row's procedure; 0 where the row waits otherwise.
std::uint32_t wakeQuestionWithinMs(const DeviceProfile& profile);

}  // namespace isp
