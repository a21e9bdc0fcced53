#pragma once
// Identification of the modules on a bus: which addresses are occupied, and the
// type, version and tag of the module at each.
#include <cstdint>

#include "engine/bus_module_table.h"

namespace isp {

class Engine;

// How a bus type's modules are found and how long its restart takes.
enum class BusScanKind : std::uint8_t {
  Prefix,   // one prefix scan (controller 159's bus)
  Range,    // the access-control module bus: probe, then range halving
  TwoPass,  // expanders: prefix scan, loader start, second prefix scan
};
struct BusFamily {
  BusScanKind scan;
  bool tagged;                   // modules answer the tag query "I"
  std::uint32_t restartStepMs;   // the restart wait is 60 of these
};
const BusFamily& busFamilyOf(std::uint16_t type);

// Fills bus.table for the current type: scan, loader start (expanders) and the
// version, record and tag of every module. Nothing found: "No one was found." and
// the run ends cancelled. Returns at once on abort.
void identifyModules(Engine& e, BusModules& bus);

// Identification followed by the choice of modules to update (the dialog's rows are
// left in bus.dialog). AbortRequested when nothing is found or the user cancels.
void IdentifyBusModules(Engine& e, BusModules& bus);

}  // namespace isp
