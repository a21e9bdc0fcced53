// The programs as a Linux user meets them: versions, ports by path, the port listing.
#include <gtest/gtest.h>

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

TEST(Native, AnUpdaterWithoutFirmwareSaysSo) {
  const std::string err = ::testing::TempDir() + "isp-e2e-nofirmware.err";
  test::ChildProcess isp("/bin/sh", {"-c", "exec \"$0\" 3 FULLAUTO 2>'" + err + "'", std::string(ISP_BIN_DIR) + "/isp"},
                         kHeadless);
  EXPECT_EQ(isp.wait(20s), 1);
  EXPECT_NE(test::readFile(err).find("No firmware in this program"), std::string::npos) << test::readFile(err);
  fs::remove(err);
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

}  // namespace
}  // namespace isp
