#pragma once
// Bus expanders are updated one address at a time by the ordinary session: the
// first pass finds the modules and takes the user's choice, every pass then works
// on the next chosen address, and each pass's result is kept with its module for
// the summary.
#include <cstdint>

#include "engine/bus_module_table.h"

namespace isp {

class Engine;

enum class ExpanderPass : std::uint8_t {
  Ready,     // TargetAddress is the next chosen module: the ordinary phases follow
  Finished,  // every chosen module had its pass: the summary follows
  Ended,     // the bus could not be opened, nobody was found, or the choice was cancelled
};

// The bus at its speed; identification and choice the first time; the next chosen
// address from expanderIndex on.
ExpanderPass nextExpanderPass(Engine& e, BusModules& bus);

// The pass's result code kept in its module's record.
void storeExpanderResult(Engine& e, BusModules& bus);

// The type identification recorded at the address the session works on (0 when
// none was recorded).
std::uint16_t expanderTypeAt(const BusModules& bus, std::uint16_t address);

}  // namespace isp
