#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace isp {

// One serial line: 8 data bits, 1 stop bit, parity 'N', 'E' or 'O', no flow control,
// raw bytes. Reads never block: callers ask bytesWaiting() first.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual Status open(const std::string& path, std::uint32_t baud, char parity) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual std::size_t bytesWaiting() = 0;
  // False when no byte is waiting.
  virtual bool readByte(std::uint8_t& b) = 0;
  // Writes the whole block in one call; returns the count written.
  virtual std::size_t write(const std::uint8_t* data, std::size_t n) = 0;
  virtual void setDtr(bool on) = 0;
  virtual void setRts(bool on) = 0;
  virtual bool cts() = 0;
  // Descriptor a pump may wait on for input; -1 when there is none.
  virtual int waitHandle() const { return -1; }
};

}  // namespace isp
