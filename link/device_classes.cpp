/*
 * Answers questions about a device type mostly by reading one flag of its profile, looked up
 * afresh on each call, so no state is held here. The RS-485 answers build on each other:
 * Rs485Offered judges the firmware set, mapRs485 takes that result with the user's choice, and the
 * mapped number then goes to questions such as BlocksAsFrames.
 */
#include "link/device_classes.h"

#include <algorithm>

#include "link/device_profile.h"

namespace isp {
namespace {

// The bus modules whose presence in the set rules RS-485 out: the panel's bus
// modules but the panel itself.
bool rs485BusModule(std::uint16_t type) { return type != kRs485PanelType && profileOf(type).panelBusModule; }

}  // namespace

// Both ends count, so {193, 198} matches 193 and 198. An empty list, or a range whose first
// exceeds its last, matches nothing.
bool typeIn(std::uint16_t type, std::span<const TypeRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [type](const TypeRange& r) { return type >= r.first && type <= r.last; });
}

bool typeIn(std::uint16_t type, std::span<const std::uint16_t> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// All three conditions must hold: 199 with RS-485 offered and the box unchecked gives 30199, but
// 199 stays 199 when RS-485 is not offered, whatever the box says.
std::uint16_t mapRs485(std::uint16_t type, bool rs485Offered, bool useRs485Checked) {
  return type == kRs485PanelType && rs485Offered && !useRs485Checked ? kDirectRs485PanelType : type;
}

// Needs 199 itself in the set, so an empty set gives false.
bool Rs485Offered(std::span<const std::uint16_t> typesInSet) {
  const auto has = [&](auto pred) { return std::any_of(typesInSet.begin(), typesInSet.end(), pred); };
  return has([](std::uint16_t t) { return t == kRs485PanelType; }) &&
         !has(rs485BusModule);
}

bool UsesHid(std::uint16_t type, std::uint8_t serialOverride) { return serialOverride == 0 && profileOf(type).hid; }

bool UsesHidChain(std::uint16_t type, std::uint8_t serialOverride) {
  return serialOverride == 0 && profileOf(type).hidChain;
}

bool NoScrambling(std::uint16_t type) { return profileOf(type).noScrambling; }
bool SecondGenPanel(std::uint16_t type) { return profileOf(type).secondGenPanel; }
bool SlowModeOffered(std::uint16_t type) { return profileOf(type).slowModeOffered; }

// Expects the type before mapping, since the exception tests for 199.
bool RestartHidden(std::uint16_t type, bool mappedToDirect) {
  return profileOf(type).restartHidden && !(type == kRs485PanelType && mappedToDirect);
}

bool MemoryImageTypes(std::uint16_t type) { return profileOf(type).memoryImage; }
bool VerifyByCompare(std::uint16_t type) { return profileOf(type).verifyByCompare; }
bool VersionCheckTypes(std::uint16_t type) { return profileOf(type).versionCheck; }
bool TwoProcessorPanel(std::uint16_t reportedType) { return profileOf(reportedType).twoProcessorPanel; }
bool BlocksAsFrames(std::uint16_t mappedType) { return profileOf(mappedType).blocksAsFrames; }

}  // namespace isp
