#pragma once
// What sits at the far end of a simulated serial line: one device's boot loader, or
// a whole bus of modules sharing the line. Hosts (the in-process line, the
// pseudo-terminal) drive it on their clock and never look inside.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "sim/line.h"

namespace isp::sim {

// A byte on its way out: when it is due and the line settings it leaves with.
struct WireByte {
  Byte value;
  std::uint32_t dueMs;
  LineSettings line;
};

class LineDevice {
 public:
  virtual ~LineDevice() = default;
  // atLineSettings: the sender used the device's speed and parity (else b is noise).
  virtual void receive(Byte b, std::uint32_t nowMs, bool atLineSettings = true) = 0;
  // Runs what is due by nowMs.
  virtual void advance(std::uint32_t nowMs) = 0;
  // Bytes due by nowMs, in order.
  virtual std::vector<WireByte> takeOutput(std::uint32_t nowMs) = 0;
  // When the next byte is due, if any is queued.
  virtual std::optional<std::uint32_t> nextDue() const = 0;
  // The speed and parity the device listens at now.
  virtual LineSettings line() const = 0;
  // False while the device's port has vanished.
  virtual bool present(std::uint32_t nowMs) const = 0;
  virtual void setModemLines(bool dtr, bool rts) = 0;
};

}  // namespace isp::sim
