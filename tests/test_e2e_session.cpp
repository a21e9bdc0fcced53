// The real updater, packed with sample firmware, programs a simulated device on a
// pseudo-terminal in FULLAUTO mode, as a production line would run it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = ISP_BIN_DIR;

using test::readFile;

// Last line of the production-line log that is not the exit-code summary.
std::string finalStatusLine(const std::string& log) {
  std::istringstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty() && line.rfind("exit code", 0) != 0 && line.rfind("dialog:", 0) != 0) last = line;
  return last;
}

struct Station {
  fs::path dir;
  fs::path link;
  fs::path image;
  fs::path updater;
  fs::path config;

  explicit Station(const std::string& name) {
    dir = fs::path(::testing::TempDir()) / ("isp-e2e-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    link = dir / "com7";
    image = dir / "firmware.bin";
    updater = dir / "isp";
    config = dir / "isp.ini";
    std::ofstream(config) << "[ports]\nCOM7 = " << link.string() << "\n";
  }
  ~Station() { fs::remove_all(dir); }

  // Packs one image into the updater.
  void pack(const std::vector<std::string>& imageArgs, const std::string& entryKind = "size-keyed") {
    std::vector<std::string> a = {"image", "-o", image.string()};
    a.insert(a.end(), imageArgs.begin(), imageArgs.end());
    test::ChildProcess make(kBin + "/isp-pack", a);
    ASSERT_EQ(make.wait(30s), 0);
    test::ChildProcess build(kBin + "/isp-pack",
                             {"build", "--updater", kBin + "/isp", "-o", updater.string(), entryKind + ":" + image.string()});
    ASSERT_EQ(build.wait(30s), 0);
  }

  // Whether the device memory holds the image in every block that is written (each
  // processor's memory its part, for record images with a processor table).
  bool memoryHoldsImage(const std::string& type, const std::string& entryKind) {
    const std::string entry = entryKind == "head" ? "head" : "size-keyed";
    test::ChildProcess check(kBin + "/isp-pack", {"check-memory", "--image", image.string(), "--memory",
                                                  (dir / "memory.bin").string(), "--type", type, "--entry", entry});
    return check.wait(30s) == 0;
  }

  struct Run {
    int exitCode = -1;
    std::string log;
    std::string memory;
  };
  // The device (with optional start memory) and the updater with these arguments.
  Run run(const std::string& type, const std::vector<std::string>& updaterArgs,
          const std::vector<std::string>& deviceArgs = {}) {
    Run r;
    const fs::path memory = dir / "memory.bin";
    std::vector<std::string> a = {"--type", type, "--link", link.string(), "--memory-out", memory.string(), "--fast"};
    a.insert(a.end(), deviceArgs.begin(), deviceArgs.end());
    test::ChildProcess device(kBin + "/isp-devsim", a);
    for (int i = 0; i < 300 && !fs::exists(link); ++i) std::this_thread::sleep_for(10ms);
    test::ChildProcess isp(updater.string(), updaterArgs,
                           {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + config.string()});
    r.exitCode = isp.wait(240s);
    r.log = isp.output();
    device.signal(SIGTERM);
    device.wait(10s);
    r.memory = readFile(memory);
    return r;
  }
};

struct FamilyCase {
  const char* name;
  const char* type;
  std::vector<std::string> image;
  std::vector<std::string> updaterArgs;
  const char* finalLineContains;
  const char* entryKind = "size-keyed";
  const char* bothRunsShow = nullptr;  // a line every run must show (the serial number)
};

class Session : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Session, WritesTheImageThenFindsTheDeviceTheSame) {
  const FamilyCase& c = GetParam();
  Station st(c.name);
  std::vector<std::string> image = {"--type", c.type};
  image.insert(image.end(), c.image.begin(), c.image.end());
  st.pack(image, c.entryKind);

  const Station::Run first = st.run(c.type, c.updaterArgs);
  EXPECT_EQ(first.exitCode, 6) << first.log;
  EXPECT_NE(finalStatusLine(first.log).find(c.finalLineContains), std::string::npos) << first.log;
  EXPECT_TRUE(st.memoryHoldsImage(c.type, c.entryKind)) << first.log;
  if (c.bothRunsShow) {
    EXPECT_NE(first.log.find(c.bothRunsShow), std::string::npos) << first.log;
  }

  // The same device again: nothing to write.
  fs::copy_file(st.dir / "memory.bin", st.dir / "start.bin", fs::copy_options::overwrite_existing);
  for (int p = 1; fs::exists(st.dir / ("memory.bin." + std::to_string(p))); ++p)
    fs::copy_file(st.dir / ("memory.bin." + std::to_string(p)), st.dir / ("start.bin." + std::to_string(p)),
                  fs::copy_options::overwrite_existing);
  const Station::Run second = st.run(c.type, c.updaterArgs, {"--image", (st.dir / "start.bin").string()});
  EXPECT_EQ(second.exitCode, 5) << second.log;
  EXPECT_TRUE(st.memoryHoldsImage(c.type, c.entryKind));
  if (c.bothRunsShow) {
    EXPECT_NE(finalStatusLine(second.log).find(c.bothRunsShow), std::string::npos) << second.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, Session,
    ::testing::Values(
        FamilyCase{"keypad1", "1", {"--size-kind", "legacy32", "--format", "3", "--version", "2.10"}, {"7", "FULLAUTO"},
                   "firmware successfully updated"},
        FamilyCase{"gsm12", "12", {"--size-kind", "SK7", "--version", "2.14"}, {"7", "FULLAUTO"},
                   "firmware successfully updated"},
        // The "$" exchange with the restarted module's application.
        FamilyCase{"gsm12defaults", "12", {"--size-kind", "SK7", "--version", "2.14"}, {"7", "AUTODEFAULT"},
                   "Restoring default settings  [ok]"},
        // Programs itself from its memory image and greets again at 115,200 baud.
        FamilyCase{"smallPanel146", "146", {"--size-kind", "SK30", "--version", "2.14"}, {"7", "FULLAUTO"},
                   "firmware successfully updated"},
        // Reports "rdy" once programmed; its serial number is read after every session,
        // and the success line of a write follows it.
        FamilyCase{"busKeypad28", "28", {"--size-kind", "SK32", "--version", "2.14"}, {"7", "FULLAUTO"},
                   "firmware successfully updated", "size-keyed", "SN = 291"},
        // Reports "rdy" once programmed and is then read again in its loader.
        FamilyCase{"gsm29", "29", {"--size-kind", "SK9", "--version", "2.14"}, {"7", "FULLAUTO"},
                   "firmware successfully updated"},
        // Two processors, each written and compared with its own part of the image.
        FamilyCase{"secondGenPanel166", "166",
                   {"--entry", "head", "--processors", "2", "--payload", "8192", "--format", "6", "--version", "2.14"},
                   {"7", "FULLAUTO"}, "firmware successfully updated", "head"}),
    [](const ::testing::TestParamInfo<FamilyCase>& i) { return std::string(i.param.name); });

TEST(SessionFailures, PortThatCannotBeOpenedEndsWithTwo) {
  Station st("noport");
  st.pack({"--type", "12", "--size-kind", "SK7"});
  // Standard error too says why: a script may keep only that.
  const std::string err = st.config.string() + ".err";
  test::ChildProcess isp("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>'" + err + "'", st.updater.string(), "7", "FULLAUTO"},
                         {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + st.config.string()});
  EXPECT_EQ(isp.wait(60s), 2);
  EXPECT_NE(test::readFile(err).find("isp: the port could not be opened"), std::string::npos) << test::readFile(err);
}

TEST(SessionFailures, SilentDeviceEndsWithThree) {
  Station st("silent");
  st.pack({"--type", "12", "--size-kind", "SK7"});
  const Station::Run r = st.run("12", {"7", "FULLAUTO"}, {"--mute"});
  EXPECT_EQ(r.exitCode, 3) << r.log;
}

}  // namespace
}  // namespace isp
