// The pseudo-terminal host between the real serial code and a device model: what a
// byte becomes is decided as it arrives at the device, whose receiver may have
// changed speed while the byte was still on the line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/termios_serial.h"
#include "sim/line_device.h"
#include "sim/pty_device_host.h"

namespace isp::sim {
namespace {

// Listens at 9,600 baud until `switchAtMs`, then at 115,200 (a loader that starts
// greeting at its own speed on a timer); keeps what it heard.
class SwitchingDevice : public LineDevice {
 public:
  struct Heard {
    Byte value;
    bool atLineSettings;
  };
  void receive(Byte b, std::uint32_t nowMs, bool atLineSettings) override {
    advance(nowMs);
    heard.push_back({b, atLineSettings});
  }
  void advance(std::uint32_t nowMs) override {
    if (switchAtMs && static_cast<std::int32_t>(nowMs - *switchAtMs) >= 0) line_ = {115200, 'N'};
  }
  std::vector<WireByte> takeOutput(std::uint32_t nowMs) override {
    advance(nowMs);
    return {};
  }
  std::optional<std::uint32_t> nextDue() const override { return switchAtMs; }
  LineSettings line() const override { return line_; }
  bool present(std::uint32_t) const override { return true; }
  void setModemLines(bool, bool) override {}

  std::optional<std::uint32_t> switchAtMs;
  std::vector<Heard> heard;

 private:
  LineSettings line_{9600, 'N'};
};

TEST(PtyDeviceHost, ABytesMeaningIsDecidedWhenItArrivesNotWhenItLeft) {
  SystemClock clock;
  SwitchingDevice device;
  PtyDeviceHost host(device, clock);
  host.setPacing(true);
  ASSERT_TRUE(host.open("").isOk());
  TermiosSerial port;
  ASSERT_TRUE(port.open(host.slavePath(), 9600, 'N').isOk());

  // Eight bytes at 9,600 baud are on the line for 8.3 ms; the device's receiver
  // changes to 115,200 baud 2 ms after they left, long before the last one arrives.
  const std::uint8_t sent[8] = {'?', '?', '?', '?', '?', '?', '?', '?'};
  device.switchAtMs = clock.tickCount() + 2;
  ASSERT_EQ(port.write(sent, sizeof sent), sizeof sent);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (device.heard.size() < 8 && std::chrono::steady_clock::now() < until) host.runOnce(5);

  // The first ones may arrive before the change; the last four arrive 4 ms after it
  // at the earliest.
  ASSERT_EQ(device.heard.size(), 8u);
  for (std::size_t i = 4; i < 8; ++i) {
    EXPECT_FALSE(device.heard[i].atLineSettings) << i;
    EXPECT_NE(device.heard[i].value, '?') << i << ": heard as sent although the receiver had changed speed";
  }
  port.close();
}

}  // namespace
}  // namespace isp::sim
