/*
 * Works out link timing with functions that keep no state of their own: counting a wait down,
 * choosing how long a command waits, and encoding a timing value. The group found by sizeKindGroup
 * is an input to both commandTimeoutMs and timingCommand.
 */
#include "link/timing.h"

#include "link/device_contract.h"
#include "link/device_profile.h"

namespace isp {
namespace {

// Both ends belong to the range, and matching relies on the order of the SizeKind enumerators.
struct GroupRow {
  SizeKind first;
  SizeKind last;
  SizeKindGroup group;
};
constexpr GroupRow kGroups[] = {
    {SizeKind::SK1, SizeKind::SK18, SizeKindGroup::A},  {SizeKind::SK19, SizeKind::SK20, SizeKindGroup::B},
    {SizeKind::SK21, SizeKind::SK29, SizeKindGroup::C}, {SizeKind::SK30, SizeKind::SK30, SizeKindGroup::D},
    {SizeKind::SK31, SizeKind::SK32, SizeKindGroup::E},
};

// Acknowledgement waits by group (ms): a short command, then a long one (erase,
// blank check). A zero short wait keeps the standard 1,200 ms.
struct GroupTimeout {
  SizeKindGroup group;
  std::uint32_t shortMs;
  std::uint32_t longMs;
};
constexpr std::uint32_t kStandardAckMs = 1200;
constexpr GroupTimeout kGroupTimeouts[] = {
    {SizeKindGroup::A, 0, 20000}, {SizeKindGroup::B, 0, 30000}, {SizeKindGroup::C, 0, 10000},
    {SizeKindGroup::D, 0, 60000}, {SizeKindGroup::E, 3000, 60000},
};

// Long operations of the record images (ms).
constexpr std::uint32_t kRecordImageLongMs = 12000;
// Second-generation panels: main processor, then the forwarded one (ms).
constexpr std::uint32_t kSecondGenMainLongMs = 60000;
constexpr std::uint32_t kSecondGenSubLongMs = 6000;
// Bus modules 210..214 erase quickly (ms).
constexpr std::uint32_t kQuickBusModuleLongMs = 4000;


}  // namespace

// With 250 left, a tick of 500 ms is capped to 100 and leaves 150.
bool advanceDeadline(std::uint32_t& deadline, std::uint32_t elapsedMs) {
  if (elapsedMs > kTickCapMs) elapsedMs = kTickCapMs;
  if (elapsedMs == 0 || deadline == 0) return false;
  deadline = deadline > elapsedMs ? deadline - elapsedMs : 0;
  if (deadline != 0) return false;
  // 1 and not 0, because 0 would read as switched off, while 1 still counts as expired. Unless the
  // caller resets it, the next tick with time elapsed returns true again.
  deadline = 1;
  return true;
}

SizeKindGroup sizeKindGroup(std::optional<SizeKind> kind) {
  if (!kind) return SizeKindGroup::None;
  for (const GroupRow& row : kGroups)
    if (*kind >= row.first && *kind <= row.last) return row.group;
  return SizeKindGroup::None;
}

// Later rules override earlier ones, so their order matters. A long operation in group C starts at
// 10,000 ms, drops to 6,000 for processor 1 of a second-generation panel, and to 4,000 if the
// device has quickLongOperations. Group None matches no row and keeps the standard wait unless a
// later rule applies.
std::uint32_t commandTimeoutMs(const CommandTimeoutInput& in) {
  std::uint32_t t = kStandardAckMs;
  for (const GroupTimeout& row : kGroupTimeouts) {
    if (row.group != in.group) continue;
    if (row.shortMs != 0) t = row.shortMs;
    if (in.longOperation) t = row.longMs;
  }
  // Short commands stop here: entry kind and device affect long operations only.
  if (!in.longOperation) return t;
  if (in.entryKind == EntryKind::TailRecord || in.entryKind == EntryKind::HeadRecord) t = kRecordImageLongMs;
  const DeviceProfile& device = profileOf(in.deviceType);
  if (device.secondGenPanel) {
    if (in.processorIndex == 0) t = kSecondGenMainLongMs;
    if (in.processorIndex == 1) t = kSecondGenSubLongMs;
  }
  if (device.quickLongOperations) t = kQuickBusModuleLongMs;
  return t;
}

std::optional<Bytes> timingCommand(std::uint16_t value, bool doubleTiming, EntryKind entryKind,
                                   SizeKindGroup group) {
  if (entryKind == EntryKind::TailRecord || entryKind == EntryKind::HeadRecord) return std::nullopt;
  if (group == SizeKindGroup::A || group == SizeKindGroup::B || group == SizeKindGroup::C ||
      group == SizeKindGroup::D)
    return std::nullopt;
  // Group E gets a fixed command, whatever value and doubleTiming say; only group None goes on to
  // the computed one.
  if (group == SizeKindGroup::E) return Bytes(contract::loader::kFixedTiming.begin(), contract::loader::kFixedTiming.end());
  std::uint32_t v = value;
  if (doubleTiming) v *= 2;
  // The loader counts up to overflow: it takes 65,536 - v, low byte first.
  const auto w = static_cast<std::uint16_t>(65536u - v);
  // A value of 1,000, doubled to 2,000, gives 63,536 or F830 hex, sent as 30 F8 after the command
  // byte.
  return Bytes{contract::loader::kTiming, static_cast<Byte>(w & 0xFF), static_cast<Byte>(w >> 8)};
}

}  // namespace isp
