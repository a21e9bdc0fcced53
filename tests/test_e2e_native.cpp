// The programs as a Linux user meets them: versions, ports by path, the port listing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>

#include <filesystem>
#include <fstream>

#include "device_station.h"
#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const std::vector<std::string> kHeadless = {"QT_QPA_PLATFORM=offscreen"};

TEST(Native, EveryProgramAnswersVersionFromTheOneProjectVersion) {
  for (const char* program : {"isp", "isp-pack", "isp-devsim", "isp-permd"}) {
    test::ChildProcess p(std::string(ISP_BIN_DIR) + "/" + program, {"--version"}, kHeadless);
    EXPECT_EQ(p.wait(10s), 0) << program;
    EXPECT_EQ(p.output(), std::string(program) + " " + ISP_VERSION + " (built " + ISP_BUILD_DATE + ")\n");
  }
}

// Standard error of `isp ARGS` in an environment where Qt has a warning to give.
std::string stderrOf(const std::string& args, int expectedExit) {
  const std::string err = ::testing::TempDir() + "isp-e2e-native.err";
  test::ChildProcess isp("/bin/sh", {"-c", "exec \"$0\" " + args + " 2>'" + err + "'", std::string(ISP_BIN_DIR) + "/isp"},
                         {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR="});
  EXPECT_EQ(isp.wait(20s), expectedExit) << args;
  const std::string said = test::readFile(err);
  fs::remove(err);
  return said;
}

TEST(Native, AnUpdaterWithoutFirmwareSaysSoAndTheToolkitKeepsQuietUnlessAsked) {
  const std::string plain = stderrOf("3 FULLAUTO", 1);
  EXPECT_NE(plain.find("No firmware in this program"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("XDG_RUNTIME_DIR"), std::string::npos) << plain;
  const std::string verbose = stderrOf("3 FULLAUTO -v", 1);
  EXPECT_NE(verbose.find("XDG_RUNTIME_DIR"), std::string::npos) << verbose;
}

TEST(Native, ListPortsReadsTheTreeItIsPointedAt) {
  const fs::path root = fs::path(::testing::TempDir()) / ("isp-e2e-ports-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path usb = root / "sys/devices/usb1/1-1";
  fs::create_directories(usb / "1-1:1.0/ttyUSB3");
  std::ofstream(usb / "idVendor") << "10c4\n";
  std::ofstream(usb / "idProduct") << "ea60\n";
  std::ofstream(usb / "manufacturer") << "Silicon Labs\n";
  std::ofstream(usb / "product") << "CP2102 USB to UART Bridge Controller\n";
  std::ofstream(usb / "serial") << "0001\n";
  fs::create_directories(root / "sys/class/tty/ttyUSB3");
  fs::create_symlink("../../../devices/usb1/1-1/1-1:1.0/ttyUSB3", root / "sys/class/tty/ttyUSB3/device");
  fs::create_directories(root / "dev/serial/by-id");
  std::ofstream(root / "dev/ttyUSB3");
  fs::create_symlink("../../ttyUSB3", root / "dev/serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0");
  const std::string config = (root / "empty.ini").string();

  test::ChildProcess isp(std::string(ISP_BIN_DIR) + "/isp", {"--list-ports"},
                         {"ISP_SYSFS_TTY_DIR=" + (root / "sys/class/tty").string(),
                          "ISP_DEV_DIR=" + (root / "dev").string(), "ISP_CONFIG=" + config});
  EXPECT_EQ(isp.wait(10s), 0);
  const std::string dev = (root / "dev").string();
  EXPECT_EQ(isp.output(), "ttyUSB3  " + dev + "/ttyUSB3  " + dev +
                              "/serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0  Silicon Labs CP2102 USB to "
                              "UART Bridge Controller (10c4:ea60)  serial 0001\n");
  fs::remove_all(root);
}

// The pseudo-terminal's path itself names the port: no alias in the settings file.
TEST(Native, ADevicePathIsThePort) {
  test::DeviceStation st("bypath");
  ASSERT_TRUE(st.pack(12, {"size-keyed", {"--size-kind", "SK7", "--version", "2.14"}, "SK7"}));
  std::ofstream(st.dir() / "isp.ini", std::ios::trunc) << "[session]\npower_cycle_wait_s = 30\n";
  ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin"));
  const test::UpdaterRun run = st.runUpdater({(st.dir() / "com7").string(), "FULLAUTO"});
  EXPECT_EQ(run.exitCode, 6) << run.log;
  EXPECT_EQ(st.stopDevice(), 0);
  EXPECT_TRUE(st.memoryHoldsImage(st.dir() / "memory.bin"));
}

// The machine-readable record: every line parses, every field is there, and --log
// appends the same objects to a file that already had something in it.
TEST(Native, JsonLogOnStandardOutputAndAppendedToTheLogFile) {
  test::DeviceStation st("jsonlog");
  ASSERT_TRUE(st.pack(12, {"size-keyed", {"--size-kind", "SK7", "--version", "2.14"}, "SK7"}));
  ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin"));
  const fs::path logFile = st.dir() / "station.log";
  std::ofstream(logFile) << "{\"earlier\":true}\n";
  const test::UpdaterRun run = st.runUpdater({"7", "FULLAUTO", "--log-format=json", "--log", logFile.string()});
  EXPECT_EQ(run.exitCode, 6) << run.log;
  EXPECT_EQ(run.log.find('\r'), std::string::npos) << "no progress line in a pipe";

  std::istringstream in(run.log);
  std::vector<nlohmann::json> objects;
  for (std::string l; std::getline(in, l);) {
    ASSERT_NO_THROW(objects.push_back(nlohmann::json::parse(l))) << l;
  }
  ASSERT_GE(objects.size(), 3u) << run.log;
  int lines = 0;
  for (const nlohmann::json& j : objects) {
    if (j.at("event") != "line") continue;
    ++lines;
    for (const char* field : {"time", "port", "device_type", "phase", "text", "status"})
      EXPECT_TRUE(j.contains(field)) << field << " in " << j.dump();
    EXPECT_EQ(j.at("port"), "COM7");
    EXPECT_EQ(j.at("time").get<std::string>().back(), 'Z');
  }
  EXPECT_GE(lines, 5) << run.log;
  const nlohmann::json& last = objects.back();
  EXPECT_EQ(last.at("event"), "result");
  EXPECT_EQ(last.at("result"), 6);
  EXPECT_EQ(last.at("device_type"), 12);
  EXPECT_TRUE(last.contains("duration_s") && last.at("duration_s").is_number());
  EXPECT_TRUE(std::any_of(objects.begin(), objects.end(), [](const nlohmann::json& j) {
    return j.at("event") == "line" && j.at("phase") == "write" && j.at("status") == "ok";
  })) << run.log;

  EXPECT_EQ(test::readFile(logFile), "{\"earlier\":true}\n" + run.log);
  EXPECT_EQ(st.stopDevice(), 0);
}

// Each failure the record explains, from a simulated device that fails that way.
TEST(Native, FailedStepsSayWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> device;
    int exitCode;
    const char* cause;
    const char* hint;  // nullptr: no common remedy to give
    bool byPath = false;  // the port named by its path instead of COM7
  };
  const Case cases[] = {
      {"silent", {"--mute"}, 3, "  cause: no answer within ", "; hint: check cable and power; try --restart"},
      {"vanished", {"--vanish-at", "1500", "--vanish-for", "60000"}, 3, "  cause: the port COM7 vanished", "by-id"},
      {"vanishedPath", {"--vanish-at", "1500", "--vanish-for", "60000"}, 3, "com7 vanished", "by-id", true},
      {"refused", {"--refuse-blank-checks", "1000"}, 4, "Blank checking  [?]\n  cause: the device refused with \"-\": its memory is not blank after erasing",
       "; hint: power the device steadily"},
  };
  for (const Case& c : cases) {
    test::DeviceStation st(std::string("why-") + c.name);
    ASSERT_TRUE(st.pack(12, {"size-keyed", {"--size-kind", "SK7", "--version", "2.14"}, "SK7"}));
    ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin", c.device));
    const test::UpdaterRun run =
        c.byPath ? st.runUpdater({(st.dir() / "com7").string(), "FULLAUTO"}) : st.runUpdater();
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.log;
    EXPECT_NE(run.log.find(c.cause), std::string::npos) << c.name << "\n" << run.log;
    if (c.hint) {
      EXPECT_NE(run.log.find(c.hint), std::string::npos) << c.name << "\n" << run.log;
    }
    // The status column keeps the panel's own texts.
    EXPECT_NE(run.log.find("[?]"), std::string::npos) << run.log;
  }
}

// A record that cannot be written (a full disk) is said on standard error and ends the
// program with its own code, whichever way the run went; the run's code is told there.
TEST(Native, ARecordThatCannotBeWrittenEndsWith74) {
  test::DeviceStation st("lostrecord");
  ASSERT_TRUE(st.pack(12, {"size-keyed", {"--size-kind", "SK7", "--version", "2.14"}, "SK7"}));
  // No device: the port cannot be opened, a run that writes its lines and ends with 2.
  const std::string err = (st.dir() / "stderr").string();
  const std::string config = "ISP_CONFIG=" + (st.dir() / "isp.ini").string();
  struct Case {
    std::string redirect;  // where the record goes
    std::string where;     // what standard error names
  };
  const Case cases[] = {
      {"--log /dev/full", "the log file '/dev/full': No space left on device"},
      {">/dev/full", "standard output: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    test::ChildProcess isp("/bin/sh", {"-c", "exec \"$0\" 7 FULLAUTO " + c.redirect + " 2>'" + err + "'",
                                       (st.dir() / "isp").string()},
                           {"QT_QPA_PLATFORM=offscreen", config});
    EXPECT_EQ(isp.wait(30s), 74);
    const std::string said = test::readFile(err);
    EXPECT_NE(said.find("isp: the record of the run cannot be written to " + c.where), std::string::npos) << said;
    EXPECT_NE(said.find("the run ended with exit code 2, the program with 74"), std::string::npos) << said;
  }
  // The same run with its record written ends with the run's own code.
  const test::UpdaterRun run = st.runUpdater({"7", "FULLAUTO", "--log", (st.dir() / "station.log").string()});
  EXPECT_EQ(run.exitCode, 2) << run.log;
}

TEST(Native, QuietGivesTheResultLineOnly) {
  test::DeviceStation st("quiet");
  ASSERT_TRUE(st.pack(12, {"size-keyed", {"--size-kind", "SK7", "--version", "2.14"}, "SK7"}));
  ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin", {"--mute"}));
  const test::UpdaterRun run = st.runUpdater({"7", "FULLAUTO", "-q"});
  EXPECT_EQ(run.exitCode, 3);
  // One line, and the run's duration in tenths of a second.
  EXPECT_TRUE(std::regex_match(run.log, std::regex("exit code 3 \\(result 3 the device did not answer\\) after [0-9]+\\.[0-9] s\n")))
      << run.log;
}

}  // namespace
}  // namespace isp

namespace isp {
namespace {

// A check compares and writes nothing: a device that differs stays as it was and the
// run ends with 7, naming the first differing block; after an update the same check
// ends with 5.
TEST(Native, CheckOnlyComparesThenTellsDiffersOrTheSame) {
  test::DeviceStation st("check");
  ASSERT_TRUE(st.pack(12, {"size-keyed", {"--size-kind", "SK7", "--version", "2.14"}, "SK7"}));
  const fs::path erased = st.dir() / "erased.bin";
  ASSERT_TRUE(st.startDevice(erased));
  const test::UpdaterRun differs = st.runUpdater({"7", "CHECK", "--log-format=json"});
  EXPECT_EQ(differs.exitCode, 7) << differs.log;
  bool named = false;
  std::istringstream in(differs.log);
  for (std::string l; std::getline(in, l);) {
    const nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_discarded() || j.value("event", "") != "line" || j.value("text", "") != "Comparing") continue;
    EXPECT_EQ(j.value("status", ""), "new") << l;
    named = j.value("cause", "").find("block 0 differs") != std::string::npos;
  }
  EXPECT_TRUE(named) << differs.log;
  for (const char* step : {"Erasing", "Writing", "Programming"})
    EXPECT_EQ(differs.log.find(step), std::string::npos) << step << " in a check:\n" << differs.log;
  EXPECT_EQ(st.stopDevice(), 0);
  EXPECT_FALSE(st.memoryHoldsImage(erased)) << "a check wrote to the device";

  const fs::path updated = st.dir() / "updated.bin";
  ASSERT_TRUE(st.startDevice(updated, {"--image", erased.string()}));
  const test::UpdaterRun update = st.runUpdater({"7", "FULLAUTO"});
  EXPECT_EQ(update.exitCode, 6) << update.log;
  for (const std::vector<std::string>& check : {std::vector<std::string>{"7", "CHECK"}, {"7", "--check"}}) {
    const test::UpdaterRun same = st.runUpdater(check);
    EXPECT_EQ(same.exitCode, 5) << check.back() << "\n" << same.log;
    EXPECT_NE(same.log.find("Comparing  [the same]"), std::string::npos) << same.log;
  }
  EXPECT_EQ(st.stopDevice(), 0);
  EXPECT_TRUE(st.memoryHoldsImage(updated));
}

}  // namespace
}  // namespace isp
