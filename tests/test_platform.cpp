/*
 * Checks the platform layer piece by piece: settings parsing and lookup, random bytes, dialog
 * styles, and the fake clock and pump. The tests share no objects. The settings tests go through
 * text or a temporary file, while the timing test drives virtual time by hand, so its tick counts
 * are exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>
#include <fstream>

#include "fake_platform.h"
#include "platform/dialogs.h"
#include "platform/settings.h"
#include "platform/system_random.h"

namespace isp {
namespace {

TEST(Settings, ParsesSectionsCaseInsensitivelyAndKeepsValues) {
  Settings s;
  s.parse("; comment\n[Ports]\nCOM3 = /dev/ttyUSB0\ncom7=/tmp/pty7\n\n[Permission]\nport=18858\nhost = 127.0.0.1 \n");
  EXPECT_EQ(s.get("ports", "com3"), "/dev/ttyUSB0");
  EXPECT_EQ(s.get("PORTS", "COM7"), "/tmp/pty7");
  EXPECT_EQ(s.getInt("permission", "port", 0), 18858);
  EXPECT_EQ(s.get("permission", "host"), "127.0.0.1");
  EXPECT_EQ(s.get("permission", "missing", "dflt"), "dflt");
  // The value starts with digits, yet the fallback comes back: a number must fill the whole value.
  EXPECT_EQ(s.getInt("permission", "host", -1), -1);  // not a number
  const auto ports = s.section("ports");
  ASSERT_EQ(ports.size(), 2u);
  // Lookup ignores case, but the listing keeps file order and the key as written.
  EXPECT_EQ(ports[0].first, "COM3");
  EXPECT_EQ(ports[1].second, "/tmp/pty7");
}

TEST(Settings, DefaultPathFollowsIspConfig) {
  const std::string path = ::testing::TempDir() + "isp-settings-test.ini";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // loadDefault reads it.
  std::ofstream(path) << "[usb]\nvendor_id=0x1234\n";
  ::setenv("ISP_CONFIG", path.c_str(), 1);
  EXPECT_EQ(Settings::defaultPath(), path);
  Settings s;
  ASSERT_TRUE(s.loadDefault());
  EXPECT_EQ(s.getInt("usb", "vendor_id", 0), 0x1234);
}

// Every byte asked for is filled: a draw that came back short would leave the rest of
// a nonce or seed at a known value.
TEST(SystemRandom, FillsEveryByteAndDiffersFromDrawToDraw) {
  std::vector<Byte> big(1 << 20, 0), a(16, 0), b(16, 0);
  ASSERT_TRUE(systemRandom(big));
  std::array<bool, 256> seen{};
  for (Byte x : big) seen[x] = true;
  // With about 4096 expected hits per value in 1 MiB, a missing one by chance is practically
  // impossible.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
  // The last bytes too, not only the first call's share.
  EXPECT_NE(std::count(big.end() - 64, big.end(), Byte{0}), 64);
  ASSERT_TRUE(systemRandom(a));
  ASSERT_TRUE(systemRandom(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(systemRandom(std::span<Byte>()));
}

TEST(Dialogs, KindsMapToIconAndButtons) {
  struct Case { int kind; DialogIcon icon; DialogButtons buttons; };
  const Case cases[] = {
      {0, DialogIcon::Information, DialogButtons::Ok},
      {1, DialogIcon::Confirmation, DialogButtons::YesNo},
      {2, DialogIcon::Warning, DialogButtons::YesNo},
      {3, DialogIcon::Confirmation, DialogButtons::YesNoYesToAll},
      {4, DialogIcon::Warning, DialogButtons::YesNoYesToAll},
  };
  for (const Case& c : cases) {
    const DialogStyle s = dialogStyleOfKind(c.kind);
    EXPECT_EQ(s.icon, c.icon) << c.kind;
    EXPECT_EQ(s.buttons, c.buttons) << c.kind;
  }
}

TEST(FakePlatform, VirtualClockMovesOnlyWhenIdlingAndRunsScheduledActions) {
  test::VirtualClock clock;
  test::FakePump pump(clock);
  bool fired = false;
  int timer = 0;
  pump.at(clock.tickCount() + 50, [&] { fired = true; });
  pump.setTimer(100, [&] { ++timer; });
  const auto start = clock.tickCount();
  while (!fired) {
    pump.processMessages();
    pump.idle(1);
  }
  // The action runs in the pass at tick 50, and the idle after it adds one more before the loop
  // looks at fired.
  EXPECT_EQ(clock.tickCount() - start, 51u);
  for (int i = 0; i < 300; ++i) {
    pump.processMessages();
    pump.idle(1);
  }
  // Passes run up to tick 350 from the start, so the 100 ms timer is due at 100, 200 and 300.
  EXPECT_EQ(timer, 3);
}

}  // namespace
}  // namespace isp
