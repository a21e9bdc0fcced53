// Updating the modules of an access-control bus: broadcast blocks, the blocks a
// module missed sent again at its request, tags verified, a result per module.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bus_rig.h"
#include "engine/bus_identify.h"
#include "engine/bus_module_list.h"
#include "engine/bus_programming.h"

namespace isp::test {
namespace {

// The blocks of an image, then identity, record and trailer.
constexpr std::int32_t payloadOf(std::uint32_t blocks) { return 72 + static_cast<std::int32_t>(blocks) * 128; }

struct ProgrammingRig : BusRig {
  explicit ProgrammingRig(std::vector<std::uint16_t> addresses, std::uint32_t blocks = 20)
      : BusRig(159), imageBlocks(blocks) {
    ImageRecipe s;
    s.type = 159;
    s.entryKind = EntryKind::TailRecord;
    s.payloadLength = payloadOf(blocks);
    s.identity = 0x0A0B0C0D;
    s.version = "2.00";
    EXPECT_TRUE(buildImage(s, payload).isOk());
    ctx.firmware.slots.push_back({payload, static_cast<std::int32_t>(payload.size() + 4), 159, EntryKind::TailRecord});
    ctx.firmware.presence.set(159);
    ctx.firmware.presence.SetComplete = true;  // discovery is over: loads come from the slots
    for (std::uint16_t a : addresses) addModule(a, 159, "1.00");
    bus->imageBlocks = blocks;
  }
  // Identification with every module ticked, then the update.
  void run() {
    identifyModules(e(), modules);
    ASSERT_FALSE(aborted());
    buildModuleRows(e(), modules);
    ProgramBusModules(e(), modules);
  }
  Bytes block(std::uint32_t q) const {
    return Bytes(payload.begin() + q * 128, payload.begin() + q * 128 + 128);
  }
  void expectHoldsImage(std::uint16_t address) {
    const BusModule& m = module(address);
    ASSERT_EQ(m.blocks.size(), imageBlocks) << address;
    for (std::uint32_t q = 0; q < imageBlocks; ++q) EXPECT_EQ(m.blocks.at(q), block(q)) << address << " block " << q;
  }
  // How often block q went out on the bus.
  int sendsOf(std::uint32_t q) const {
    return static_cast<int>(std::count_if(bus->payloads.begin(), bus->payloads.end(), [&](const Bytes& p) {
      return p.size() == 132 && p[0] == 0x83 && (static_cast<std::uint32_t>(p[1]) << 16 | p[2] << 8 | p[3]) == q * 128;
    }));
  }
  void tagsFromImage() {
    const Bytes tag(payload.end() - 68, payload.end() - 64);
    for (BusModule& m : bus->modules) m.tag = tag;
  }

  std::uint32_t imageBlocks;
  Bytes payload;
  BusModules modules;
};

TEST(ProgramBusModules, BroadcastsEachBlockOnceWhenNoModuleMissesAny) {
  ProgrammingRig rig({4, 9, 30});
  rig.tagsFromImage();
  rig.run();
  ASSERT_FALSE(rig.aborted());
  EXPECT_EQ(rig.bus->requestsOf(0x83), 20);
  EXPECT_EQ(rig.bus->requestsOf(0x8B), 1);
  EXPECT_EQ(rig.bus->requestsOf(0xF1), 3);
  for (std::uint16_t a : {4, 9, 30}) {
    rig.expectHoldsImage(a);
    EXPECT_EQ(rig.modules.table[a].result, 6) << a;
  }
  EXPECT_EQ(rig.status.texts(), (std::vector<std::string>{"Identification", "Reading versions", "Preparing", "Erasing",
                                                          "Programming", "Restarting", "Verifying"}));
}

TEST(ProgramBusModules, BlocksAModuleMissedAreSentAgainAndVerified) {
  ProgrammingRig rig({4, 9, 30});
  rig.tagsFromImage();
  rig.module(9).missOnce = {3, 4, 17};
  rig.run();
  ASSERT_FALSE(rig.aborted());
  // Twenty blocks, then 3..4 and 17 again at module 9's request.
  EXPECT_EQ(rig.bus->requestsOf(0x83), 23);
  for (std::uint16_t a : {4, 9, 30}) {
    rig.expectHoldsImage(a);
    EXPECT_EQ(rig.modules.table[a].result, 6) << a;
  }
}

TEST(ProgramBusModules, WrongTagFailsOnlyThatModule) {
  ProgrammingRig rig({4, 9, 30});
  rig.tagsFromImage();
  rig.module(30).wrongTag = true;
  rig.run();
  ASSERT_FALSE(rig.aborted());
  EXPECT_EQ(rig.modules.table[4].result, 6);
  EXPECT_EQ(rig.modules.table[9].result, 6);
  EXPECT_EQ(rig.modules.table[30].result, 4);
}

TEST(ProgramBusModules, ModuleLackingNothingGetsNoBlock) {
  ProgrammingRig rig({4});
  rig.tagsFromImage();
  rig.bus->imageBlocks = 0;  // reports count 0 at once
  rig.run();
  ASSERT_FALSE(rig.aborted());
  EXPECT_EQ(rig.bus->requestsOf(0x83), 0);
  EXPECT_EQ(rig.modules.table[4].result, 6);
}

TEST(ProgramBusModules, ModuleAskingForBlocksPastTheImageFails) {
  ProgrammingRig rig({4, 9});
  rig.tagsFromImage();
  rig.bus->imageBlocks = 25;  // the modules want five blocks the image does not have
  rig.run();
  ASSERT_FALSE(rig.aborted());
  EXPECT_EQ(rig.modules.table[4].result, 4);
  EXPECT_EQ(rig.modules.table[9].result, 4);
  EXPECT_EQ(rig.bus->requestsOf(0x83), 20);  // every real block once, nothing beyond
}

// A module is fed as long as it receives what it asks for, however many reports that
// takes: a report names at most 255 blocks, so the largest image the modules take
// needs more than 32 of them, and a module on a noisy bus asks once per lost block.
TEST(ProgramBusModules, ModulesAreFedWhileTheyMakeProgress) {
  struct Case {
    const char* name;
    std::uint32_t blocks;
    std::set<std::uint32_t> lost;  // by module 9, the first time they pass
  };
  std::set<std::uint32_t> scattered;
  for (std::uint32_t q = 5; scattered.size() < 100; q += 9) scattered.insert(q);
  const Case cases[] = {
      {"the largest image", 8192, {}},
      {"a hundred scattered losses", 1000, scattered},
      {"losses in the largest image", 8192, {0, 254, 255, 4000, 8191}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgrammingRig rig({4, 9}, c.blocks);
    rig.tagsFromImage();
    rig.module(9).missOnce = c.lost;
    rig.run();
    ASSERT_FALSE(rig.aborted());
    for (std::uint16_t a : {4, 9}) {
      rig.expectHoldsImage(a);
      EXPECT_EQ(rig.modules.table[a].result, 6) << a;
    }
    EXPECT_EQ(rig.bus->requestsOf(0x83), static_cast<int>(c.blocks + c.lost.size()));
  }
}

// A block a module never hears ends its feeding after a few fruitless reports; the
// modules after it are still fed.
TEST(ProgramBusModules, ModuleThatStopsReceivingFailsAfterAFewReports) {
  ProgrammingRig rig({4, 9, 30});
  rig.tagsFromImage();
  rig.module(9).neverHears = {7};
  rig.module(30).missOnce = {2};
  rig.run();
  ASSERT_FALSE(rig.aborted());
  EXPECT_EQ(rig.modules.table[4].result, 6);
  EXPECT_EQ(rig.modules.table[9].result, 4);
  EXPECT_EQ(rig.modules.table[30].result, 6);
  rig.expectHoldsImage(30);
  EXPECT_GE(rig.sendsOf(7), 3);
  EXPECT_LE(rig.sendsOf(7), 10);
}

}  // namespace
}  // namespace isp::test
