/*
 * Walks a HID report descriptor item by item to find the longest output report, and maps a hidraw
 * node to the sysfs file that holds its descriptor. Global items update a running state, and each
 * Output item adds its size times count to the total of the current report ID. The totals become a
 * byte length only after the whole descriptor has been read without error.
 */
#include "platform/hid_report_descriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace isp {
namespace {

constexpr std::uint8_t kLongItem = 0xFE;
enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1 };
// Main item tags.
constexpr std::uint8_t kOutput = 0x9;
// Global item tags.
constexpr std::uint8_t kReportSize = 0x7;
constexpr std::uint8_t kReportId = 0x8;
constexpr std::uint8_t kReportCount = 0x9;
constexpr std::uint8_t kPush = 0xA;
constexpr std::uint8_t kPop = 0xB;
// Far beyond any real report (the kernel stops at 16 KiB): larger sums mean a
// broken descriptor, and the bound keeps the arithmetic from overflowing.
constexpr std::uint64_t kMaxReportBits = 8u * 65536u;

// State that stays in force until a later item changes it, so consecutive Output items can share
// one size and count. Push and Pop save and restore it as a whole.
struct Globals {
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint32_t id = 0;
};

}  // namespace

std::optional<HidReportLayout> parseHidReportDescriptor(std::span<const std::uint8_t> d) {
  Globals g;
  std::vector<Globals> stack;
  std::map<std::uint32_t, std::uint64_t> outputBits;  // by report ID
  HidReportLayout layout;
  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t prefix = d[i];
    if (prefix == kLongItem) {
      // A long item is its prefix, a data length byte and a tag byte, then the data: hence 3 plus
      // the length.
      if (i + 2 >= d.size()) return std::nullopt;
      i += 3 + d[i + 1];
      if (i > d.size()) return std::nullopt;
      continue;
    }
    // Size code 3 means four bytes. Prefix 0x95, for example, splits into length 1, type 1
    // (global) and tag 9, a Report Count with one data byte.
    const std::size_t length = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + length > d.size()) return std::nullopt;
    std::uint32_t value = 0;
    // Item data is little-endian; an item without data leaves the value 0.
    for (std::size_t k = 0; k < length; ++k) value |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    const std::uint8_t type = (prefix >> 2) & 3;
    const std::uint8_t tag = prefix >> 4;
    i += 1 + length;
    if (type == kGlobal) {
      switch (tag) {
        case kReportSize: g.size = value; break;
        case kReportCount: g.count = value; break;
        case kReportId:
          if (value == 0 || value > 0xFF) return std::nullopt;  // ID 0 is reserved
          g.id = value;
          layout.numbered = true;
          break;
        case kPush: stack.push_back(g); break;
        case kPop:
          if (stack.empty()) return std::nullopt;
          g = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    } else if (type == kMain && tag == kOutput) {
      // Checked before multiplying: two factors of at most 2^19 give at most 2^38, which fits 64
      // bits.
      if (g.size > kMaxReportBits || g.count > kMaxReportBits) return std::nullopt;
      // Starts at 0 for a new ID; without report IDs the totals gather under 0.
      std::uint64_t& bits = outputBits[g.id];
      bits += g.size * g.count;
      if (bits > kMaxReportBits) return std::nullopt;
    }
  }
  std::uint64_t longest = 0;
  for (const auto& [id, bits] : outputBits) longest = std::max(longest, bits);
  // Rounds up to whole bytes and adds the ID byte: 64 fields of 8 bits are 512 bits, so 64 + 1 =
  // 65.
  if (!outputBits.empty()) layout.outputLength = 1 + static_cast<std::size_t>((longest + 7) / 8);
  return layout;
}

std::string hidrawReportDescriptorPath(const std::string& devicePath) {
  const std::size_t slash = devicePath.rfind('/');
  const std::string node = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
  const std::string prefix = "hidraw";
  // At least one digit must follow the prefix: "hidraw3" passes, "hidraw" and "hidraw3a" do not.
  if (node.size() <= prefix.size() || node.compare(0, prefix.size(), prefix) != 0) return {};
  if (!std::all_of(node.begin() + static_cast<std::ptrdiff_t>(prefix.size()), node.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  return "/sys/class/hidraw/" + node + "/device/report_descriptor";
}

}  // namespace isp
