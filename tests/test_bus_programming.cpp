// Updating the modules of an access-control bus: broadcast blocks, the blocks a
// module missed sent again at its request, tags verified, a result per module.
#include <gtest/gtest.h>

#include "bus_rig.h"
#include "engine/bus_identify.h"
#include "engine/bus_module_list.h"
#include "engine/bus_programming.h"

namespace isp::test {
namespace {

constexpr std::int32_t kPayload = 72 + 20 * 128;  // twenty blocks, then identity, record and trailer

struct ProgrammingRig : BusRig {
  explicit ProgrammingRig(std::vector<std::uint16_t> addresses) : BusRig(159) {
    ImageSpec s;
    s.type = 159;
    s.entryKind = EntryKind::TailRecord;
    s.payloadLength = kPayload;
    s.identity = 0x0A0B0C0D;
    s.version = "2.00";
    EXPECT_TRUE(buildImage(s, payload).isOk());
    ctx.firmware.slots.push_back({payload, static_cast<std::int32_t>(payload.size() + 4), 159, EntryKind::TailRecord});
    ctx.firmware.presence.set(159);
    ctx.firmware.presence.SetComplete = true;  // discovery is over: loads come from the slots
    for (std::uint16_t a : addresses) addModule(a, 159, "1.00");
    bus->imageBlocks = 20;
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
    ASSERT_EQ(m.blocks.size(), 20u) << address;
    for (std::uint32_t q = 0; q < 20; ++q) EXPECT_EQ(m.blocks.at(q), block(q)) << address << " block " << q;
  }
  void tagsFromImage() {
    const Bytes tag(payload.end() - 68, payload.end() - 64);
    for (BusModule& m : bus->modules) m.tag = tag;
  }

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

}  // namespace
}  // namespace isp::test
