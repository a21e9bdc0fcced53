// The simulated bus of modules, driven with frames built as the updater builds them
// and its replies read through the updater's own reply parser.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "link/device_contract.h"
#include "firmware/identification.h"
#include "firmware/image_builder.h"
#include "firmware/memory_blocks.h"
#include "link/block_address.h"
#include "link/frame_codec.h"
#include "link/reply_parser.h"
#include "process_runner.h"
#include "sim/boot_loader_model.h"
#include "sim/module_bus.h"
#include "sim/module_bus_layout.h"
#include "sim/outgoing_bytes.h"

namespace isp::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two results are kept apart because they can disagree: when two modules talk at once, bytes
// are counted on the line although no valid reply can be read from them.
struct Heard {
  int rxBytes = 0;  // what the updater counts to see that someone answered
  Bytes delivered;  // what its parser hands on
};

// One updater's end of the bus on a virtual clock: each request listens 80 ms.
struct BusRig {
  // Framing is fixed for the rig's whole life; both the encoding of requests and the parsing of
  // replies take it from here, so a test needing another framing builds another rig.
  explicit BusRig(FrameKind kind) : bus(kind), kind(kind) {}

  // Without faults the module is a healthy one; tests name just the fault they need, as in
  // {.badFlash = true}. The returned reference lets a test load or inspect the memory directly,
  // past the protocol.
  BusModule& add(std::uint16_t type, std::uint16_t address, ModuleFaults faults = {}) {
    ModuleSettings s;
    s.type = type;
    s.address = address;
    s.faults = faults;
    BusModule* m = bus.add(s);
    EXPECT_NE(m, nullptr);
    return *m;
  }

  // Starting a request resets the parser's byte count, so a silent request reads 0 even after an
  // answered one. The whole frame reaches the bus at one instant of the virtual clock; time moves
  // on only while listening.
  Heard send(const Bytes& payload, std::uint16_t address) {
    parser.startRequest();
    for (Byte b : buildRequest(kind, payload, FrameTarget{address, 0})) bus.receive(b, now);
    return listen(80);
  }
  // Goes on listening without a request.
  Heard listen(std::uint32_t ms) {
    // The clock advances first, then everything due by the new time is collected. A reply due
    // later stays queued for a following listen, which is how a slow erase is observed.
    now += ms;
    Heard h;
    for (const WireByte& w : bus.takeOutput(now)) {
      const Bytes out = parser.feed(kind, w.value);
      h.delivered.insert(h.delivered.end(), out.begin(), out.end());
    }
    // The count runs on from the last request, so a further listen without a request includes what
    // that request already heard.
    h.rxBytes = parser.rxByteCount();
    return h;
  }

  ModuleBus bus;
  FrameKind kind;
  ReplyParser parser;
  // Milliseconds of virtual time, advanced by listening alone, so results don't depend on the
  // speed of the host.
  std::uint32_t now = 0;
};

// High byte first: 515 is 0x0203 and becomes 02 03.
Bytes word(std::uint16_t v) { return {static_cast<Byte>(v >> 8), static_cast<Byte>(v)}; }
// Five bytes: the command, then mask and value. A module is named when its address ANDed with the
// mask equals the value, so maskScan(253, 512, 0) names address 3 (3 & 512 = 0) but not 515 (515 &
// 512 = 512).
Bytes maskScan(Byte cmd, std::uint16_t mask, std::uint16_t value) {
  Bytes p{cmd};
  for (Byte b : word(mask)) p.push_back(b);
  for (Byte b : word(value)) p.push_back(b);
  return p;
}
// Uses the same five-byte layout, but the two words are the inclusive ends of an address range:
// rangeScan(41, 41) names module 41 alone.
Bytes rangeScan(std::uint16_t low, std::uint16_t high) { return maskScan(0xFC, low, high); }

// Valid as the updater judges a "Y" reply: 11 bytes, "V", digit, ".", digits, and
// the free bytes followed by their complements.
bool validVersionReply(const Bytes& r) {
  // The length test must come first, since it guards the indexing after it. Bytes 5 and 6 carry
  // the type, high byte first, and are left to the callers to compare.
  return r.size() == 11 && r[0] == 'V' && std::isdigit(r[1]) && r[2] == '.' && std::isdigit(r[3]) &&
         std::isdigit(r[4]) && (r[7] ^ r[9]) == 0xFF && (r[8] ^ r[10]) == 0xFF;
}

// Builds an image of the kind that carries its record at the head. Different seeds and versions
// give the tests images they can tell apart.
Bytes headImage(std::uint16_t type, const std::string& version, std::uint32_t seed) {
  ImageRecipe recipe;
  recipe.type = type;
  recipe.entryKind = EntryKind::HeadRecord;
  recipe.payloadLength = 2048;
  recipe.version = version;
  recipe.seed = seed;
  Bytes payload;
  EXPECT_TRUE(buildImage(recipe, payload).isOk());
  return payload;
}

// ---- the queue of outgoing bytes -------------------------------------------------

Bytes values(const std::vector<WireByte>& wire) {
  Bytes v;
  for (const WireByte& w : wire) v.push_back(w.value);
  return v;
}

// Bytes leave in queue order, none before its time, with the line they were queued
// for; the clock may wrap between queuing and sending.
TEST(OutgoingBytes, HandsOutOnlyDueBytesInOrderAcrossTheClockWrap) {
  // The start lies 16 ms before the 32-bit clock wraps. Adding 10 stays below the wrap at
  // 0xFFFFFFFA, while adding 30 lands at 14, so a plain "due <= now" comparison would misjudge
  // both entries once the clock reads 13.
  constexpr LineSettings kFast{115'200, 'N'}, kSlow{9'600, 'E'};
  constexpr std::uint32_t kStart = 0xFFFF'FFF0u;
  OutgoingBytes out;
  EXPECT_EQ(out.nextDue(), std::nullopt);
  EXPECT_TRUE(out.takeDue(kStart).empty());

  // Both bytes of one push share a due time and line settings, which is why the check below
  // expects the same moment for each of them.
  out.push(Bytes{0x01, 0x02}, kStart + 10, kFast);
  out.push(Bytes{0x03}, kStart + 30, kSlow);  // due after the wrap, at 14
  EXPECT_EQ(out.nextDue(), kStart + 10);
  EXPECT_TRUE(out.takeDue(kStart + 9).empty());

  // Taken late, once the clock has wrapped: the first bytes only, the last is due at 14.
  const std::vector<WireByte> first = out.takeDue(13);
  EXPECT_EQ(values(first), (Bytes{0x01, 0x02}));
  // The due time and line must be those given at queuing, not those of the late collection at 13,
  // which is 19 ms after the bytes were due.
  for (const WireByte& w : first) {
    EXPECT_EQ(w.dueMs, kStart + 10);
    EXPECT_EQ(w.line, kFast);
  }
  EXPECT_EQ(out.nextDue(), 14u);
  EXPECT_TRUE(out.takeDue(13).empty());

  const std::vector<WireByte> second = out.takeDue(100);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].value, 0x03);
  EXPECT_EQ(second[0].line, kSlow);
  EXPECT_EQ(out.nextDue(), std::nullopt);
  EXPECT_TRUE(out.takeDue(200).empty());
}

// ---- scans ------------------------------------------------------------------------

struct ScanCase {
  const char* name;
  FrameKind kind;
  std::uint16_t type;
  // Addresses at which a module of the type above is placed before the scan is sent.
  std::vector<std::uint16_t> occupied;
  Bytes request;
  bool answered;
};

// Each case gets a fresh rig, so no loader state carries over. Mask and value on the controller
// bus work alike: 17 & 1008 = 16 names module 17. The loader prefix with mask 0 would name every
// module, yet stays unanswered because no ISP start came before it.
TEST(SimModuleBus, ScansAreAnsweredByTheModulesTheyName) {
  const std::vector<ScanCase> cases = {
      {"prefix, empty bus", FrameKind::BusFrame16, 193, {}, maskScan(253, 512, 0), false},
      {"prefix, one module in the half", FrameKind::BusFrame16, 193, {3}, maskScan(253, 512, 0), true},
      {"prefix, module in the other half", FrameKind::BusFrame16, 193, {515}, maskScan(253, 512, 0), false},
      {"prefix, two modules, last level", FrameKind::BusFrame16, 193, {3, 515}, maskScan(253, 1023, 515), true},
      {"prefix, two modules, a free address", FrameKind::BusFrame16, 193, {3, 515}, maskScan(253, 1023, 514), false},
      {"loader prefix before the ISP start", FrameKind::BusFrame16, 193, {3}, maskScan(254, 0, 0), false},
      {"prefix on the controller bus", FrameKind::BusFrame8, 159, {17}, maskScan(253, 1008, 16), true},
      {"range, empty bus", FrameKind::SyncFrame, 190, {}, rangeScan(0, 126), false},
      {"range, one module", FrameKind::SyncFrame, 190, {40}, rangeScan(0, 126), true},
      {"range, one module outside", FrameKind::SyncFrame, 190, {40}, rangeScan(41, 126), false},
      {"range, two modules", FrameKind::SyncFrame, 190, {40, 41}, rangeScan(41, 41), true},
      {"range, two modules, between", FrameKind::SyncFrame, 190, {40, 44}, rangeScan(41, 43), false},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    BusRig rig(c.kind);
    for (std::uint16_t a : c.occupied) rig.add(c.type, a);
    // Scans go to the address all modules listen to. On the mask-scanned buses that is 1024, one
    // above the highest address a mask of 1023 can name.
    const std::uint16_t broadcast = c.kind == FrameKind::SyncFrame ? 0x807E : 1024;
    const Heard h = rig.send(c.request, broadcast);
    // Only the number of bytes heard is judged, not their content, because a scan asks whether
    // anybody is there.
    if (c.answered) {
      EXPECT_GE(h.rxBytes, 2);
    } else {
      EXPECT_EQ(h.rxBytes, 0);
    }
  }
}

// The order of the requests is the point: the same loader scan command is silent before 0xA4 and
// answered after it, so the start must have changed the state of module 3.
TEST(SimModuleBus, LoaderScanFindsOnlyModulesTheIspStartReached) {
  BusRig rig(FrameKind::BusFrame16);
  rig.add(193, 3);
  rig.add(200, 7, {.absent = true});
  EXPECT_EQ(rig.send(maskScan(254, 0, 0), 1024).rxBytes, 0);
  EXPECT_EQ(rig.send({0xA4}, 1024).rxBytes, 0);  // no answer awaited
  EXPECT_GE(rig.send(maskScan(254, 1023, 3), 1024).rxBytes, 2);
  EXPECT_EQ(rig.send(maskScan(253, 1023, 7), 1024).rxBytes, 0);  // absent: never answers
}

// ---- identification ----------------------------------------------------------------

TEST(SimModuleBus, ExpanderIdentifiesItselfWithVersionAndRecord) {
  BusRig rig(FrameKind::BusFrame16);
  ImageRecipe recipe;
  recipe.type = 197;
  recipe.sizeKind = SizeKind::SK1;
  recipe.version = "2.04";
  Bytes image;
  ASSERT_TRUE(buildImage(recipe, image).isOk());
  BusModule& m = rig.add(197, 515);
  m.loadMemory(image);

  // The type is read from bytes 5 and 6 as high * 256 + low; for 197 the high byte is 0.
  const Heard y = rig.send({'Y'}, 515);
  ASSERT_TRUE(validVersionReply(y.delivered)) << readableBytes(y.delivered);
  EXPECT_EQ(y.delivered[5] * 256 + y.delivered[6], 197);
  EXPECT_EQ(rig.send({0xDD}, 515).delivered.size(), 12u);

  // The reply is 65 bytes long, but the record is its first 64, so only those are handed to the
  // identification parser.
  const Heard w = rig.send({'W'}, 515);
  ASSERT_EQ(w.delivered.size(), 65u);
  const Identification id =
      ParseIdentification(std::string_view(reinterpret_cast<const char*>(w.delivered.data()), 64));
  EXPECT_EQ(classOf(id.versionText), IdentificationClass::FromRecord);
  EXPECT_EQ(id.declaredType, 197);

  EXPECT_TRUE(rig.send({'Y'}, 1024).delivered.empty());  // queries go to one address
  EXPECT_TRUE(rig.send({'Y'}, 514).delivered.empty());
}

// An expander is updated by the ordinary loader commands addressed to it, once the
// bus has started its loader; its neighbours neither answer nor change.
TEST(SimModuleBus, ExpanderLoaderTakesTheAddressedSessionAfterTheIspStart) {
  // Both modules have the same type and differ only in address, so a silent or unchanged neighbour
  // shows that addressing, not type, decides who acts.
  BusRig rig(FrameKind::BusFrame16);
  BusModule& m = rig.add(197, 515);
  BusModule& neighbour = rig.add(197, 516);
  const Bytes before = neighbour.memory();
  const MemoryRow& row = memoryRowOf(SizeKind::SK1);
  // The second writable block is used rather than the first, so an address wrongly taken as the
  // start of the area would put the data in the wrong place.
  const std::uint32_t block = row.firstBlock + 1;
  Bytes write{'#'};
  const Bytes field = addressBytes(row.form, blockAddress(row.form, block));
  write.insert(write.end(), field.begin(), field.end());
  // Multiplying by an odd number modulo 256 gives 128 different values, so data stored a byte out
  // of place can't compare equal.
  for (int i = 0; i < 128; ++i) write.push_back(static_cast<Byte>(i * 7));

  EXPECT_TRUE(rig.send(write, 515).delivered.empty());  // its application ignores it
  rig.send({0xA4}, 515);
  // The erase takes its time before its acknowledgement.
  EXPECT_TRUE(rig.send({0x6B}, 515).delivered.empty());
  // The acknowledgement falls after the 80 ms of the request and within these further 200 ms. No
  // new request is started, so the parser goes on where it stopped.
  EXPECT_EQ(rig.listen(200).delivered, Bytes{'+'});
  EXPECT_EQ(rig.send(write, 515).delivered, Bytes{'+'});
  // Skips the '#' and the address field to reach the data. Module memory is indexed from block 0,
  // so block n starts at n * 128.
  EXPECT_TRUE(std::equal(write.begin() + 1 + static_cast<std::ptrdiff_t>(field.size()), write.end(),
                         m.memory().begin() + static_cast<std::ptrdiff_t>(block * 128)));
  // Carries just the command and the address of the block written above. It also serves as a
  // probe: the loader answers it, while a module running its application does not.
  Bytes compare{'L'};
  compare.insert(compare.end(), field.begin(), field.end());
  EXPECT_FALSE(rig.send(compare, 515).delivered.empty());
  EXPECT_TRUE(rig.send(compare, 516).delivered.empty());
  EXPECT_EQ(neighbour.memory(), before);

  EXPECT_EQ(rig.send({0xF4}, 515).delivered, Bytes{'+'});  // restart: back to its application
  EXPECT_FALSE(m.inLoader());
  EXPECT_TRUE(rig.send(compare, 515).delivered.empty());
}

// The bad-flash fault: blocks are acknowledged and lost.
TEST(SimModuleBus, BadFlashExpanderAcknowledgesBlocksItNeverKeeps) {
  BusRig rig(FrameKind::BusFrame16);
  BusModule& m = rig.add(193, 4, {.badFlash = true});
  const MemoryRow& row = memoryRowOf(SizeKind::SK1);
  Bytes write{'#'};
  const Bytes field = addressBytes(row.form, blockAddress(row.form, row.firstBlock));
  write.insert(write.end(), field.begin(), field.end());
  write.resize(write.size() + 128, 0x5A);
  rig.send({0xA4}, 4);
  // Taken after the loader start and just before the write, so the comparison below covers the
  // effect of the write alone.
  const Bytes before = m.memory();
  EXPECT_EQ(rig.send(write, 4).delivered, Bytes{'+'});
  EXPECT_EQ(m.memory(), before);
}

TEST(SimModuleBus, AccessModuleAnswersVersionRecordAndTagInItsFraming) {
  BusRig rig(FrameKind::SyncFrame);
  // Both modules get this same image, so a difference between their tags can come only from the
  // fault.
  const Bytes image = headImage(190, "1.07", 5);
  rig.add(190, 40).loadMemory(image);
  rig.add(190, 41, {.wrongTag = true}).loadMemory(image);

  EXPECT_TRUE(validVersionReply(rig.send({'Y'}, 40).delivered));
  const Heard w = rig.send({'W'}, 40);
  ASSERT_EQ(w.delivered.size(), 65u);
  EXPECT_TRUE(std::equal(w.delivered.begin(), w.delivered.begin() + 64, image.begin() + 64));

  // The tag is bytes 8 to 11 of the image, sent in reverse order.
  const Bytes expected{image[11], image[10], image[9], image[8]};
  EXPECT_EQ(rig.send({'I'}, 40).delivered, expected);
  // The faulty tag keeps its length of four, so a caller must compare the content to notice it.
  const Bytes wrong = rig.send({'I'}, 41).delivered;
  EXPECT_EQ(wrong.size(), 4u);
  EXPECT_NE(wrong, expected);
  // The broadcast header reaches every module but asks none of them.
  EXPECT_TRUE(rig.send({'Y'}, 0x807E).delivered.empty());
}

TEST(SimModuleBus, TwoModulesOnOneAddressNeverGiveThreeAlikeValidVersionReplies) {
  // The bus accepts two modules on one address. Each request makes both answer together, which
  // counts as one collision, so nine requests give nine collisions and no valid reply.
  for (FrameKind kind : {FrameKind::BusFrame16, FrameKind::BusFrame8, FrameKind::SyncFrame}) {
    SCOPED_TRACE(std::string(frameKindName(kind)));
    const std::uint16_t type = kind == FrameKind::BusFrame16 ? 193 : kind == FrameKind::BusFrame8 ? 159 : 190;
    BusRig rig(kind);
    rig.add(type, 9);
    rig.add(type, 9);
    int valid = 0;
    for (int i = 0; i < 9; ++i) {
      const Heard h = rig.send({'Y'}, 9);
      EXPECT_GT(h.rxBytes, 0);  // something went over the line
      valid += validVersionReply(h.delivered) ? 1 : 0;
    }
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(rig.bus.collisions(), 9);
    // Alone on its address the same type answers cleanly.
    BusRig single(kind);
    single.add(type, 9);
    EXPECT_TRUE(validVersionReply(single.send({'Y'}, 9).delivered));
  }
}

// ---- broadcast block transfer ------------------------------------------------------

TEST(SimModuleBus, BroadcastTransferRepeatsWhatAModuleMissed) {
  BusRig rig(FrameKind::SyncFrame);
  const std::uint16_t broadcast = 0x807E;
  const Bytes image = headImage(190, "1.08", 9);
  const Bytes older = headImage(217, "1.00", 3);
  BusModule& good = rig.add(190, 4);
  BusModule& missing = rig.add(190, 9, {.missesBlocks = true});
  BusModule& other = rig.add(217, 12);
  // The old contents have the length of the new image but differ from each other and from it, so
  // equality at the end means that each module's blocks were really replaced.
  good.loadMemory(Bytes(image.size(), 0x11));
  missing.loadMemory(Bytes(image.size(), 0x22));
  other.loadMemory(older);

  // Each target is prepared at its own address before anything is broadcast. That step decides who
  // takes part: module 12 is skipped here and therefore keeps its memory.
  for (std::uint16_t a : {4, 9}) EXPECT_EQ(rig.send({0xF1, 0xAA}, a).delivered, Bytes{kAccepted});
  rig.send({0x8B}, broadcast);

  // A report is the first wanted block as two bytes, high first, and a count. Each block goes out
  // with its 24-bit byte address: block 5 is at 640 and is sent as 00 02 80.
  const auto sendBlocks = [&](const Bytes& report) {
    std::size_t q = report[0] * 256u + report[1];
    for (int c = report[2]; c > 0; --c, ++q) {
      Bytes p{0x83, static_cast<Byte>((q * 128) >> 16), static_cast<Byte>((q * 128) >> 8), static_cast<Byte>(q * 128)};
      p.insert(p.end(), image.begin() + static_cast<long>(q * 128), image.begin() + static_cast<long>(q * 128 + 128));
      rig.send(p, broadcast);
    }
  };
  // After the erase the whole image is wanted, from block 0. The count is a single byte, so this
  // form holds only for images of fewer than 256 blocks.
  const Bytes all{0, 0, static_cast<Byte>(image.size() / 128)};
  EXPECT_EQ(rig.send({0xF2}, 4).delivered, all);
  sendBlocks(all);
  EXPECT_EQ(rig.send({0xF2}, 4).delivered, (Bytes{0, 0, 0}));

  // Every third block from block 1 was lost: it asks for block 1 alone, then 4, ...
  EXPECT_EQ(missing.missedBlocks(), static_cast<int>(image.size() / 128 / 3));
  const Bytes first = rig.send({0xF2}, 9).delivered;
  EXPECT_EQ(first, (Bytes{0, 1, 1}));
  // A report names one run of blocks only, so the module must be asked again after every resend; a
  // count of 0 ends the loop.
  for (Bytes report = first; report[2] != 0; report = rig.send({0xF2}, 9).delivered) sendBlocks(report);

  EXPECT_EQ(good.memory(), image);
  EXPECT_EQ(missing.memory(), image);
  EXPECT_EQ(other.memory(), older);  // not prepared: erase and blocks passed it by
  // The tag is asked for only after the restart, and it must be that of the new image.
  rig.send({0xF4}, broadcast);
  EXPECT_EQ(rig.send({'I'}, 9).delivered, (Bytes{image[11], image[10], image[9], image[8]}));
}

// ---- command line ------------------------------------------------------------------

TEST(SimModuleBus, BusListNamesModulesAddressesAndFaults) {
  std::vector<ModulePlacement> placements;
  // Entries are type@address with options after colons. Addresses may be decimal or hexadecimal:
  // 0x203 is 515.
  ASSERT_TRUE(parseBusLayout("193@3,197@0x203:misses-blocks:wrong-tag,200@7:twice:version=2.05", placements).isOk());
  ASSERT_EQ(placements.size(), 3u);
  EXPECT_EQ(placements[1].settings.address, 515);
  EXPECT_TRUE(placements[1].settings.faults.missesBlocks);
  EXPECT_TRUE(placements[1].settings.faults.wrongTag);
  EXPECT_TRUE(placements[2].twice);
  EXPECT_EQ(placements[2].settings.version, "2.05");
  std::unique_ptr<ModuleBus> bus;
  ASSERT_TRUE(buildBus(placements, bus, DeviceContract{}).isOk());
  // Three entries make four modules, because "twice" puts a second one on address 7. That one has
  // index 3, and its memory path ends in the address and its number there, 7.2.
  EXPECT_EQ(bus->modules().size(), 4u);
  EXPECT_EQ(moduleMemoryPath("m", *bus, 3), "m.7.2");

  for (const char* wrong : {"193", "193@1024", "12@3", "193@3:loud", "193@3,190@4"}) {
    SCOPED_TRACE(wrong);
    std::unique_ptr<ModuleBus> b;
    // A bad list may be refused by the parser or only when the bus is built; either counts. The
    // last one mixes types whose framings differ, 193 and 190.
    const bool parsed = parseBusLayout(wrong, placements).isOk();
    EXPECT_FALSE(parsed && buildBus(placements, b, DeviceContract{}).isOk());
  }
}

// isp-devsim --bus on a pseudo-terminal answers an identification request.
TEST(SimModuleBus, DevsimServesTheBusOnAPseudoTerminal) {
  // The process id keeps test runs going on at the same time from sharing a directory or link.
  const fs::path dir = fs::path(::testing::TempDir()) / ("isp-simbus-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path link = dir / "bus";
  test::ChildProcess sim(std::string(ISP_BIN_DIR) + "/isp-devsim", {"--bus", "193@3,201@515", "--link", link.string(), "--fast"});
  // Waits up to 5 s (500 times 10 ms) for the simulator to create the link; opening it earlier
  // would fail.
  for (int i = 0; i < 500 && !fs::exists(link); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(link));

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  // Raw mode is needed because frames are binary: the terminal's default handling could echo,
  // translate or hold back bytes until a line end.
  cfmakeraw(&t);
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  const Bytes request = buildBusFrame16(Bytes{'Y'}, 515);
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  ReplyParser parser;
  Bytes reply;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The length counts payload bytes handed on by the parser, not raw line bytes; 11 is a whole
  // version reply. The short poll lets the deadline be checked even when nothing arrives.
  while (reply.size() < 11 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    Byte b = 0;
    if (::read(fd, &b, 1) != 1) continue;
    const Bytes out = parser.feed(FrameKind::BusFrame16, b);
    reply.insert(reply.end(), out.begin(), out.end());
  }
  ::close(fd);
  ASSERT_TRUE(validVersionReply(reply)) << readableBytes(reply);
  // Type 201 sits at address 515, so this also shows that the addressed module answered and not
  // the 193 at address 3.
  EXPECT_EQ(reply[5] * 256 + reply[6], 201);
  // The simulator serves until it is told to stop; a termination signal must end it with exit
  // status 0 within 5 s.
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(5000ms), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace isp::sim
