#pragma once
// Every value a device's boot loader and this program must agree on, in one place.
// The updater, the device simulator and the packing tool all take them from here,
// so the two sides of the wire cannot drift apart. Values shared with the permission
// server are secrets and live in the settings instead (with their defaults).
#include <array>
#include <cstdint>

namespace isp::contract {

// ---- Firmware container cipher ----------------------------------------------------


// ---- Wake-up strings and boot-loader commands ------------------------------------


// ---- Stream scrambler --------------------------------------------------------------


// ---- Encrypted block exchange ------------------------------------------------------


// ---- Block checksums of comparison tables ------------------------------------------


}  // namespace isp::contract
