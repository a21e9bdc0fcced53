#include "engine/bus_module_list.h"

#include <algorithm>
#include <cstdio>

#include "engine/engine.h"
#include "firmware/identification.h"
#include "link/device_profile.h"
#include "platform/selection_dialogs.h"

namespace isp {
namespace {

constexpr char kConflictText[] = "ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)";
constexpr char kUnknownText[] = "UNKNOWN TYPE ";
// Version texts are compared on this many characters: "M.mm YYYY-MM-DD" and more.
constexpr std::size_t kComparedVersion = 19;
// "M.mm YYYY-MM-DD" becomes "M.mm.000 YYYY-MM-DD", so old and new numbering compare.
constexpr std::size_t kShortVersion = 15;
constexpr std::size_t kMinorEnd = 4;

// Types the bus updater knows: the expanders and the access-control modules.
bool isBusModuleType(std::int16_t state) {
  return state > 0 && profileOf(static_cast<std::uint16_t>(state)).throughBusExpander();
}

std::string addressText(std::uint16_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X (", address);
  return text;
}

std::string normalisedVersion(std::string v) {
  if (v.size() > kMinorEnd && v[kMinorEnd] == ' ') {
    v.resize(std::min(v.size(), kShortVersion));
    v.insert(kMinorEnd, ".000");
  }
  return v;
}

// A module whose version (and tag, for images that carry one) equals a delivered
// image's needs no update.
bool upToDate(Engine& e, const std::string& name, const ModuleRecord& r) {
  if (r.versionText.size() < 3) return false;
  const std::string prefix = name + " v";
  const bool withTag = e.image().entryKind == EntryKind::TailRecord;
  for (const FirmwareListEntry& entry : e.ctx.firmware.firmwareList.entries()) {
    if (entry.caption.compare(0, prefix.size(), prefix) != 0) continue;
    std::string module = normalisedVersion(r.versionText.substr(2, kComparedVersion));
    std::string file = normalisedVersion(entry.caption.substr(prefix.size(), kComparedVersion));
    if (withTag) {
      module += r.tag;
      file += entry.tag;
    }
    if (module == file) return true;
  }
  return false;
}

std::string displayName(Engine& e, std::int16_t state) {
  DeviceType type = static_cast<DeviceType>(state);
  return e.ctx.catalogue.CatalogueName(type);
}

void addRow(Engine& e, CheckList& list, std::uint16_t address, const ModuleRecord& r, std::size_t nameWidth) {
  std::string text = addressText(address);
  bool selectable = false;
  if (r.state == kModuleConflict) {
    text += kConflictText;
  } else if (!isBusModuleType(r.state)) {
    text += kUnknownText + std::to_string(r.state) + ")";
  } else {
    const std::string name = displayName(e, r.state);
    text += name + std::string(nameWidth - std::min(nameWidth, name.size()), ' ') + "): ";
    text += classOf(r.versionText) == IdentificationClass::FromRecord ? " v" + r.versionText.substr(2) : " ???";
    selectable = !upToDate(e, name, r);
  }
  const bool enabled = r.state > 0 && e.ctx.firmware.presence.present(static_cast<DeviceType>(r.state));
  list.add(std::move(text), address, enabled, enabled && selectable);
}

// Unattended, a bus whose modules all run the delivered versions still has its
// modules reported, "the same" each, rather than a run that ends as if nobody
// were there: every enabled row is ticked and marked as taken for that reason.
void takeUpToDateModules(BusModules& bus) {
  CheckList& list = bus.dialog.list;
  bus.allUpToDate = false;
  if (list.enabledCount() == 0 || list.anyEnabledChecked()) return;
  list.checkAll();
  bus.allUpToDate = true;
}

}  // namespace

void buildModuleRows(Engine& e, BusModules& bus) {
  ExpanderDialogModel& m = bus.dialog;
  prepareExpanders(m);
  // Rows line up on the longest module name in the list.
  std::size_t nameWidth = 0;
  for (std::uint16_t a = 0; a < kBusAddressCount; ++a)
    if (isBusModuleType(bus.table[a].state)) nameWidth = std::max(nameWidth, displayName(e, bus.table[a].state).size());
  for (std::uint16_t a = 0; a < kBusAddressCount; ++a)
    if (bus.table[a].state != kModuleAbsent) addRow(e, m.list, a, bus.table[a], nameWidth);
  m.fitRows(m.list.count());
}

void chooseBusModules(Engine& e, BusModules& bus) {
  buildModuleRows(e, bus);
  CheckList& list = bus.dialog.list;
  for (;;) {
    // The automatic modes take the prepared choice: nobody is there to answer.
    const bool asked = e.s.selection != nullptr && !e.ctx.options.autoMode;
    if (!asked) takeUpToDateModules(bus);
    const ModalResult answer = asked ? e.s.selection->showExpanders(bus.dialog) : unattendedAnswer(list);
    if (answer != ModalResult::Ok) {
      e.flags().AbortRequested = true;
      return;
    }
    bus.EnabledModuleCount = list.enabledCount();
    if (list.enabledCount() == 0 || list.anyEnabledChecked()) return;
  }
}

}  // namespace isp
