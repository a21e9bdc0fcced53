#pragma once
// The USB HID devices of this machine, through hidapi's hidraw backend.
//
// Input reports: poll() reads every open device without blocking until its queue is
// empty and hands the reports to the device's input handler right there, on the
// pump's thread. A reader thread would need a queue and a lock for nothing: hidraw
// already queues incoming reports in the kernel (64 per open device), the engine
// pumps every few milliseconds while it waits for a reply, and a reply is at most
// three reports.
//
// Arrival and removal: poll() enumerates the watched vendor's devices again at most
// every 100 ms and calls the change handler when the list differs. An open device
// whose node reports an error (unplugged) is marked gone at once and also counts as
// a change, so a device that left and came back between two looks under the same
// hidraw node is not missed. No libudev monitor: the 100 ms pump timer is there
// anyway, and hidapi's enumeration already goes through udev.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_device.h"
#include "platform/hid_arrival_watch.h"

namespace isp {

class HidapiDevice;

class HidapiBus final : public HidBus {
 public:
  // Arrival and removal are watched for devices of `watchedVendorId`.
  HidapiBus(Clock& clock, std::uint16_t watchedVendorId);
  ~HidapiBus() override;
  HidapiBus(const HidapiBus&) = delete;
  HidapiBus& operator=(const HidapiBus&) = delete;

  // vendorId 0 lists the devices of every vendor (hidapi's convention).
  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendorId) override;
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info, Status& status) override;
  void setChangeHandler(std::function<void()> handler) override { onChange_ = std::move(handler); }
  void poll() override;

  // Output report length assumed when a device's report descriptor cannot be read:
  // a full-speed interrupt packet of 64 bytes and the report ID.
  static constexpr std::size_t kFallbackOutputLength = 65;

 private:
  friend class HidapiDevice;
  void forget(HidapiDevice* device);

  std::vector<HidapiDevice*> open_;
  std::function<void()> onChange_;
  HidArrivalWatch watch_;
};

// What an errno from opening a hidraw node means to the user. Permission denied
// names the udev rule that gives access (and the vendor ID it must name); the
// system's own words are kept in every case.
Status hidOpenError(int errnoValue, const std::string& path, std::uint16_t vendorId);

// The status of a failed write: a device that is gone says so in plain words.
Status hidWriteError(int errnoValue);
// errno values that mean the device is no longer there.
bool meansDisconnected(int errnoValue);

}  // namespace isp
