#include "sim/loader_commands.h"

#include <algorithm>

#include "link/device_contract.h"
#include "sim/boot_loader_model.h"
#include "sim/heard_bytes.h"

namespace isp::sim {
namespace {

using namespace contract::loader;
constexpr std::size_t kBlock = contract::kCompareBlockBytes;

CommandAnswer data(Bytes bytes) {
  CommandAnswer answer;
  answer.reply = CommandAnswer::Reply::Data;
  answer.data = std::move(bytes);
  return answer;
}
CommandAnswer ack(bool accepted = true) {
  CommandAnswer answer;
  answer.accepted = accepted;
  return answer;
}

}  // namespace

LoaderCommands::LoaderCommands(const DeviceFamily& family, const DeviceSettings& settings, std::vector<Bytes>& memory)
    : family_(family), settings_(settings), memory_(memory) {}

std::optional<CommandAnswer> LoaderCommands::take(const Bytes& c, int processor) {
  if (auto answer = query(c, processor)) return answer;
  const Bytes fixedTiming(kFixedTiming.begin(), kFixedTiming.end());
  if ((c[0] == kTiming && c.size() == 3) || c == fixedTiming) return ack();
  if (auto answer = flashWork(c, processor)) return answer;
  return lineCommand(c);
}

// Version, identification record, block answers and program identity.
std::optional<CommandAnswer> LoaderCommands::query(const Bytes& c, int processor) const {
  const Byte head = c[0];
  const Bytes& mem = memory_.at(static_cast<std::size_t>(processor));
  const auto fieldBytes = static_cast<std::size_t>(addressFormOf(family_.chip).bytes);
  if (c.size() == 1 && head == kVersionQuery) return data(versionReplyBytes());
  if (c.size() == 1 && head == kRecordQuery) return data(recordReply(processor));
  if ((head == kCompareBlock || head == kVerifyBlock) && c.size() == 1 + fieldBytes) {
    std::uint32_t address = 0;
    const auto offset = blockOffset(std::span<const Byte>(c).subspan(1), processor, &address);
    if (!offset) return ack(false);
    const auto a = compareAnswer(family_.chip, static_cast<std::uint32_t>(*offset / kBlock), address, mem.data() + *offset,
                                 head, settings_.contract.tableChecksumSeed);
    CommandAnswer answer = data(Bytes(a.begin(), a.end()));
    answer.work = CommandAnswer::Work::Compare;
    return answer;
  }
  if (c.size() == 1 && head == kIdentityQuery) {
    // The identity of what this processor's program memory holds.
    const std::uint32_t v = settings_.contract.programIdentity(mem.data(), mem.size());
    return data(Bytes{static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16), static_cast<Byte>(v >> 8), static_cast<Byte>(v)});
  }
  return std::nullopt;
}

// Erase, blank check, write and restart.
std::optional<CommandAnswer> LoaderCommands::flashWork(const Bytes& c, int processor) {
  const Byte head = c[0];
  Bytes& mem = memory_.at(static_cast<std::size_t>(processor));
  const auto fieldBytes = static_cast<std::size_t>(addressFormOf(family_.chip).bytes);
  CommandAnswer done = ack();
  if (head == kEraseOld || head == kEraseNew) {
    if (family_.subProcessorFirstBlock != 0 && processor == 0) {
      // The main processor's erase clears the memory of the one it forwards to.
      for (Bytes& m : memory_) std::fill(m.begin(), m.end(), 0xFF);
    }
    std::fill(mem.begin(), mem.end(), 0xFF);
    done.work = CommandAnswer::Work::Erase;
    return done;
  }
  if (head == kBlankCheck && c.size() <= 2) {
    done.work = CommandAnswer::Work::BlankCheck;
    return done;
  }
  if ((head == kWriteOld || head == kWriteNew) && c.size() == 1 + fieldBytes + kBlock) {
    const auto offset = blockOffset(std::span<const Byte>(c).subspan(1), processor, nullptr);
    if (!writeHeadAccepted(head) || !offset) return ack(false);
    std::copy(c.begin() + static_cast<std::ptrdiff_t>(1 + fieldBytes), c.end(), mem.begin() + static_cast<std::ptrdiff_t>(*offset));
    done.work = CommandAnswer::Work::Write;
    return done;
  }
  if (head == kRestart && c.size() == 1) {
    done.work = CommandAnswer::Work::Restart;
    return done;
  }
  return std::nullopt;
}

// The link speed by ParamPair, the working speed and the legacy parameter block.
std::optional<CommandAnswer> LoaderCommands::lineCommand(const Bytes& c) const {
  const Byte head = c[0];
  if (head == kLinkSpeed && c.size() == 3) {
    const auto pair = static_cast<std::uint16_t>(c[1] | c[2] << 8);
    const auto row = std::find_if(family_.pairSpeeds.begin(), family_.pairSpeeds.end(),
                                  [&](const contract::ParamPairSpeed& p) { return p.pair == pair; });
    if (row == family_.pairSpeeds.end()) return ack(false);
    CommandAnswer answer = ack();  // still at the old speed
    answer.baudAfter = row->baud;
    return answer;
  }
  // Working speed: acknowledged at the old speed, then 115,200 / divisor baud.
  if (c.size() == 2 && c[1] != 0 && isSpeedCommand(head)) {
    CommandAnswer answer = ack();
    answer.baudAfter = 115200u / c[1];
    return answer;
  }
  // Legacy parameter block and its complement.
  if ((head == kLegacyBlock || head == kLegacyComplement) && c.size() == 9) return ack();
  return std::nullopt;
}

bool LoaderCommands::acknowledges(const Bytes& c) const {
  if (c == Bytes{kFinishWrite}) return true;
  const DeviceContract& k = settings_.contract;
  std::vector<std::string_view> known = {k.erasePrepare49, k.writeFinish49, k.finishSk24, k.closeSk17Sk19};
  for (const auto* pair : {&k.unlockType262, &k.unlockPagedFlash, &k.unlockSk5, &k.unlockSk3Sk11, &k.unlockSk30})
    known.insert(known.end(), pair->begin(), pair->end());
  return std::any_of(known.begin(), known.end(), [&](std::string_view s) { return equals(c, s); });
}

bool LoaderCommands::blank(int processor) const {
  const Bytes& mem = memory_.at(static_cast<std::size_t>(processor));
  return std::all_of(mem.begin(), mem.end(), [](Byte b) { return b == 0xFF; });
}

Bytes LoaderCommands::withTrailingZeros(Bytes block) const {
  if (block.empty()) return block;
  const std::size_t field = static_cast<std::size_t>(addressFormOf(family_.chip).bytes);
  std::size_t length = 0;
  switch (block[0]) {
    case kCompareBlock:
    case kVerifyBlock: length = 1 + field; break;
    case kWriteOld:
    case kWriteNew: length = 1 + field + kBlock; break;
    case kTiming: length = 3; break;
    default: break;
  }
  if (block.size() < length) block.resize(length, 0);
  return block;
}

// The working-speed command: the first byte of the contract's speed commands.
bool LoaderCommands::isSpeedCommand(Byte head) const {
  return std::any_of(settings_.contract.speedCommands.begin(), settings_.contract.speedCommands.end(),
                     [&](const TypedBytes& row) { return static_cast<Byte>(row.bytes[0]) == head; });
}

bool LoaderCommands::writeHeadAccepted(Byte head) const {
  std::string digits;
  for (char c : settings_.loaderVersion)
    if (c != '.') digits.push_back(c);
  return head == (digits < "500" ? kWriteOld : kWriteNew);
}

std::optional<std::size_t> LoaderCommands::blockOffset(std::span<const Byte> field, int processor,
                                                       std::uint32_t* address) const {
  const AddressForm form = addressFormOf(family_.chip);
  const std::uint32_t value = readAddress(form, field);
  if (address) *address = value;
  const auto block = blockOfAddress(form, value);
  const Bytes& m = memory_.at(static_cast<std::size_t>(processor));
  if (!block || m.size() < kBlock) return std::nullopt;
  // Addresses past the end wrap around, as on a chip with fewer address lines.
  const std::size_t offset = (static_cast<std::size_t>(*block) * kBlock) % m.size();
  if (offset + kBlock > m.size()) return std::nullopt;
  return offset;
}

Bytes LoaderCommands::versionReplyBytes() const {
  const std::uint16_t own = family_.reportsType != 0 ? family_.reportsType : settings_.type;
  return versionReply(family_.versionForm, settings_.loaderVersion, settings_.reportedType.value_or(own),
                      settings_.language);
}

Bytes LoaderCommands::recordReply(int processor) const {
  const Bytes& m = memory_.at(static_cast<std::size_t>(processor));
  std::size_t at = 0;
  switch (family_.chip.entryKind) {
    case EntryKind::SizeKeyed: at = reportedRecordOffset(family_.chip, m); break;
    // Each processor holds only its own part, which begins like its header.
    case EntryKind::HeadRecord: at = 64; break;
    case EntryKind::TailRecord: at = m.size() >= 64 ? m.size() - 64 : 0; break;
  }
  Bytes r;
  Byte check = 13;
  for (std::size_t i = 0; i < 64; ++i) {
    const Byte b = at + i < m.size() ? m[at + i] : 0xFF;
    r.push_back(b);
    check = static_cast<Byte>(check + b);
  }
  r.push_back(check);
  return r;
}

}  // namespace isp::sim
