#include "link/serial_link.h"

#include <algorithm>
#include <utility>

namespace isp {
namespace {

// Longest single idle while discardInput waits (ms): the pump wakes on the port's
// input and on messages, so this only bounds a sleep nothing interrupts.
constexpr std::uint16_t kClearIdleMs = 100;
// Bytes read away at most when a port opens (several receive queues' worth).
constexpr std::size_t kOpenDrainLimit = 16384;
// Pause of the availability test after opening and after closing: three message
// rounds with this sleep after each (ms), so the driver settles between ports.
constexpr std::uint32_t kAvailPauseMs = 8;
constexpr int kAvailPauseRounds = 3;

}  // namespace

SerialLink::SerialLink(std::unique_ptr<SerialDevice> device, const SerialPortDirectory& ports, Clock& clock,
             Pump& pump)
    : device_(std::move(device)), ports_(ports), clock_(clock), pump_(pump) {}

SerialLink::~SerialLink() { close(); }

void SerialLink::enumeratePorts() { portNames_ = buildPortList(ports_.announcedNames(), ExtraEntry); }

bool SerialLink::openPort(const ShortString& name, std::uint32_t baud, char parity) {
  close();
  if (baud == 0) {
    lastOpenError_ = Status(ErrorKind::Invalid, "opening " + name + ": speed 0 baud");
    return false;
  }
  const std::string path = ports_.pathOf(name);
  if (path.empty()) {
    lastOpenError_ = Status(ErrorKind::NotFound, "opening " + name + ": no such port");
    return false;
  }
  const Status st = device_->open(path, baud, parity);
  if (!st) {
    lastOpenError_ = st.prepend("opening " + name);
    return false;
  }
  lastOpenError_ = Status::ok();
  // The line starts with both modem outputs dropped; configure raises them once the
  // port is fully set up, so a device wired to reset on DTR sees one clean edge.
  device_->setDtr(false);
  device_->setRts(false);
  return true;
}

bool SerialLink::configure(std::uint32_t baud, char parity) {
  outCount_ = 0;
  if (SelectedPort.empty()) {
    lastOpenError_ = Status(ErrorKind::Invalid, "no serial port selected");
    return false;
  }
  if (!device_->isOpen() || openPortName_ != SelectedPort || openBaud_ != baud ||
      openParity_ != parity) {
    if (!openPort(SelectedPort, baud, parity)) return false;
    openPortName_ = SelectedPort;
    openBaud_ = baud;
    openParity_ = parity;
    setDtr(true);
    setRts(true);
    return true;
  }
  // What the device said before the port was opened; a device that never stops
  // talking is not read away here for ever.
  std::uint8_t b = 0;
  for (std::size_t n = 0; n < kOpenDrainLimit && read(b); ++n) pump_.processMessages();
  return true;
}

void SerialLink::close() {
  device_->close();
  openPortName_.clear();
  openBaud_ = 0;
  openParity_ = 0;
}

bool SerialLink::read(std::uint8_t& b) {
  if (!device_->isOpen() || device_->bytesWaiting() == 0) return false;
  return device_->readByte(b);
}

void SerialLink::append(std::string_view bytes) {
  if (!device_->isOpen() || bytes.empty()) return;
  for (const char c : bytes) {
    if (outCount_ == kOutBufferSize) flush();
    outBuffer_[outCount_++] = static_cast<std::uint8_t>(c);
  }
}

void SerialLink::flush() {
  if (!device_->isOpen() || outCount_ == 0) return;
  // A short write shows up as missing replies, which the callers retry.
  (void)device_->write(outBuffer_.data(), outCount_);
  outCount_ = 0;
}

void SerialLink::write(std::string_view bytes) {
  append(bytes);
  flush();
}

std::uint16_t SerialLink::discardInput(std::uint16_t ms) {
  // The low 16 bits of the tick count are enough: callers wait well under 65 s.
  const std::uint16_t start = static_cast<std::uint16_t>(clock_.tickCount());
  std::uint16_t elapsed = 0;
  do {
    std::uint8_t b = 0;
    if (!read(b)) {
      pump_.processMessages();
      if (elapsed < ms)
        pump_.idle(std::min<std::uint16_t>(static_cast<std::uint16_t>(ms - elapsed), kClearIdleMs),
                   device_->waitHandle());
    }
    elapsed = static_cast<std::uint16_t>(static_cast<std::uint16_t>(clock_.tickCount()) - start);
  } while (elapsed < ms);
  return elapsed;
}

bool SerialLink::cts() { return device_->isOpen() && device_->cts(); }

void SerialLink::setDtr(bool on) {
  if (device_->isOpen()) device_->setDtr(on);
}
void SerialLink::setRts(bool on) {
  if (device_->isOpen()) device_->setRts(on);
}

void SerialLink::letWindowBreathe() {
  for (int i = 0; i < kAvailPauseRounds; ++i) {
    pump_.processMessages();
    clock_.sleepMs(kAvailPauseMs);
  }
  pump_.processMessages();
}

bool SerialLink::testAvailable(const ShortString& name) {
  if (!ExtraEntry.empty() && name == ExtraEntry) return true;
  close();
  const bool opened = openPort(name, 115200, 'N');
  letWindowBreathe();
  close();
  letWindowBreathe();
  return opened;
}

}  // namespace isp
