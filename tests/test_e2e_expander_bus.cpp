// The real updater against a simulated bus of expanders on a pseudo-terminal: the
// modules are found, each chosen one is updated by its own pass, and each one's
// result is logged; a second run finds them the same.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "device_station.h"

namespace isp {
namespace {

using test::ChildProcess;
using test::DeviceStation;
using test::UpdaterRun;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Neighbouring addresses share their prefixes: the identification's scans rule out
// the rest of the bus in few requests, and the run stays short.
const unsigned kUpdated[] = {2, 3, 4, 5, 6};
constexpr unsigned kCollision = 7;
constexpr unsigned kFailing = 5;

unsigned typeAt(unsigned address) { return address % 2 == 0 ? 193 : 197; }

std::vector<std::string> imageArgs(unsigned type, const std::string& version) {
  return {"--type", std::to_string(type), "--size-kind", "SK1", "--format", "6", "--version", version,
          "--seed", std::to_string(type)};
}

bool makeImage(const fs::path& file, unsigned type, const std::string& version) {
  std::vector<std::string> a = {"image", "-o", file.string()};
  const auto more = imageArgs(type, version);
  a.insert(a.end(), more.begin(), more.end());
  ChildProcess make(test::binDir() + "/isp-pack", a);
  return make.wait(30s) == 0;
}

// The log line of the module at `address` with its result, or "" when it has none.
std::string resultLine(const std::string& log, unsigned address) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%04X: ", address);
  std::istringstream in(log);
  std::string found;
  for (std::string line; std::getline(in, line);)
    if (line.find(head) != std::string::npos &&
        (line.find("updated") != std::string::npos || line.find("the same") != std::string::npos))
      found = line;
  return found;
}

::testing::AssertionResult holdsImage(DeviceStation& st, const fs::path& memory, unsigned type) {
  ChildProcess check(test::binDir() + "/isp-pack",
                     {"check-memory", "--image", (st.dir() / ("new" + std::to_string(type))).string(), "--memory",
                      memory.string(), "--type", std::to_string(type)});
  const int rc = check.wait(30s);
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << check.output();
}

// A station with the two expander types packed and a bus of five expanders holding
// older images, plus two answering on one address; `fault` goes to one module. The
// bus keeps real time (`paced`) or answers at once.
class ExpanderStation {
 public:
  explicit ExpanderStation(const std::string& name, const std::string& fault = "", bool paced = false) : st(name) {
    for (unsigned t : {193u, 197u}) EXPECT_TRUE(makeImage(st.dir() / ("old" + std::to_string(t)), t, "1.00"));
    EXPECT_TRUE(st.packSet("size-keyed", {{st.dir() / "new193", imageArgs(193, "2.00")},
                                          {st.dir() / "new197", imageArgs(197, "2.00")}}));
    std::string modules;
    for (unsigned a : {2u, 3u, 4u, 5u, 6u, kCollision}) {
      if (!modules.empty()) modules += ",";
      modules += std::to_string(typeAt(a)) + "@" + std::to_string(a) + ":image=" +
                 (st.dir() / ("old" + std::to_string(typeAt(a)))).string();
      if (a == kCollision) modules += ":twice";
      if (a == kFailing && !fault.empty()) modules += ":" + fault;
    }
    memory = st.dir() / "memory";
    EXPECT_TRUE(st.startBus(memory, modules, paced ? std::vector<std::string>{"--pace"} : std::vector<std::string>{}));
  }
  fs::path memoryOf(unsigned address) const { return memory.string() + "." + std::to_string(address); }

  DeviceStation st;
  fs::path memory;
};

TEST(E2eExpanderBus, ChosenExpandersAreUpdatedThenFoundTheSame) {
  ExpanderStation s("expanders", "", true);
  const UpdaterRun first = s.st.runUpdater({"7", "FULLAUTO"}, std::chrono::seconds(240));
  EXPECT_EQ(first.exitCode, 6) << first.log;
  for (unsigned a : kUpdated) {
    const std::string line = resultLine(first.log, a);
    EXPECT_NE(line.find("Large panel bus expander BX-" + std::to_string(typeAt(a))), std::string::npos) << a;
    EXPECT_NE(line.find("updated"), std::string::npos) << a << "\n" << first.log;
  }
  EXPECT_EQ(resultLine(first.log, kCollision), "") << first.log;

  const UpdaterRun second = s.st.runUpdater({"7", "FULLAUTO"}, std::chrono::seconds(240));
  EXPECT_EQ(second.exitCode, 5) << second.log;
  for (unsigned a : kUpdated) EXPECT_NE(resultLine(second.log, a).find("the same"), std::string::npos) << a;
  std::printf("expander bus: first run %.0f s, second run %.0f s\n", first.seconds, second.seconds);

  EXPECT_EQ(s.st.stopDevice(), 0);
  for (unsigned a : kUpdated) EXPECT_TRUE(holdsImage(s.st, s.memoryOf(a), typeAt(a))) << a;
  // Two modules answering on one address are listed as a conflict and never written.
  EXPECT_FALSE(holdsImage(s.st, s.memoryOf(kCollision), 197));
  EXPECT_FALSE(holdsImage(s.st, s.memoryOf(kCollision).string() + ".2", 197));
}

TEST(E2eExpanderBus, OneFailingExpanderIsLoggedAndTheRunEndsFour) {
  ExpanderStation s("expanders-fault", "bad-flash");
  const UpdaterRun run = s.st.runUpdater({"7", "FULLAUTO"}, std::chrono::seconds(240));
  EXPECT_EQ(run.exitCode, 4) << run.log;
  for (unsigned a : kUpdated) {
    const std::string line = resultLine(run.log, a);
    EXPECT_NE(line.find(a == kFailing ? "error, not updated" : "updated"), std::string::npos) << a << "\n" << run.log;
  }
  std::printf("expander bus with a failing module: %.0f s\n", run.seconds);
  EXPECT_EQ(s.st.stopDevice(), 0);
  for (unsigned a : kUpdated)
    EXPECT_EQ(static_cast<bool>(holdsImage(s.st, s.memoryOf(a), typeAt(a))), a != kFailing) << a;
}

}  // namespace
}  // namespace isp
