#include "platform/usb_vendor.h"

namespace isp {

std::uint16_t usbVendorId(const Settings& settings) {
  const long id = settings.getInt("usb", "vendor_id", kDefaultUsbVendorId);
  if (id <= 0 || id > 0xFFFF) return kDefaultUsbVendorId;
  return static_cast<std::uint16_t>(id);
}

}  // namespace isp
