#pragma once
// The list of identified modules the user chooses from: one row per occupied
// address, lined up, with the module's version; rows the loaded firmware cannot
// update are disabled, rows already up to date are left unticked.
#include "engine/bus_module_table.h"

namespace isp {

class Engine;

// Fills bus.dialog (caption, buttons, rows, size) from bus.table.
void buildModuleRows(Engine& e, BusModules& bus);

// Builds the rows and shows the choice until it is closed with OK while an enabled
// row is ticked (or none is enabled). Without a window the prepared ticks stand.
// Closed any other way: AbortRequested.
void chooseBusModules(Engine& e, BusModules& bus);

}  // namespace isp
