#pragma once
// What the updater knows about the modules on a bus: one record per bus address,
// the broadcast address the bus answers to, and the user's choice of modules.
#include <bitset>
#include <cstdint>
#include <vector>

#include "firmware/device_catalogue.h"
#include "platform/bytes.h"
#include "platform/selection_dialogs.h"

namespace isp {

constexpr std::uint16_t kBusAddressCount = 1024;
// Reaches every module of an expander or controller-159 bus.
constexpr std::uint16_t kBusBroadcast = 1024;

// A record's state: one of these, or the module's device type once it is read.
constexpr std::int16_t kModuleAbsent = 0;
constexpr std::int16_t kModuleUnread = -1;
constexpr std::int16_t kModuleConflict = -2;  // more than one module answers on the address

struct ModuleRecord {
  std::int16_t state = kModuleAbsent;
  ShortString versionText;
  ShortString tag;  // the 4-byte "I" answer (access-control modules only)
  LanguageCode languageCode = kNoLanguage;
  std::int32_t result = 0;  // 6 written, 4 the tag did not verify; the session's codes
};

// Addresses a scan has not ruled out yet. The scans only need a bit per address, so
// the first expander pass costs 128 bytes for its duration instead of a second table.
using PrefixScanTable = std::bitset<kBusAddressCount>;

// One record per address 0..1023. Empty until the first identification: sessions
// that never meet a bus never allocate it.
class BusModuleTable {
 public:
  // Every record absent, strings empty, no language, result 0.
  void clear();
  // Records of the addresses in `present` become unread, all others absent.
  void takePresent(const PrefixScanTable& present);
  bool empty() const { return records_.empty(); }
  ModuleRecord& operator[](std::uint16_t address) { return records_.at(address); }
  const ModuleRecord& operator[](std::uint16_t address) const { return records_.at(address); }
  // Addresses whose state is not absent.
  int occupiedCount() const;

 private:
  std::vector<ModuleRecord> records_;
};

// The bus state a session keeps between identification and updating.
struct BusModules {
  BusModuleTable table;
  // Where a frame to every module goes: 1,024 on the expander and controller buses,
  // the probed address with bit 15 set on the access-control module bus.
  std::uint16_t BroadcastAddress = kBusBroadcast;
  // Enabled rows when the choice was last closed with OK (more than one asks more).
  std::int32_t EnabledModuleCount = 0;
  ExpanderDialogModel dialog;
  // Unattended with every module up to date: the ticks are all enabled rows, taken
  // to be reported, not to be written.
  bool allUpToDate = false;
};

}  // namespace isp
