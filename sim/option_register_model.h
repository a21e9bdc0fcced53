#pragma once
// The chip's option registers and the loader commands that read and write them. This
// part decides what a command does to the registers and what the loader answers;
// the boot loader model sends the answer when its time has come.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"
#include "sim/loader_memory.h"

namespace isp::sim {

// The option registers of the chip (which of them matter depends on its OptionChip).
struct OptionRegisters {
  Byte protection = 0x00;     // STM8: read-out protection byte
  Bytes stm8Options;          // 7 bytes (variant L) or 7 pairs of byte and complement (S)
  std::array<Byte, 3> stm32Bytes{0x00, 0xF8, 0xF8};
  std::array<Byte, 6> stm32Words{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  bool guarded = true;        // SK16..SK19: read-out protection on
  std::array<Byte, 8> region{0x01, 0, 0, 0, 0, 0, 0, 0};
};

// What the loader does about an option command.
struct OptionAnswer {
  // Data: `data` is the reply. Ack: "+" or "-" as `accepted` says. Restart: nothing is
  // answered; the chip restarts into its loader once the write is done.
  enum class Reply { Data, Ack, Restart };
  // What the answer waits for besides the turnaround: an option write, or the erase
  // of the whole chip.
  enum class Work { None, OptionWrite, Erase };
  Reply reply = Reply::Ack;
  Bytes data;
  bool accepted = true;
  Work work = Work::None;
  bool erasesMemory = false;  // every processor's memory is blank afterwards
};

class OptionRegisterModel {
 public:
  // regionRegisters: the chip also answers the region read.
  OptionRegisterModel(const ChipKind& chip, bool regionRegisters);

  OptionRegisters& registers() { return registers_; }
  const OptionRegisters& registers() const { return registers_; }

  // What the loader does about `command`; nothing when it is none of this chip's
  // option commands. `unprotectGuard` is what must follow the unprotect command.
  std::optional<OptionAnswer> take(const Bytes& command, std::span<const Byte> unprotectGuard);

 private:
  std::optional<OptionAnswer> stm8(const Bytes& c);
  std::optional<OptionAnswer> stm32Bytes(const Bytes& c);
  std::optional<OptionAnswer> stm32Words(const Bytes& c);
  std::optional<OptionAnswer> guarded(const Bytes& c, std::span<const Byte> unprotectGuard);
  std::optional<OptionAnswer> region(const Bytes& c) const;

  ChipKind chip_;
  OptionChip kind_;
  bool regionRegisters_;
  OptionRegisters registers_;
};

}  // namespace isp::sim
