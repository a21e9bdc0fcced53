#pragma once
// What the system knows about a serial port beyond its name: the stable link udev made
// for it under /dev/serial/by-id, and the USB adapter behind it (vendor, product,
// serial number) as sysfs describes it. Read afresh on each call; the roots come from
// SerialPortSources so tests describe a fake tree.
#include <string>
#include <vector>

#include "platform/serial_ports.h"

namespace isp {

struct PortDescription {
  std::string name;  // as listed ("COM1", "ttyUSB0", an alias)
  std::string path;  // the device path it opens
  std::string byId;  // /dev/serial/by-id/... pointing at the same device, or empty
  std::string vendorId, productId;       // four hexadecimal digits each, USB only
  std::string manufacturer, product, serial;
  std::string driver;  // the kernel driver of a port without a USB adapter

  // "FTDI FT232R USB UART", or the driver, or empty when nothing is known.
  std::string summary() const;
  // One line of --list-ports: name, path, by-id link, adapter.
  std::string listLine() const;
};

// The default roots, or ISP_SYSFS_TTY_DIR / ISP_DEV_DIR when set (a fake tree for tests
// and for trying the listing on a machine without adapters).
SerialPortSources serialPortSourcesFromEnvironment();

// The port at `path` (an alias path may be a link to the device node).
PortDescription describePort(const std::string& name, const std::string& path, const SerialPortSources& sources);

// Every announced port, sorted as the port list sorts them.
std::vector<PortDescription> describePorts(const SerialPortDirectory& directory, const SerialPortSources& sources);

}  // namespace isp
