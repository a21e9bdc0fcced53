// USB HID devices programmed through the program's own wiring: the Program command,
// the session driver, the USB device list the main window paints, against simulated
// devices on an in-process bus that leave and come back as real ones do.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "link/device_profile.h"
#include "swapped_contract.h"
#include "usb_app_rig.h"

namespace isp {
namespace {

using test::UsbAppRig;

struct UsbFamilyCase {
  std::uint16_t type;
  std::uint16_t productId;  // 0: the type's own
  sim::DevicePace pace = sim::DevicePace::Quick;
};

std::string caseName(const ::testing::TestParamInfo<UsbFamilyCase>& info) {
  static const char* const kPaces[] = {"", "_typical", "_slowest", "_jitter"};
  return "type" + std::to_string(info.param.type) + kPaces[static_cast<int>(info.param.pace)];
}

class UsbFamily : public ::testing::TestWithParam<UsbFamilyCase> {};

// Written and verified, then found identical; the device took the jump into its
// loader and came back under its name in between, as many times as it was asked to.
TEST_P(UsbFamily, FirstRunWritesSecondFindsTheSame) {
  const UsbFamilyCase c = GetParam();
  UsbAppRig r(c.type, "SN-1", c.productId, c.pace);
  ASSERT_EQ(r.ctx.firmware.currentType, c.type);

  EXPECT_EQ(r.program(), kResultWritten) << r.log();
  EXPECT_TRUE(r.memoryHoldsImage());
  EXPECT_FALSE(r.shown("not supported by this build")) << r.log();
  if (profileOf(c.type).usbOrSerial) {
    // Chosen as "&USB" in the port list; after its write it left the bus to program
    // itself and was attached again when it was back.
    EXPECT_EQ(r.ports.shown, 1);
    EXPECT_TRUE(r.shown("Waiting for USB self down | ok")) << r.log();
    EXPECT_TRUE(r.shown("Waiting for end of programming | ok")) << r.log();
  }
  // The session's device was let go with the run; the list still shows it.
  EXPECT_EQ(r.list().attached(), nullptr);
  EXPECT_FALSE(r.list().awaitingReturn());
  EXPECT_EQ(r.list().count(), 1);

  // A device that restarts at its slowest still answers a moment after the restart
  // request; the user presses Program again a few seconds later.
  r.pause(3000);
  EXPECT_EQ(r.program(), kResultSame) << r.log();
  EXPECT_TRUE(r.memoryHoldsImage());
  EXPECT_FALSE(r.shown("Erasing")) << r.log();
}

INSTANTIATE_TEST_SUITE_P(SimulatedUsbFamilies, UsbFamily,
                         ::testing::Values(UsbFamilyCase{39, 41}, UsbFamilyCase{100, 105}, UsbFamilyCase{41, 0},
                                           UsbFamilyCase{105, 0}, UsbFamilyCase{141, 0}, UsbFamilyCase{142, 0},
                                           UsbFamilyCase{165, 0}, UsbFamilyCase{262, 0}, UsbFamilyCase{131, 0},
                                           UsbFamilyCase{144, 0}, UsbFamilyCase{154, 0}, UsbFamilyCase{191, 0},
                                           UsbFamilyCase{159, 0}),
                         caseName);

// The same on the virtual clock with a device whose flash takes a real part's time, and
// one that takes as long as the updater's waits allow: one type of each way of
// programming over USB (chained reports, single reports, the module that jumps to its
// loader, the one that programs itself after the write).
INSTANTIATE_TEST_SUITE_P(PacedUsbFamilies, UsbFamily,
                         ::testing::Values(UsbFamilyCase{41, 0, sim::DevicePace::Typical},
                                           UsbFamilyCase{41, 0, sim::DevicePace::Slowest},
                                           UsbFamilyCase{141, 0, sim::DevicePace::Slowest},
                                           UsbFamilyCase{144, 0, sim::DevicePace::Slowest},
                                           UsbFamilyCase{165, 0, sim::DevicePace::Typical},
                                           UsbFamilyCase{165, 0, sim::DevicePace::Slowest},
                                           UsbFamilyCase{262, 0, sim::DevicePace::Jitter}),
                         caseName);

// Both the updater and the device on a contract in which every value differs from the
// built-in one (its USB vendor ID, the jump command, the container cipher...): the
// same write, then the same "already there".
TEST(UsbOnASwappedContract, FirstRunWritesSecondFindsTheSame) {
  UsbAppRig r(165, "SN-1", 0, sim::DevicePace::Quick, test::swappedContract(25));
  EXPECT_EQ(r.program(), kResultWritten) << r.log();
  EXPECT_TRUE(r.memoryHoldsImage());
  r.pause(3000);
  EXPECT_EQ(r.program(), kResultSame) << r.log();
}

// ---- the device leaving and coming back while it jumps into its loader -------------

struct ReturnCase {
  const char* name;
  std::uint16_t type;
  const char* returnsAs;  // the serial number it reports when it is back
  std::uint8_t result;
};

// Only the device that left comes back as the session's device: one with another
// serial number is somebody else's, and the run ends as a device that did not answer.
TEST(UsbReturnInARun, OnlyTheSameDeviceIsTakenBack) {
  const ReturnCase cases[] = {{"jump module, same serial", 41, "SN-1", kResultWritten},
                              {"jump module, other serial", 41, "SN-9", kResultNoDevice},
                              {"tagged module, same serial", 144, "SN-1", kResultWritten},
                              {"tagged module, other serial", 144, "SN-9", kResultNoDevice}};
  for (const ReturnCase& c : cases) {
    SCOPED_TRACE(c.name);
    UsbAppRig r(c.type, "SN-1");
    r.bus.returnAs(r.slot, {c.returnsAs, {}});
    EXPECT_EQ(r.program(), c.result) << r.log();
    EXPECT_GE(r.model->restarts(), 1);  // it did leave for its loader
    EXPECT_EQ(r.memoryHoldsImage(), c.result == kResultWritten);
    EXPECT_EQ(r.list().attached(), nullptr);
    EXPECT_FALSE(r.list().awaitingReturn());
    if (c.result != kResultWritten) {
      EXPECT_FALSE(r.shown("Erasing")) << r.log();
      EXPECT_FALSE(r.ctx.deviceReached);
    }
  }
}

// ---- the user chooses among several devices in the main window ---------------------

TEST(UsbChoiceInTheWindow, TheListIsShownAndEnterOnALineTakesThatDevice) {
  UsbAppRig r(165, "SN-1");
  sim::DeviceSettings s;
  s.type = 165;
  sim::BootLoaderModel other(*sim::familyOfType(165), s);
  sim::SimHid otherHid(other, r.clock);
  r.bus.plug(otherHid, {"SN-2", {}});
  QListWidget& shown = *r.window->usbDeviceList;
  std::string chosen;
  r.pump.at(r.clock.tickCount() + 1000, [&] {
    EXPECT_FALSE(shown.isHidden());
    EXPECT_TRUE(shown.isEnabledTo(r.window.get()));
    ASSERT_EQ(shown.count(), 2);
    EXPECT_EQ(shown.currentRow(), -1);
    EXPECT_EQ(shown.geometry(), QRect(shown.x(), r.window->usbListTop, shown.width(), 32));
    EXPECT_EQ(r.window->linkPanel->text().toStdString(), " ");  // two devices: no name
    // Enter with no line selected does nothing.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&shown, &enter);
    EXPECT_EQ(r.list().attached(), nullptr);
    shown.setCurrentRow(1);
    QApplication::sendEvent(&shown, &enter);
    ASSERT_NE(r.list().attached(), nullptr);
    chosen = r.list().attached()->info().serialNumber;
    r.control->requestStop();
  });
  r.program(false);
  EXPECT_TRUE(r.shown("Select USB device")) << r.log();
  EXPECT_EQ(chosen, r.list().lines().at(1).device.serialNumber);
  EXPECT_TRUE(shown.isHidden());
  EXPECT_EQ(r.list().attached(), nullptr);  // let go with the run
}

// ---- pulled out while being written ------------------------------------------------

TEST(UsbUnplugInARun, PullingTheDeviceOutWhileWritingStopsTheRunAsStopWould) {
  UsbAppRig r(165, "SN-1");
  // Out as soon as the first written block holds the image.
  const MemoryRow& row = memoryRowOf(r.model->chip().sizeKind);
  const std::size_t at = row.firstBlock * std::size_t{128};
  bool pulled = false;
  r.clock.onEachMs([&] {
    const Bytes& m = r.model->memory();
    if (pulled || m.size() < at + 128 || !std::equal(m.begin() + static_cast<std::ptrdiff_t>(at),
                                                     m.begin() + static_cast<std::ptrdiff_t>(at + 128),
                                                     r.image.begin() + static_cast<std::ptrdiff_t>(at)))
      return;
    pulled = true;
    r.bus.unplug(r.slot);
  });
  const std::uint32_t start = r.clock.tickCount();

  // The result of the phase it stopped in, as after Stop; no further image is tried.
  EXPECT_EQ(r.program(), kResultFailed) << r.log();
  EXPECT_TRUE(pulled);
  EXPECT_TRUE(r.shown("Erasing")) << r.log();
  EXPECT_FALSE(r.memoryHoldsImage());
  EXPECT_LT(r.clock.tickCount() - start, 60000u);
  EXPECT_FALSE(r.shown("Restarting")) << r.log();
  // The stopped run had the list rebuilt: the device is gone from it.
  EXPECT_EQ(r.list().count(), 0);
  EXPECT_EQ(r.list().attached(), nullptr);
  EXPECT_EQ(r.window->statusPanel->screen().LastStatus(), "?");

  // Plugged in again, the next run writes it.
  r.bus.replug(r.slot);
  EXPECT_EQ(r.program(), kResultWritten) << r.log();
  EXPECT_TRUE(r.memoryHoldsImage());
}

}  // namespace
}  // namespace isp
