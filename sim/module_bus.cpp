#include "sim/module_bus.h"

#include <algorithm>

#include "link/frame_codec.h"
#include "sim/boot_loader_model.h"

namespace isp::sim {
namespace {

// SyncFrame replies: status letters before the data.
constexpr Byte kVersionStatus = 'Y';  // the updater puts the "V" back in front
constexpr Byte kRecordStatus = 'W';   // the updater appends FF as the check byte
constexpr Byte kDataStatus = 'D';

}  // namespace

ModuleBus::ModuleBus(FrameKind kind, LineSettings line) : kind_(kind), line_(line), parser_(kind) {}

BusModule* ModuleBus::add(const ModuleSettings& settings) {
  const BusModuleRow* row = busModuleRow(settings.type);
  if (row == nullptr || requestFrameKind(settings.type, false) != kind_) return nullptr;
  // Each module's free version bytes run apart from its neighbours', so two on one
  // address never answer alike.
  ModuleSettings own = settings;
  own.contract = contract_;
  own.seed ^= static_cast<std::uint32_t>(modules_.size() + 1) * 0x9E3779B9u;
  modules_.push_back(std::make_unique<BusModule>(*row, own));
  return modules_.back().get();
}

void ModuleBus::receive(Byte b, std::uint32_t nowMs, bool atLineSettings) {
  if (!atLineSettings) {
    parser_.reset();  // noise ends whatever frame was coming
    return;
  }
  if (auto r = parser_.feed(b)) onRequest(*r, nowMs);
}

// The broadcast address of each bus: 1024 on the 16-bit frames, 0 on the 8-bit
// ones (1024 does not fit their address byte), and a header saying "127 or more"
// on the access-control frames, whose address field has 7 bits.
Addressing ModuleBus::addressing(const ReceivedRequest& r, const BusModule& m) const {
  switch (kind_) {
    case FrameKind::BusFrame16: return {r.address == m.address(), r.address >= kBroadcast16};
    case FrameKind::BusFrame8: return {r.address == m.address(), r.address == 0};
    case FrameKind::SyncFrame: return {!r.wideAddress && r.address == m.address(), r.wideAddress};
    default: return {};
  }
}

void ModuleBus::onRequest(const ReceivedRequest& r, std::uint32_t nowMs) {
  if (trace_) trace_("<- @" + std::to_string(r.address) + (r.wideAddress ? "+" : "") + " " + readableBytes(r.payload));
  std::vector<Bytes> replies;
  std::uint32_t delayMs = 0;
  for (const auto& m : modules_) {
    if (auto reply = m->answer(r.payload, addressing(r, *m), nowMs)) {
      replies.push_back(frame(*reply, r.payload.empty() ? Byte{0} : r.payload[0], m->address()));
      delayMs = std::max(delayMs, reply->delayMs);
      if (trace_) trace_("-> @" + std::to_string(m->address()) + " " + readableBytes(reply->data));
    }
  }
  if (replies.empty()) return;
  Bytes line = replies.front();
  for (std::size_t i = 1; i < replies.size(); ++i) {
    line.resize(std::max(line.size(), replies[i].size()), 0xFF);  // an idle line reads 1s
    for (std::size_t k = 0; k < replies[i].size(); ++k) line[k] &= replies[i][k];
  }
  if (replies.size() > 1) {
    collisions_ += 1;
    if (trace_) trace_("-> collision of " + std::to_string(replies.size()) + " replies");
  }
  emit(line, nowMs + delayMs);
}

// The reply as the updater's parser of the bus framing expects it: the 16- and
// 8-bit frames hand on everything after their first content byte (the command
// here); the access-control frames carry "@" for an acknowledgement and a status
// letter before data.
Bytes ModuleBus::frame(const ModuleReply& reply, Byte command, std::uint16_t address) const {
  using K = ModuleReply::Kind;
  if (kind_ == FrameKind::SyncFrame) {
    if (reply.kind == K::Ack) return buildSyncReply(Bytes{kSyncAcceptContent}, address, contract_.syncReplyHead);
    if (reply.kind == K::Version) {
      const Bytes rest(reply.data.begin() + 1, reply.data.end());
      return buildSyncReply(syncStatusContent(kVersionStatus, rest), address, contract_.syncReplyHead);
    }
    if (reply.kind == K::Record) {
      const Bytes record(reply.data.begin(), reply.data.begin() + 64);
      return buildSyncReply(syncStatusContent(kRecordStatus, record), address, contract_.syncReplyHead);
    }
    return buildSyncReply(syncStatusContent(kDataStatus, reply.data), address, contract_.syncReplyHead);
  }
  Bytes content{command};
  content.insert(content.end(), reply.data.begin(), reply.data.end());
  return buildReply(kind_, content, address, contract_.syncReplyHead);
}

void ModuleBus::emit(const Bytes& bytes, std::uint32_t nowMs) {
  std::uint32_t due = std::max(nowMs + turnaroundMs_, lastDue_);
  out_.push(bytes, due, line_);
  lastDue_ = due;
}

std::vector<WireByte> ModuleBus::takeOutput(std::uint32_t nowMs) {
  return out_.takeDue(nowMs);
}

std::optional<std::uint32_t> ModuleBus::nextDue() const {
  return out_.nextDue();
}

std::optional<FrameKind> busFrameKind(std::span<const std::uint16_t> types) {
  std::optional<FrameKind> kind;
  for (std::uint16_t t : types) {
    if (busModuleRow(t) == nullptr) return std::nullopt;
    const FrameKind k = requestFrameKind(t, false);
    if (kind && *kind != k) return std::nullopt;
    kind = k;
  }
  return kind;
}

}  // namespace isp::sim
