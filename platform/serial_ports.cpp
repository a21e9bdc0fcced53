#include "platform/serial_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

namespace isp {
namespace fs = std::filesystem;
namespace {

constexpr const char kAliasSection[] = "ports";
// Port numbers the command line and the "COM<n>" names accept.
constexpr int kMaxPortNumber = 256;

bool isDecimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal value of s when it is "<prefix><digits>", else -1; large values are capped.
long numberAfter(const std::string& s, const std::string& prefix) {
  if (s.rfind(prefix, 0) != 0) return -1;
  const std::string rest = s.substr(prefix.size());
  if (!isDecimal(rest)) return -1;
  long n = 0;
  for (char c : rest) {
    n = n * 10 + (c - '0');
    if (n > 1000000) return 1000000;
  }
  return n;
}

// Compares two decimal digit strings by value, without any width limit.
int compareDecimal(const std::string& a, const std::string& b) {
  const auto strip = [](const std::string& s) {
    const auto p = s.find_first_not_of('0');
    return p == std::string::npos ? std::string() : s.substr(p);
  };
  const std::string x = strip(a);
  const std::string y = strip(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y);
}

std::string stripCom(const std::string& s) { return s.rfind("COM", 0) == 0 ? s.substr(3) : s; }

// The same file under whatever link or relative spelling reached it.
std::string sameFileKey(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// The serial core reports type 0 (no UART) for ttyS placeholders that have a
// platform device but no hardware; they can never be opened usefully.
bool isEmptyUartSlot(const fs::path& ttyDir) {
  std::ifstream in(ttyDir / "type");
  if (!in) return false;
  std::string type;
  in >> type;
  return type == "0";
}

}  // namespace

SerialPortDirectory::SerialPortDirectory(const Settings& settings, SerialPortSources sources)
    : settings_(settings), sources_(std::move(sources)) {}

std::string SerialPortDirectory::nameOfNumber(int n) { return "COM" + std::to_string(n); }

std::vector<AnnouncedPort> SerialPortDirectory::announced() const {
  std::vector<AnnouncedPort> out;
  std::set<std::string> aliasedFiles;
  std::error_code ec;

  for (const auto& [name, path] : settings_.section(kAliasSection)) {
    if (name.empty() || path.empty() || !fs::exists(path, ec)) continue;
    out.push_back({name, path});
    aliasedFiles.insert(sameFileKey(path));
  }

  std::vector<std::string> kernelNames;
  for (fs::directory_iterator it(sources_.sysfsTtyDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    std::error_code ec2;
    if (!fs::exists(dir / "device", ec2) || isEmptyUartSlot(dir)) continue;
    kernelNames.push_back(dir.filename().string());
  }
  std::sort(kernelNames.begin(), kernelNames.end());

  const auto aliasTaken = [&](const std::string& n) { return settings_.has(kAliasSection, n); };
  for (const std::string& k : kernelNames) {
    const std::string path = sources_.devDir + "/" + k;
    if (aliasedFiles.count(sameFileKey(path))) continue;
    std::string name = k;
    const long uart = numberAfter(k, "ttyS");
    if (uart >= 0 && uart < kMaxPortNumber && !aliasTaken(nameOfNumber(static_cast<int>(uart) + 1)))
      name = nameOfNumber(static_cast<int>(uart) + 1);
    else if (aliasTaken(k))
      name = path;  // the short name belongs to an alias: the full path stays unambiguous
    out.push_back({name, path});
  }
  return out;
}

std::vector<std::string> SerialPortDirectory::announcedNames() const {
  std::vector<std::string> names;
  for (const AnnouncedPort& p : announced()) names.push_back(p.name);
  return names;
}

std::string SerialPortDirectory::pathOf(const std::string& name) const {
  if (name.empty()) return {};
  if (settings_.has(kAliasSection, name)) return settings_.get(kAliasSection, name);
  const long n = numberAfter(name, "COM");
  if (n >= 1 && n <= kMaxPortNumber) return sources_.devDir + "/ttyS" + std::to_string(n - 1);
  if (name.front() == '/') return name;
  // Only a plain file name below the device directory; nothing that climbs out of it.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
  return sources_.devDir + "/" + name;
}

bool SerialPortDirectory::PortExists(const std::string& name) const {
  // A port named by its path exists while the path does (a by-id link goes away with
  // its adapter).
  if (!name.empty() && name.front() == '/' && !settings_.has(kAliasSection, name)) {
    std::error_code ec;
    return fs::exists(name, ec);
  }
  const auto ports = announced();
  return std::any_of(ports.begin(), ports.end(), [&](const AnnouncedPort& p) { return p.name == name; });
}

bool portNameGreater(const std::string& a, const std::string& b) {
  const std::string ra = stripCom(a);
  const std::string rb = stripCom(b);
  if (isDecimal(ra) && isDecimal(rb)) return compareDecimal(ra, rb) > 0;
  return a.compare(b) > 0;  // char_traits<char> compares as unsigned bytes
}

void sortPortNames(std::vector<std::string>& names) {
  for (std::size_t c = names.size(); c-- > 1;)
    for (std::size_t i = 0; i < c; ++i)
      if (portNameGreater(names[i], names[i + 1])) std::swap(names[i], names[i + 1]);
}

std::vector<std::string> buildPortList(std::vector<std::string> announced, const std::string& extraEntry) {
  sortPortNames(announced);
  if (announced.size() > kMaxPortEntries) announced.resize(kMaxPortEntries);
  if (!extraEntry.empty()) {
    if (announced.size() < kMaxPortEntries)
      announced.push_back(extraEntry);
    else
      announced.back() = extraEntry;
  }
  return announced;
}

}  // namespace isp
