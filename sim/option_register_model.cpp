#include "sim/option_register_model.h"

#include <algorithm>

#include "link/checksums.h"
#include "link/device_contract.h"

namespace isp::sim {
namespace {

namespace options = contract::options;

OptionAnswer data(Bytes bytes) {
  OptionAnswer answer;
  answer.reply = OptionAnswer::Reply::Data;
  answer.data = std::move(bytes);
  return answer;
}
OptionAnswer ack(bool accepted = true, OptionAnswer::Work work = OptionAnswer::Work::None) {
  OptionAnswer answer;
  answer.accepted = accepted;
  answer.work = work;
  return answer;
}
OptionAnswer written() { return ack(true, OptionAnswer::Work::OptionWrite); }

}  // namespace

OptionRegisterModel::OptionRegisterModel(const ChipKind& chip, bool regionRegisters)
    : chip_(chip), kind_(optionChipOf(chip)), regionRegisters_(regionRegisters) {
  switch (kind_) {
    case OptionChip::Stm8L:
      registers_.protection = 0xAA;
      registers_.stm8Options.assign(7, 0x00);
      break;
    case OptionChip::Stm8S:
      registers_.protection = 0x00;
      for (int i = 0; i < 7; ++i) registers_.stm8Options.insert(registers_.stm8Options.end(), {0x00, 0xFF});
      break;
    default: break;
  }
}

std::optional<OptionAnswer> OptionRegisterModel::take(const Bytes& command, std::span<const Byte> unprotectGuard) {
  std::optional<OptionAnswer> answer;
  switch (kind_) {
    case OptionChip::Stm8L:
    case OptionChip::Stm8S: answer = stm8(command); break;
    case OptionChip::Stm32Bytes: answer = stm32Bytes(command); break;
    case OptionChip::Stm32Words: answer = stm32Words(command); break;
    case OptionChip::Guarded: answer = guarded(command, unprotectGuard); break;
    case OptionChip::None: break;
  }
  return answer ? answer : region(command);
}

std::optional<OptionAnswer> OptionRegisterModel::stm8(const Bytes& c) {
  const Byte head = c[0];
  const bool variantL = kind_ == OptionChip::Stm8L;
  if (c == Bytes{options::kStm8Read}) {
    Bytes reply{registers_.protection};
    reply.insert(reply.end(), registers_.stm8Options.begin(), registers_.stm8Options.end());
    const CheckPair check = checkPairOver(reply, kOptionCheckStart);
    reply.insert(reply.end(), {check.c1, check.c2});
    return data(reply);
  }
  if (head == options::kStm8Protect && c.size() == 2) {
    registers_.protection = c[1];
    return written();
  }
  if (head == options::kStm8Write && c.size() == (variantL ? 8u : 15u)) {
    registers_.stm8Options.assign(c.begin() + 1, c.end());
    return written();
  }
  if (head == options::kStm8Unlock && c.size() >= 4 && (c.size() - 1) % 3 == 0) return ack();
  return std::nullopt;
}

std::optional<OptionAnswer> OptionRegisterModel::stm32Bytes(const Bytes& c) {
  const Byte expectedThird = chip_.sizeKind == SizeKind::SK11 ? 0xFC : 0xF8;
  std::array<Byte, 3>& o = registers_.stm32Bytes;
  if (c == Bytes{options::kBytesRead}) return data(Bytes(o.begin(), o.end()));
  if (c == Bytes{options::kBytesReadOld}) return data(Bytes{o[0], o[2]});
  if (c[0] == options::kFlashKey && c.size() == 5) return ack();
  if (c == Bytes{options::kSetFirst} || c == Bytes{options::kSetFirstOld}) {
    o[0] = 0x01;
  } else if (c == Bytes{options::kSetSecond}) {
    o[1] = 0xF8;
  } else if (c == Bytes{options::kSetThird} || c == Bytes{options::kSetThirdOld}) {
    o[2] = expectedThird;
  } else {
    return std::nullopt;
  }
  return written();
}

std::optional<OptionAnswer> OptionRegisterModel::stm32Words(const Bytes& c) {
  if (c == Bytes{options::kWordsRead}) return data(Bytes(registers_.stm32Words.begin(), registers_.stm32Words.end()));
  if (c[0] == options::kWordsWrite && c.size() == 23) {
    // The option word write takes effect at the chip's restart; nothing is answered.
    registers_.stm32Words = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
    OptionAnswer answer = written();
    answer.reply = OptionAnswer::Reply::Restart;
    return answer;
  }
  return std::nullopt;
}

std::optional<OptionAnswer> OptionRegisterModel::guarded(const Bytes& c, std::span<const Byte> unprotectGuard) {
  if (c == Bytes{options::kGuardQuery}) return ack(!registers_.guarded);
  if (c[0] == contract::loader::kUnprotect && c.size() == 1 + unprotectGuard.size()) {
    const bool good = std::equal(unprotectGuard.begin(), unprotectGuard.end(), c.begin() + 1);
    // Lifting read-out protection erases the chip.
    if (good) registers_.guarded = false;
    OptionAnswer answer = ack(good, good ? OptionAnswer::Work::Erase : OptionAnswer::Work::None);
    answer.erasesMemory = good;
    return answer;
  }
  return std::nullopt;
}

std::optional<OptionAnswer> OptionRegisterModel::region(const Bytes& c) const {
  if (!regionRegisters_ || c != Bytes{contract::kRegionWriteCommand}) return std::nullopt;
  Bytes reply(contract::kRegionReplyHead.begin(), contract::kRegionReplyHead.end());
  reply.insert(reply.end(), registers_.region.begin(), registers_.region.end());
  reply.push_back(contract::kRegionReplyEnd);
  return data(reply);
}

}  // namespace isp::sim
