#pragma once
// What the updater needs from a HID report descriptor: how long an output report is
// and whether reports carry a report ID byte. hidapi has no call for the output
// report length (and its report-descriptor call is recent), so the descriptor is
// read and walked here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace isp {

struct HidReportLayout {
  // The longest output report in bytes with the report ID byte in front (as the
  // HidDevice interface counts it, also for devices without report IDs); 0 when
  // the device takes no output reports.
  std::size_t outputLength = 0;
  // Reports begin with their report ID (the descriptor declares report IDs).
  bool numbered = false;
};

// Walks the descriptor's items, adding up Report Size × Report Count of every
// Output item per report ID (with Push/Pop of the global state); long items are
// skipped. A truncated or malformed descriptor gives nothing.
std::optional<HidReportLayout> parseHidReportDescriptor(std::span<const std::uint8_t> descriptor);

// The sysfs file holding the report descriptor of a hidraw device node
// ("/dev/hidraw3" -> "/sys/class/hidraw/hidraw3/device/report_descriptor");
// empty for a path that is not a hidraw node.
std::string hidrawReportDescriptorPath(const std::string& devicePath);

}  // namespace isp
