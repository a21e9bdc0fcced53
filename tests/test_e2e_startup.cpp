#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
const std::string kIsp = std::string(ISP_BIN_DIR) + "/isp";
const std::vector<std::string> kHeadless = {"QT_QPA_PLATFORM=offscreen"};

TEST(Startup, WithoutFirmwareFullAutoEndsAtOnceWithOne) {
  for (const char* mode : {"FULLAUTO", "fullautodefault"}) {
    test::ChildProcess isp(kIsp, {"3", mode}, kHeadless);
    EXPECT_EQ(isp.wait(20s), 1) << mode;
  }
}

// With a display the disabled window would wait to be closed; without one nobody can
// close it, so the program ends with its result.
TEST(Startup, WithoutFirmwareAndWithoutADisplayAutoEndsWithOne) {
  test::ChildProcess isp(kIsp, {"3", "AUTO"}, kHeadless);
  EXPECT_EQ(isp.wait(20s), 1);
}

// Runs the updater with standard error captured in `errFile`.
test::ChildProcess withStderr(const std::string& program, const std::vector<std::string>& args,
                              const std::string& errFile, const std::vector<std::string>& env) {
  std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" 2>'" + errFile + "'", program};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  return test::ChildProcess("/bin/sh", shArgs, env);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Startup, WithoutADisplayUnusableArgumentsEndAtOnceWithAUsageLine) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"COM0", "FULLAUTO"}, "'COM0'"},
      {{"0", "AUTO"}, "'0'"},
      {{"257", "FULLAUTO"}, "'257'"},
      {{"7", "FULLAUTO", "--frobnicate"}, "--frobnicate"},
      {{}, "port number"},
      {{"OVERWRITE"}, "port number"},
  };
  const std::string err = ::testing::TempDir() + "isp-e2e-usage.err";
  for (const Case& c : cases) {
    const std::string shown = c.args.empty() ? std::string("(none)") : c.args.front();
    test::ChildProcess isp = withStderr(kIsp, c.args, err, kHeadless);
    EXPECT_EQ(isp.wait(20s), 64) << shown;
    const std::string said = readText(err);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("; see isp --help\n"), std::string::npos) << said;
    EXPECT_EQ(isp.output().find("usage"), std::string::npos) << "standard output is the run's record";
  }
  std::filesystem::remove(err);
}

TEST(Startup, DisplayThatCannotBeReachedFallsBackToRunningWithoutAWindow) {
  const std::string err = ::testing::TempDir() + "isp-e2e-display.err";
  // No X server answers on display 99 here; the platform is left for the program to choose.
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=", "DISPLAY=:99", "WAYLAND_DISPLAY="};
  test::ChildProcess run = withStderr(kIsp, {"3", "FULLAUTO"}, err, env);
  EXPECT_EQ(run.wait(20s), 1);  // no firmware: the run itself goes ahead
  EXPECT_NE(readText(err).find("cannot be used"), std::string::npos) << readText(err);
  // Being without a window, unusable arguments end it as usual.
  test::ChildProcess bad = withStderr(kIsp, {"COM0"}, err, env);
  EXPECT_EQ(bad.wait(20s), 64);
  std::filesystem::remove(err);
}

// The settings file is judged before anything starts: what cannot be one ends the
// program with 1 and a message naming it; a value it cannot use is named (file,
// line, key) and the default is used.
TEST(Startup, ASettingsFileThatCannotBeOneEndsWithOneAndBadValuesAreNamed) {
  const std::string dir = ::testing::TempDir() + "isp-bad-settings";
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/fifo.ini";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {{fifo, "is a named pipe, not a plain file"},
                                                       {dir, "is a directory, not a plain file"},
                                                       {"/dev/urandom", "is a character device, not a plain file"}};
  const std::string errFile = dir + "/stderr";
  for (const auto& [path, said] : cases) {
    test::ChildProcess isp = withStderr(kIsp, {"--list-ports"}, errFile, {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + path});
    EXPECT_EQ(isp.wait(20s), 1) << path;
    EXPECT_EQ(readText(errFile), "isp: settings file " + path + " " + said + "\n");
  }
  const std::string config = dir + "/isp.ini";
  std::ofstream(config) << "[permission]\nport = 0\n";
  test::ChildProcess isp = withStderr(kIsp, {"--list-ports"}, errFile, {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + config});
  EXPECT_EQ(isp.wait(20s), 0);
  EXPECT_EQ(readText(errFile),
            "isp: settings file " + config + ", line 2: [permission] port: out of range 1..65535; 18858 is used\n");
  std::filesystem::remove_all(dir);
}

TEST(Startup, HelpAndVersionPrintAndSucceed) {
  test::ChildProcess help(kIsp, {"--help"}, kHeadless);
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_NE(help.output().find("FULLAUTODEFAULT"), std::string::npos);
  test::ChildProcess version(kIsp, {"--version"}, kHeadless);
  EXPECT_EQ(version.wait(10s), 0);
  EXPECT_NE(version.output().find(ISP_VERSION), std::string::npos);
}

}  // namespace
}  // namespace isp

namespace isp {
namespace {

// The real updater, packed with three images of unrelated devices by the packing tool.
TEST(Startup, PackedUpdaterFindsItsFirmware) {
  const std::string dir = ::testing::TempDir() + "isp-e2e-packed/";
  std::filesystem::create_directories(dir);
  const std::string pack = std::string(ISP_BIN_DIR) + "/isp-pack";
  struct Image { const char* type; const char* sizeKind; };
  const Image images[] = {{"12", "SK7"}, {"58", "legacy32"}, {"95", "SK3"}};
  std::vector<std::string> buildArgs = {"build", "--updater", kIsp, "-o", dir + "isp3"};
  for (const Image& im : images) {
    const std::string file = dir + im.type + ".bin";
    test::ChildProcess make(pack, {"image", "-o", file, "--type", im.type, "--size-kind", im.sizeKind});
    ASSERT_EQ(make.wait(30s), 0) << im.type;
    buildArgs.push_back(std::string("size-keyed:") + file);
  }
  test::ChildProcess build(pack, buildArgs);
  ASSERT_EQ(build.wait(30s), 0);

  test::ChildProcess list(pack, {"list", dir + "isp3"});
  ASSERT_EQ(list.wait(30s), 0);
  const std::string listing = list.output();
  EXPECT_NE(listing.find("type 12"), std::string::npos) << listing;
  EXPECT_NE(listing.find("type 58"), std::string::npos) << listing;
  EXPECT_NE(listing.find("type 95"), std::string::npos) << listing;
  std::size_t ok = 0;
  for (std::size_t at = listing.find("checksum ok"); at != std::string::npos; at = listing.find("checksum ok", at + 1))
    ++ok;
  EXPECT_EQ(ok, 3u) << listing;

  // With firmware the automatic run gets past start-up: no longer result 1.
  test::ChildProcess run(dir + "isp3", {"3", "FULLAUTO"}, kHeadless);
  const int code = run.wait(60s);
  EXPECT_NE(code, 1);
  EXPECT_NE(code, -1);

  // A port without a mode starts an attended run; without a display nobody is left to
  // close the window afterwards, so the program ends with the run's result.
  test::ChildProcess attended(dir + "isp3", {"3"}, kHeadless);
  const int attendedCode = attended.wait(60s);
  EXPECT_TRUE(attendedCode == 2 || attendedCode == 3) << attendedCode;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace isp

namespace isp {
namespace {

// Firmware the updater must refuse as delivered: its error, then the end, before any run.
TEST(Startup, FatalFirmwareSetErrorsEndTheProgramWithOneBeforeAnyRun) {
  struct Case {
    const char* name;
    std::vector<std::string> types;
    const char* message;
  };
  // The whole small panel family (20 stored images) and one more stored image.
  std::vector<std::string> tooMany = {"146", "147", "152", "148", "169", "171", "170", "172", "174", "175",
                                      "173", "153", "241", "243", "242", "244", "246", "248", "245", "247", "157"};
  const Case cases[] = {
      {"doubly", {"157", "158", "157"}, "Doubly defined firmware."},
      {"nospace", tooMany, "No space to load firmwares."},
  };
  const std::string pack = std::string(ISP_BIN_DIR) + "/isp-pack";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = ::testing::TempDir() + "isp-e2e-fatal-" + c.name + "/";
    std::filesystem::create_directories(dir);
    std::vector<std::string> buildArgs = {"build", "--updater", kIsp, "-o", dir + "isp"};
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      const std::string file = dir + std::to_string(i) + ".bin";
      test::ChildProcess make(pack, {"image", "-o", file, "--type", c.types[i], "--size-kind", "SK21"});
      ASSERT_EQ(make.wait(30s), 0) << c.types[i];
      buildArgs.push_back("size-keyed:" + file);
    }
    test::ChildProcess build(pack, buildArgs);
    ASSERT_EQ(build.wait(60s), 0);
    // A station's settings naming the port: a run that went ahead would open it.
    const std::string config = dir + "isp.ini";
    std::ofstream(config) << "[ports]\nCOM7 = " << dir << "com7\n";
    for (const char* mode : {"FULLAUTO", "AUTO"}) {
      test::ChildProcess run(dir + "isp", {"7", mode}, {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + config});
      EXPECT_EQ(run.wait(60s), 1) << mode;
      const std::string log = run.output();
      EXPECT_NE(log.find(std::string("dialog: ") + c.message + " -> OK"), std::string::npos) << log;
      EXPECT_EQ(log.find("Port COM7"), std::string::npos) << log;
      EXPECT_EQ(log.find("ISP mode"), std::string::npos) << log;
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace isp
