#pragma once
// The serial side of the port list component: the listed ports, the selected one,
// the one open port of the program, polled byte-wise reading, a 1,024-byte output
// buffer written in one call, input draining and the DTR/RTS/CTS lines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/pump.h"
#include "platform/result.h"
#include "platform/serial_device.h"
#include "platform/serial_ports.h"

namespace isp {

class SerialLink {
 public:
  // A frame leaves the port in one write when it fits this buffer (bytes).
  static constexpr std::size_t kOutBufferSize = 1024;

  SerialLink(std::unique_ptr<SerialDevice> device, const SerialPortDirectory& ports, Clock& clock, Pump& pump);
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // Set by the host: an entry listed after the ports ("&USB"), never opened.
  ShortString ExtraEntry;
  // The chosen entry; empty means no port.
  ShortString SelectedPort;

  // Rebuilds PortNames from a fresh enumeration (sorted, at most 255, ExtraEntry last).
  void enumeratePorts();
  // Entries 1..PortCount() are PortNames()[0..PortCount()-1].
  const std::vector<ShortString>& PortNames() const { return portNames_; }
  int PortCount() const { return static_cast<int>(portNames_.size()); }
  bool PortExists(const ShortString& name) const { return ports_.PortExists(name); }
  // The device path a listed name opens.
  std::string pathOf(const ShortString& name) const { return ports_.pathOf(name); }

  // Whether a listed entry can be opened now (at 115200 baud, no parity). Closes
  // any open port first and leaves the port closed; the ExtraEntry counts as
  // available without being opened.
  bool testAvailable(const ShortString& name);

  // Makes sure SelectedPort is open at this speed (baud) and parity. Already so:
  // only drains the input. Otherwise (re)opens it, then raises DTR and RTS.
  bool configure(std::uint32_t baud, char parity);
  void close();
  bool read(std::uint8_t& b);
  void append(std::string_view bytes);
  void append(const Bytes& bytes) {
    append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void flush();
  void write(std::string_view bytes);
  void write(const Bytes& bytes) {
    append(bytes);
    flush();
  }
  // Reads and discards input for ms milliseconds; returns the time it took (ms).
  std::uint16_t discardInput(std::uint16_t ms);
  bool cts();
  void setDtr(bool on);
  void setRts(bool on);

  const ShortString& OpenPortName() const { return openPortName_; }
  std::uint32_t OpenBaud() const { return openBaud_; }
  char OpenParity() const { return openParity_; }
  std::uint16_t OutCount() const { return outCount_; }
  bool isOpen() const { return device_->isOpen(); }
  // Descriptor the host's pump may wait on while idle; -1 when closed.
  int waitHandle() const { return device_->waitHandle(); }

  // Why the last opening (configure or availability test) failed, for the user.
  const Status& lastOpenError() const { return lastOpenError_; }

 private:
  bool openPort(const ShortString& name, std::uint32_t baud, char parity);
  void letWindowBreathe();

  std::unique_ptr<SerialDevice> device_;
  const SerialPortDirectory& ports_;
  Clock& clock_;
  Pump& pump_;

  std::vector<ShortString> portNames_;
  ShortString openPortName_;
  std::uint32_t openBaud_ = 0;
  char openParity_ = 0;
  std::array<std::uint8_t, kOutBufferSize> outBuffer_{};
  std::uint16_t outCount_ = 0;
  Status lastOpenError_;
};

}  // namespace isp
