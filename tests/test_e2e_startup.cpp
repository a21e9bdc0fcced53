#include <gtest/gtest.h>

#include <filesystem>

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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace isp
