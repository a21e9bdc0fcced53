#include "platform/port_descriptions.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace isp {
namespace fs = std::filesystem;
namespace {

// USB interface and device directories sit a few levels above the tty's device node;
// the walk up stops well before sysfs' root.
constexpr int kMaxSysfsClimb = 6;

std::string firstLineOf(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string canonicalOf(const fs::path& p) {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.string() : c.string();
}

// The /dev/serial/by-id entry that resolves to the same node as `path`.
std::string byIdLinkOf(const std::string& path, const SerialPortSources& sources) {
  const std::string target = canonicalOf(path);
  std::error_code ec;
  std::vector<std::string> links;
  for (fs::directory_iterator it(fs::path(sources.devDir) / "serial" / "by-id", ec), end; !ec && it != end;
       it.increment(ec))
    if (canonicalOf(it->path()) == target) links.push_back(it->path().string());
  std::sort(links.begin(), links.end());
  return links.empty() ? std::string() : links.front();
}

// The USB device above a tty's sysfs device: the first ancestor that has an idVendor.
void readUsbAdapter(const fs::path& ttyDevice, PortDescription& d) {
  std::error_code ec;
  fs::path dir = fs::canonical(ttyDevice, ec);
  if (ec) return;
  for (int i = 0; i < kMaxSysfsClimb && dir.has_relative_path(); ++i, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec)) continue;
    d.vendorId = firstLineOf(dir / "idVendor");
    d.productId = firstLineOf(dir / "idProduct");
    d.manufacturer = firstLineOf(dir / "manufacturer");
    d.product = firstLineOf(dir / "product");
    d.serial = firstLineOf(dir / "serial");
    return;
  }
}

// The driver of the hardware behind a tty. Newer kernels put the serial core's own
// "port" and "ctrl" devices (bus serial-base) in between; their drivers say nothing.
std::string hardwareDriverOf(const fs::path& ttyDevice) {
  std::error_code ec;
  fs::path dir = fs::canonical(ttyDevice, ec);
  if (ec) return {};
  for (int i = 0; i < kMaxSysfsClimb && dir.has_relative_path(); ++i, dir = dir.parent_path()) {
    const fs::path driver = fs::read_symlink(dir / "driver", ec);
    if (ec) continue;
    if (driver.parent_path().parent_path().filename() == "serial-base") continue;
    return driver.filename().string();
  }
  return {};
}

}  // namespace

SerialPortSources serialPortSourcesFromEnvironment() {
  SerialPortSources s;
  if (const char* v = std::getenv("ISP_SYSFS_TTY_DIR"); v && *v) s.sysfsTtyDir = v;
  if (const char* v = std::getenv("ISP_DEV_DIR"); v && *v) s.devDir = v;
  return s;
}

std::string PortDescription::summary() const {
  std::string s = manufacturer;
  if (!product.empty()) s += (s.empty() ? "" : " ") + product;
  if (s.empty() && !vendorId.empty()) s = "USB " + vendorId + ":" + productId;
  if (s.empty()) s = driver;
  return s;
}

std::string PortDescription::listLine() const {
  std::string line = name;
  if (path != name) line += "  " + path;
  if (!byId.empty()) line += "  " + byId;
  const std::string what = summary();
  if (!what.empty()) line += "  " + what;
  if (!vendorId.empty() && what.find(vendorId) == std::string::npos) line += " (" + vendorId + ":" + productId + ")";
  if (!serial.empty()) line += "  serial " + serial;
  return line;
}

PortDescription describePort(const std::string& name, const std::string& path, const SerialPortSources& sources) {
  PortDescription d;
  d.name = name;
  d.path = path;
  d.byId = byIdLinkOf(path, sources);
  // The kernel's name of the node (an alias or by-id link resolved) finds its sysfs entry.
  const fs::path ttyDir = fs::path(sources.sysfsTtyDir) / fs::path(canonicalOf(path)).filename();
  std::error_code ec;
  if (!fs::exists(ttyDir / "device", ec)) return d;
  readUsbAdapter(ttyDir / "device", d);
  if (d.vendorId.empty()) d.driver = hardwareDriverOf(ttyDir / "device");
  return d;
}

std::vector<PortDescription> describePorts(const SerialPortDirectory& directory, const SerialPortSources& sources) {
  std::vector<std::string> names = directory.announcedNames();
  sortPortNames(names);
  std::vector<PortDescription> out;
  for (const std::string& n : names) out.push_back(describePort(n, directory.pathOf(n), sources));
  return out;
}

}  // namespace isp
