#pragma once
// The boot loader's commands once it runs: queries, comparisons, timing, erase,
// blank check, write, restart and line speed, and the sequences it merely
// acknowledges. This part decides what a command does to program memory and what the
// loader answers; the boot loader model keeps the time the work takes and sends the
// answer. The option registers' commands are a part of their own.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "sim/device_family.h"

namespace isp::sim {

struct DeviceSettings;

// What the loader does about one command.
struct CommandAnswer {
  // Data: `data` is the reply. Ack: "+" or "-" as `accepted` says.
  enum class Reply { Data, Ack };
  // The work the answer waits for besides the turnaround. A blank check answers
  // step by step, and a restart follows its acknowledgement.
  enum class Work { None, Compare, Erase, Write, BlankCheck, Restart };
  Reply reply = Reply::Ack;
  Bytes data;
  bool accepted = true;
  Work work = Work::None;
  std::uint32_t baudAfter = 0;  // the line's speed once the answer is out (0: unchanged)
};

class LoaderCommands {
 public:
  // `memory`: program memory, one per processor (the model's own, which the
  // commands change).
  LoaderCommands(const DeviceFamily& family, const DeviceSettings& settings, std::vector<Bytes>& memory);

  // What the loader does about `command` for `processor`; nothing when it is none of
  // these commands.
  std::optional<CommandAnswer> take(const Bytes& command, int processor);
  // A command no part took: the contract's unlock sequences, erase preparation and
  // finishing and closing commands are acknowledged, anything else refused.
  bool acknowledges(const Bytes& command) const;
  // The processor's memory is all 0xFF.
  bool blank(int processor) const;
  // A single report carries no length: the commands with fixed fields get the zeros
  // back that the padding took with it.
  Bytes withTrailingZeros(Bytes block) const;

 private:
  std::optional<CommandAnswer> query(const Bytes& c, int processor) const;
  std::optional<CommandAnswer> flashWork(const Bytes& c, int processor);
  std::optional<CommandAnswer> lineCommand(const Bytes& c) const;
  Bytes versionReplyBytes() const;
  Bytes recordReply(int processor) const;
  std::optional<std::size_t> blockOffset(std::span<const Byte> field, int processor, std::uint32_t* address) const;
  bool writeHeadAccepted(Byte head) const;
  bool isSpeedCommand(Byte head) const;

  const DeviceFamily& family_;
  const DeviceSettings& settings_;
  std::vector<Bytes>& memory_;
};

}  // namespace isp::sim
