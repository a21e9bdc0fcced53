#pragma once
// A USB HID device in memory: records the reports written to it, can fail writes,
// and hands input reports to the handler the link installed.
#include <cstdint>
#include <vector>

#include "platform/bytes.h"
#include "platform/hid_device.h"

namespace isp::test {

class FakeHidDevice : public HidDevice {
 public:
  explicit FakeHidDevice(std::size_t outputReportLength = 133) : length_(outputReportLength) {
    info_.path = "fake-hid";
  }
  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength() const override { return length_; }
  Status writeReport(const std::uint8_t* report, std::size_t size) override {
    reports.emplace_back(report, report + size);
    if (failWrites) {
      errorCode_ = failCode;
      return Status(ErrorKind::Io, failMessage);
    }
    return Status::ok();
  }
  std::uint32_t lastErrorCode() const override { return errorCode_; }
  void setInputHandler(InputHandler handler) override { handler_ = std::move(handler); }
  int waitHandle() const override { return waitFd; }

  void setOutputReportLength(std::size_t n) { length_ = n; }
  bool attached() const { return static_cast<bool>(handler_); }
  // An input report as the platform delivers it: ID apart, data without it.
  void deliver(std::uint8_t reportId, const Bytes& data) {
    if (handler_) handler_(reportId, data.data(), data.size());
  }

  std::vector<Bytes> reports;
  bool failWrites = false;
  std::string failMessage = "The device is not connected.";
  std::uint32_t failCode = 0x48F;
  int waitFd = -1;  // what the device offers the pump to sleep on

 private:
  HidDeviceInfo info_;
  std::size_t length_;
  std::uint32_t errorCode_ = 0;
  InputHandler handler_;
};

}  // namespace isp::test
