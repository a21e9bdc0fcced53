// The swap test: a contract in which every value differs from the built-in one, given
// to both the updater (and the packer that makes its images) and the simulated
// device. A run on it that ends 6, then 5, in every kind of family shows that both
// sides read the value from the contract; a value still written into the code on one
// side breaks the row of the families that use it. The updater on the built-in
// contract against a device on the swapped one must fail, and fail soon.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_station.h"
#include "swapped_contract.h"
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

// The value lines ("key = value") of a printed contract, in order.
std::vector<std::string> valueLines(const std::string& printed) {
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#' && line[0] != '[') lines.push_back(line.substr(0, line.find("  #")));
  return lines;
}

TEST(SwappedContract, ChangesEveryValueAndIsLawful) {
  const DeviceContract swapped = test::swappedContract(25);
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
  std::ofstream(file) << printContract(test::swappedContract(25));
  ::chmod(file.c_str(), 0600);
  return file;
}

// Types that read a per-type value of the contract no other row reads: type 10's
// start, a speed list's working-speed command, the block start, the converter's
// start, the dialer's and the sirens' texts, the preamble start, an interleaved wake
// string, the start cycle, the reset request, the retrying start.
constexpr std::uint16_t kContractTableTypes[] = {10, 21, 34, 43, 46, 47, 50, 66, 135, 178, 240};

// One serial type per way of waking, per reply framing and per scrambling, and the
// types above.
std::vector<sim::SimulatedType> swapRows() {
  std::vector<sim::SimulatedType> rows;
  const auto tableType = [](std::uint16_t t) {
    return std::find(std::begin(kContractTableTypes), std::end(kContractTableTypes), t) != std::end(kContractTableTypes);
  };
  std::set<sim::WakeKind> wakes;
  std::set<FrameKind> framings;
  std::set<bool> scrambled;
  for (const sim::SimulatedType& t : sim::simulatedTypes()) {
    if (!t.serial || t.kinds.empty()) continue;
    const bool newWake = wakes.insert(t.family->wake).second;
    const bool newFraming = framings.insert(replyFrameKind(t.type)).second;
    const bool newScrambling = scrambled.insert(profileOf(t.type).noScrambling).second;
    if (newWake || newFraming || newScrambling || tableType(t.type)) rows.push_back(t);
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

// The expanders' file server on the swapped contract: the panel gets its file whole
// and the server ends with 6 when stopped.
TEST(SwappedContractFileServer, ServesTheFileWhole) {
  DeviceStation st("swap-files");
  const test::fs::path contract = writeSwapped(st.dir());
  const test::fs::path served = st.dir() / "served", received = st.dir() / "received";
  test::fs::create_directories(served);
  test::fs::create_directories(received);
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7);
  std::ofstream(served / "A.BIN", std::ios::binary) << bytes;
  const test::fs::path link = st.dir() / "com7";
  test::ChildProcess panel(test::binDir() + "/isp-devsim",
                           {"--file-panel", "A.BIN", "--link", link.string(), "--received-dir", received.string(),
                            "--fast", "--contract", contract.string()});
  for (int i = 0; i < 500 && !test::fs::exists(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(test::fs::exists(link));
  test::ChildProcess isp(test::binDir() + "/isp", {"7", "--serve-files", served.string(), "--contract", contract.string()},
                         {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + (st.dir() / "isp.ini").string()});
  EXPECT_EQ(panel.wait(std::chrono::seconds(120)), 0) << panel.output();
  isp.signal(SIGTERM);
  EXPECT_EQ(isp.wait(std::chrono::seconds(30)), 6) << isp.output();
  EXPECT_TRUE(test::readFile(received / "A.BIN") == bytes);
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
