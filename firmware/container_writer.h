#pragma once
// The writing side of the container: what the packing tool appends to an updater.
#include <string>
#include <vector>

#include "firmware/firmware_set.h"
#include "link/device_contract.h"
#include "platform/result.h"

namespace isp {

// Enciphered payload followed by its 4-byte trailer (the resource layout).
Bytes encipherPayload(const Bytes& payload, const DeviceContract& contract);
// Marker, length (payload + 4), enciphered payload, trailer.
Bytes containerEntry(EntryKind kind, const Bytes& payload, const DeviceContract& contract);

struct PackedEntry {
  EntryKind kind;
  Bytes payload;
};
// The updater's bytes, zero padding up to the scan start when shorter, the entries.
Bytes packContainer(const Bytes& updater, const std::vector<PackedEntry>& entries, const DeviceContract& contract);

Status readWholeFile(const std::string& path, Bytes& out);
// Writes a temporary file next to `path` and renames it over, so readers never see
// half a file.
Status writeFileAtomically(const std::string& path, const Bytes& bytes, bool executable);

}  // namespace isp
