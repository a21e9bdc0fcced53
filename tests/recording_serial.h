#pragma once
// A real termios line that remembers every path it was asked to open, so a test can
// tell which ports were actually touched.
#include <string>
#include <vector>

#include "platform/termios_serial.h"

namespace isp::test {

class RecordingSerial : public SerialDevice {
 public:
  Status open(const std::string& path, std::uint32_t baud, char parity) override {
    opened.push_back(path);
    return line_.open(path, baud, parity);
  }
  void close() override { line_.close(); }
  bool isOpen() const override { return line_.isOpen(); }
  std::size_t bytesWaiting() override { return line_.bytesWaiting(); }
  bool readByte(std::uint8_t& b) override { return line_.readByte(b); }
  std::size_t write(const std::uint8_t* data, std::size_t n) override { return line_.write(data, n); }
  void setDtr(bool on) override { line_.setDtr(on); }
  void setRts(bool on) override { line_.setRts(on); }
  bool cts() override { return line_.cts(); }
  int waitHandle() const override { return line_.waitHandle(); }

  std::vector<std::string> opened;

 private:
  TermiosSerial line_;
};

}  // namespace isp::test
