#pragma once
// Updating the chosen access-control modules of a bus, one type at a time: every
// data block is broadcast once to all modules of the type, and each module then asks
// for the blocks it missed until it lacks none; its tag tells whether the update took.
#include "engine/bus_module_table.h"

namespace isp {

class Engine;

// Works on the ticked, enabled rows of bus.dialog; each module's record gets result 6
// (nothing missing) or 4 (its tag did not verify, it asked for blocks the image does
// not have, it went silent, or it kept asking for blocks it never received). Returns
// at once on abort.
void ProgramBusModules(Engine& e, BusModules& bus);

}  // namespace isp
