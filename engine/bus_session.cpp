#include "engine/bus_session.h"

#include <cstdio>
#include <string>

#include "engine/bus_identify.h"
#include "engine/bus_programming.h"
#include "engine/engine.h"
#include "link/device_profile.h"

namespace isp {
namespace {

// Module buses run at this speed, whatever the port was opened with.
constexpr std::uint32_t kBusBaud = 38400;

struct ResultWording {
  std::int32_t result;
  const char* text;
  std::uint8_t attr;
};
constexpr ResultWording kWordings[] = {
    {kResultSame, "the same", kAttrPlain},
    {kResultWritten, "updated", kAttrSuccess},
};
constexpr ResultWording kFailedWording{kResultFailed, "error, not updated", kAttrError};

const ResultWording& wordingOf(std::int32_t result) {
  for (const ResultWording& w : kWordings)
    if (w.result == result) return w;
  return kFailedWording;
}

std::string moduleLine(Engine& e, std::uint16_t address, const ModuleRecord& record) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%04X: ", address);
  DeviceType type = static_cast<DeviceType>(record.state > 0 ? record.state : 0);
  return head + e.ctx.catalogue.CatalogueName(type);
}

}  // namespace

bool updatedByBroadcast(std::uint16_t type) {
  // Only the access-control modules answer the tag query, and only they are updated
  // by broadcast.
  return profileOf(type).throughBusExpander() && busFamilyOf(type).tagged;
}

bool openBusLine(Engine& e) {
  if (e.s.port.configure(kBusBaud, 'N')) return true;
  e.status().addLine("Port " + e.s.port.SelectedPort);
  e.status().setStatus("ERROR", 4, kAttrError);
  e.ctx.setResult(kResultPortFailed);
  return false;
}

void runBroadcastBusSession(Engine& e, BusModules& bus) {
  if (!openBusLine(e)) return;
  IdentifyBusModules(e, bus);
  if (e.aborted()) return;
  if (bus.allUpToDate) {
    // A broadcast update would rewrite them all: they are reported as they are.
    for (const std::int32_t address : bus.dialog.list.checkedEnabledData())
      bus.table[static_cast<std::uint16_t>(address)].result = kResultSame;
    return;
  }
  // From here modules may be half written: a stop must not read as "nobody there".
  e.ctx.setResult(kResultFailed);
  ProgramBusModules(e, bus);
  e.flags().Deadline = 0;
}

void summarizeBusModules(Engine& e, const BusModules& bus) {
  std::string updated, failed;
  ResultCode code = kResultFailed;
  bool anyWritten = false;
  for (const CheckItem& item : bus.dialog.list.items()) {
    if (!item.enabled || !item.checked) continue;
    const auto address = static_cast<std::uint16_t>(item.data);
    const ModuleRecord& record = bus.table[address];
    const ResultWording& w = wordingOf(record.result);
    const std::string line = moduleLine(e, address, record);
    e.status().addLine(line);
    e.status().setStatus(w.text, 4, w.attr);
    (w.result == kResultFailed ? failed : updated) += line + " - " + w.text + "\r\n";
    anyWritten = anyWritten || w.result == kResultWritten;
  }
  if (!failed.empty()) e.s.dialogs.message(failed, DialogIcon::Error, DialogButtons::Ok);
  if (!updated.empty()) e.s.dialogs.message(updated, DialogIcon::Information, DialogButtons::Ok);
  if (failed.empty() && !updated.empty()) code = anyWritten ? kResultWritten : kResultSame;
  e.ctx.setResult(code);
}

}  // namespace isp
