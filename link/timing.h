#pragma once
// The rules of the polling clock and of the acknowledged command, without any I/O:
// how a tick counts the deadline down, how long a command waits for its
// acknowledgement, and what a timing value becomes on the wire. The loops that
// apply them belong to the link (channel.h).
#include <cstdint>
#include <optional>

#include "link/image_kind.h"
#include "platform/bytes.h"

namespace isp {

// A wait has expired once the countdown is below this (ms): a wait set to t lasts
// about t - 200 ms, and a countdown never reaches 0 unless something stalls.
constexpr std::uint32_t kDeadlineExpired = 200;
// One tick advances the countdown by at most this (ms), so a modal dialog or any
// other long pause costs a running wait no more than 100 ms.
constexpr std::uint32_t kTickCapMs = 100;

// Counts the deadline down by the time since the last tick (capped); 0 means off.
// True when it ran out just now: it is then left at 1 and the run must abort.
bool advanceDeadline(std::uint32_t& deadline, std::uint32_t elapsedMs);

// Groups of image size kinds that share time-outs and the timing command.
enum class SizeKindGroup : std::uint8_t { A, B, C, D, E, None };
SizeKindGroup sizeKindGroup(std::optional<SizeKind> kind);

// What the acknowledgement wait of a command depends on.
struct CommandTimeoutInput {
  SizeKindGroup group = SizeKindGroup::None;
  EntryKind entryKind = EntryKind::SizeKeyed;
  std::uint16_t deviceType = 0;
  std::uint8_t processorIndex = 0;
  bool longOperation = false;
};
// Milliseconds `SendCommand` waits for the acknowledgement after each write.
std::uint32_t commandTimeoutMs(const CommandTimeoutInput& in);

// The command that tells the loader a timing value, or nothing when the image's
// loader takes none (record images, groups A to D).
std::optional<Bytes> timingCommand(std::uint16_t value, bool doubleTiming, EntryKind entryKind,
                                   SizeKindGroup group);

}  // namespace isp
