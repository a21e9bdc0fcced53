#include "sim/loader_pace.h"

#include <algorithm>

#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/timing.h"
#include "sim/boot_loader_model.h"

namespace isp::sim {
namespace {

constexpr std::size_t kBlock = contract::kCompareBlockBytes;
// The quick device's erase and restart (DevicePace::Quick).
constexpr std::uint32_t kEraseMs = 150;
constexpr std::uint32_t kRestartMs = 50;
// The slowest device answers every request other than its flash work (texts,
// versions) this long after it (ms): well inside the shortest wait for a reply the
// updater has (the part-ready query's 400 ms, less the reply's time on the line).
constexpr std::uint32_t kSlowestTurnaroundMs = 100;

}  // namespace

LoaderPace::LoaderPace(const DeviceFamily& family, const DeviceSettings& settings)
    : family_(family),
      settings_(settings),
      flashClass_(flashClassOf(profileOf(settings.type).flash, family.chip.entryKind, family.chip.sizeKind)),
      rng_(settings.jitterSeed) {}

const FlashTiming& LoaderPace::timing() const { return flashTimingOf(flashClass_); }

std::uint32_t LoaderPace::flashMs(DurationSpan perUnitUs, std::uint64_t units, std::uint32_t quickMs) {
  std::uint64_t us = perUnitUs.typical;
  switch (settings_.pace) {
    case DevicePace::Quick: return quickMs;
    case DevicePace::Typical: break;
    case DevicePace::Slowest: us = perUnitUs.maximum; break;
    case DevicePace::Jitter: {
      std::uniform_int_distribution<std::uint32_t> d(perUnitUs.typical, std::max(perUnitUs.typical, perUnitUs.maximum));
      us = d(rng_);
      break;
    }
  }
  return static_cast<std::uint32_t>((us * units + 999) / 1000);
}

std::uint32_t LoaderPace::slowestWithin(std::uint32_t waitMs) {
  // The updater's countdown may be charged with up to one tick of the time before it
  // was set (its ticks count whatever passed since the last one), and it starts as
  // the request leaves, while the device counts from its last byte: two ticks cover
  // both for a short request.
  const std::uint32_t margin = std::max<std::uint32_t>(waitMs / 10, 2 * kTickCapMs);
  return waitMs > margin ? waitMs - margin : 0;
}

std::uint32_t LoaderPace::wakeReplyDelay(std::uint32_t typicalMs, std::uint32_t windowMs, std::uint32_t spentMs) {
  if (windowMs == 0 || settings_.pace == DevicePace::Quick || settings_.pace == DevicePace::Typical) return typicalMs;
  const std::uint32_t last = slowestWithin(windowMs);
  const std::uint32_t slowest = std::max(typicalMs, last > spentMs ? last - spentMs : 0);
  if (settings_.pace == DevicePace::Slowest) return slowest;
  std::uniform_int_distribution<std::uint32_t> d(typicalMs, slowest);
  return d(rng_);
}

std::uint32_t LoaderPace::ackDelay(bool longOperation, int processor, std::uint32_t workMs) {
  if (settings_.pace == DevicePace::Quick) return workMs == 0 ? kOwnTurnaround : workMs;
  if (settings_.pace != DevicePace::Slowest) return turnaround() + workMs;
  CommandTimeoutInput in;
  in.group = sizeKindGroup(family_.chip.sizeKind);
  in.entryKind = family_.chip.entryKind;
  in.deviceType = settings_.type;
  in.processorIndex = static_cast<std::uint8_t>(std::max(0, processor));
  in.longOperation = longOperation;
  return slowestWithin(commandTimeoutMs(in) - kDeadlineExpired);
}

std::uint32_t LoaderPace::turnaround() {
  switch (settings_.pace) {
    case DevicePace::Slowest: return std::max(settings_.turnaroundMs, kSlowestTurnaroundMs);
    case DevicePace::Jitter: {
      std::uniform_int_distribution<std::uint32_t> d(settings_.turnaroundMs,
                                                     std::max(settings_.turnaroundMs, kSlowestTurnaroundMs));
      return d(rng_);
    }
    default: return settings_.turnaroundMs;
  }
}

std::uint32_t LoaderPace::eraseDelay(std::size_t memoryBytes, int processor) {
  if (settings_.eraseMs) return *settings_.eraseMs;
  const FlashTiming& t = timing();
  const std::uint32_t work = flashMs({t.eraseMs.typical * 1000, t.eraseMs.maximum * 1000}, 1, kEraseMs) +
                             (settings_.pace == DevicePace::Quick ? 0 : flashMs(t.eraseBlockUs, memoryBytes / kBlock, 0));
  return ackDelay(true, processor, work);
}

std::uint32_t LoaderPace::restartDelay() {
  const FlashTiming& t = timing();
  return flashMs({t.restartMs.typical * 1000, t.restartMs.maximum * 1000}, 1, kRestartMs);
}

std::uint32_t LoaderPace::optionWriteDelay(int processor) {
  const FlashTiming& t = timing();
  return ackDelay(false, processor, flashMs({t.optionWriteMs.typical * 1000, t.optionWriteMs.maximum * 1000}, 1, 0));
}

}  // namespace isp::sim
