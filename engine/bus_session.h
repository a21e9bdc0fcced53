#pragma once
// A session with a bus of modules instead of one device: the modules are found and
// chosen, updated, and each one's result is reported on a line of its own, so a
// production line sees which module failed.
#include <cstdint>

#include "engine/bus_module_table.h"

namespace isp {

class Engine;

// Whether the type's modules are updated together, by broadcast (the access-control
// buses), rather than one address after another.
bool updatedByBroadcast(std::uint16_t type);

// The port at the module buses' speed; false (result 2, an error line) when it
// cannot be set.
bool openBusLine(Engine& e);

// The bus at its speed, identification and choice, the update of the chosen modules.
// The result code stays 3 when nobody was found or the choice was cancelled.
void runBroadcastBusSession(Engine& e, BusModules& bus);

// One status line per chosen module (address, type, result), the boxes listing the
// failed and the updated ones, and the run's result: 4 when any chosen module
// failed, otherwise 6 (5 when every one was already up to date).
void summarizeBusModules(Engine& e, const BusModules& bus);

}  // namespace isp
