#pragma once
// How fast the simulated loader does its flash work and answers, as its DevicePace
// says: the time of each flash operation and of each reply. Jittering durations are
// drawn from the pace's own generator, in the order the model asks for them, so a
// run with the same seed repeats exactly.
#include <cstddef>
#include <cstdint>
#include <random>

#include "link/flash_timing.h"
#include "sim/device_family.h"

namespace isp::sim {

struct DeviceSettings;

class LoaderPace {
 public:
  // As a delay: the device's own turnaround, drawn when the reply is queued.
  static constexpr std::uint32_t kOwnTurnaround = 0xFFFFFFFFu;

  LoaderPace(const DeviceFamily& family, const DeviceSettings& settings);

  // The figures of the loader's flash class.
  const FlashTiming& timing() const;
  // A flash operation's time (µs figures of its flash class, times `units`): as the
  // pace says; `quickMs` for the quick device.
  std::uint32_t flashMs(DurationSpan perUnitUs, std::uint64_t units, std::uint32_t quickMs);
  // How long before an answer the updater waits `waitMs` for (its whole wait) the
  // slowest device sends it: inside the wait by a tenth of it, at least 100 ms.
  static std::uint32_t slowestWithin(std::uint32_t waitMs);
  // When a first reply of a wake-up (greeting, "?", answer, ready text) goes out:
  // typicalMs, or as the pace says up to just inside the updater's wait of windowMs
  // for it (0: the updater waits without limit, and typicalMs holds), of which
  // spentMs have passed before the delay starts.
  std::uint32_t wakeReplyDelay(std::uint32_t typicalMs, std::uint32_t windowMs, std::uint32_t spentMs = 0);
  // The reply delay of an acknowledgement the updater waits for as a command's
  // (long: erase and the like), for an operation taking `workMs`.
  std::uint32_t ackDelay(bool longOperation, int processor, std::uint32_t workMs);
  // From the end of a request to the start of its answer.
  std::uint32_t turnaround();
  std::uint32_t eraseDelay(std::size_t memoryBytes, int processor);
  std::uint32_t restartDelay();
  std::uint32_t optionWriteDelay(int processor);

 private:
  const DeviceFamily& family_;
  const DeviceSettings& settings_;
  FlashClass flashClass_;
  std::mt19937 rng_;
};

}  // namespace isp::sim
