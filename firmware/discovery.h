#pragma once
// Start-up: load every entry of the appended container once, close the set, decide
// whether the user must choose among several firmwares, and check delivered groups.
#include <optional>

#include "firmware/container_reader.h"

namespace isp {

// The entry discovery stopped at because it is damaged (it and the entries after it are
// left out of the set), if any; the caller tells the operator before any run.
std::optional<EntryDamage> ReadFiles(ContainerReader& reader, FirmwareSet& set, DeviceCatalogue& catalogue,
                                     FirmwareHost& host);

}  // namespace isp
