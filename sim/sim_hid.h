#pragma once
// An in-process USB HID device in front of a device model: the updater writes its
// output reports to it like to any HidDevice, the model sits behind. Chained
// 64-byte reports (report ID 1, sequence byte, two length bytes first) are put back
// together into the request the model takes, stuffed content unwrapped; single
// reports (ID 1 or 2) carry the block zero-padded. The model's replies come back
// as input reports of the same form through the input handler when the clock moves
// on: call run() from a clock hook (VirtualClock::onEachMs), as with SimSerial.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/hid_device.h"
#include "sim/boot_loader_model.h"

namespace isp::sim {

class SimHid final : public HidDevice {
 public:
  // `chained`: the device speaks in chained 64-byte reports; otherwise in single
  // reports of `outputLength` bytes (ID included).
  SimHid(BootLoaderModel& model, Clock& clock, bool chained = true, std::size_t outputLength = 133);

  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength() const override { return chained_ ? kChainReport : outputLength_; }
  // Fails while the model is away from the bus (restarting, re-enumerating).
  Status writeReport(const std::uint8_t* report, std::size_t size) override;
  std::uint32_t lastErrorCode() const override { return errorCode_; }
  void setInputHandler(InputHandler handler) override { handler_ = std::move(handler); }

  // Moves the device on to the clock's time and delivers the replies now due.
  void run();
  bool present() { return model_.present(clock_.tickCount()); }
  // The requests the model was given, in order, for tests that look at them.
  const std::vector<Bytes>& requests() const { return requests_; }
  // Chains that began with the restart mark FF FF in place of their length.
  int restartMarks() const { return restartMarks_; }

  static constexpr std::size_t kChainReport = 64;
  static constexpr std::uint32_t kNotConnected = 0x48F;

 private:
  void takeReport(const std::uint8_t* report, std::size_t size);
  void takeContent(Bytes content, bool zeroTrimmed = false);
  void deliver(const Bytes& reply);

  BootLoaderModel& model_;
  Clock& clock_;
  bool chained_;
  std::size_t outputLength_;
  HidDeviceInfo info_;
  InputHandler handler_;
  std::uint32_t errorCode_ = 0;
  Bytes chain_;        // the chain being received, its length bytes first
  int nextSeq_ = 0;    // -1: ignore reports until one with sequence 0
  std::vector<Bytes> requests_;
  int restartMarks_ = 0;
};

}  // namespace isp::sim
