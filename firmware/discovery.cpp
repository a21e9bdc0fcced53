#include "firmware/discovery.h"

#include <algorithm>
#include <cstdio>

#include "link/device_profile.h"

namespace isp {
namespace {

// Groups whose members must all be delivered together, after the small panel family.
constexpr const char* kAllOrNothingGroups[] = {"mid-size Plus",      "wireless controllers", "wireless controllers 915 MHz",
                                               "wireless keypads",   "communicator system",  "GPRS modules"};
bool smallPanelIncomplete(const PresenceFlags& p, const SetGroup& g) {
  const std::span<const DeviceType> optionalPair = typesOf(TypeGroup::OptionalSmallPanelPair);
  for (DeviceType t : g.members) {
    if (std::find(optionalPair.begin(), optionalPair.end(), t) != optionalPair.end()) continue;
    if (!p.present(t)) return true;
  }
  // The pair comes both or neither.
  return std::any_of(optionalPair.begin(), optionalPair.end(), [&](DeviceType t) { return p.present(t); }) &&
         !p.allPresent(optionalPair);
}

}  // namespace

std::optional<EntryDamage> ReadFiles(ContainerReader& reader, FirmwareSet& set, DeviceCatalogue& catalogue,
                                     FirmwareHost& host) {
  set.firmwareList.clear();
  set.ImageDescriptions.clear();
  set.RunImageIndex = 0;
  std::optional<EntryDamage> damaged;
  do {
    ++set.RunImageIndex;
    reader.OpenFile("", 0, 0);
    if (reader.terminated()) return damaged;
    // A damaged entry still ends the walk, but is named instead of passing for the
    // container's end.
    if (set.RunImageIndex == 0) damaged = reader.damage();
    if (set.RunImageIndex != 0) {
      char number[8];
      std::snprintf(number, sizeof number, "%2u", static_cast<unsigned>(set.RunImageIndex));
      DeviceType t = set.working.fileType;
      catalogue.CatalogueName(t);  // for the chip note only
      std::string line = std::string(number) + ": " + set.versionLabel + catalogue.ChipNote();
      if (auto p = line.find("\r\n"); p != std::string::npos) line.erase(p, 2);
      set.ImageDescriptions.push_back(line);
    }
  } while (set.RunImageIndex != 0);

  set.presence.SetComplete = true;
  set.SeveralFirmwares = set.ImageDescriptions.size() > 1;
  bool incomplete = false;
  PresenceFlags& p = set.presence;

  // The group names below are the table's own; an unknown one would be an empty group.
  const SetGroup* expanders = setGroupNamed("large panel bus expanders");
  // The panel (199) does not make a delivered expander set on its own.
  if (expanders && p.anyPresent(typesOf(TypeGroup::LargePanelBusModules))) {
    set.SeveralFirmwares = false;
    if (!p.allPresent(expanders->members)) incomplete = true;
  }

  const SetGroup* small = setGroupNamed("small panel family");
  if (small && p.anyPresent(small->members)) {
    set.SeveralFirmwares = false;
    if (smallPanelIncomplete(p, *small)) {
      DeviceType picked = 0;
      for (DeviceType t : small->members)
        if (p.present(t)) picked = t;
      for (DeviceType t : small->members) p.clear(t);
      set.KeepCaption = false;
      reader.OpenFile("", 0, picked);
      if (reader.terminated()) return damaged;
      incomplete = true;
    }
  }

  for (const char* name : kAllOrNothingGroups) {
    const SetGroup* g = setGroupNamed(name);
    if (!g || !p.anyPresent(g->members)) continue;
    set.SeveralFirmwares = false;
    if (!p.allPresent(g->members)) incomplete = true;
  }

  if (incomplete) host.dialogs().message("Incomplete set of firmwares.", DialogIcon::Warning, DialogButtons::Ok);
  return damaged;
}

}  // namespace isp
