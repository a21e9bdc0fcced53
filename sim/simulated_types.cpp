#include "sim/simulated_types.h"

#include <algorithm>

#include "link/device_classes.h"
#include "link/device_profile.h"

namespace isp::sim {
namespace {

// What the updater's profile of a type says about reaching it: restart mode is
// forced by FULLAUTO for some, and always taken where the restart option is hidden;
// an entry that only awaits the greeting needs a power cycle even in normal mode;
// a restart-mode entry sent as in normal mode that announces no power cycle needs
// none.
bool inRestartMode(const DeviceProfile& p, std::uint16_t t) { return p.fullAutoByRestart || RestartHidden(t, false); }
bool greetingOnlyEntry(const DeviceProfile& p) { return p.wake.procedure == WakeProcedure::GreetingOnly; }
bool restartsAsNormal(const DeviceProfile& p) {
  return p.restartHidden && p.wake.sendInRestart && p.restartLine != RestartLine::PowerCycle;
}

SimulatedType describe(const DeviceFamily& f, std::uint16_t t) {
  const DeviceProfile& profile = profileOf(t);
  SimulatedType s;
  s.type = t;
  s.family = &f;
  s.kinds.push_back({f.chip.entryKind, f.chip.sizeKind, f.processors});
  s.serial = !profile.hid;
  s.restartMode = inRestartMode(profile, t);
  s.selfStart = f.wake == WakeKind::SelfStart && !f.startsInLoader;
  // A device whose loader answers queries (or is restarted by one) is reached
  // without a power cycle even in restart mode.
  // A self-starting loader comes back by the user's hand (simulated: by itself).
  const bool reachedAnyway = f.wake == WakeKind::PartReady || s.selfStart || restartsAsNormal(profile);
  const bool waitsForPowerOn = s.serial && !reachedAnyway && (s.restartMode || greetingOnlyEntry(profile));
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
