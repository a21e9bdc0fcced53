#include "sim/module_bus_layout.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace isp::sim {
namespace {

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, at)) parts.push_back(part);
  return parts;
}

bool number(const std::string& text, long lo, long hi, long& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtol(text.c_str(), &end, 0);
  return errno == 0 && end != text.c_str() && *end == '\0' && v >= lo && v <= hi;
}

Status bad(const std::string& item, const std::string& why) {
  return Status(ErrorKind::Invalid, "bus module \"" + item + "\": " + why);
}

Status option(const std::string& item, const std::string& o, ModulePlacement& m) {
  if (o == "absent") m.settings.faults.absent = true;
  else if (o == "misses-blocks") m.settings.faults.missesBlocks = true;
  else if (o == "wrong-tag") m.settings.faults.wrongTag = true;
  else if (o == "bad-flash") m.settings.faults.badFlash = true;
  else if (o == "twice") m.twice = true;
  else if (o.rfind("image=", 0) == 0 && o.size() > 6) m.image = o.substr(6);
  else if (o.rfind("version=", 0) == 0 && o.size() == 12 && o[9] == '.') m.settings.version = o.substr(8);
  else return bad(item, "unknown option " + o);
  return Status::ok();
}

Status parseItem(const std::string& item, ModulePlacement& m) {
  const std::vector<std::string> parts = split(item, ':');
  if (parts.empty()) return bad(item, "empty");
  const auto at = parts[0].find('@');
  if (at == std::string::npos) return bad(item, "must be TYPE@ADDRESS");
  long type = 0, address = 0;
  if (!number(parts[0].substr(0, at), 1, 65535, type) || busModuleRow(static_cast<std::uint16_t>(type)) == nullptr)
    return bad(item, "type must be a bus module (159, 190, 193-207, 217, 225, 226)");
  if (!number(parts[0].substr(at + 1), 0, 1023, address)) return bad(item, "address must be 0..1023");
  m.settings.type = static_cast<std::uint16_t>(type);
  m.settings.address = static_cast<std::uint16_t>(address);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (Status st = option(item, parts[i], m); !st) return st;
  }
  return Status::ok();
}

}  // namespace

Status parseBusLayout(const std::string& text, std::vector<ModulePlacement>& out) {
  out.clear();
  for (const std::string& item : split(text, ',')) {
    ModulePlacement m;
    if (Status st = parseItem(item, m); !st) return st;
    out.push_back(m);
  }
  if (out.empty()) return Status(ErrorKind::Invalid, "the bus needs at least one module");
  return Status::ok();
}

Status buildBus(const std::vector<ModulePlacement>& placements, std::unique_ptr<ModuleBus>& bus,
                const DeviceContract& contract) {
  std::vector<std::uint16_t> types;
  for (const ModulePlacement& m : placements) types.push_back(m.settings.type);
  const std::optional<FrameKind> kind = busFrameKind(types);
  if (!kind) return Status(ErrorKind::Invalid, "the modules of one bus must speak one framing (159 alone; 190, 217, 225, 226; 193-207)");
  bus = std::make_unique<ModuleBus>(*kind);
  bus->useContract(contract);
  for (const ModulePlacement& m : placements) {
    Bytes image;
    if (!m.image.empty()) {
      std::ifstream f(m.image, std::ios::binary);
      if (!f) return Status(ErrorKind::Io, "cannot read " + m.image);
      image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    for (int copy = 0; copy < (m.twice ? 2 : 1); ++copy) {
      BusModule* module = bus->add(m.settings);
      if (!image.empty()) module->loadMemory(image);
    }
  }
  return Status::ok();
}

std::string moduleMemoryPath(const std::string& base, const ModuleBus& bus, std::size_t index) {
  const auto& modules = bus.modules();
  const std::uint16_t address = modules.at(index)->address();
  int earlier = 0;
  for (std::size_t i = 0; i < index; ++i) earlier += modules[i]->address() == address ? 1 : 0;
  std::string path = base + "." + std::to_string(address);
  if (earlier > 0) path += "." + std::to_string(earlier + 1);
  return path;
}

}  // namespace isp::sim
