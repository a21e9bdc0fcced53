#pragma once
// The maker's USB vendor ID: every HID device of the maker carries it, and only
// devices with it are listed. The value can be changed in the settings file
// ([usb] vendor_id); the udev rule in udev/70-isp-hid.rules names the same default.
#include <cstdint>

#include "platform/settings.h"

namespace isp {

inline constexpr std::uint16_t kDefaultUsbVendorId = 0x1D50;

// [usb] vendor_id (decimal or 0x-hexadecimal); the default when missing, malformed,
// 0 (which hidapi takes as "every vendor") or beyond 16 bits.
std::uint16_t usbVendorId(const Settings& settings);

}  // namespace isp
