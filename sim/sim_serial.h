#pragma once
// An in-process serial line to a device model: the updater opens it like any port
// (SerialDevice), the model sits at the other end. Bytes cross the line with the
// line settings of both ends, so a port opened at the wrong speed or parity hears
// garbage or nothing; the model runs as the clock passes, either on every call or
// from a clock hook (VirtualClock::onEachMs).
#include <cstdint>
#include <deque>
#include <string>

#include "platform/clock.h"
#include "platform/serial_device.h"
#include "sim/line_device.h"
#include "sim/line.h"

namespace isp::sim {

class SimSerial final : public SerialDevice {
 public:
  // `path`, when not empty, is the only path the line opens under.
  SimSerial(LineDevice& model, Clock& clock, std::string path = {});

  Status open(const std::string& path, std::uint32_t baud, char parity) override;
  void close() override;
  bool isOpen() const override { return open_; }
  std::size_t bytesWaiting() override;
  bool readByte(std::uint8_t& b) override;
  std::size_t write(const std::uint8_t* data, std::size_t n) override;
  void setDtr(bool on) override;
  void setRts(bool on) override;
  bool cts() override { return false; }

  // Bytes travel no faster than the speed allows (10 bits a byte), both ways.
  void setPacing(bool on) { pacing_ = on; }
  // Moves the line on to the clock's time: hands arrived bytes to the model and
  // collects what it sends.
  void run();
  // The settings the updater's side has open (baud 0 while closed).
  LineSettings hostLine() const { return host_; }
  // Everything the updater wrote, for tests that look at the wire.
  const Bytes& written() const { return written_; }

 private:
  struct InFlight {
    Byte value;
    std::uint64_t atNs;
    LineSettings line;
  };

  LineDevice& model_;
  Clock& clock_;
  std::string path_;
  bool open_ = false;
  bool pacing_ = false;
  bool dtr_ = false, rts_ = false;
  LineSettings host_;
  LinePacer up_, down_;
  std::deque<InFlight> toDevice_;
  std::deque<InFlight> toHost_;
  Bytes written_;
};

}  // namespace isp::sim
