/*
 * Walks the ticked modules of a bus in ascending address order, one per pass. ps.expanderIndex
 * carries the position between calls: at kBusAddressCount or above, nextExpanderPass identifies
 * and asks first; below it, the search resumes there. storeExpanderResult files under the same
 * index, so it must run before the index moves.
 */
#include "engine/bus_expanders.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "engine/bus_identify.h"
#include "engine/bus_session.h"
#include "engine/engine.h"

namespace isp {
namespace {

// The lowest enabled, ticked address from `from` on.
std::optional<std::uint16_t> nextChosen(const BusModules& bus, std::uint16_t from) {
  std::optional<std::uint16_t> next;
  for (const CheckItem& item : bus.dialog.list.items()) {
    if (!item.enabled || !item.checked || item.data < from || item.data >= kBusAddressCount) continue;
    const auto address = static_cast<std::uint16_t>(item.data);
    if (!next || address < *next) next = address;
  }
  return next;
}

}  // namespace

ExpanderPass nextExpanderPass(Engine& e, BusModules& bus) {
  ProgrammingSession& ps = e.ps;
  if (!openBusLine(e)) return ExpanderPass::Ended;
  if (ps.expanderIndex >= kBusAddressCount) {
    IdentifyBusModules(e, bus);
    if (e.aborted()) return ExpanderPass::Ended;
    ps.expanderIndex = 0;
    ps.busModulesChosen = static_cast<std::uint16_t>(
        std::min<std::int32_t>(bus.EnabledModuleCount, std::numeric_limits<std::uint16_t>::max()));
  }
  // The search includes expanderIndex itself: with 3 and 9 ticked, index 3 yields 3 and index 4
  // yields 9.
  const std::optional<std::uint16_t> next = nextChosen(bus, ps.expanderIndex);
  if (!next) {
    // Nothing is stored for "no further module": the last address may hold one.
    ps.expanderIndex = kBusAddressCount;
    return ExpanderPass::Finished;
  }
  ps.expanderIndex = *next;
  ps.TargetAddress = *next;
  return ExpanderPass::Ready;
}

void storeExpanderResult(Engine& e, BusModules& bus) {
  // Record access throws on an empty table or an address past 1023.
  if (e.ps.expanderIndex >= kBusAddressCount || bus.table.empty()) return;
  bus.table[e.ps.expanderIndex].result = e.ctx.resultCode();
}

std::uint16_t expanderTypeAt(const BusModules& bus, std::uint16_t address) {
  if (address >= kBusAddressCount || bus.table.empty()) return 0;
  const std::int16_t state = bus.table[address].state;
  // Unread (-1) and conflict (-2) would otherwise be cast to 65535 and 65534.
  return state > 0 ? static_cast<std::uint16_t>(state) : 0;
}

}  // namespace isp
