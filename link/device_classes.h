#pragma once
// Type-set membership, the RS-485 mapping, and the class questions of a type. The
// classes are columns of the type's profile (device_profile.h); the predicates here
// read them for callers that hold only a type number, and combine them with the
// inputs some questions take besides (a picked serial port, the RS-485 mapping).
#include <cstdint>
#include <initializer_list>
#include <span>

namespace isp {

struct TypeRange {
  std::uint16_t first;
  std::uint16_t last;
};

// Whether a type lies in one of the ranges, or is one of the listed types; the one
// membership test every layer uses, so type sets read the same everywhere.
bool typeIn(std::uint16_t type, std::span<const TypeRange> ranges);
bool typeIn(std::uint16_t type, std::span<const std::uint16_t> types);
inline bool typeIn(std::uint16_t type, std::initializer_list<TypeRange> ranges) {
  return typeIn(type, std::span<const TypeRange>(ranges.begin(), ranges.size()));
}
inline bool typeIn(std::uint16_t type, std::initializer_list<std::uint16_t> types) {
  return typeIn(type, std::span<const std::uint16_t>(types.begin(), types.size()));
}

// The panel reached over its RS-485 bus, and the number it goes by when it is wired
// to the serial port directly (it then speaks raw bytes and belongs to no class).
constexpr std::uint16_t kRs485PanelType = 199;
constexpr std::uint16_t kDirectRs485PanelType = 30199;

// Type 199 becomes 30199 when RS-485 is offered and the "Us&e RS-485" box is not
// checked; every other type is unchanged.
std::uint16_t mapRs485(std::uint16_t type, bool rs485Offered, bool useRs485Checked);

// RS-485 is offered when the firmware set holds the image for 199 and none of the
// bus modules 193..198 and 200..207 (a panel delivered alone, not with its bus).
bool Rs485Offered(std::span<const std::uint16_t> typesInSet);

// A non-zero serialOverride (the user picked a serial port) makes every HID
// predicate false: the device is then reached over the serial port.
bool UsesHid(std::uint16_t type, std::uint8_t serialOverride);
// HID types that chain 64-byte reports; the others use one report per block.
bool UsesHidChain(std::uint16_t type, std::uint8_t serialOverride);
// Serial data blocks never scrambled (every HID type among them).
bool NoScrambling(std::uint16_t type);
bool SecondGenPanel(std::uint16_t type);
bool SlowModeOffered(std::uint16_t type);
// "&Restart" is hidden for these; 199 counts unless it was mapped to 30199.
bool RestartHidden(std::uint16_t type, bool mappedToDirect);
// Devices that program themselves from an image kept in memory.
bool MemoryImageTypes(std::uint16_t type);
// Verification after writing by comparing blocks.
bool VerifyByCompare(std::uint16_t type);
// Types whose compatibility conflict flag starts set when the loader reported no type.
bool VersionCheckTypes(std::uint16_t type);
// The two-processor small panels, recognised by the type their loader reports.
bool TwoProcessorPanel(std::uint16_t reportedType);
// Serial types whose data blocks go out framed like any request (no stuffing);
// the type is taken after the RS-485 mapping.
bool BlocksAsFrames(std::uint16_t mappedType);

}  // namespace isp
