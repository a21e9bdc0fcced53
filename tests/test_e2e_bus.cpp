// The real updater against a simulated access-control bus on a pseudo-terminal: the
// modules are found, updated by broadcast, and each one's result is logged.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "device_station.h"

namespace isp {
namespace {

using test::DeviceStation;
using test::ImageKind;
using test::UpdaterRun;

const ImageKind kModuleImage{"head", {"--entry", "head", "--payload", "4096", "--format", "6", "--version", "2.14"}, "head"};
const unsigned kAddresses[] = {3, 4, 17, 40, 63, 100};

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
bool startsWith(const std::string& memory, const std::string& image) {
  return !image.empty() && memory.compare(0, image.size(), image) == 0;
}

// The log line of the module at `address`, or "" when it has none.
std::string logLineOf(const std::string& log, unsigned address) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%04X: ", address);
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(head) != std::string::npos && line.find(" updated") != std::string::npos) return line;
  return "";
}

struct BusCase {
  const char* name;
  const char* modules;
  unsigned failing;  // 0: none
  int exitCode;
  bool paced = false;  // the line and the modules' flash in real time
};

class E2eBus : public testing::TestWithParam<BusCase> {};

TEST_P(E2eBus, EveryModuleIsUpdatedAndLoggedWithItsResult) {
  const BusCase& c = GetParam();
  DeviceStation station(std::string("bus-") + c.name);
  ASSERT_TRUE(station.pack(190, kModuleImage));
  const auto memory = station.dir() / "memory";
  ASSERT_TRUE(station.startBus(memory, c.modules, c.paced ? std::vector<std::string>{"--pace"}
                                                                 : std::vector<std::string>{}));
  // A module bus restarts in a minute: the run takes well over one, far below this.
  const UpdaterRun run = station.runUpdater({"7", "FULLAUTO"}, std::chrono::seconds(240));
  EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
  for (unsigned a : kAddresses) {
    const std::string line = logLineOf(run.log, a);
    EXPECT_NE(line.find(a == c.failing ? "error, not updated" : "updated"), std::string::npos) << a << "\n" << run.log;
  }
  EXPECT_EQ(station.stopDevice(), 0);
  // The whole image goes to every module by broadcast: its memory starts with it.
  const std::string image = readAll(station.image());
  for (unsigned a : kAddresses) {
    if (a == c.failing) continue;
    EXPECT_TRUE(startsWith(readAll(memory.string() + "." + std::to_string(a)), image)) << a;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AccessControl, E2eBus,
    testing::Values(BusCase{"missesBlocks", "190@3,190@4,190@17:misses-blocks,190@40,190@63,190@100", 0, 6},
                    BusCase{"missesBlocksPaced", "190@3,190@4,190@17:misses-blocks,190@40,190@63,190@100", 0, 6, true},
                    BusCase{"wrongTag", "190@3,190@4,190@17,190@40:wrong-tag,190@63,190@100", 40, 4}),
    [](const testing::TestParamInfo<BusCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace isp
