#pragma once
// The Linux serial line: a tty device opened by path and driven through termios.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "platform/serial_device.h"

struct termios2;  // <asm/termbits.h>

namespace isp {

// One tty opened exclusively (TIOCEXCL, and an advisory flock so that even a
// privileged second opener is refused), non-blocking, raw 8 data bits and 1 stop
// bit, any speed (termios2 with BOTHER, so 6,400 and other non-standard rates
// work), no flow control. On a pseudo-terminal the modem-line requests are not
// supported by the kernel; they are then silently without effect, and a parity the
// kernel refuses is left off with a one-time warning (the wanted parity is kept
// as CMSPAR, with PARODD for odd, for a simulator on the master side).
// Closing (and so every change of speed or parity, which reopens the line) first
// lets the written bytes leave.
class TermiosSerial final : public SerialDevice {
 public:
  TermiosSerial() = default;
  ~TermiosSerial() override;
  TermiosSerial(const TermiosSerial&) = delete;
  TermiosSerial& operator=(const TermiosSerial&) = delete;

  Status open(const std::string& path, std::uint32_t baud, char parity) override;
  void close() override;
  bool isOpen() const override { return fd_ >= 0; }
  std::size_t bytesWaiting() override;
  bool readByte(std::uint8_t& b) override;
  std::size_t write(const std::uint8_t* data, std::size_t n) override;
  void setDtr(bool on) override;
  void setRts(bool on) override;
  bool cts() override;
  int waitHandle() const override { return fd_; }

 private:
  void setModemLine(int bit, bool on);
  void drainOutput();

  int fd_ = -1;
  std::uint32_t baud_ = 0;
  bool pty_ = false;
  // When bytes were last written (none since opening: the epoch), and when they
  // have left the line (their line time from the write).
  std::chrono::steady_clock::time_point lastWriteAt_{};
  std::chrono::steady_clock::time_point lineFreeAt_{};
};

// Turns any line settings into ours: raw bytes, 8 data bits, 1 stop bit, parity
// 'E'/'e' even, 'O'/'o' odd, anything else none, no flow control, reads that never
// wait, `baud` in both directions.
void makeRawLine(struct termios2& tio, std::uint32_t baud, char parity);

// What an errno from opening or locking `path` means to the user: NotFound for a
// device that is not there, Busy for one in use, PermissionDenied (with the way to
// get access) for one the user may not open; the system's own words are kept.
Status serialOpenError(int errnoValue, const std::string& path);

}  // namespace isp
