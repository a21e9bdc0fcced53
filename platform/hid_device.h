#pragma once
// USB HID devices as the engine sees them: a list of devices of one vendor, and an
// opened device to which output reports are written and from which input reports
// arrive. Input reports and arrival/removal are delivered on the thread that runs the
// message pump (from poll()), never concurrently with the engine.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace isp {

struct HidDeviceInfo {
  std::string path;  // stable while the device stays plugged in
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string manufacturer;
  std::string product;
  std::string serialNumber;

  bool operator==(const HidDeviceInfo&) const = default;
};

class HidDevice {
 public:
  using InputHandler = std::function<void(std::uint8_t reportId, const std::uint8_t* data, std::size_t size)>;
  virtual ~HidDevice() = default;
  virtual const HidDeviceInfo& info() const = 0;
  // Length of an output report including the report ID byte.
  virtual std::size_t outputReportLength() const = 0;
  // report[0] is the report ID. Synchronous.
  virtual Status writeReport(const std::uint8_t* report, std::size_t size) = 0;
  // The system's error code of the last failed write (shown in hexadecimal); 0 = none known.
  virtual std::uint32_t lastErrorCode() const { return 0; }
  // False once the device has left the bus. Its object stays safe to use (writes
  // fail); a device that comes back is a new device and is opened again.
  virtual bool connected() const { return true; }
  // Input reports, without their report ID byte in data. Empty handler detaches.
  virtual void setInputHandler(InputHandler handler) = 0;
  // A descriptor that becomes readable when an input report may be waiting, for
  // the pump to sleep on; -1 when the device offers none (then input is looked
  // for in short rounds).
  virtual int waitHandle() const { return -1; }
};

class HidBus {
 public:
  virtual ~HidBus() = default;
  virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendorId) = 0;
  virtual std::unique_ptr<HidDevice> open(const HidDeviceInfo& info, Status& status) = 0;
  // Called when devices arrive or go away.
  virtual void setChangeHandler(std::function<void()> handler) = 0;
  // Delivers pending input reports and arrival/removal; called from the pump.
  virtual void poll() = 0;
};

}  // namespace isp
