// Finding the modules on a bus: prefix and range scans over patterns of occupied
// addresses, with the number of requests each needs, and identification of what
// sits at each address.
#include <gtest/gtest.h>

#include "bus_rig.h"
#include "engine/bus_identify.h"
#include "engine/bus_module_list.h"
#include "engine/bus_scan.h"

namespace isp::test {
namespace {

std::vector<std::uint16_t> addressesOf(const PrefixScanTable& t) {
  std::vector<std::uint16_t> a;
  for (std::uint16_t i = 0; i < kBusAddressCount; ++i)
    if (t[i]) a.push_back(i);
  return a;
}

std::vector<std::uint16_t> occupied(const BusModuleTable& t) {
  std::vector<std::uint16_t> a;
  for (std::uint16_t i = 0; i < kBusAddressCount; ++i)
    if (t[i].state != kModuleAbsent) a.push_back(i);
  return a;
}

// Both ends are included. The counter is wider than the 16-bit bounds, so i <= to still turns
// false when to is 65535; a 16-bit counter would wrap to 0 and never stop.
std::vector<std::uint16_t> range(std::uint16_t from, std::uint16_t to) {
  std::vector<std::uint16_t> a;
  for (std::uint32_t i = from; i <= to; ++i) a.push_back(static_cast<std::uint16_t>(i));
  return a;
}

// The lists in found must be in ascending order, because addressesOf and occupied collect from
// address 0 upwards. In the range cases, requests 0 means that the total is not compared.
struct ScanCase {
  const char* name;
  std::vector<std::uint16_t> modules;  // an address twice: two modules on it
  std::vector<std::uint16_t> found;
  int requests;
};

// Prefix scan: a silent group costs three requests, an answering one one; ten levels.
const ScanCase kPrefixCases[] = {
    {"none", {}, {}, 6},
    {"one", {3}, {3}, 10 * (1 + 3)},
    {"no_shared_prefix", {3, 515}, {3, 515}, 2 + 9 * 2 * (1 + 3)},
    {"adjacent_pair", {6, 7}, {6, 7}, 9 * (1 + 3) + 2},
    {"collision", {40, 40}, {40}, 10 * (1 + 3)},
    {"all", range(0, 1023), range(0, 1023), 2 + 4 + 8 + 16 + 32 + 64 + 128 + 256 + 512 + 1024},
};

class PrefixScanPatterns : public ::testing::TestWithParam<ScanCase> {};

// Both halves of each answering group are asked. For module 3 alone, each of ten levels has one
// answering group (1 request) and one silent one (3), 40 in all. Addresses 3 and 515 differ in the
// top bit, so both groups answer at the first level (2), and the nine levels below cost 8 each:
// 74. An empty bus ends after two silent groups, 6.
TEST_P(PrefixScanPatterns, FindsTheOccupiedAddressesWithTheExpectedRequests) {
  const ScanCase& c = GetParam();
  BusRig rig(193);
  for (std::uint16_t a : c.modules) rig.addModule(a, 193);
  PrefixScanTable table;
  PrefixScan(rig.e(), "Identification 1/2", table, kPrefixQueryApplication);
  EXPECT_FALSE(rig.aborted());
  EXPECT_EQ(addressesOf(table), c.found);
  EXPECT_EQ(rig.bus->requests, c.requests);
  EXPECT_EQ(rig.bus->requestsOf(kPrefixQueryApplication), c.requests);
  ASSERT_FALSE(rig.status.lines.empty());
  EXPECT_EQ(rig.status.lines.front().text, "Identification 1/2");
  EXPECT_EQ(rig.status.progress.back(), (std::pair<std::int32_t, std::int32_t>{100, 100}));
}

INSTANTIATE_TEST_SUITE_P(Patterns, PrefixScanPatterns, ::testing::ValuesIn(kPrefixCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Range scan of the access-control bus (0..126): one version query finds the empty
// top address, then every range visited costs two agreeing requests.
const ScanCase kRangeCases[] = {
    {"none", {}, {}, 1 + 2},
    {"one", {0}, {0}, 1 + 2 * 15},
    {"adjacent_pair", {5, 6}, {5, 6}, 1 + 2 * 17},
    {"collision", {0, 0}, {0}, 1 + 2 * 15},
    {"all", range(0, 125), range(0, 125), 0},
};

class RangeScanPatterns : public ::testing::TestWithParam<ScanCase> {};

// Halving 0..126 down to address 0 takes seven splits with both halves asked each time: 14 ranges
// plus the root make 15, at two requests each, plus one version query, 31 in all. For 5 and 6 the
// paths part at 4..7, whose halves both answer, so two more leaves are asked: 17 ranges.
TEST_P(RangeScanPatterns, FindsTheOccupiedAddressesWithTheExpectedRequests) {
  const ScanCase& c = GetParam();
  BusRig rig(190);
  for (std::uint16_t a : c.modules) rig.addModule(a, 190);
  BusModules bus;
  RangeScan(rig.e(), "Identification", bus, 0, 126);
  EXPECT_FALSE(rig.aborted());
  EXPECT_EQ(occupied(bus.table), c.found);
  EXPECT_EQ(bus.BroadcastAddress, 126 | 0x8000);
  EXPECT_EQ(rig.bus->requestsOf('Y'), 1);
  if (c.requests > 0) {
    EXPECT_EQ(rig.bus->requests, c.requests);
  }
  // The scan marks where something answers; the type replaces this state during identification.
  for (std::uint16_t a : c.found) EXPECT_EQ(bus.table[a].state, kModuleUnread);
}

INSTANTIATE_TEST_SUITE_P(Patterns, RangeScanPatterns, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeScan, EveryAddressOccupiedVisitsTheWholeTree) {
  // 0..125 occupied, 126 empty: the tree over 127 addresses has 253 ranges, each asked
  // twice; the empty leaf 126 is one of them.
  BusRig rig(190);
  for (std::uint16_t a = 0; a <= 125; ++a) rig.addModule(a, 190);
  BusModules bus;
  RangeScan(rig.e(), "Identification", bus, 0, 126);
  // A binary tree with 127 leaves has 2 * 127 - 1 = 253 nodes. The empty leaf 126 is asked too,
  // because the range above it also holds occupied addresses and answers.
  EXPECT_EQ(rig.bus->requestsOf(kRangeQuery), 2 * 253);
}

// The reply from 126 does not parse as a version, so the probe goes on to 125 and settles there.
// The range queries do not depend on the version text and still find both addresses.
TEST(RangeScan, ProbeWalksDownPastAnAddressThatAnswersWithoutAVersion) {
  BusRig rig(190);
  rig.addModule(125, 190);
  rig.addModule(126, 190);
  rig.module(126).version = "x.yy";  // not a version reply
  BusModules bus;
  RangeScan(rig.e(), "Identification", bus, 0, 126);
  EXPECT_EQ(bus.BroadcastAddress, 125 | 0x8000);
  EXPECT_EQ(occupied(bus.table), (std::vector<std::uint16_t>{125, 126}));
}

TEST(BusScans, StopEndsAScanAtItsNextWait) {
  BusRig rig(193);
  rig.addModule(3, 193);
  // AbortRequested asks for the stop and Deadline 0 ends the wait in progress. A full scan with
  // one module takes 40 requests, so fewer than 10 shows that it broke off early.
  rig.pump.at(rig.now() + 500, [&] {
    rig.ctx.flags.AbortRequested = true;
    rig.ctx.flags.Deadline = 0;
  });
  PrefixScanTable table;
  PrefixScan(rig.e(), "Identification 1/2", table, kPrefixQueryApplication);
  EXPECT_TRUE(rig.aborted());
  EXPECT_LT(rig.bus->requests, 10);
}

// ---- Identification ------------------------------------------------------------

std::string nameOf(BusRig& rig, DeviceType type) { return rig.ctx.catalogue.CatalogueName(type); }

// Five modules on four addresses give four kinds of row: 3 has an image, 515 is a known type
// without one, 40 holds two modules, and 7 has a type the catalogue does not know. Rows come in
// address order, and 3 alone ends up enabled.
TEST(IdentifyBusModules, ExpanderBusListsTypesVersionsConflictsAndUnknownTypes) {
  BusRig rig(193);
  rig.addModule(3, 193, "1.05");
  rig.addModule(515, 194, "2.10");
  rig.addModule(40, 193);
  rig.addModule(40, 195);
  rig.addModule(7, 150);
  rig.ctx.firmware.presence.set(193);
  BusModules bus;
  IdentifyBusModules(rig.e(), bus);
  ASSERT_FALSE(rig.aborted());

  EXPECT_EQ(rig.status.texts(), (std::vector<std::string>{"Identification 1/2", "Starting ISP mode",
                                                          "Identification 2/2", "Reading versions"}));
  EXPECT_EQ(rig.bus->requestsOf(0xA4), 10);
  EXPECT_EQ(bus.table[3].state, 193);
  EXPECT_EQ(bus.table[515].state, 194);
  EXPECT_EQ(bus.table[40].state, kModuleConflict);
  EXPECT_EQ(bus.table[7].state, 150);
  EXPECT_EQ(bus.table[3].versionText.substr(2, 4), "1.05");
  EXPECT_EQ(bus.table[515].versionText.substr(2, 4), "2.10");
  EXPECT_TRUE(bus.table[3].tag.empty());  // expanders have no tag

  ASSERT_EQ(rig.selection.shown, 1);
  const std::vector<CheckItem>& rows = rig.selection.rows;
  ASSERT_EQ(rows.size(), 4u);
  const std::string n193 = nameOf(rig, 193), n194 = nameOf(rig, 194);
  const std::size_t width = std::max(n193.size(), n194.size());
  EXPECT_EQ(rows[0].text, "0x0003 (" + n193 + std::string(width - n193.size(), ' ') + "):  v" +
                              bus.table[3].versionText.substr(2));
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_TRUE(rows[0].checked);
  EXPECT_EQ(rows[1].text, "0x0007 (UNKNOWN TYPE 150)");
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_EQ(rows[2].text, "0x0028 (ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)");
  EXPECT_FALSE(rows[2].enabled);
  EXPECT_EQ(rows[3].text.substr(0, 8 + width + 3), "0x0203 (" + n194 + std::string(width - n194.size(), ' ') + "): ");
  EXPECT_FALSE(rows[3].enabled);  // no image for 194
  EXPECT_EQ(rows[3].data, 515);
  EXPECT_EQ(bus.EnabledModuleCount, 1);
}

TEST(IdentifyBusModules, NobodyFoundEndsCancelled) {
  BusRig rig(193);
  rig.dialogs.expect("No one was found.", DialogResult::Ok);
  BusModules bus;
  IdentifyBusModules(rig.e(), bus);
  EXPECT_TRUE(rig.aborted());
  EXPECT_TRUE(rig.ctx.flags.Cancelled);
  EXPECT_EQ(rig.status.find("Reading versions"), nullptr);
  EXPECT_EQ(rig.selection.shown, 0);
}

// Module 9 answers the first scan but not the one after the loader start, so it is treated as
// late. Module 20 is read first, the two restarts (0xF4) follow, and module 9 still ends up with
// its type. Counting the version queries before the first restart proves that order.
TEST(IdentifyBusModules, ModuleSilentAfterTheLoaderStartIsReadLastAfterTwoRestarts) {
  BusRig rig(194);
  rig.addModule(9, 194);
  rig.addModule(20, 194);
  rig.module(9).answersLoaderScan = false;
  BusModules bus;
  identifyModules(rig.e(), bus);
  ASSERT_FALSE(rig.aborted());
  EXPECT_EQ(bus.table[9].state, 194);
  EXPECT_EQ(bus.table[20].state, 194);
  EXPECT_EQ(rig.bus->requestsOf(0xF4), 2);
  // Module 20 (woken with the rest) is read before the late module 9.
  const auto& p = rig.bus->payloads;
  auto restart = std::find(p.begin(), p.end(), Bytes{0xF4});
  ASSERT_NE(restart, p.end());
  EXPECT_EQ(std::count(p.begin(), restart, Bytes{'Y'}), 3);  // module 20's three agreeing replies
}

// This bus is identified in one pass: the status texts show neither a second scan nor a loader
// start. The expected tags must not contain a zero byte, since a std::string built from a literal
// would end there.
TEST(IdentifyBusModules, AccessControlModulesReportTheirTags) {
  BusRig rig(159);
  rig.addModule(4, 159);
  rig.addModule(17, 159);
  rig.module(17).tag = {0x01, 0x02, 0x03, 0x04};
  BusModules bus;
  identifyModules(rig.e(), bus);
  ASSERT_FALSE(rig.aborted());
  EXPECT_EQ(rig.status.texts(), (std::vector<std::string>{"Identification", "Reading versions"}));
  EXPECT_EQ(bus.table[4].state, 159);
  EXPECT_EQ(bus.table[17].tag, std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(bus.table[4].tag, std::string("\x11\x22\x33\x44"));
}

// The delivered caption is built from the version text module 3 reported, so identification must
// run before it and the rows be built after it. Module 3 then matches and is unticked but can
// still be chosen; module 4 at 1.04 stays ticked.
TEST(IdentifyBusModules, ModuleAsUpToDateAsTheDeliveredImageIsListedUnticked) {
  BusRig rig(193);
  rig.addModule(3, 193, "1.05");
  rig.addModule(4, 193, "1.04");
  rig.ctx.firmware.presence.set(193);
  BusModules bus;
  identifyModules(rig.e(), bus);
  ASSERT_FALSE(rig.aborted());
  // The delivered image's caption: display name, " v", then the version text.
  rig.ctx.firmware.firmwareList.append({nameOf(rig, 193) + " v" + bus.table[3].versionText.substr(2), ""});
  buildModuleRows(rig.e(), bus);
  ASSERT_EQ(bus.dialog.list.count(), 2);
  EXPECT_FALSE(bus.dialog.list.at(0).checked);
  EXPECT_TRUE(bus.dialog.list.at(0).enabled);
  EXPECT_TRUE(bus.dialog.list.at(1).checked);
}

TEST(IdentifyBusModules, CancelledChoiceAborts) {
  BusRig rig(193);
  rig.addModule(3, 193);
  rig.ctx.firmware.presence.set(193);
  rig.selection.answer = ModalResult::Cancel;
  BusModules bus;
  IdentifyBusModules(rig.e(), bus);
  EXPECT_TRUE(rig.aborted());
}

}  // namespace
}  // namespace isp::test
