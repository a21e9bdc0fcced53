// The in-process USB bus of simulated HID devices: devices are listed and opened
// like real ones, plugging and unplugging reach the change handler from poll(), and
// a model that restarts on its jump command leaves the bus and comes back as a new
// device, under the same or another serial number.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "fake_platform.h"
#include "link/contract_defaults.h"
#include "platform/usb_vendor.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_hid_bus.h"

namespace isp {
namespace {

using sim::SimHidBus;

// One simulated USB module with its model, on the virtual clock.
struct Module {
  // The model is built first because the HID side takes a reference to it. The member order also
  // destroys the HID side before the model it refers to. The type must be one familyOfType knows,
  // as the result is dereferenced without a check.
  Module(test::VirtualClock& clock, std::uint16_t type) {
    sim::DeviceSettings s;
    s.type = type;
    model = std::make_unique<sim::BootLoaderModel>(*sim::familyOfType(type), s);
    hid = std::make_unique<sim::SimHid>(*model, clock);
  }
  std::unique_ptr<sim::BootLoaderModel> model;
  std::unique_ptr<sim::SimHid> hid;
};

// Advancing the clock runs the bus once per simulated millisecond, but poll() is left to the
// tests, so they decide when a change is reported. Both callbacks capture this, so a rig must stay
// where it was built.
struct BusRig {
  BusRig() {
    clock.onEachMs([this] { bus.run(); });
    bus.setChangeHandler([this] { ++changes; });
  }
  std::vector<HidDeviceInfo> listed() { return bus.enumerate(contract::kUsbVendorId); }
  // For opens that must succeed: a failure is recorded with the status message and the test goes
  // on with whatever came back. Tests that expect a refusal call bus.open() themselves.
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) {
    Status status;
    auto device = bus.open(info, status);
    EXPECT_TRUE(status) << status.message();
    return device;
  }

  test::VirtualClock clock;
  SimHidBus bus;
  int changes = 0;
};

// The module's jump to its loader as one chained report (ID 1, last report, length).
Bytes jumpReport() {
  // The report is zero-filled to its full size, so r[2], the high byte of the length, stays 0 and
  // the length reads 0x0001. Only the single byte at r[4] is then taken as the request; the rest
  // is padding.
  Bytes r(sim::SimHid::kChainReport, 0);
  r[0] = 1;
  r[1] = 0x80;
  r[3] = 1;
  r[4] = 0xA4;
  return r;
}

// A module that took its jump is away from 100 ms after it until 3 s later.
constexpr std::uint32_t kUntilAway = 200;
// Counted from the end of kUntilAway, so the second check comes 200 + 3000 = 3200 ms after the
// jump, past the return.
constexpr std::uint32_t kUntilBack = 3000;

TEST(SimHidBus, ListsPluggedDevicesOfTheVendorWithTheirStrings) {
  BusRig r;
  Module a(r.clock, 41), b(r.clock, 105);
  r.bus.plug(*a.hid, {"A1", "Maker"});
  r.bus.plug(*b.hid);
  const auto listed = r.listed();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].productId, 41);
  EXPECT_EQ(listed[0].vendorId, contract::kUsbVendorId);
  EXPECT_EQ(listed[0].serialNumber, "A1");
  EXPECT_EQ(listed[0].manufacturer, "Maker");
  EXPECT_FALSE(listed[0].product.empty());
  EXPECT_EQ(listed[1].productId, 105);
  EXPECT_TRUE(listed[1].serialNumber.empty());
  EXPECT_NE(listed[0].path, listed[1].path);
  // Both devices are still plugged in here, so the empty list comes from the vendor filter alone.
  EXPECT_TRUE(r.bus.enumerate(contract::kUsbVendorId + 1).empty());

  // Opening the second entry shows that the device is chosen by its info and is not simply the
  // first on the bus.
  auto device = r.open(listed[1]);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->info(), listed[1]);
  EXPECT_EQ(device->outputReportLength(), sim::SimHid::kChainReport);
  EXPECT_TRUE(device->connected());
}

TEST(SimHidBus, PlugAndUnplugReachTheChangeHandlerFromPollOnce) {
  BusRig r;
  Module a(r.clock, 41), b(r.clock, 41);
  r.bus.plug(*a.hid);
  // plug() returns the slot number by which unplug() and replug() find the device again.
  const int second = r.bus.plug(*b.hid);
  EXPECT_EQ(r.changes, 0);  // only poll() calls the handler
  r.bus.poll();
  // Two arrivals before one poll make one call: the handler learns that something changed, not how
  // often.
  EXPECT_EQ(r.changes, 1);
  r.bus.poll();
  EXPECT_EQ(r.changes, 1);
  r.bus.unplug(second);
  // The list follows the unplugging at once; only the notice to the handler waits for the next
  // poll.
  EXPECT_EQ(r.listed().size(), 1u);
  r.bus.poll();
  EXPECT_EQ(r.changes, 2);
  r.bus.replug(second);
  r.bus.poll();
  EXPECT_EQ(r.changes, 3);
  EXPECT_EQ(r.listed().size(), 2u);
}

TEST(SimHidBus, ReportsReachTheModelAndRepliesTheHandler) {
  BusRig r;
  Module a(r.clock, 41);
  r.bus.plug(*a.hid);
  auto device = r.open(r.listed().at(0));
  std::string reply;
  device->setInputHandler([&](std::uint8_t id, const std::uint8_t* data, std::size_t size) {
    ASSERT_EQ(id, 1);
    ASSERT_GE(size, 3u);
    // The length is two bytes, high byte first, after the flag byte: 0x00 0x09 gives the 9
    // characters of "ISP-Ready". Taking the smaller of it and size - 3 keeps padding out of the
    // reply and the read inside the report.
    const std::size_t count = static_cast<std::size_t>(data[1]) << 8 | data[2];
    reply.append(reinterpret_cast<const char*>(data + 3), std::min(count, size - 3));
  });
  const Bytes jump = jumpReport();
  ASSERT_TRUE(device->writeReport(jump.data(), jump.size()));
  // Replies come only as the clock runs. 20 ms is enough for this one and ends before the module
  // leaves the bus at 100 ms.
  r.clock.advance(20);
  EXPECT_EQ(reply, "ISP-Ready");
  ASSERT_EQ(a.hid->requests().size(), 1u);
  EXPECT_EQ(a.hid->requests()[0], Bytes{0xA4});
}

TEST(SimHidBus, DeviceLeavingOnItsJumpComesBackAsANewDevice) {
  // Same serial number on return, and another: the bus lists what the device says.
  for (const char* returnSerial : {"A1", "B2"}) {
    BusRig r;
    Module a(r.clock, 41);
    const int slot = r.bus.plug(*a.hid, {"A1", "Maker"});
    // The strings are set for the next arrival; the current listing keeps the serial number given
    // to plug().
    r.bus.returnAs(slot, {returnSerial, "Maker"});
    const HidDeviceInfo before = r.listed().at(0);
    auto old = r.open(before);
    const Bytes jump = jumpReport();
    ASSERT_TRUE(old->writeReport(jump.data(), jump.size()));
    EXPECT_EQ(r.listed().at(0).serialNumber, "A1") << "the new strings wait for the return";

    r.clock.advance(kUntilAway);
    r.bus.poll();
    // The plugging was never polled, so this first poll reports the arrival and the departure
    // together as one change.
    EXPECT_EQ(r.changes, 1) << returnSerial;
    EXPECT_TRUE(r.listed().empty());
    EXPECT_FALSE(old->connected());
    const Status failed = old->writeReport(jump.data(), jump.size());
    EXPECT_EQ(failed.kind(), ErrorKind::Closed);
    EXPECT_EQ(old->lastErrorCode(), sim::SimHid::kNotConnected);
    Status status;
    // The info was valid when listed, but its device has gone, so opening it gives no handle and
    // NotFound, while the handle already open fails with Closed.
    EXPECT_EQ(r.bus.open(before, status), nullptr);
    EXPECT_EQ(status.kind(), ErrorKind::NotFound);

    r.clock.advance(kUntilBack);
    r.bus.poll();
    EXPECT_EQ(r.changes, 2) << returnSerial;
    const auto back = r.listed();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].serialNumber, returnSerial);
    EXPECT_EQ(back[0].productId, before.productId);
    // The path differs even when the serial number is again "A1", so the path is what tells two
    // arrivals of one device apart.
    EXPECT_NE(back[0].path, before.path);
    EXPECT_FALSE(old->connected()) << "a handle of the earlier arrival stays dead";
    auto fresh = r.open(back[0]);
    EXPECT_TRUE(fresh->connected());
    EXPECT_TRUE(fresh->writeReport(jump.data(), jump.size()));
  }
}

TEST(SimHidBus, AnAbsenceBetweenTwoPollsIsStillAChange) {
  BusRig r;
  Module a(r.clock, 41);
  r.bus.plug(*a.hid, {"A1", ""});
  const HidDeviceInfo before = r.listed().at(0);
  auto old = r.open(before);
  const Bytes jump = jumpReport();
  ASSERT_TRUE(old->writeReport(jump.data(), jump.size()));
  // 200 + 3000 = 3200 ms pass in one go, so the module has left and returned before the bus is
  // polled. The list again holds one device, and only the new path and the dead handle show the
  // absence.
  r.clock.advance(kUntilAway + kUntilBack);  // no poll while it was away
  EXPECT_EQ(r.listed().size(), 1u);
  r.bus.poll();
  EXPECT_EQ(r.changes, 1);
  EXPECT_FALSE(old->connected());
  EXPECT_NE(r.listed().at(0).path, before.path);
}

TEST(SimHidBus, UnpluggedWhileOpenWritesFailAndRepliesStop) {
  BusRig r;
  Module a(r.clock, 41);
  const int slot = r.bus.plug(*a.hid);
  auto device = r.open(r.listed().at(0));
  int reports = 0;
  device->setInputHandler([&](std::uint8_t, const std::uint8_t*, std::size_t) { ++reports; });
  r.bus.unplug(slot);
  const Bytes jump = jumpReport();
  const Status written = device->writeReport(jump.data(), jump.size());
  EXPECT_EQ(written.kind(), ErrorKind::Closed);
  EXPECT_EQ(written.message(), "The device is not connected.");
  EXPECT_EQ(device->lastErrorCode(), sim::SimHid::kNotConnected);
  // The failed write must not get through to the model either.
  EXPECT_TRUE(a.hid->requests().empty());

  r.bus.replug(slot);
  EXPECT_FALSE(device->connected());
  // The device is back: a new handle reaches it, the old handler hears nothing.
  auto fresh = r.open(r.listed().at(0));
  ASSERT_TRUE(fresh->writeReport(jump.data(), jump.size()));
  r.clock.advance(20);
  // The jump sent through the new handle is answered within these 20 ms, so a handler still
  // attached from the old handle would have counted it.
  EXPECT_EQ(reports, 0);
}

TEST(SimHidBus, ClosingAHandleDetachesItsInputHandler) {
  BusRig r;
  Module a(r.clock, 41);
  r.bus.plug(*a.hid);
  int heard = 0;
  {
    // The inner scope destroys this handle before the second one is opened, which is what detaches
    // the handler.
    auto first = r.open(r.listed().at(0));
    first->setInputHandler([&](std::uint8_t, const std::uint8_t*, std::size_t) { ++heard; });
  }
  auto second = r.open(r.listed().at(0));
  const Bytes jump = jumpReport();
  ASSERT_TRUE(second->writeReport(jump.data(), jump.size()));
  r.clock.advance(20);
  EXPECT_EQ(heard, 0);
  // The request did reach the module, so the silence above is not due to a lost write.
  EXPECT_EQ(a.hid->requests().size(), 1u);
}

}  // namespace
}  // namespace isp
