#pragma once
// The maker's USB vendor ID: every HID device of the maker carries it, and only
// devices with it are listed. The device contract gives it; the settings file
// ([usb] vendor_id) can change it for one machine.
#include <cstdint>

#include "platform/settings.h"

namespace isp {

// [usb] vendor_id (decimal or 0x-hexadecimal); the contract's `fallback` when missing,
// malformed, 0 (which hidapi takes as "every vendor") or beyond 16 bits.
std::uint16_t usbVendorId(const Settings& settings, std::uint16_t fallback);

}  // namespace isp
