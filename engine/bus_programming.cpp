#include "engine/bus_programming.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "engine/bus_identify.h"
#include "engine/engine.h"
#include "engine/isp_context.h"
#include "engine/session_link.h"
#include "link/device_contract.h"
#include "platform/port_chooser.h"

namespace isp {
namespace {

using namespace contract::bus;


constexpr std::size_t kBlockBytes = 128;
constexpr int kEraseSteps = 40;
constexpr std::uint32_t kEraseStepMs = 200;
constexpr int kRestartSteps = 60;
constexpr std::uint32_t kBlockPauseMs = 50;
constexpr std::uint32_t kSlowBlockPauseMs = 120;
constexpr std::size_t kMissingReplyBytes = 3;
constexpr std::uint16_t kMissingTimeoutMs = 500;
constexpr std::size_t kTagBytes = 4;
constexpr std::uint16_t kTagTimeoutMs = 6000;
// An unanswered missing-block query is asked again this often before the module
// counts as failed.
constexpr int kQueryTries = 3;
// A module is fed for as long as it makes progress, however many reports a large
// image or a noisy bus takes: it fails once this many reports in a row still ask for
// every block the report before asked for (a block it never hears).
constexpr int kStalledReportLimit = 8;
// TailRecord images: the identity, the record and the trailer lie past the blocks.
constexpr std::int32_t kTailBytes = 72;
constexpr std::size_t kHeadTagFirst = 11;

std::uint32_t le32(const Bytes& d, std::size_t at) {
  return d.size() < at + 4 ? 0 : d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

std::uint32_t blockCountOf(const WorkingImage& image) {
  if (image.entryKind == EntryKind::TailRecord)
    return image.length > kTailBytes ? static_cast<std::uint32_t>((image.length - kTailBytes) / kBlockBytes) : 0;
  return le32(image.data, 0) / kBlockBytes + le32(image.data, 4);
}

Bytes expectedTag(const WorkingImage& image) {
  if (image.entryKind == EntryKind::TailRecord) {
    const auto at = static_cast<std::size_t>(image.length - kTailBytes);
    if (image.length < kTailBytes || image.data.size() < at + kTagBytes) return {};
    return Bytes(image.data.begin() + static_cast<std::ptrdiff_t>(at),
                 image.data.begin() + static_cast<std::ptrdiff_t>(at + kTagBytes));
  }
  if (image.data.size() <= kHeadTagFirst) return {};
  return {image.data[11], image.data[10], image.data[9], image.data[8]};
}

void send(Engine& e, std::span<const Byte> payload) { e.link().SendFrame(payload, 0); }

bool slowMode(Engine& e) { return e.s.ports != nullptr && e.s.ports->options().slow; }

void waitSteps(Engine& e, int steps, std::uint32_t stepMs) {
  for (int i = 0; i < steps && !e.aborted(); ++i) {
    e.status().setProgress(i, steps - 1, 1);
    e.link().WaitMs(stepMs, true);
  }
}

void ok(Engine& e) {
  if (!e.aborted()) e.status().setStatus("ok", 4, kAttrPlain);
}

// One type's modules: prepared, erased and fed together.
class BatchProgrammer {
 public:
  BatchProgrammer(Engine& e, BusModules& bus, std::vector<std::uint16_t> batch)
      : e_(e), bus_(bus), batch_(std::move(batch)) {}

  void run() {
    prepare();
    erase();
    if (e_.aborted()) return;
    blocks_ = blockCountOf(e_.image());
    done_.assign(blocks_, false);
    e_.status().addLine("Programming");
    for (std::size_t k = 0; k < batch_.size() && !e_.aborted(); ++k) feed(k);
    ok(e_);
    restart();
    verify();
  }

 private:
  void prepare() {
    e_.status().addLine("Preparing");
    const auto last = static_cast<std::int32_t>(batch_.size()) - 1;
    for (std::size_t k = 0; k < batch_.size() && !e_.aborted(); ++k) {
      e_.ps.TargetAddress = batch_[k];
      e_.status().setProgress(static_cast<std::int32_t>(k), last, 1);
      e_.link().SendCommand(std::array<Byte, 2>{kPrepare, kPrepareGuard}, false, 0);
    }
    ok(e_);
  }
  void erase() {
    if (e_.aborted()) return;
    e_.ps.TargetAddress = bus_.BroadcastAddress;
    e_.status().addLine("Erasing");
    send(e_, std::array<Byte, 1>{kErase});
    waitSteps(e_, kEraseSteps, kEraseStepMs);
    ok(e_);
  }
  // The blocks one report asks for: `count` blocks from `first`.
  struct MissingRun {
    std::uint32_t first = 0, count = 0;
    // Whether this report still asks for every block `earlier` asked for.
    bool covers(const MissingRun& earlier) const {
      return first <= earlier.first && earlier.first + earlier.count <= first + count;
    }
  };

  // Asks module k for what it lacks and broadcasts that, until it lacks nothing, it
  // stops making progress, or it goes silent.
  void feed(std::size_t k) {
    ModuleRecord& record = bus_.table[batch_[k]];
    std::optional<MissingRun> previous;
    int stalled = 0;
    // Every report that shows progress leaves at least one block fewer to send, so a
    // module can show it no more often than the image has blocks: a bound for a
    // module whose reports change without its blocks arriving.
    std::uint32_t advanced = 0;
    while (!e_.aborted()) {
      e_.ps.TargetAddress = batch_[k];
      const Bytes r = missingReport();
      if (e_.aborted()) return;
      if (r.size() != kMissingReplyBytes) break;  // the module has gone silent
      if (r[2] == 0) {
        record.result = kResultWritten;
        return;
      }
      const MissingRun run{static_cast<std::uint32_t>(r[0] << 8 | r[1]), r[2]};
      if (previous && run.covers(*previous)) {
        if (++stalled >= kStalledReportLimit) break;
      } else if (previous) {
        stalled = 0;
        if (++advanced > blocks_) break;
      }
      previous = run;
      if (!broadcastBlocks(run.first, run.count)) break;
    }
    if (!e_.aborted()) record.result = kResultFailed;
  }
  Bytes missingReport() {
    const std::array<Byte, 1> query{kMissingBlocksQuery};
    Bytes r;
    for (int attempt = 0; attempt < kQueryTries && r.size() != kMissingReplyBytes && !e_.aborted(); ++attempt)
      r = e_.link().QueryReply(query, false, kMissingReplyBytes, kMissingTimeoutMs, false);
    return r;
  }
  // False when a block lies past the image: the module wants what no image has.
  bool broadcastBlocks(std::uint32_t first, std::uint32_t count) {
    const Bytes& data = e_.image().data;
    e_.ps.TargetAddress = bus_.BroadcastAddress;
    for (std::uint32_t q = first; q < first + count && !e_.aborted(); ++q) {
      const std::size_t at = q * kBlockBytes;
      if (q >= blocks_ || data.size() < at + kBlockBytes) return false;
      done_[q] = true;
      e_.status().setProgress(static_cast<std::int32_t>(std::count(done_.begin(), done_.end(), true)),
                              static_cast<std::int32_t>(blocks_), 1);
      Bytes frame{kBlockWrite, static_cast<Byte>(at >> 16), static_cast<Byte>(at >> 8), static_cast<Byte>(at)};
      frame.insert(frame.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + kBlockBytes));
      send(e_, frame);
      e_.link().WaitMs(slowMode(e_) ? kSlowBlockPauseMs : kBlockPauseMs, true);
    }
    return true;
  }
  void restart() {
    if (e_.aborted()) return;
    e_.ps.TargetAddress = bus_.BroadcastAddress;
    e_.status().addLine("Restarting");
    send(e_, std::array<Byte, 1>{kRestart});
    waitSteps(e_, kRestartSteps, busFamilyOf(e_.type()).restartStepMs);
    ok(e_);
  }
  void verify() {
    if (e_.aborted()) return;
    e_.status().addLine("Verifying");
    const Bytes expected = expectedTag(e_.image());
    const std::array<Byte, 1> query{kTagQuery};
    for (std::size_t k = 0; k < batch_.size() && !e_.aborted(); ++k) {
      e_.status().setProgress(static_cast<std::int32_t>(k), static_cast<std::int32_t>(batch_.size()), 1);
      e_.ps.TargetAddress = batch_[k];
      const Bytes tag = e_.link().QueryReply(query, false, kTagBytes, kTagTimeoutMs, false);
      if (e_.aborted()) return;
      if (tag != expected) bus_.table[batch_[k]].result = kResultFailed;
    }
    ok(e_);
  }

  Engine& e_;
  BusModules& bus_;
  std::vector<std::uint16_t> batch_;
  std::uint32_t blocks_ = 0;
  std::vector<bool> done_;
};

}  // namespace

void ProgramBusModules(Engine& e, BusModules& bus) {
  std::vector<std::uint16_t> pending;
  for (std::int32_t a : bus.dialog.list.checkedEnabledData()) pending.push_back(static_cast<std::uint16_t>(a));
  // Each round takes every pending module of one type, so the loop ends after as
  // many rounds as there are types.
  while (!pending.empty() && !e.aborted()) {
    const std::int16_t type = bus.table[pending.front()].state;
    std::vector<std::uint16_t> batch;
    std::erase_if(pending, [&](std::uint16_t a) {
      if (bus.table[a].state != type) return false;
      batch.push_back(a);
      return true;
    });
    openImage(e, "", 0, static_cast<std::uint16_t>(type));
    if (e.aborted()) return;
    if (e.type() != static_cast<std::uint16_t>(type) || e.image().length == 0) {
      // No image of the type after all: its modules stay as they were.
      for (std::uint16_t a : batch) bus.table[a].result = kResultFailed;
      continue;
    }
    BatchProgrammer(e, bus, std::move(batch)).run();
  }
}

}  // namespace isp
