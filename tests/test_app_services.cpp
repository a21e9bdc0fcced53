// The real services behind start-up and the Program command, as the program wires them.
#include <gtest/gtest.h>

#include "link/device_contract.h"
#include "app/app_services.h"
#include "fake_dialogs.h"
#include "fake_platform.h"
#include "fake_window.h"
#include "platform/status_screen.h"

namespace isp {
namespace {

TEST(Settings, PowerCycleWaitComesFromTheSessionSection) {
  struct Case { const char* text; std::uint32_t ms; };
  const Case cases[] = {
      {"", 120000},
      {"[session]\npower_cycle_wait_s = 30\n", 30000},
      {"[Session]\nPower_Cycle_Wait_S=600\n", 600000},
      {"[session]\npower_cycle_wait_s = 0\n", 120000},  // 0 would mean no end
      {"[session]\npower_cycle_wait_s = -5\n", 120000},
      {"[session]\npower_cycle_wait_s = soon\n", 120000},
      {"[session]\npower_cycle_wait_s = 86401\n", 120000},
      {"[ports]\npower_cycle_wait_s = 30\n", 120000},
  };
  for (const Case& c : cases) {
    Settings s;
    s.parse(c.text);
    EXPECT_EQ(powerCycleWaitMsOf(s), c.ms) << c.text;
  }
}

TEST(AppServices, TheKeepAliveEndsWithEverySession) {
  IspContext ctx;
  test::FakeWindow window;
  StatusScreen status;
  test::FakeDialogs dialogs;
  Settings settings;
  test::VirtualClock clock;
  test::FakePump pump{clock};
  AppServices services(ctx, window, status, dialogs, settings, clock, pump, "", {}, DeviceContract{});
  services.link().KeepAliveTicks = 3;  // a session that ended inside the loader
  services.endUsbSession();
  EXPECT_EQ(services.link().KeepAliveTicks, 0);
}

}  // namespace
}  // namespace isp
