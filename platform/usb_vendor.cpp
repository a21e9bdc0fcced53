#include "platform/usb_vendor.h"

namespace isp {

std::uint16_t usbVendorId(const Settings& settings) {
  return static_cast<std::uint16_t>(settings.getInt("usb", "vendor_id", kDefaultUsbVendorId, 1, 0xFFFF));
}

}  // namespace isp
