// The list of simulated types that users and the end-to-end tests pick images and
// simulator options from, and the memory files that carry a device between runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/boot_loader_model.h"
#include "sim/loader_memory.h"
#include "sim/memory_files.h"
#include "sim/simulated_types.h"

namespace isp {
namespace {

namespace fs = std::filesystem;

// The set catches a type listed twice, because insert then reports false. The final count catches
// a type left out: the set must be as large as the type lists of the families added together, a
// sum that does not depend on simulatedTypes().
TEST(SimulatedTypes, EveryFamilyTypeOnceWithTheKindItsLoaderIsBuiltFor) {
  std::set<std::uint16_t> seen;
  for (const sim::SimulatedType& t : sim::simulatedTypes()) {
    EXPECT_TRUE(seen.insert(t.type).second) << t.type;
    ASSERT_EQ(t.family, sim::familyOfType(t.type)) << t.type;
    // The checks below read kinds.front(), which an empty list does not have, so this one ends the
    // test instead of carrying on.
    ASSERT_FALSE(t.kinds.empty()) << t.type;
    // The loader's ready text, address form and memory are those of its chip.
    const sim::ImageKind& k = t.kinds.front();
    EXPECT_EQ((sim::ChipKind{k.entry, k.size}), t.family->chip) << t.type;
    EXPECT_EQ(k.processors, t.family->processors) << t.type;
    EXPECT_EQ(sim::simulatedType(t.type)->type, t.type);
  }
  std::size_t all = 0;
  for (const sim::DeviceFamily& f : sim::deviceFamilies()) all += f.types.size();
  EXPECT_EQ(seen.size(), all);
  // A number that belongs to no family gives an empty result, not a default entry.
  EXPECT_FALSE(sim::simulatedType(9999));
}

// In these rows the simulator arguments follow from two flags: inLoader adds "--in-loader" and
// powerCycle adds "--power-cycle-after 200", in that order. Type 34 has both flags and gets all
// three words, type 117 gets only the last two, and restartMode or selfStart alone adds nothing.
TEST(SimulatedTypes, WhatReachingEachKindOfDeviceNeeds) {
  struct Case {
    std::uint16_t type;
    std::string_view kind;
    bool serial, restartMode, inLoader, powerCycle, selfStart;
    std::vector<std::string> devsimArgs;
  };
  const Case cases[] = {
      {12, "SK7", true, false, false, false, false, {}},
      {1, "legacy32", true, false, false, false, false, {}},
      {166, "head:2", true, false, false, false, false, {}},
      {2, "SK2", true, false, false, false, true, {}},
      // greets again by itself after a restart: only a first run needs its loader running
      {95, "SK27", true, true, true, false, false, {"--in-loader"}},
      {53, "SK27", true, true, true, false, false, {"--in-loader"}},
      {34, "SK11", true, true, true, true, false, {"--in-loader", "--power-cycle-after", "200"}},
      {160, "SK30", true, true, true, true, false, {"--in-loader", "--power-cycle-after", "200"}},
      {51, "SK14", true, false, true, true, false, {"--in-loader", "--power-cycle-after", "200"}},
      {28, "SK32", true, true, false, false, false, {}},
      {117, "SK23", true, true, false, true, false, {"--power-cycle-after", "200"}},
      {116, "SK21", true, true, false, false, false, {}},
      {179, "SK26", true, true, false, false, false, {}},
      {39, "SK33", false, false, false, false, false, {}},
  };
  for (const Case& c : cases) {
    const auto t = sim::simulatedType(c.type);
    ASSERT_TRUE(t) << c.type;
    EXPECT_EQ(sim::imageKindName(t->kinds.front()), c.kind) << c.type;
    EXPECT_EQ(t->serial, c.serial) << c.type;
    EXPECT_EQ(t->restartMode, c.restartMode) << c.type;
    EXPECT_EQ(t->needsInLoader, c.inLoader) << c.type;
    EXPECT_EQ(t->needsPowerCycle, c.powerCycle) << c.type;
    EXPECT_EQ(t->selfStart, c.selfStart) << c.type;
    EXPECT_EQ(sim::devsimArgsFor(*t), c.devsimArgs) << c.type;
    EXPECT_EQ(t->imageType, c.type);
  }
  // The rows above have an image type equal to the type itself; here the two differ, so callers
  // must take imageType when they choose an image.
  EXPECT_EQ(sim::simulatedType(30199)->imageType, 199) << "the RS-485 panel's image is of type 199";
}

// A size-keyed kind without a size is called legacy32, in its name as well as in its arguments.
// The processor count shows only where it is not 1: a head record for two gives "head:2" and
// "--processors 2", a tail record for one gives plain "tail".
TEST(SimulatedTypes, ImageKindsNameTheOptionsThatMakeThem) {
  struct Case {
    sim::ImageKind kind;
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{EntryKind::SizeKeyed, SizeKind::SK20, 1}, "SK20", {"--entry", "size-keyed", "--size-kind", "SK20"}},
      {{EntryKind::SizeKeyed, std::nullopt, 1}, "legacy32", {"--entry", "size-keyed", "--size-kind", "legacy32"}},
      {{EntryKind::HeadRecord, std::nullopt, 2}, "head:2", {"--entry", "head", "--processors", "2"}},
      {{EntryKind::TailRecord, std::nullopt, 1}, "tail", {"--entry", "tail"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::imageKindName(c.kind), c.name);
    EXPECT_EQ(sim::imagePackArgs(c.kind), c.args) << c.name;
  }
}

// Fields are parted by two or more spaces, so a single space inside one, as in "link: serial",
// does not split it.
TEST(SimulatedTypes, ListLinesSplitIntoTheirFieldsAtDoubleSpaces) {
  for (const sim::SimulatedType& t : sim::simulatedTypes()) {
    const std::string line = sim::listLine(t);
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      // For the last field find returns npos; gap - at is then larger than what is left, and
      // substr stops at the end of the line.
      const std::size_t gap = line.find("  ", at);
      fields.push_back(line.substr(at, gap - at));
      if (gap == std::string::npos) break;
      // Skips the whole run of spaces, so padding that lines up the columns makes no empty fields.
      at = line.find_first_not_of(' ', gap);
    }
    ASSERT_EQ(fields.size(), 6u) << line;
    EXPECT_EQ(fields[0], std::to_string(t.type));
    EXPECT_EQ(fields[1], t.family->name);
    EXPECT_EQ(fields[2], "kinds: " + sim::imageKindName(t.kinds.front()));
    EXPECT_EQ(fields[3], t.serial ? "link: serial" : "link: usb");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(fields[4].rfind("needs: ", 0), 0u) << line;
    EXPECT_EQ(fields[4].find("power-cycle") != std::string::npos, t.needsPowerCycle) << line;
    EXPECT_EQ(fields[5], "image-type: " + std::to_string(t.imageType));
  }
}

// ---- memory files ------------------------------------------------------------------------

TEST(SimMemoryFiles, OptionRegistersSurviveTheirTextAndBadTextIsRefused) {
  // The values differ from field to field, so two fields swapped in the text would show. The text
  // is read into a second object, not back into the one it came from.
  sim::OptionRegisters o;
  o.protection = 0xAA;
  o.stm8Options = {0x00, 0xFF, 0x12, 0xED};
  o.stm32Bytes = {0x01, 0xF8, 0xFC};
  o.stm32Words = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
  o.guarded = false;
  o.region = {1, 2, 3, 4, 5, 6, 7, 8};
  sim::OptionRegisters back;
  ASSERT_TRUE(sim::parseOptionRegisters(sim::optionRegistersText(o), back));
  EXPECT_EQ(back.protection, o.protection);
  EXPECT_EQ(back.stm8Options, o.stm8Options);
  EXPECT_EQ(back.stm32Bytes, o.stm32Bytes);
  EXPECT_EQ(back.stm32Words, o.stm32Words);
  EXPECT_EQ(back.guarded, o.guarded);
  EXPECT_EQ(back.region, o.region);

  // One fault a line: two values for a single register, two bytes where the round trip above
  // carries three, a word for a flag, a digit that is not hexadecimal, and an unknown name.
  for (const char* bad : {"protection AA BB\n", "stm32-bytes 01 02\n", "guarded yes\n", "region 1G\n", "colour red\n"}) {
    sim::OptionRegisters untouched;
    // A marker that differs from the AA of the first bad line: a parser that stored the value
    // before refusing the rest would overwrite it.
    untouched.protection = 0x55;
    EXPECT_FALSE(sim::parseOptionRegisters(bad, untouched)) << bad;
    EXPECT_EQ(untouched.protection, 0x55) << bad;
  }
}

TEST(SimMemoryFiles, AFreshDeviceFromTheFilesHoldsMemoryOfEveryProcessorAndItsOptions) {
  // The process number keeps test runs that go on at the same time out of each other's directory.
  const fs::path dir = fs::path(::testing::TempDir()) / ("sim-memory-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "mem").string();
  sim::DeviceSettings s;
  s.type = 50;  // two processors (SK13), option words
  sim::BootLoaderModel first(*sim::familyOfType(50), s);
  // Each processor gets its own offset and value, so memories that were swapped or written twice
  // would not compare equal below.
  first.memory(0)[5] = 0x12;
  first.memory(1)[7] = 0x34;
  first.options().stm32Words = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
  ASSERT_TRUE(sim::writeMemoryFiles(first, path));

  sim::BootLoaderModel second(*sim::familyOfType(50), s);
  ASSERT_TRUE(sim::readMemoryFiles(second, path));
  EXPECT_EQ(second.memory(0), first.memory(0));
  EXPECT_EQ(second.memory(1), first.memory(1));
  EXPECT_EQ(second.options().stm32Words, first.options().stm32Words);

  EXPECT_FALSE(sim::readMemoryFiles(second, (dir / "missing").string()));
  // The temporary stream closes at the end of this statement, so the shortened text is in the file
  // before it is read. One byte stands where six were set, and the memory contents are left as
  // they were.
  std::ofstream(path + ".options") << "stm32-words 01\n";
  EXPECT_FALSE(sim::readMemoryFiles(second, path)) << "damaged option registers are reported";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace isp
