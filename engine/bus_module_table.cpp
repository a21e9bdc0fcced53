/*
 * Keeps the table either empty or exactly kBusAddressCount records long, so a record's index is
 * its address.
 */
#include "engine/bus_module_table.h"

#include <algorithm>

namespace isp {

void BusModuleTable::clear() { records_.assign(kBusAddressCount, ModuleRecord{}); }

void BusModuleTable::takePresent(const PrefixScanTable& present) {
  // Also drops versions, tags and results left from an earlier scan.
  clear();
  for (std::uint16_t a = 0; a < kBusAddressCount; ++a)
    if (present[a]) records_[a].state = kModuleUnread;
}

int BusModuleTable::occupiedCount() const {
  return static_cast<int>(
      std::count_if(records_.begin(), records_.end(), [](const ModuleRecord& r) { return r.state != kModuleAbsent; }));
}

}  // namespace isp
