/*
 * Looks up the USB vendor ID in the settings.
 */
#include "platform/usb_vendor.h"

namespace isp {

std::uint16_t usbVendorId(const Settings& settings, std::uint16_t fallback) {
  // The upper bound keeps the narrowing cast lossless.
  return static_cast<std::uint16_t>(settings.getInt("usb", "vendor_id", fallback, 1, 0xFFFF));
}

}  // namespace isp
