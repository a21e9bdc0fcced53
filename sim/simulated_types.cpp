#include "sim/simulated_types.h"

#include <algorithm>

#include "link/device_classes.h"
#include "link/device_profile.h"

namespace isp::sim {
namespace {

// FULLAUTO forces restart mode for these; the types whose restart option is hidden
// are always entered that way.
constexpr std::uint16_t kFullAutoRestart[] = {34, 53, 54, 55, 79, 95, 99, 103, 129, 135, 140, 227, 240};
// Its normal entry waits for the greeting after a power cycle.
constexpr std::uint16_t kPowerCycleEntry[] = {51};
// Restart-mode types whose entry has no restart form of its own: the updater wakes
// them as in normal mode, so no power cycle is needed.
constexpr std::uint16_t kRestartAsNormal[] = {116};

SimulatedType describe(const DeviceFamily& f, std::uint16_t t) {
  SimulatedType s;
  s.type = t;
  s.family = &f;
  s.kinds.push_back({f.chip.entryKind, f.chip.sizeKind, f.processors});
  s.serial = !profileOf(t).hid;
  s.restartMode = typeIn(t, kFullAutoRestart) || RestartHidden(t, false);
  s.selfStart = f.wake == WakeKind::SelfStart && !f.startsInLoader;
  // A device whose loader answers queries (or is restarted by one) is reached
  // without a power cycle even in restart mode.
  // A self-starting loader comes back by the user's hand (simulated: by itself).
  const bool reachedAnyway = f.wake == WakeKind::PartReady || s.selfStart || typeIn(t, kRestartAsNormal);
  const bool waitsForPowerOn = s.serial && !reachedAnyway && (s.restartMode || typeIn(t, kPowerCycleEntry));
  s.needsInLoader = waitsForPowerOn && !f.startsInLoader;
  s.needsPowerCycle = waitsForPowerOn && !f.restartGreets;
  s.imageType = f.reportsType != 0 ? f.reportsType : t;
  return s;
}

}  // namespace

std::string imageKindName(const ImageKind& kind) {
  switch (kind.entry) {
    case EntryKind::SizeKeyed: return kind.size ? sizeKindName(*kind.size) : "legacy32";
    case EntryKind::HeadRecord: return "head:" + std::to_string(kind.processors);
    case EntryKind::TailRecord: return "tail";
  }
  return "?";
}

std::vector<std::string> imagePackArgs(const ImageKind& kind) {
  switch (kind.entry) {
    case EntryKind::SizeKeyed:
      return {"--entry", "size-keyed", "--size-kind", kind.size ? sizeKindName(*kind.size) : "legacy32"};
    case EntryKind::HeadRecord: return {"--entry", "head", "--processors", std::to_string(kind.processors)};
    case EntryKind::TailRecord: return {"--entry", "tail"};
  }
  return {};
}

std::vector<SimulatedType> simulatedTypes() {
  std::vector<SimulatedType> all;
  for (const DeviceFamily& f : deviceFamilies())
    for (std::uint16_t t : f.types) all.push_back(describe(f, t));
  return all;
}

std::optional<SimulatedType> simulatedType(std::uint16_t type) {
  const DeviceFamily* f = familyOfType(type);
  if (!f) return std::nullopt;
  return describe(*f, type);
}

std::vector<std::string> devsimArgsFor(const SimulatedType& t, std::uint32_t powerCycleAfterMs) {
  std::vector<std::string> args;
  if (t.needsInLoader) args.push_back("--in-loader");
  if (t.needsPowerCycle) {
    args.push_back("--power-cycle-after");
    args.push_back(std::to_string(powerCycleAfterMs));
  }
  return args;
}

std::string listLine(const SimulatedType& t) {
  std::string line = std::to_string(t.type);
  line.resize(std::max<std::size_t>(line.size(), 5), ' ');
  line += "  ";
  std::string name(t.family->name);
  name.resize(std::max<std::size_t>(name.size(), 30), ' ');
  line += name + "  kinds:";
  for (const ImageKind& k : t.kinds) line += " " + imageKindName(k);
  line += "  link: ";
  line += t.serial ? "serial" : "usb";
  std::vector<std::string> needs;
  if (t.needsInLoader) needs.push_back("in-loader");
  if (t.needsPowerCycle) needs.push_back("power-cycle");
  if (t.restartMode) needs.push_back("restart-mode");
  if (t.selfStart) needs.push_back("self-start");
  line += "  needs: ";
  if (needs.empty()) line += "-";
  for (std::size_t i = 0; i < needs.size(); ++i) line += (i ? "," : "") + needs[i];
  line += "  image-type: " + std::to_string(t.imageType);
  return line;
}

}  // namespace isp::sim
