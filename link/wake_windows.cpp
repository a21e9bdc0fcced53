/*
 * Turns a device profile into three time limits, chosen by its wake procedure and, for bus
 * keypads, by the kind of greeting. The functions are pure lookups: they keep no state, do no
 * waiting and can be called in any order. A procedure that a switch does not name gives 0, so
 * callers must not take 0 for a deadline that has already passed.
 */
#include "link/wake_windows.h"

namespace isp {

std::uint32_t greetingWithinMs(const DeviceProfile& profile) {
  switch (profile.wake.procedure) {
    case WakeProcedure::RequestGreeting:
    case WakeProcedure::EncryptedStart:
    case WakeProcedure::FrameGreeting: return profile.wake.greetingMs;
    case WakeProcedure::BusKeypad:
      switch (profile.bus.greeting) {
        case BusGreeting::Standard:
        case BusGreeting::Attended:
        case BusGreeting::Plain:
        case BusGreeting::Filler: return profile.bus.greetingMs;
        case BusGreeting::Challenge:
        case BusGreeting::PowerCycle: return 0;
      }
      // Reached by a greeting value that the inner switch does not list; it has no default of its
      // own.
      return 0;
    default: return 0;
  }
}

std::uint32_t restartGreetingWithinMs(const DeviceProfile& profile) {
  switch (profile.wake.procedure) {
    case WakeProcedure::RequestGreeting:
    case WakeProcedure::EncryptedStart: return kRestartGreetingAfterUpdateMs;
    case WakeProcedure::FrameGreeting: return profile.restartGreetingUntimed ? 0 : kRestartGreetingAfterUpdateMs;
    case WakeProcedure::BusKeypad:
      // Challenge gets greetingMs here although the first wake-up gives it 0; PowerCycle stays at
      // 0 in both.
      return profile.bus.greeting == BusGreeting::PowerCycle ? 0 : profile.bus.greetingMs;
    default: return 0;
  }
}

std::uint32_t wakeQuestionWithinMs(const DeviceProfile& profile) {
  switch (profile.wake.procedure) {
    // Hard waits by the row's deadline.
    case WakeProcedure::WakeMessage:
    case WakeProcedure::AtWake:
    case WakeProcedure::GreetingAnswer: return profile.wake.deadlineMs;
    // Soft waits: they end once the countdown drops below the soft end.
    case WakeProcedure::SpeedSweep:
    // 1200 - 200 = 1000 ms.
    case WakeProcedure::KeypadFallback: return kWakeQuestionMs - kSoftWaitEndMs;
    // Without listed speeds the result is 0.
    case WakeProcedure::RetrySpeeds: return profile.wake.bauds.empty() ? 0 : kWakeQuestionMs - kSoftWaitEndMs;
    case WakeProcedure::FixedSpeed: return kWakeQuestionMs;
    default: return 0;
  }
}

}  // namespace isp
