#pragma once
// One module on an expander or access-control bus, as its boot loader answers the
// bus commands: the scans by address mask and by address range, ISP start and
// restart, version, identification record, tag, and the broadcast block transfer
// in which each module reports the blocks it still lacks. An expander is updated
// one address at a time with the ordinary loader commands (compare, erase, write,
// verify, restart): its boot loader model takes whatever is addressed to it and is
// no bus command. Framing and addressing belong to the bus (module_bus.h); a module
// sees payloads only.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/device_contract.h"
#include "platform/bytes.h"
#include "sim/device_family.h"
#include "sim/loader_memory.h"

namespace isp::sim {

// The module types as data: the memory each type's loader carries.
struct BusModuleRow {
  std::string_view name;
  std::span<const std::uint16_t> types;
  // Expanders carry a size-keyed chip; the access-control modules take record
  // images whose header names the part the tag is computed over.
  ChipKind chip;
  std::size_t defaultBytes = 0;  // memory of a module loaded with nothing
  // The loader that serves an addressed module's ordinary session (expanders);
  // none: the module is updated by broadcast only.
  const DeviceFamily* loader = nullptr;
};
const BusModuleRow* busModuleRow(std::uint16_t type);

// What a test or the command line seeds per module.
struct ModuleFaults {
  bool absent = false;        // listed, but switched off: hears nothing, says nothing
  bool missesBlocks = false;  // loses every third broadcast block until it first reports them
  bool wrongTag = false;      // its tag does not match what its memory holds
  bool badFlash = false;      // an expander's loader acknowledges blocks its flash never keeps
};

struct ModuleSettings {
  std::uint16_t type = 0;
  std::uint16_t address = 0;
  std::string version = "1.06";  // d.dd in the version reply
  ModuleFaults faults;
  std::uint32_t seed = 1;  // the free bytes of its version replies
  DeviceContract contract;  // the identity's seed
};

// How a module's answer is to be framed; the data is what the updater's parser
// hands on (the framing adds what each kind needs around it).
struct ModuleReply {
  enum class Kind { Ack, Version, Record, Data } kind = Kind::Ack;
  Bytes data;
  std::uint32_t delayMs = 0;  // beyond the bus's turnaround (an erase takes its time)
};

// How a request reached the module.
struct Addressing {
  bool toThisModule = false;  // its own address
  bool broadcast = false;     // the bus's broadcast address
};

class BootLoaderModel;

class BusModule {
 public:
  BusModule(const BusModuleRow& row, ModuleSettings settings);
  ~BusModule();
  BusModule(const BusModule&) = delete;
  BusModule& operator=(const BusModule&) = delete;

  std::optional<ModuleReply> answer(std::span<const Byte> payload, Addressing to, std::uint32_t nowMs = 0);

  // Memory as loaded or written; bytes beyond the image are erased (0xFF).
  void loadMemory(std::span<const Byte> image);
  const Bytes& memory() const;
  const ModuleSettings& settings() const { return settings_; }
  // Switched off (or on) while the bus runs: it hears and says nothing.
  void setAbsent(bool absent) { settings_.faults.absent = absent; }
  std::uint16_t address() const { return settings_.address; }
  std::uint16_t type() const { return settings_.type; }
  bool inLoader() const { return inLoader_; }
  bool prepared() const { return prepared_; }
  int restarts() const { return restarts_; }
  // Broadcast blocks it lost on purpose (the misses-blocks fault).
  int missedBlocks() const { return missedBlocks_; }
  // The 4 bytes "I" answers.
  std::array<Byte, 4> tag() const;
  std::size_t blockCount() const { return memory().size() / kBlockBytes; }

  static constexpr std::size_t kBlockBytes = 128;

 private:
  std::optional<ModuleReply> scanAnswer(std::span<const Byte> p) const;
  std::optional<ModuleReply> query(std::span<const Byte> p);
  void command(std::span<const Byte> p, std::uint32_t nowMs);
  void writeBlock(std::span<const Byte> p);
  Bytes versionReply();
  Bytes recordReply() const;
  Bytes missingReport();
  std::optional<ModuleReply> loaderAnswer(std::span<const Byte> p, std::uint32_t nowMs);
  Bytes& mem();

  const BusModuleRow& row_;
  ModuleSettings settings_;
  Bytes memory_;  // the access-control modules' (an expander's is its loader's)
  std::unique_ptr<BootLoaderModel> loader_;
  std::vector<bool> needed_;  // blocks erased and not yet written
  bool inLoader_ = false;
  bool prepared_ = false;
  bool missing_ = false;  // the first pass after an erase, while blocks get lost
  int missedBlocks_ = 0;
  int restarts_ = 0;
  std::uint32_t random_;
};

}  // namespace isp::sim
