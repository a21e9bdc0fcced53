#include "sim/bus_module.h"

#include <algorithm>

#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/frame_codec.h"
#include "sim/boot_loader_model.h"

namespace isp::sim {
namespace {

using namespace contract::bus;

// The bus commands (payload heads).

constexpr std::size_t kRecordBytes = 64;
// The write command of loaders before 5.00 (later ones take kBlockWrite).
constexpr Byte kOldWriteHead = '#';
constexpr std::size_t kRecordPreparationBytes = 12;

std::uint16_t word(Byte high, Byte low) { return static_cast<std::uint16_t>(high << 8 | low); }

std::uint32_t le32(const Bytes& m, std::size_t at) {
  if (at + 4 > m.size()) return 0;
  return static_cast<std::uint32_t>(m[at]) | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<std::uint32_t>(m[at + 3]) << 24;
}

}  // namespace

const BusModuleRow* busModuleRow(std::uint16_t type) {
  // An expander's loader once its bus has put it into ISP mode: the bus line's speed,
  // "V" version replies, plain blocks. Built on first use from the profile's groups.
  static const DeviceFamily expanderLoader{.name = "large-panel bus expanders",
                                           .types = typesOf(TypeGroup::LargePanelBus),
                                           .wake = WakeKind::StartCommand,
                                           .versionForm = ReplyForm::V,
                                           .chip = {EntryKind::SizeKeyed, SizeKind::SK1},
                                           .listenBaud = 38400,
                                           .loaderBaud = 38400,
                                           .restartBaud = 38400,
                                           .scrambled = false};
  static const BusModuleRow rows[] = {
      {"large-panel bus expanders", typesOf(TypeGroup::LargePanelBus), {EntryKind::SizeKeyed, SizeKind::SK1}, 0,
       &expanderLoader},
      {"access-control controller", typesOf(TypeGroup::AccessControlController),
       {EntryKind::HeadRecord, std::nullopt}, 4096},
      {"access-control modules", typesOf(TypeGroup::AccessControlModules), {EntryKind::HeadRecord, std::nullopt},
       4096},
  };
  for (const BusModuleRow& row : rows) {
    if (std::find(row.types.begin(), row.types.end(), type) != row.types.end()) return &row;
  }
  return nullptr;
}

BusModule::BusModule(const BusModuleRow& row, ModuleSettings settings)
    : row_(row), settings_(std::move(settings)), random_(settings_.seed * 2654435761u + settings_.address + 1) {
  if (row_.loader != nullptr) {
    DeviceSettings own;
    own.type = settings_.type;
    own.loaderVersion = settings_.version;
    own.seed = settings_.seed;
    own.turnaroundMs = 0;  // the bus adds its own
    loader_ = std::make_unique<BootLoaderModel>(*row_.loader, own);
  } else {
    const std::size_t bytes =
        row_.chip.entryKind == EntryKind::SizeKeyed ? memoryBytesOf(row_.chip) : row_.defaultBytes;
    memory_.assign(bytes, 0xFF);
  }
  needed_.assign(blockCount(), false);
}

BusModule::~BusModule() = default;

const Bytes& BusModule::memory() const { return loader_ ? loader_->memory() : memory_; }
Bytes& BusModule::mem() { return loader_ ? loader_->memory() : memory_; }

void BusModule::loadMemory(std::span<const Byte> image) {
  if (loader_) {
    loader_->loadMemory(image);  // a size-keyed chip keeps its own size
  } else {
    // Record images bring their own size.
    memory_.assign(image.size(), 0xFF);
    std::copy(image.begin(), image.end(), memory_.begin());
  }
  needed_.assign(blockCount(), false);
}

std::optional<ModuleReply> BusModule::answer(std::span<const Byte> p, Addressing to, std::uint32_t nowMs) {
  if (settings_.faults.absent || p.empty()) return std::nullopt;
  if (auto scan = scanAnswer(p)) return scan;
  if (p[0] == kPrefixQueryApplication || p[0] == kPrefixQueryLoader || p[0] == kRangeQuery) return std::nullopt;
  if (to.toThisModule) {
    if (auto reply = query(p)) return reply;
    // Only its loader takes the ordinary commands, and only once the bus started it.
    if (loader_ && inLoader_ && p[0] != kEnterLoader) return loaderAnswer(p, nowMs);
  }
  if (to.toThisModule || to.broadcast) command(p, nowMs);
  return std::nullopt;
}

// The loader's answer, whole, with the time it takes: the bus frames it.
std::optional<ModuleReply> BusModule::loaderAnswer(std::span<const Byte> p, std::uint32_t nowMs) {
  const Byte head = p[0];
  if (head == kRestart) {
    inLoader_ = false;
    restarts_ += 1;
  }
  const bool lost = settings_.faults.badFlash && (head == kOldWriteHead || head == kBlockWrite);
  const Bytes before = lost ? mem() : Bytes{};
  loader_->receivePayload(Bytes(p.begin(), p.end()), nowMs);
  if (lost) mem() = before;
  // Everything it queued, however far ahead (the bus keeps the delay).
  const std::vector<WireByte> out = loader_->takeQueued();
  if (out.empty()) return std::nullopt;
  ModuleReply reply{ModuleReply::Kind::Data, {}};
  for (const WireByte& w : out) reply.data.push_back(w.value);
  reply.delayMs = static_cast<std::int32_t>(out.back().dueMs - nowMs) > 0 ? out.back().dueMs - nowMs : 0;
  return reply;
}

// Scans reach every module whatever the frame's address: the payload says who answers.
std::optional<ModuleReply> BusModule::scanAnswer(std::span<const Byte> p) const {
  if (p.size() != 5) return std::nullopt;
  const std::uint16_t a = settings_.address;
  const std::uint16_t first = word(p[1], p[2]);
  const std::uint16_t second = word(p[3], p[4]);
  bool answers = false;
  if (p[0] == kPrefixQueryApplication) answers = (a & first) == second;
  if (p[0] == kPrefixQueryLoader) answers = inLoader_ && (a & first) == second;
  if (p[0] == kRangeQuery) answers = a >= first && a <= second;
  if (!answers) return std::nullopt;
  return ModuleReply{ModuleReply::Kind::Ack, {kAccepted}};
}

std::optional<ModuleReply> BusModule::query(std::span<const Byte> p) {
  using K = ModuleReply::Kind;
  if (p.size() == 1 && p[0] == kVersionQuery) return ModuleReply{K::Version, versionReply()};
  if (p.size() == 1 && p[0] == kRecordPreparation) {
    Bytes d(kRecordPreparationBytes, 0);
    std::copy_n(memory().begin(), std::min(d.size(), memory().size()), d.begin());
    return ModuleReply{K::Data, d};
  }
  if (p.size() == 1 && p[0] == kRecordQuery) return ModuleReply{K::Record, recordReply()};
  if (p.size() == 1 && p[0] == kTagQuery) {
    const auto t = tag();
    return ModuleReply{K::Data, Bytes(t.begin(), t.end())};
  }
  if (p.size() == 2 && p[0] == kPrepare && p[1] == kPrepareGuard) {
    prepared_ = true;
    inLoader_ = true;
    return ModuleReply{K::Ack, {kAccepted}};
  }
  if (p.size() == 1 && p[0] == kMissingBlocksQuery) return ModuleReply{K::Data, missingReport()};
  return std::nullopt;
}

// Commands without an answer: addressed or broadcast. Erase and block writes touch
// only a module prepared for programming, so the other modules of a bus keep theirs.
void BusModule::command(std::span<const Byte> p, std::uint32_t nowMs) {
  if (p.size() == 1 && p[0] == kEnterLoader) {
    inLoader_ = true;
    // Whatever it was about to do (a restart under way), its loader runs now.
    if (loader_) loader_->placeInLoader(nowMs);
  }
  if (p.size() == 1 && p[0] == kRestart) {
    inLoader_ = false;
    prepared_ = false;
    restarts_ += 1;
  }
  if (p.size() == 1 && p[0] == kErase && prepared_) {
    std::fill(mem().begin(), mem().end(), 0xFF);
    needed_.assign(blockCount(), true);
    missing_ = settings_.faults.missesBlocks;
  }
  if (p.size() == 4 + kBlockBytes && p[0] == kBlockWrite && prepared_) writeBlock(p);
}

void BusModule::writeBlock(std::span<const Byte> p) {
  const std::uint32_t address = static_cast<std::uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
  const std::size_t block = address / kBlockBytes;
  if (address % kBlockBytes != 0 || block >= blockCount()) return;
  if (missing_ && block % 3 == 1) {
    missedBlocks_ += 1;
    return;
  }
  std::copy(p.begin() + 4, p.end(), mem().begin() + static_cast<std::ptrdiff_t>(block * kBlockBytes));
  needed_[block] = false;
}

// First block still needed (high, low) and how many needed ones follow it; 0 0 0
// once it holds everything.
Bytes BusModule::missingReport() {
  const auto first = std::find(needed_.begin(), needed_.end(), true);
  if (first == needed_.end()) return {0, 0, 0};
  if (missedBlocks_ > 0) missing_ = false;  // what it reports now it will hear
  const auto q = static_cast<std::size_t>(first - needed_.begin());
  std::size_t count = 0;
  while (q + count < needed_.size() && needed_[q + count] && count < 255) ++count;
  return {static_cast<Byte>(q >> 8), static_cast<Byte>(q), static_cast<Byte>(count)};
}

// "V", d, ".", dd, type (high, low), two free bytes and their complements. The free
// bytes change with every reply, so two modules answering together garble them.
Bytes BusModule::versionReply() {
  random_ = random_ * 1103515245u + 12345u;
  const Byte r1 = static_cast<Byte>(random_ >> 16);
  const Byte r2 = static_cast<Byte>(random_ >> 24);
  const std::string& v = settings_.version;
  return {'V',
          static_cast<Byte>(v.size() > 0 ? v[0] : '1'),
          '.',
          static_cast<Byte>(v.size() > 2 ? v[2] : '0'),
          static_cast<Byte>(v.size() > 3 ? v[3] : '0'),
          static_cast<Byte>(settings_.type >> 8),
          static_cast<Byte>(settings_.type),
          r1,
          r2,
          static_cast<Byte>(~r1),
          static_cast<Byte>(~r2)};
}

// The 64 record bytes where the chip keeps them, and a check byte.
Bytes BusModule::recordReply() const {
  const std::size_t at =
      row_.chip.entryKind == EntryKind::HeadRecord ? 64 : reportedRecordOffset(row_.chip, memory());
  Bytes r;
  Byte check = 13;
  for (std::size_t i = 0; i < kRecordBytes; ++i) {
    const Byte b = at + i < memory().size() ? memory()[at + i] : 0xFF;
    r.push_back(b);
    check = static_cast<Byte>(check + b);
  }
  r.push_back(check);
  return r;
}

// The identity of the part its header names (the whole memory when the header
// names none inside it), high byte first: a record image carries the same value
// little-endian at its offset 8.
std::array<Byte, 4> BusModule::tag() const {
  const Bytes& memory_ = memory();
  const std::uint32_t start = le32(memory_, 0);
  const std::uint32_t bytes = le32(memory_, 4);
  const bool named = row_.chip.entryKind == EntryKind::HeadRecord && bytes > 0 && start <= memory_.size() &&
                     bytes <= memory_.size() - start;
  const DeviceContract& c = settings_.contract;
  std::uint32_t v = named ? c.programIdentity(memory_.data() + start, bytes)
                          : c.programIdentity(memory_.data(), memory_.size());
  if (settings_.faults.wrongTag) v ^= 0x5A5A5A5Au;
  return {static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16), static_cast<Byte>(v >> 8), static_cast<Byte>(v)};
}

}  // namespace isp::sim
