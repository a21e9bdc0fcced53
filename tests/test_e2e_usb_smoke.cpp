// The program itself with its hidapi backend on this machine: a USB device type with
// nothing of the maker's plugged in ends an automatic run with a result code and a
// line saying what it waited for, instead of waiting for ever.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;

TEST(UsbSmoke, FullAutoWithoutTheDeviceEndsWithThree) {
  const std::string dir = ::testing::TempDir() + "isp-e2e-usb/";
  std::filesystem::create_directories(dir);
  const std::string pack = std::string(ISP_BIN_DIR) + "/isp-pack";
  test::ChildProcess image(pack, {"image", "-o", dir + "165.bin", "--type", "165", "--size-kind", "SK33"});
  ASSERT_EQ(image.wait(30s), 0);
  test::ChildProcess build(pack, {"build", "--updater", std::string(ISP_BIN_DIR) + "/isp", "-o", dir + "isp",
                                  "size-keyed:" + dir + "165.bin"});
  ASSERT_EQ(build.wait(30s), 0);
  // An unlikely vendor, so a device of the maker that happens to be plugged in here
  // cannot change the outcome; the wait for the cable is kept short.
  const std::string config = dir + "isp.ini";
  std::ofstream(config) << "[usb]\nvendor_id = 0xFFFE\n[session]\npower_cycle_wait_s = 2\n";

  test::ChildProcess run(dir + "isp", {"3", "FULLAUTO"}, {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + config});
  EXPECT_EQ(run.wait(60s), 3);
  const std::string out = run.output();
  EXPECT_NE(out.find("Plug the USB cable"), std::string::npos) << out;
  EXPECT_EQ(out.find("not supported by this build"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace isp
