/*
 * Checks the tables and containers behind a loaded firmware set: size kinds by length, the growing
 * image buffer, device-type groups, presence flags, the sorted caption list and slot lookup. The
 * groups sit under the flags, since they decide which types PresenceFlags will hold and which of
 * those pick may return. The expected totals are fixed numbers, so a new size kind or group member
 * means a change here too. Each test builds its own objects, so none depends on what another left
 * behind.
 */
#include <gtest/gtest.h>

#include <set>

#include "firmware/firmware_set.h"

namespace isp {
namespace {

TEST(SizeKind, RecognisesEveryKindByExactLength) {
  std::set<std::int32_t> totals;
  for (const auto& r : sizeKindTable()) {
    EXPECT_EQ(sizeKindOfLength(r.total), r.kind) << sizeKindName(r.kind);
    // One byte short must not give the same kind. The optional is tested before it is
    // dereferenced, as the shorter length may match nothing.
    EXPECT_FALSE(sizeKindOfLength(r.total - 1) && *sizeKindOfLength(r.total - 1) == r.kind);
    EXPECT_EQ(sizeKindFromName(sizeKindName(r.kind)), r.kind);
    totals.insert(r.total);
  }
  // The set merges equal totals, so two kinds sharing a length would leave fewer entries than the
  // table has.
  EXPECT_EQ(totals.size(), 33u);
  EXPECT_EQ(sizeKindOfLength(kLegacy32kLength), std::nullopt);
  EXPECT_EQ(sizeKindOfLength(65'540), SizeKind::SK33);
  EXPECT_EQ(sizeKindOfLength(0), std::nullopt);
}

TEST(SizeKind, RecordsLieInsideThePayload) {
  for (const auto& r : sizeKindTable()) {
    // A negative offset means there is no record to place, so the bounds below do not apply.
    if (r.recordAt < 0) continue;
    const std::int32_t payload = r.total - kTrailerBytes;
    EXPECT_LE(r.recordAt + 64, payload) << sizeKindName(r.kind);
    const int k = static_cast<int>(r.kind);
    // SK21..SK29 keep 7 bytes after the record; the kinds with a trailing record end with it.
    if (k >= 21 && k <= 29) {
      EXPECT_EQ(payload - r.recordAt - 64, 7) << sizeKindName(r.kind);
    }
    if (k <= 20 && k != 8) {
      EXPECT_EQ(payload - r.recordAt - 64, 0) << sizeKindName(r.kind);
    }
  }
}

TEST(FirmwareImage, GrowsOnlyToWhatIsLoadedAndKeepsOldBytes) {
  FirmwareImage img;
  EXPECT_TRUE(img.reserve(1000));
  EXPECT_EQ(img.data.size(), 1000u);
  img.data[900] = 0x5A;
  // Asking for less than is already held succeeds and changes neither the size nor the contents.
  EXPECT_TRUE(img.reserve(10));
  EXPECT_EQ(img.data.size(), 1000u);
  EXPECT_EQ(img.data[900], 0x5A);
  EXPECT_TRUE(img.reserve(kImageCapacity));
  EXPECT_FALSE(img.reserve(kImageCapacity + 1));
  EXPECT_FALSE(img.reserve(-1));
}

TEST(SetGroups, MembershipAndStorage) {
  EXPECT_EQ(setGroups().size(), 9u);
  int members = 0, stored = 0;
  for (const auto& g : setGroups()) {
    members += static_cast<int>(g.members.size());
    if (g.stored) stored += static_cast<int>(g.members.size());
  }
  EXPECT_EQ(members, 56);
  EXPECT_EQ(stored, 41);
  EXPECT_TRUE(isStoredMember(146));
  EXPECT_TRUE(isSetMember(199));
  EXPECT_FALSE(isStoredMember(199));
  EXPECT_FALSE(isSetMember(40));
  EXPECT_FALSE(isSetMember(0));
}

TEST(SetGroups, LookupByNameFindsEveryGroupAndNothingElse) {
  // The addresses are compared, so g must be a reference; a copy would have an address of its own.
  for (const auto& g : setGroups()) EXPECT_EQ(setGroupNamed(g.name), &g);
  EXPECT_EQ(setGroupNamed("no such group"), nullptr);
}

TEST(PresenceFlags, PickTakesTheLastPresentStoredTypeInPickingOrder) {
  struct Case {
    std::vector<DeviceType> present;
    DeviceType want;
  } cases[] = {
      {{}, 0},
      {{193, 199}, 0},           // expanders never take part
      {{146, 247}, 247},
      {{247, 146}, 247},
      {{153, 241}, 241},         // 153 comes before 241 in the order
      {{131, 100, 28}, 100},
      {{226, 146}, 226},
      {{41, 39}, 41},
  };
  for (const auto& c : cases) {
    PresenceFlags p;
    for (DeviceType t : c.present) p.set(t);
    EXPECT_EQ(p.pick(), c.want);
  }
}

TEST(PresenceFlags, OnlyMembersHaveFlags) {
  PresenceFlags p;
  p.set(40);
  EXPECT_FALSE(p.present(40));
  p.set(146);
  EXPECT_TRUE(p.present(146));
  p.clear(146);
  EXPECT_FALSE(p.present(146));
}

TEST(FirmwareList, SortsByRawBytesAndHoldsTwenty) {
  FirmwareList list;
  ASSERT_TRUE(list.append({"alpha v1.00", ""}));
  ASSERT_TRUE(list.append({"Beta v1.00", "TAG1"}));
  ASSERT_TRUE(list.append({"\xC4" "tz v1.00", ""}));
  ASSERT_TRUE(list.append({"Alpha v1.00", ""}));
  list.sort();
  EXPECT_EQ(list[0].caption, "Alpha v1.00");
  EXPECT_EQ(list[1].caption, "Beta v1.00");
  EXPECT_EQ(list[1].tag, "TAG1");
  EXPECT_EQ(list[2].caption, "alpha v1.00");
  EXPECT_EQ(list[3].caption, "\xC4" "tz v1.00");  // bytes above 127 sort last
  // Four entries are in, so sixteen more reach the capacity of twenty and the next append must
  // fail.
  for (int i = 4; i < kFirmwareListCapacity; ++i) ASSERT_TRUE(list.append({"x", ""}));
  EXPECT_FALSE(list.append({"one too many", ""}));
  EXPECT_EQ(list.count(), 20);
}

TEST(FirmwareSet, SlotLookupLastMatchWinsAndOverwriteTakesLastSlot) {
  FirmwareSet set;
  for (DeviceType t : {146, 28, 146, 157}) set.slots.push_back({{}, 100, t, EntryKind::HeadRecord});
  // Slot numbers count from one: 146 sits first and third and gives 3.
  EXPECT_EQ(set.findSlot(146), 3);
  EXPECT_EQ(set.findSlot(28), 2);
  EXPECT_EQ(set.findSlot(41), std::nullopt);
  set.OverwriteMode = true;
  // In OverwriteMode the type no longer matters: 41 is in no slot and 146 is in two, yet both give
  // 4.
  EXPECT_EQ(set.findSlot(41), 4);
  EXPECT_EQ(set.findSlot(146), 4);
}

TEST(FirmwareSet, TwoSetsAreIndependent) {
  FirmwareSet a, b;
  a.presence.set(146);
  a.RunImageIndex = 3;
  EXPECT_FALSE(b.presence.present(146));
  EXPECT_EQ(b.RunImageIndex, 0);
  EXPECT_TRUE(a.working.data.empty());  // nothing reserved before a load
}

}  // namespace
}  // namespace isp
