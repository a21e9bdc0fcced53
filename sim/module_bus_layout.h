#pragma once
// The modules of a simulated bus as the command line names them:
// TYPE@ADDRESS[:OPTION...],... with the options absent, misses-blocks, wrong-tag,
// bad-flash (an expander keeps none of the blocks it acknowledges), twice (a second
// module of the type on the same address), version=D.DD and image=FILE (its
// memory at start).
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "sim/module_bus.h"

namespace isp::sim {

struct ModulePlacement {
  ModuleSettings settings;
  std::string image;  // empty: erased
  bool twice = false;
};

// Fails with a readable message naming the item at fault.
Status parseBusLayout(const std::string& text, std::vector<ModulePlacement>& out);

// Builds the bus: its framing from the types, each module with its memory.
Status buildBus(const std::vector<ModulePlacement>& placements, std::unique_ptr<ModuleBus>& bus,
                const DeviceContract& contract);

// Where --memory-out puts a module's memory: FILE.ADDRESS, and FILE.ADDRESS.2 for
// the second module on one address.
std::string moduleMemoryPath(const std::string& base, const ModuleBus& bus, std::size_t index);

}  // namespace isp::sim
