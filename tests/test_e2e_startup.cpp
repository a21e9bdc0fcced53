#include <gtest/gtest.h>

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

TEST(Startup, WithoutFirmwareAutoKeepsTheWindowOpen) {
  test::ChildProcess isp(kIsp, {"3", "AUTO"}, kHeadless);
  EXPECT_EQ(isp.wait(1500ms), -1);  // still running: the disabled window waits to be closed
  isp.kill();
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
