#pragma once
// Start-up: load every entry of the appended container once, close the set, decide
// whether the user must choose among several firmwares, and check delivered groups.
#include "firmware/container_reader.h"

namespace isp {

void ReadFiles(ContainerReader& reader, FirmwareSet& set, DeviceCatalogue& catalogue, FirmwareHost& host);

}  // namespace isp
