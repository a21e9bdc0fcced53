#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/container_writer.h"
#include "firmware/debug_sections.h"
#include "support_firmware.h"

namespace isp {
namespace {

// A minimal ELF file: the header, a section-name table and one section header per
// name (the first is the names' own section), in the class and byte order asked for.
struct ElfShape {
  bool is64 = true;
  bool bigEndian = false;
  std::vector<std::string> sections;
};

void put(Bytes& out, std::size_t at, std::uint64_t value, unsigned width, bool bigEndian) {
  if (out.size() < at + width) out.resize(at + width);
  for (unsigned i = 0; i < width; ++i)
    out[at + (bigEndian ? width - 1 - i : i)] = static_cast<Byte>(value >> (8 * i));
}

Bytes makeElf(const ElfShape& s) {
  const unsigned word = s.is64 ? 8 : 4, entrySize = s.is64 ? 64 : 40;
  std::vector<std::string> names = {".shstrtab"};
  names.insert(names.end(), s.sections.begin(), s.sections.end());
  Bytes strings{0};
  std::vector<std::size_t> nameAt;
  for (const auto& n : names) {
    nameAt.push_back(strings.size());
    strings.insert(strings.end(), n.begin(), n.end());
    strings.push_back(0);
  }
  const std::size_t stringsAt = 0x40, tableAt = stringsAt + strings.size();
  Bytes f = {0x7F, 'E', 'L', 'F', static_cast<Byte>(s.is64 ? 2 : 1), static_cast<Byte>(s.bigEndian ? 2 : 1), 1};
  f.resize(stringsAt);
  f.insert(f.end(), strings.begin(), strings.end());
  put(f, s.is64 ? 0x28 : 0x20, tableAt, word, s.bigEndian);
  put(f, s.is64 ? 0x3A : 0x2E, entrySize, 2, s.bigEndian);
  put(f, s.is64 ? 0x3C : 0x30, names.size(), 2, s.bigEndian);
  put(f, s.is64 ? 0x3E : 0x32, 0, 2, s.bigEndian);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t h = tableAt + i * entrySize;
    put(f, h, nameAt[i], 4, s.bigEndian);
    put(f, h + (s.is64 ? 0x18 : 0x10), stringsAt, word, s.bigEndian);
    f.resize(h + entrySize);
  }
  return f;
}

TEST(DebugSections, FoundByNameInEveryClassAndByteOrder) {
  struct Case {
    const char* what;
    ElfShape shape;
    bool carries;
  };
  const std::vector<Case> cases = {
      {"64-bit little-endian with .debug_info", {true, false, {".text", ".debug_info"}}, true},
      {"32-bit big-endian with .debug_info", {false, true, {".debug_info", ".text"}}, true},
      {"compressed debug sections", {true, false, {".text", ".zdebug_info"}}, true},
      {"stripped: code and symbols only", {true, false, {".text", ".symtab", ".gnu_debuglink"}}, false},
      {"line tables alone are not the debug information", {true, false, {".debug_line"}}, false},
      {"a longer name that starts like it", {true, false, {".debug_info_extra"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(carriesDebugInfo(makeElf(c.shape)), c.carries) << c.what;
}

TEST(DebugSections, DamagedOrForeignFilesAreNotReadPastTheirEnd) {
  const Bytes whole = makeElf({true, false, {".debug_info"}});
  ASSERT_TRUE(carriesDebugInfo(whole));
  // Cut before the last byte the answer needs (the name field of the .debug_info
  // section's header, the last one), the file is read no further than its end.
  const std::size_t needed = whole.size() - 64 + 4;
  for (std::size_t size = 0; size < needed; ++size) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(carriesDebugInfo(cut)) << "cut to " << size << " bytes";
  }
  Bytes farTable = whole;
  put(farTable, 0x28, ~0ULL - 8, 8, false);  // section table "at" the end of the address space
  EXPECT_FALSE(carriesDebugInfo(farTable));
  Bytes badNamesIndex = whole;
  put(badNamesIndex, 0x3E, 7, 2, false);
  EXPECT_FALSE(carriesDebugInfo(badNamesIndex));
  EXPECT_FALSE(carriesDebugInfo(test::fakeUpdater()));
}

// The build's own programs: RelWithDebInfo carries the information, a stripped copy not.
TEST(DebugSections, TheBuildsProgramBeforeAndAfterStripping) {
  Bytes program;
  ASSERT_TRUE(readWholeFile(std::string(ISP_BIN_DIR) + "/isp-pack", program).isOk());
  EXPECT_TRUE(carriesDebugInfo(program)) << "the build folder is expected to be RelWithDebInfo";
  test::TempDir dir;
  const std::string stripped = dir.file("stripped");
  const std::string command = "objcopy --strip-debug " + std::string(ISP_BIN_DIR) + "/isp-pack " + stripped;
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no objcopy";
  ASSERT_TRUE(readWholeFile(stripped, program).isOk());
  EXPECT_FALSE(carriesDebugInfo(program));
}

}  // namespace
}  // namespace isp
