#include "engine/bus_identify.h"

#include <array>
#include <span>

#include "engine/bus_module_list.h"
#include "engine/bus_scan.h"
#include "engine/engine.h"
#include "firmware/identification.h"
#include "link/device_contract.h"

namespace isp {
namespace {

using namespace contract::bus;

struct BusFamilyRow {
  std::uint16_t first;
  std::uint16_t last;
  BusFamily family;
};
constexpr BusFamilyRow kBusFamilies[] = {
    {159, 159, {BusScanKind::Prefix, true, 350}},
    {190, 190, {BusScanKind::Range, true, 1000}},
    {217, 217, {BusScanKind::Range, true, 1000}},
    {225, 226, {BusScanKind::Range, true, 1000}},
};
constexpr BusFamily kExpanderFamily{BusScanKind::TwoPass, false, 250};

// The access-control module bus is probed downwards from here.
constexpr std::uint16_t kRangeScanHigh = 126;


// Loader start of the expanders: ten broadcasts, each followed by a pause that
// shortens from 860 ms by 60 ms.
constexpr int kLoaderStarts = 10;
constexpr std::uint16_t kLoaderStartPauseMs = 860;
constexpr std::uint16_t kLoaderStartPauseStepMs = 60;
// Pass A keeps the loaders awake: before every fifth module.
constexpr int kKeepAwakeEvery = 5;
constexpr std::uint16_t kKeepAwakePauseMs = 100;
// Pass B: two restart broadcasts before the first late module, then five loader
// starts per module with pauses from 600 ms down by 100 ms.
constexpr int kLateRestarts = 2;
constexpr std::uint16_t kLateRestartPauseMs = 2400;
constexpr int kLateStarts = 5;
constexpr std::uint16_t kLateStartPauseMs = 600;
constexpr std::uint16_t kLateStartPauseStepMs = 100;

// Version replies: up to nine queries for three equal valid ones in a row.
constexpr int kVersionTries = 9;
constexpr int kVersionAgreement = 3;
constexpr std::size_t kVersionReplyBytes = 11;
constexpr std::uint16_t kQueryTimeoutMs = 500;
constexpr std::size_t kPreparationReplyBytes = 12;
constexpr std::size_t kRecordReplyBytes = 65;
constexpr std::size_t kTagReplyBytes = 4;
constexpr std::uint16_t kTagTimeoutMs = 6000;
// An incomplete record or tag reply is asked for again this often.
constexpr int kQueryTries = 3;

constexpr char kNobodyFound[] = "No one was found.";

void send(Engine& e, Byte command) {
  const std::array<Byte, 1> payload{command};
  e.link().SendFrame(payload, 0);
}

void sendAndClear(Engine& e, Byte command, std::uint16_t clearMs) {
  send(e, command);
  e.s.port.discardInput(clearMs);
}

Bytes query(Engine& e, Byte command, std::size_t n, std::uint16_t timeoutMs) {
  const std::array<Byte, 1> request{command};
  Bytes reply;
  for (int attempt = 0; attempt < kQueryTries && reply.size() != n && !e.aborted(); ++attempt)
    reply = e.link().QueryReply(request, false, n, timeoutMs, false);
  return reply;
}

// The two free bytes differ from reply to reply; only the rest must agree.
Bytes normalisedVersion(Bytes reply) {
  reply[7] = reply[8] = 0x00;
  reply[9] = reply[10] = 0xFF;
  return reply;
}

// The module's type, or a conflict when its replies do not agree three times running
// (two modules on one address garble each other). Every try is one query, complete
// or not, so a garbled address costs nine queries and no more.
std::int16_t readModuleType(Engine& e) {
  const std::array<Byte, 1> request{kVersionQuery};
  Bytes last;
  int agreeing = 0;
  for (int attempt = 0; attempt < kVersionTries && !e.aborted(); ++attempt) {
    const Bytes reply = e.link().QueryReply(request, false, kVersionReplyBytes, kQueryTimeoutMs, false);
    if (!validVersionReply(reply)) {
      agreeing = 0;
      continue;
    }
    const Bytes normal = normalisedVersion(reply);
    agreeing = normal == last ? agreeing + 1 : 1;
    last = normal;
    if (agreeing == kVersionAgreement) return static_cast<std::int16_t>(reply[5] << 8 | reply[6]);
  }
  return kModuleConflict;
}

void readModule(Engine& e, const BusFamily& family, ModuleRecord& record) {
  record.state = readModuleType(e);
  if (e.aborted() || record.state == kModuleConflict) return;
  (void)query(e, kRecordPreparation, kPreparationReplyBytes, kQueryTimeoutMs);
  const Bytes raw = query(e, kRecordQuery, kRecordReplyBytes, kQueryTimeoutMs);
  if (raw.size() >= kIdentificationRecordBytes) {
    const Identification id = ParseIdentification(
        std::string_view(reinterpret_cast<const char*>(raw.data()), kIdentificationRecordBytes));
    record.versionText = id.versionText;
    record.languageCode = id.languageCode;
  }
  if (family.tagged) {
    const Bytes tag = query(e, kTagQuery, kTagReplyBytes, kTagTimeoutMs);
    record.tag.assign(tag.begin(), tag.end());
  }
}

void startExpanderLoaders(Engine& e, const BusModules& bus) {
  e.status().addLine("Starting ISP mode");
  for (int i = 0; i < kLoaderStarts && !e.aborted(); ++i) {
    e.status().setProgress(i, kLoaderStarts - 1, 1);
    e.ps.TargetAddress = bus.BroadcastAddress;
    sendAndClear(e, kEnterLoader, static_cast<std::uint16_t>(kLoaderStartPauseMs - kLoaderStartPauseStepMs * i));
  }
  if (!e.aborted()) e.status().setStatus("ok", 4, kAttrPlain);
}

// Returns the addresses that answered before the loader start but not after it:
// they are read last, after restarts of their own.
PrefixScanTable findModules(Engine& e, BusModules& bus, const BusFamily& family) {
  PrefixScanTable late;
  switch (family.scan) {
    case BusScanKind::Prefix: {
      PrefixScanTable present;
      PrefixScan(e, "Identification", present, kPrefixQueryApplication);
      bus.table.takePresent(present);
      break;
    }
    case BusScanKind::Range: RangeScan(e, "Identification", bus, 0, kRangeScanHigh); break;
    case BusScanKind::TwoPass: {
      PrefixScanTable before;
      PrefixScan(e, "Identification 1/2", before, kPrefixQueryApplication);
      if (e.aborted()) break;
      startExpanderLoaders(e, bus);
      if (e.aborted()) break;
      PrefixScanTable after;
      PrefixScan(e, "Identification 2/2", after, kPrefixQueryLoader);
      late = before & ~after;
      bus.table.takePresent(after | before);
      break;
    }
  }
  if (bus.table.empty()) bus.table.clear();
  return late;
}

class VersionReader {
 public:
  VersionReader(Engine& e, BusModules& bus, const BusFamily& family, int found)
      : e_(e), bus_(bus), family_(family), found_(found) {}

  void pass(const PrefixScanTable& late, bool latePass) {
    bool first = true;
    for (std::uint16_t a = 0; a < kBusAddressCount && !e_.aborted(); ++a) {
      if (late[a] != latePass || bus_.table[a].state != kModuleUnread) continue;
      e_.status().setProgress(done_, found_, 1);
      if (latePass && first) restartBus();
      if (!latePass && done_ % kKeepAwakeEvery == kKeepAwakeEvery - 1)
        sendAndClear(e_, kEnterLoader, kKeepAwakePauseMs);  // still to the module read last
      first = false;
      e_.ps.TargetAddress = a;
      if (latePass) wakeLateModule();
      if (e_.aborted()) return;
      readModule(e_, family_, bus_.table[a]);
      ++done_;
    }
  }

 private:
  void restartBus() {
    e_.ps.TargetAddress = bus_.BroadcastAddress;
    for (int i = 0; i < kLateRestarts && !e_.aborted(); ++i) sendAndClear(e_, kRestart, kLateRestartPauseMs);
  }
  void wakeLateModule() {
    for (int i = 0; i < kLateStarts && !e_.aborted(); ++i)
      sendAndClear(e_, kEnterLoader, static_cast<std::uint16_t>(kLateStartPauseMs - kLateStartPauseStepMs * i));
  }

  Engine& e_;
  BusModules& bus_;
  const BusFamily& family_;
  int found_;
  int done_ = 0;
};

}  // namespace

const BusFamily& busFamilyOf(std::uint16_t type) {
  for (const BusFamilyRow& row : kBusFamilies)
    if (type >= row.first && type <= row.last) return row.family;
  return kExpanderFamily;
}

void identifyModules(Engine& e, BusModules& bus) {
  bus.BroadcastAddress = kBusBroadcast;
  e.ps.TargetAddress = kBusBroadcast;
  const BusFamily& family = busFamilyOf(e.type());
  const PrefixScanTable late = findModules(e, bus, family);
  if (e.aborted()) return;
  const int found = bus.table.occupiedCount();
  if (found == 0) {
    e.link().AskYesNo(kNobodyFound, 0, e.flags().AutoYesCount);
    e.flags().AbortRequested = true;
    e.flags().Cancelled = true;
    return;
  }
  e.status().addLine("Reading versions");
  VersionReader reader(e, bus, family, found);
  reader.pass(late, false);
  reader.pass(late, true);
  if (!e.aborted()) e.status().setProgress(100, 100, 1);
}

void IdentifyBusModules(Engine& e, BusModules& bus) {
  identifyModules(e, bus);
  if (e.aborted()) return;
  chooseBusModules(e, bus);
}

}  // namespace isp
