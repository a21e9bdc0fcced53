// The real services behind start-up and the Program command, as the program wires them.
#include <gtest/gtest.h>

#include "link/device_contract.h"
#include "app/app_services.h"
#include "fake_dialogs.h"
#include "fake_platform.h"
#include "fake_window.h"
#include "platform/selection_dialogs.h"
#include "platform/status_screen.h"

namespace isp {
namespace {

// Answers each selection dialog with Cancel at once and leaves the model untouched, so a test can
// hand attachSession a selection object without anything waiting for a user.
class NoSelection : public SelectionDialogs {
 public:
  ModalResult showChoose(ChooseDialogModel&) override { return ModalResult::Cancel; }
  ModalResult showAddress(AddressDialogModel&) override { return ModalResult::Cancel; }
  ModalResult showExpanders(ExpanderDialogModel&) override { return ModalResult::Cancel; }
};

// Anything but a usable number of seconds falls back to 120000 ms: a missing key, zero, a
// negative, a word, 86401, or the key under another section. A usable value is multiplied by 1000,
// so 30 gives 30000. Section and key names match in any letter case.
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

// The session gets the system's wake-up latency request unless the settings say 0.
TEST(AppServices, WakeUpLatencyIsHeldUnlessTheSettingsSayNo) {
  struct Case { const char* text; bool held; };
  // Only a 0 under the session section turns the request off; 2, the word "off" and a 0 under
  // [ports] all leave it held.
  const Case cases[] = {
      {"", true},
      {"[session]\nhold_wake_latency = 1\n", true},
      {"[Session]\nHold_Wake_Latency=0\n", false},
      {"[session]\nhold_wake_latency = 2\n", true},
      {"[session]\nhold_wake_latency = off\n", true},
      {"[ports]\nhold_wake_latency = 0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Settings settings;
    // Set before parse, so that a warning raised while reading the odd values goes nowhere.
    settings.onWarning = [](const std::string&) {};
    settings.parse(c.text);
    EXPECT_EQ(holdsWakeLatency(settings), c.held);
    IspContext ctx;
    test::FakeWindow window;
    StatusScreen status;
    test::FakeDialogs dialogs;
    test::VirtualClock clock;
    test::FakePump pump{clock};
    const DeviceContract contract;
    AppServices services(ctx, window, status, dialogs, settings, clock, pump, "", {}, contract);
    NoSelection selection;
    services.attachSession(selection, {}, {});
    // The engine is looked at only after attachSession; a null one ends the test here, before the
    // next line dereferences it.
    ASSERT_NE(services.engine(), nullptr);
    // A null wakeLatency is how the session sees that no request is to be held.
    EXPECT_EQ(services.engine()->s.wakeLatency != nullptr, c.held);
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
  // The keep-alive is started directly on the link, with no session attached, so endUsbSession
  // alone has to bring the tick count back to 0.
  services.link().startKeepAlive(3);  // a session that ended inside the loader
  services.endUsbSession();
  EXPECT_EQ(services.link().keepAliveTicks(), 0);
}

}  // namespace
}  // namespace isp
