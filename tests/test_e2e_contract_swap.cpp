// The swap test: a contract in which every value differs from the built-in one, given
// to both the updater (and the packer that makes its images) and the simulated
// device. A run on it that ends 6, then 5, in every kind of family shows that both
// sides read the value from the contract; a value still written into the code on one
// side breaks the row of the families that use it. The updater on the built-in
// contract against a device on the swapped one must fail, and fail soon.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_station.h"
#include "link/contract_file.h"
#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/frame_kind.h"
#include "sim/device_family.h"
#include "sim/simulated_types.h"

namespace isp {
namespace {

using test::DeviceStation;
using test::UpdaterRun;

// Draws the swapped values: seeded, each of the default's size and form, never the
// default itself.
class Swapper {
 public:
  explicit Swapper(std::uint32_t seed) : rng_(seed) {}

  template <typename T>
  T number(T old, std::uint64_t lo = 0) {
    const std::uint64_t hi = std::numeric_limits<T>::max();
    T v = old;
    while (v == old) v = static_cast<T>(lo + rng_() % (hi - lo + 1));
    return v;
  }
  // A byte from `pool` other than `old`.
  char from(const std::string& pool, char old) {
    char c = old;
    while (c == old) c = pool[rng_() % pool.size()];
    return c;
  }
  // Texts stay texts, fillers (0xFF, 0xFE) and line ends stay where they are;
  // commands keep their first byte (the loader's command head) and a one-byte command
  // takes one no loader gives another meaning.
  std::string bytes(const std::string& old) {
    std::string s = old;
    const bool text = std::all_of(old.begin(), old.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return std::isprint(b) || b == 0xFF || b == 0xFE || b == '\r' || b == '\n' || b == 0x1B;
    });
    if (s.size() == 1) {
      s[0] = from(kFreeHeads, s[0]);
      return s;
    }
    for (std::size_t i = text ? 0 : 1; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (text && !std::isalnum(b)) continue;
      s[i] = text ? from(kAlnum, s[i]) : static_cast<char>(rng_());
    }
    if (s == old) s.back() = static_cast<char>(~s.back());
    return s;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> bytes(const std::array<std::uint8_t, N>& old) {
    std::array<std::uint8_t, N> a = old;
    while (a == old)
      for (auto& b : a) b = static_cast<std::uint8_t>(rng_());
    return a;
  }
  void table(TypedTable& t) {
    for (TypedBytes& row : t) row.bytes = bytes(row.bytes);
  }

  // Command heads no loader of the simulator or the updater reads otherwise.
  static inline const std::string kFreeHeads = "\xC0\xCA\xCB\xCD\xCE\xCF\xE8\xE9\xEA\xEB";
  static inline const std::string kAlnum = "ABCDEFGHJKMNPRSTUVWXYZ23456789";

 private:
  std::mt19937 rng_;
};

DeviceContract swappedContract(std::uint32_t seed) {
  DeviceContract c;
  Swapper s(seed);
  c.syncReplyHead = s.number(c.syncReplyHead);
  c.containerKeyInit = s.number(c.containerKeyInit);
  c.containerSumInit = s.number(c.containerSumInit);
  c.usbVendorId = s.number(c.usbVendorId, 1);
  for (TypedTable* t : {&c.wakeStrings, &c.secondWakeStrings, &c.wakeTexts15, &c.startCommands, &c.preludeCommands,
                        &c.alternativeStartCommands, &c.jumpCommands, &c.resetRequests})
    s.table(*t);
  // The working-speed command keeps each row's divisor; one new command byte for all.
  const char speed = Swapper::kFreeHeads[0];
  for (TypedBytes& row : c.speedCommands) row.bytes[0] = speed;
  for (StartCycle& cycle : c.startCycles)
    for (std::string& command : cycle.commands) command = s.bytes(command);
  char letter = 'A';
  for (BusProbe& p : c.busProbes) {
    while (letter == p.request[0] || letter == p.altRequest[0] || std::tolower(letter) == p.reply[0]) ++letter;
    p.request = std::string(1, letter);
    p.reply = std::string(1, static_cast<char>(std::tolower(letter)));
    if (!p.altRequest.empty()) {
      ++letter;
      p.altRequest = std::string(1, letter);
      p.altReply = std::string(1, static_cast<char>(std::tolower(letter)));
    }
    ++letter;
  }
  c.type7Greeting = s.bytes(c.type7Greeting);
  c.type7Answer = s.bytes(c.type7Answer);
  c.type7SpeedHead = s.bytes(c.type7SpeedHead);
  c.type7CheckStart = s.number(c.type7CheckStart);
  c.challengeRestartGuard = s.bytes(c.challengeRestartGuard);
  c.unprotectGuard = s.bytes(c.unprotectGuard);
  for (auto* pair : {&c.unlockType262, &c.unlockPagedFlash, &c.unlockSk5, &c.unlockSk3Sk11, &c.unlockSk30})
    for (std::string& command : *pair) command = s.bytes(command);
  for (std::string* command : {&c.erasePrepare49, &c.writeFinish49, &c.finishSk24, &c.closeSk17Sk19,
                               &c.neutralVersionMarker, &c.versionWindowRequest, &c.type10Start, &c.defaultsRequest,
                               &c.defaultsGreeting, &c.defaultsCommand, &c.defaultsDone})
    *command = s.bytes(*command);
  c.challenges.startRoundKey = s.bytes(c.challenges.startRoundKey);
  c.challenges.serialBase = s.number(c.challenges.serialBase);
  c.challenges.serialStep = s.number(c.challenges.serialStep);
  c.challenges.regionBase = s.number(c.challenges.regionBase);
  c.scrambler.step = s.number(c.scrambler.step);
  c.scrambler.announceStep = s.number(c.scrambler.announceStep);
  c.scrambler.agreementState = s.number(c.scrambler.agreementState);
  // Not an end mark's byte.
  c.scrambler.resetFiller = static_cast<std::uint8_t>(s.from("\x11\x22\x33\x44\x55\x77\x88\x99", 0));
  c.scrambler.announceCommand = static_cast<std::uint8_t>(Swapper::kFreeHeads[1]);
  c.exchange.key = s.bytes(c.exchange.key);
  c.exchange.startRequest = s.bytes(c.exchange.startRequest);
  c.exchange.startReady = s.bytes(c.exchange.startReady);
  c.exchange.startEcho = s.number(c.exchange.startEcho);
  while (c.exchange.startEcho == c.exchange.startReady[0]) c.exchange.startEcho = s.number(c.exchange.startEcho);
  c.tableChecksumSeed = s.number(c.tableChecksumSeed);
  c.programIdentitySeed = s.number(c.programIdentitySeed);
  return c;
}

// The value lines ("key = value") of a printed contract, in order.
std::vector<std::string> valueLines(const std::string& printed) {
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#' && line[0] != '[') lines.push_back(line.substr(0, line.find("  #")));
  return lines;
}

TEST(SwappedContract, ChangesEveryValueAndIsLawful) {
  const DeviceContract swapped = swappedContract(25);
  const std::vector<std::string> before = valueLines(printContract(DeviceContract{}));
  const std::vector<std::string> after = valueLines(printContract(swapped));
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NE(before[i], after[i]) << "unchanged: " << before[i];
  // Lawful: the file of it reads back as the same contract.
  const ContractReading r = parseContract(printContract(swapped), "swapped");
  ASSERT_TRUE(r.contract) << r.error;
  EXPECT_TRUE(*r.contract == swapped);
}

// A contract file of the swapped values, readable by its owner only.
test::fs::path writeSwapped(const test::fs::path& dir) {
  const test::fs::path file = dir / "swapped.toml";
  std::ofstream(file) << printContract(swappedContract(25));
  ::chmod(file.c_str(), 0600);
  return file;
}

// One serial type per way of waking, per reply framing and per scrambling.
std::vector<sim::SimulatedType> swapRows() {
  std::vector<sim::SimulatedType> rows;
  std::set<sim::WakeKind> wakes;
  std::set<FrameKind> framings;
  std::set<bool> scrambled;
  for (const sim::SimulatedType& t : sim::simulatedTypes()) {
    if (!t.serial || t.kinds.empty()) continue;
    const bool newWake = wakes.insert(t.family->wake).second;
    const bool newFraming = framings.insert(replyFrameKind(t.type)).second;
    const bool newScrambling = scrambled.insert(profileOf(t.type).noScrambling).second;
    if (newWake || newFraming || newScrambling) rows.push_back(t);
  }
  return rows;
}

test::ImageKind imageOf(const sim::SimulatedType& t) {
  sim::SimulatedType one = t;
  const sim::ImageKind& k = t.kinds.front();
  return test::imageKindOf(one, k.entry != EntryKind::HeadRecord && !k.size ? "2.10" : "2.14");
}

class SwappedContractEndToEnd : public ::testing::TestWithParam<sim::SimulatedType> {};

TEST_P(SwappedContractEndToEnd, WrittenThenSame) {
  const sim::SimulatedType& row = GetParam();
  DeviceStation st("swap-" + std::to_string(row.type));
  const test::fs::path contract = writeSwapped(st.dir());
  st.useContracts(contract, contract);
  ASSERT_TRUE(st.pack(row.type, imageOf(row), row.imageType));
  std::vector<std::string> device = sim::devsimArgsFor(row);
  device.insert(device.end(), {"--turnaround", "0"});
  ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin", device));
  const UpdaterRun first = st.runUpdater();
  const UpdaterRun second = st.runUpdater();
  st.stopDevice();
  EXPECT_EQ(first.exitCode, 6) << "first run:\n" << first.log;
  EXPECT_EQ(second.exitCode, 5) << "second run:\n" << second.log;
}

INSTANTIATE_TEST_SUITE_P(Families, SwappedContractEndToEnd, ::testing::ValuesIn(swapRows()),
                         [](const ::testing::TestParamInfo<sim::SimulatedType>& i) {
                           std::string name = "type" + std::to_string(i.param.type) + "_";
                           for (char c : i.param.family->name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// The expanders' module bus on the swapped contract: found, written by broadcast.
TEST(SwappedContractBus, WrittenThenSame) {
  DeviceStation st("swap-bus");
  const test::fs::path contract = writeSwapped(st.dir());
  st.useContracts(contract, contract);
  const test::ImageKind image{"head", {"--entry", "head", "--payload", "4096", "--format", "6", "--version", "2.14"},
                              "head"};
  ASSERT_TRUE(st.pack(190, image));
  ASSERT_TRUE(st.startBus(st.dir() / "memory", "190@1,190@2"));
  const UpdaterRun first = st.runUpdater({"7", "FULLAUTO"}, std::chrono::seconds(240));
  const UpdaterRun second = st.runUpdater({"7", "FULLAUTO"}, std::chrono::seconds(240));
  st.stopDevice();
  EXPECT_EQ(first.exitCode, 6) << first.log;
  EXPECT_EQ(second.exitCode, 5) << second.log;
}

// The updater on the built-in contract and a device on the swapped one do not
// understand each other: the run fails, and well before the station's limit.
TEST(SwappedContractMismatch, UpdaterOnTheDefaultsFailsQuickly) {
  const sim::SimulatedType row = *sim::simulatedType(1);
  DeviceStation st("swap-mismatch");
  const test::fs::path contract = writeSwapped(st.dir());
  st.useContracts({}, contract);
  ASSERT_TRUE(st.pack(row.type, imageOf(row), row.imageType));
  std::vector<std::string> device = sim::devsimArgsFor(row);
  device.insert(device.end(), {"--turnaround", "0"});
  ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin", device));
  const UpdaterRun run = st.runUpdater({"7", "FULLAUTO"}, std::chrono::seconds(60));
  st.stopDevice();
  EXPECT_GE(run.exitCode, 1) << run.log;
  EXPECT_LE(run.exitCode, 4) << run.log;
}

}  // namespace
}  // namespace isp
