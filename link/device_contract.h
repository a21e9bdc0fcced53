#pragma once
// Every value a device's boot loader and this program must agree on, in one place.
// The updater, the device simulator and the packing tool all take them from here,
// so the two sides of the wire cannot drift apart. Values shared with the permission
// server are secrets and live in the settings instead (with their defaults).
#include <array>
#include <cstdint>

namespace isp::contract {

// ---- Frame codec --------------------------------------------------------------------
// Header byte a device puts after the length of a SyncFrame reply (the updater skips
// it unread; it mirrors the 04 that opens the header of a request).
constexpr std::uint8_t kSyncReplyHeadByte = 0x04;

// ---- Firmware container cipher ----------------------------------------------------


// ---- Wake-up strings and boot-loader commands ------------------------------------


// ---- Stream scrambler --------------------------------------------------------------


// ---- Encrypted block exchange ------------------------------------------------------


// ---- Block checksums of comparison tables ------------------------------------------


}  // namespace isp::contract
