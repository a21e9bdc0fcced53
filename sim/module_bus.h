#pragma once
// A bus of modules behind one serial line: every module hears every frame in the
// bus's framing, and those that answer share the line. Replies that go out at the
// same time collide: the line carries their bytes ANDed together (a driven 0 wins),
// which breaks their checksums, so the updater hears a collision as a damaged or
// unstable reply, never as one module's answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/frame_kind.h"
#include "link/request_parser.h"
#include "sim/bus_module.h"
#include "sim/line_device.h"
#include "sim/outgoing_bytes.h"

namespace isp::sim {

class ModuleBus final : public LineDevice {
 public:
  // The updater opens expander sessions at 38,400 baud, no parity.
  static constexpr LineSettings kBusLine{38'400, 'N'};
  // The broadcast address of the 16-bit bus frames.
  static constexpr std::uint16_t kBroadcast16 = 1024;

  explicit ModuleBus(FrameKind kind, LineSettings line = kBusLine);

  // Adds a module; two on one address make a collision. Nothing when the type is
  // no bus module or speaks another framing than the bus.
  BusModule* add(const ModuleSettings& settings);
  std::vector<std::unique_ptr<BusModule>>& modules() { return modules_; }
  const std::vector<std::unique_ptr<BusModule>>& modules() const { return modules_; }
  FrameKind kind() const { return kind_; }
  // Replies that went out on top of each other.
  int collisions() const { return collisions_; }
  void setTurnaround(std::uint32_t ms) { turnaroundMs_ = ms; }
  // The contract of this bus's modules (those added from now on) and its framing.
  void useContract(const DeviceContract& contract) { contract_ = contract; }

  void receive(Byte b, std::uint32_t nowMs, bool atLineSettings = true) override;
  void advance(std::uint32_t) override {}
  std::vector<WireByte> takeOutput(std::uint32_t nowMs) override;
  std::optional<std::uint32_t> nextDue() const override;
  LineSettings line() const override { return line_; }
  bool present(std::uint32_t) const override { return true; }
  void setModemLines(bool, bool) override {}

  // A readable line per request and reply.
  void setTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

 private:
  void onRequest(const ReceivedRequest& r, std::uint32_t nowMs);
  Addressing addressing(const ReceivedRequest& r, const BusModule& m) const;
  Bytes frame(const ModuleReply& reply, Byte command, std::uint16_t address) const;
  void emit(const Bytes& bytes, std::uint32_t nowMs);

  FrameKind kind_;
  LineSettings line_;
  RequestParser parser_;
  std::vector<std::unique_ptr<BusModule>> modules_;
  OutgoingBytes out_;
  std::uint32_t lastDue_ = 0;
  std::uint32_t turnaroundMs_ = 2;
  DeviceContract contract_;
  int collisions_ = 0;
  std::function<void(const std::string&)> trace_;
};

// The framing of a bus of these types, when they share one.
std::optional<FrameKind> busFrameKind(std::span<const std::uint16_t> types);

}  // namespace isp::sim
