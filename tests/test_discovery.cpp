#include <gtest/gtest.h>

#include "link/device_contract.h"
#include "firmware/discovery.h"
#include "support_firmware.h"

namespace isp {
namespace {

using test::TempDir;
using test::Updater;

// Entries are stored in the order of the types given, and tests rely on that when they name an
// entry by its position. Apart from the type, the recipes are all alike.
std::string packTypes(const TempDir& dir, const std::vector<DeviceType>& types, const std::string& name = "u") {
  std::vector<PackedEntry> entries;
  for (DeviceType t : types)
    entries.push_back({EntryKind::TailRecord, test::imageOf(test::recipe(t, EntryKind::TailRecord, 5, "fw"))});
  return test::writePacked(dir, name, entries);
}

// Starts from the group's own member table, so the cases keep matching "all but these" if the
// table grows.
std::vector<DeviceType> smallPanelWithout(std::initializer_list<DeviceType> missing) {
  std::vector<DeviceType> out;
  for (DeviceType t : setGroupNamed("small panel family")->members)
    if (std::find(missing.begin(), missing.end(), t) == missing.end()) out.push_back(t);
  return out;
}

std::vector<DeviceType> concat(std::vector<DeviceType> a, const std::vector<DeviceType>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ReadFiles, GroupRules) {
  const std::vector<DeviceType> expanders = {193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207};
  struct Case {
    const char* what;
    std::vector<DeviceType> types;
    bool several;
    bool warning;
  } cases[] = {
      {"one non-member", {1}, false, false},
      {"two non-members", {1, 2}, true, false},
      {"plus expander 193", {1, 2, 193}, false, true},
      {"plus expander 199 alone", {1, 2, 199}, true, false},
      {"all expanders", concat({1}, expanders), false, false},
      {"small panel without 174 and 175", smallPanelWithout({174, 175}), false, false},
      {"small panel with 174 only", smallPanelWithout({175}), false, true},
      {"small panel missing 146", smallPanelWithout({146}), false, true},
      {"mid-size Plus complete", {131, 154, 191}, false, false},
      {"mid-size Plus incomplete", {1, 131, 154}, false, true},
      {"communicator complete", {105, 41, 100, 39}, false, false},
      {"GPRS half", {26, 3}, false, true},
      {"915 MHz pair", {218, 219, 5}, false, false},
      {"access-control modules", {159, 3}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Updater u(packTypes(dir, c.types));
    if (c.warning) u.host.script().expect("Incomplete set of firmwares.", DialogResult::Ok);
    ReadFiles(u.reader, u.set, u.catalogue, u.host);
    EXPECT_EQ(u.set.ImageDescriptions.size(), c.types.size());
    EXPECT_EQ(u.set.SeveralFirmwares, c.several);
    // True in the warning cases as well, so this flag does not tell whether the set was short of a
    // member.
    EXPECT_TRUE(u.set.presence.SetComplete);
    EXPECT_EQ(u.host.terminateRequests, 0);
  }
}

TEST(ReadFiles, DescriptionLines) {
  TempDir dir;
  Updater u(packTypes(dir, {19, 2}));
  ReadFiles(u.reader, u.set, u.catalogue, u.host);
  ASSERT_EQ(u.set.ImageDescriptions.size(), 2u);
  EXPECT_EQ(u.set.ImageDescriptions[0], " 1: Keypad KP-19/104 v1.00 2024-01-01 fw (W78E058B)");
  EXPECT_EQ(u.set.ImageDescriptions[1], " 2: Alarm panel AP-2 v1.00 2024-01-01 fw");
  // The descriptions keep the container's order and carry a number, while the list has bare
  // captions in another order: its first item is the panel that was packed second.
  EXPECT_EQ(u.set.firmwareList.count(), 2);
  EXPECT_EQ(u.set.firmwareList[0].caption, "Alarm panel AP-2 v1.00 2024-01-01 fw");
}

TEST(ReadFiles, IncompleteSmallPanelKeepsOnlyThePickedType) {
  TempDir dir;
  // 241 is neither first nor last in the container, so keeping it shows that the choice follows
  // the picking order. The other three lose their presence flag, but all four slots stay counted.
  Updater u(packTypes(dir, {146, 152, 241, 148}));
  u.host.script().expect("Incomplete set of firmwares.", DialogResult::Ok);
  ReadFiles(u.reader, u.set, u.catalogue, u.host);
  int present = 0;
  for (DeviceType t : setGroupNamed("small panel family")->members) present += u.set.presence.present(t);
  EXPECT_EQ(present, 1);
  EXPECT_TRUE(u.set.presence.present(241));  // last present in picking order
  EXPECT_EQ(u.set.currentType, 241);
  EXPECT_EQ(u.set.versionLabel, "Small alarm panel SP-241 (dual CPU)\r\n v1.00 2024-01-01 fw");
  EXPECT_EQ(u.set.slotCount(), 4);
}

TEST(ReadFiles, DamagedEntryEndsDiscovery) {
  TempDir dir;
  std::vector<PackedEntry> entries;
  for (DeviceType t : {1, 2, 3})
    entries.push_back({EntryKind::TailRecord, test::imageOf(test::recipe(t, EntryKind::TailRecord, 3, "fw"))});
  Bytes bytes = packContainer(test::fakeUpdater(), entries, DeviceContract{});
  // An entry takes 20 bytes ahead of its payload and 4 behind it, so this skips the updater and
  // the whole first entry. The flipped byte is then well inside the second payload, leaving the
  // entry's leading fields intact.
  const std::size_t second = static_cast<std::size_t>(541'184) + (16 + 4 + entries[0].payload.size() + 4);
  bytes[second + 20 + 100] ^= 0x01;  // one payload byte of entry 2
  const std::string path = dir.file("damaged");
  ASSERT_TRUE(writeFileAtomically(path, bytes, true).isOk());
  Updater u(path);
  const std::optional<EntryDamage> damage = ReadFiles(u.reader, u.set, u.catalogue, u.host);
  // Reading stops at the damage: the intact third entry is not picked up, and the single image
  // left does not count as several.
  EXPECT_EQ(u.set.ImageDescriptions.size(), 1u);
  EXPECT_EQ(u.set.versionLabel, "File read error");
  EXPECT_FALSE(u.set.SeveralFirmwares);
  // The damaged entry is named, not taken for the container's end.
  ASSERT_TRUE(damage.has_value());
  EXPECT_EQ(damage->entry, 2);
  EXPECT_EQ(damage->text(), "firmware entry 2 is damaged: checksum (the payload does not match its checksum trailer)");
}

// A set whose last entry is damaged, and one whose first is: both named; a whole
// container and one without entries have nothing to report.
TEST(ReadFiles, TheDamagedEntryOfASetIsNamed) {
  const auto pack = [](const TempDir& dir, std::size_t damagedIndex) {
    std::vector<PackedEntry> entries;
    for (DeviceType t : {131, 154, 191})
      entries.push_back({EntryKind::TailRecord, test::imageOf(test::recipe(t, EntryKind::TailRecord, 3, "fw"))});
    Bytes bytes = packContainer(test::fakeUpdater(), entries, DeviceContract{});
    std::size_t at = 541'184;
    // Steps over the entries before the damaged one. Index 0 stays at the start of the first
    // entry, index 2 passes two whole entries.
    for (std::size_t i = 0; i < damagedIndex; ++i) at += 16 + 4 + entries[i].payload.size() + 4;
    bytes[at + 20 + 7] ^= 0x40;
    const std::string path = dir.file("set" + std::to_string(damagedIndex));
    EXPECT_TRUE(writeFileAtomically(path, bytes, true).isOk());
    return path;
  };
  struct Case {
    std::size_t damaged;
    // With the last entry damaged, two are read and the group is incomplete. With the first
    // damaged nothing is read, so there is no group to warn about.
    std::size_t read;  // entries in the set
  } cases[] = {{2, 2}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damaged);
    TempDir dir;
    Updater u(pack(dir, c.damaged));
    // The group of three is short of the damaged member.
    if (c.read > 0) u.host.script().expect("Incomplete set of firmwares.", DialogResult::Ok);
    const auto damage = ReadFiles(u.reader, u.set, u.catalogue, u.host);
    EXPECT_EQ(u.set.ImageDescriptions.size(), c.read);
    ASSERT_TRUE(damage.has_value());
    // Entries are numbered from 1 in the report, while the index used for packing starts at 0.
    EXPECT_EQ(damage->entry, static_cast<int>(c.damaged) + 1);
    // A match at position 0 means that the text starts with "checksum"; the rest of the wording is
    // left open.
    EXPECT_EQ(damage->problem.rfind("checksum", 0), 0u) << damage->problem;
  }
  TempDir dir;
  Updater whole(packTypes(dir, {1, 2}));
  EXPECT_FALSE(ReadFiles(whole.reader, whole.set, whole.catalogue, whole.host).has_value());
  Updater none(test::writePacked(dir, "none", {}));
  EXPECT_FALSE(ReadFiles(none.reader, none.set, none.catalogue, none.host).has_value());
}

TEST(ReadFiles, DuplicateMemberEndsTheProgram) {
  TempDir dir;
  // 131 belongs to a group, and its second copy is the third entry. The program ends there, so 7
  // is not read.
  Updater u(packTypes(dir, {131, 5, 131, 7}));
  u.host.script().expect("Doubly defined firmware.", DialogResult::Ok);
  ReadFiles(u.reader, u.set, u.catalogue, u.host);
  EXPECT_EQ(u.host.terminateRequests, 1);
  EXPECT_TRUE(u.reader.terminated());
  EXPECT_EQ(u.set.ImageDescriptions.size(), 2u);  // the third entry ended it
}

TEST(ReadFiles, TwentyOneListEntriesAreNoSpace) {
  TempDir dir;
  std::vector<DeviceType> types;
  for (DeviceType t = 1; t <= 21; ++t) types.push_back(t);
  Updater u(packTypes(dir, types));
  u.host.script().expect("No space to load firmwares.", DialogResult::Ok);
  ReadFiles(u.reader, u.set, u.catalogue, u.host);
  EXPECT_EQ(u.host.terminateRequests, 1);
  // The list holds twenty entries. The twenty-first brings the dialog and the request to
  // terminate, and the twenty already listed stay.
  EXPECT_EQ(u.set.firmwareList.count(), 20);
}

TEST(ReadFiles, NoEntries) {
  TempDir dir;
  Updater u(test::writePacked(dir, "none", {}));
  ReadFiles(u.reader, u.set, u.catalogue, u.host);
  EXPECT_TRUE(u.set.ImageDescriptions.empty());
  EXPECT_TRUE(u.set.SourcePath.empty());
  // Even with an image index selected, opening must leave the set without an image, since the
  // container has no entry to load.
  u.set.RunImageIndex = 1;
  u.reader.OpenFile("", 0, 0);
  EXPECT_FALSE(u.set.hasImage());
}

}  // namespace
}  // namespace isp
