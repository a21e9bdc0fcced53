#include "firmware/debug_sections.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace isp {
namespace {

// Reads ELF header fields in the file's own byte order, refusing reads past the end.
class ElfReader {
 public:
  ElfReader(const Bytes& file, bool bigEndian) : file_(file), bigEndian_(bigEndian) {}

  std::optional<std::uint64_t> field(std::uint64_t offset, unsigned width) const {
    if (offset > file_.size() || width > file_.size() - offset) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      const Byte b = file_[offset + (bigEndian_ ? i : width - 1 - i)];
      value = (value << 8) | b;
    }
    return value;
  }

  // The NUL-terminated name at `offset`, or nothing when it runs past the end.
  std::optional<std::string_view> name(std::uint64_t offset) const {
    if (offset >= file_.size()) return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(file_.data() + offset);
    const void* end = std::memchr(start, 0, file_.size() - offset);
    if (end == nullptr) return std::nullopt;
    return std::string_view(start, static_cast<const char*>(end) - start);
  }

 private:
  const Bytes& file_;
  bool bigEndian_;
};

// Where the fields of the ELF header and of a section header sit, by file class.
struct ElfLayout {
  unsigned word;  // width of addresses and offsets
  std::uint64_t sectionTableOffset, sectionEntrySize, sectionCount, namesIndex;
  std::uint64_t sectionNameField, sectionOffsetField;
};
constexpr ElfLayout kElf32{4, 0x20, 0x2E, 0x30, 0x32, 0x00, 0x10};
constexpr ElfLayout kElf64{8, 0x28, 0x3A, 0x3C, 0x3E, 0x00, 0x18};

bool isDebugInfoName(std::string_view name) { return name == ".debug_info" || name == ".zdebug_info"; }

}  // namespace

bool carriesDebugInfo(const Bytes& program) {
  if (program.size() < 0x40 || std::memcmp(program.data(), "\x7F" "ELF", 4) != 0) return false;
  const Byte fileClass = program[4], byteOrder = program[5];
  if ((fileClass != 1 && fileClass != 2) || (byteOrder != 1 && byteOrder != 2)) return false;
  const ElfLayout& l = fileClass == 1 ? kElf32 : kElf64;
  const ElfReader elf(program, byteOrder == 2);

  const auto table = elf.field(l.sectionTableOffset, l.word);
  const auto entrySize = elf.field(l.sectionEntrySize, 2);
  const auto count = elf.field(l.sectionCount, 2);
  const auto namesIndex = elf.field(l.namesIndex, 2);
  if (!table || !entrySize || !count || !namesIndex || *namesIndex >= *count) return false;
  if (*table > program.size()) return false;  // also keeps the sums below from wrapping
  const auto header = [&](std::uint64_t index, std::uint64_t field, unsigned width) {
    return elf.field(*table + index * *entrySize + field, width);
  };
  const auto names = header(*namesIndex, l.sectionOffsetField, l.word);
  if (!names || *names > program.size()) return false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto nameOffset = header(i, l.sectionNameField, 4);
    if (!nameOffset) return false;
    const auto name = elf.name(*names + *nameOffset);
    if (name && isDebugInfoName(*name)) return true;
  }
  return false;
}

}  // namespace isp
