#pragma once
// What a device needs after (or instead of) its firmware: the success line, the
// restore of default settings of the GSM modules, the serial number of the wireless
// keypads, and the region registers of three keypad types with the minimum firmware
// versions of devices that carry a region.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/version_rules.h"

namespace isp {

class Engine;

inline constexpr char kSuccessLine[] = "firmware successfully updated";
inline constexpr char kRestoreCaption[] = "Restoring default settings";
inline constexpr char kSerialCaption[] = "Serial number";

// The success line (unless deferred until the serial number) and, for the GSM
// modules with new enough firmware, the restore of default settings: asked for with
// a 4-letter code in attended runs, unasked in defaultsMode. Always Continue.
RuleJump RestoreDefaults(Engine& e);

// Wireless keypads (28, 38, 118, 134, 151, 176): reads the serial number and writes a
// new one when it is invalid or the command line asks for it, with the service marker
// and the language server's consent. EndSession when the number cannot be read or
// written, or the input is cancelled; otherwise Continue.
RuleJump HandleSerialNumber(Engine& e);

// Minimum firmware versions of devices with a region, and the region write that the
// command line asks for (types 19, 56, 104). EndPass when the image is too old or the
// region cannot be written (the device is restarted); otherwise Continue.
RuleJump WriteRegion(Engine& e);

// ---- Pieces, for the steps above and their tests ---------------------------------------
// The minimum firmware version ("d.dd") of a type with a region; nothing when it has none.
std::optional<std::string> minimumRegionVersion(std::uint16_t type);
// The register value a "REG=" argument asks for, as 16 upper-case hex digits; the first
// well-formed "REG=" argument counts. Nothing when there is none.
struct RegionArgument {
  std::string argument;  // as given
  std::string hex;       // 16 hexadecimal digits
};
std::optional<RegionArgument> regionArgument(std::span<const std::string> arguments);
// "SetSN=" + a decimal 1..0xFFFFF as the last argument.
std::optional<std::uint32_t> suppliedSerial(std::span<const std::string> arguments);
// Four different letters a..z drawn from `seed`.
std::string confirmationCode(std::uint32_t seed);

}  // namespace isp
