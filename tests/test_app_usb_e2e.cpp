// USB HID devices programmed through the program's own wiring: the Program command,
// the session driver, the USB device list the main window paints, against simulated
// devices on an in-process bus that leave and come back as real ones do.
#include <gtest/gtest.h>

#include "usb_app_rig.h"

namespace isp {
namespace {

using test::UsbAppRig;

struct UsbFamilyCase {
  std::uint16_t type;
  std::uint16_t productId;  // 0: the type's own
};

std::string caseName(const ::testing::TestParamInfo<UsbFamilyCase>& info) {
  return "type" + std::to_string(info.param.type);
}

class UsbFamily : public ::testing::TestWithParam<UsbFamilyCase> {};

// Written and verified, then found identical; the device took the jump into its
// loader and came back under its name in between, as many times as it was asked to.
TEST_P(UsbFamily, FirstRunWritesSecondFindsTheSame) {
  const UsbFamilyCase c = GetParam();
  UsbAppRig r(c.type, "SN-1", c.productId);
  ASSERT_EQ(r.ctx.firmware.currentType, c.type);

  EXPECT_EQ(r.program(), kResultWritten) << r.log();
  EXPECT_TRUE(r.memoryHoldsImage());
  EXPECT_FALSE(r.shown("not supported by this build")) << r.log();
  // The session's device was let go with the run; the list still shows it.
  EXPECT_EQ(r.list().attached(), nullptr);
  EXPECT_FALSE(r.list().awaitingReturn());
  EXPECT_EQ(r.list().count(), 1);

  EXPECT_EQ(r.program(), kResultSame) << r.log();
  EXPECT_TRUE(r.memoryHoldsImage());
  EXPECT_FALSE(r.shown("Erasing")) << r.log();
}

INSTANTIATE_TEST_SUITE_P(SimulatedUsbFamilies, UsbFamily,
                         ::testing::Values(UsbFamilyCase{39, 41}, UsbFamilyCase{100, 105}, UsbFamilyCase{41, 0},
                                           UsbFamilyCase{105, 0}, UsbFamilyCase{141, 0}, UsbFamilyCase{142, 0},
                                           UsbFamilyCase{165, 0}, UsbFamilyCase{262, 0}, UsbFamilyCase{131, 0},
                                           UsbFamilyCase{144, 0}, UsbFamilyCase{154, 0}, UsbFamilyCase{191, 0}),
                         caseName);

}  // namespace
}  // namespace isp
