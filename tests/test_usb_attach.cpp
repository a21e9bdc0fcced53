// The session getting its USB device: one device taken, several offered for choosing
// (or refused when nobody can choose), the cable awaited, a restarting keypad awaited
// down and back; the device's return after a jump into its loader; and the end of a
// module's own programming. On the virtual clock with the simulated USB bus.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/boot_entry.h"
#include "engine/usb_attach.h"
#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "usb_rig.h"

namespace isp {
namespace {

using test::UsbRig;

// Runs the attach step on the rig's own engine and device list, so after it returns a test can
// inspect the link, the status lines, the clock and the list that the step worked on.
bool attach(UsbRig& r) { return AttachUsbDevice(r.engine.e(), *r.list); }

// With no device attached this gives "(none)", so a failed attach shows up as a readable serial
// mismatch instead of a null dereference.
std::string serialOfAttached(const UsbRig& r) {
  return r.list->attached() != nullptr ? r.list->attached()->info().serialNumber : std::string("(none)");
}

TEST(UsbAttach, TheOnlyDeviceIsTakenWithoutAQuestion) {
  UsbRig r(165);
  r.plug(165, "A1");
  ASSERT_TRUE(attach(r));
  EXPECT_EQ(serialOfAttached(r), "A1");
  // The link must talk through the very object the list holds; an equal serial on another object
  // would not be enough.
  EXPECT_EQ(r.engine.link->hidDevice(), r.list->attached());
  EXPECT_EQ(r.list->chosenDeviceName(), r.list->lines()[0].text);
  EXPECT_TRUE(r.engine.status.lines.empty());
  EXPECT_FALSE(r.list->visible());
  EXPECT_EQ(r.engine.window.linkText, " " + r.list->lines()[0].device.product + "  A1");
}

TEST(UsbAttach, SeveralDevicesAreOfferedAndTheChosenOneIsTaken) {
  UsbRig r(41);
  r.plug(41, "A1");
  r.plug(41, "A2");
  bool shown = false;
  int height = 0;
  // The callback fires on the virtual clock while attach() is still waiting. The list's state is
  // copied into locals here because the list is hidden again by the time attach() returns.
  r.at(300, [&] {
    shown = r.list->visible() && r.list->enabled() && r.list->selected() == -1;
    height = r.list->geometry().height;
    r.list->chooseLine(1);
  });
  ASSERT_TRUE(attach(r));
  EXPECT_TRUE(shown);
  EXPECT_EQ(height, 32);
  EXPECT_TRUE(r.hasLine("Select USB device"));
  EXPECT_EQ(r.engine.status.last, "ok");
  EXPECT_EQ(serialOfAttached(r), "A2");
  EXPECT_FALSE(r.list->visible());
  // The rig's clock starts at 1000 and at() counts from the moment it is called, so the choice
  // falls at 1300. An earlier end would mean the attach did not wait for the operator.
  EXPECT_GE(r.engine.now(), 1000u + 300u);
}

TEST(UsbAttach, AChosenDeviceThatCannotBeOpenedEndsTheSessionSayingWhy) {
  UsbRig r(41);
  r.plug(41, "A1");
  r.plug(41, "A2");
  // The slot number is kept so that this device alone can be unplugged later; it is the third line
  // of the list, index 2.
  const int gone = r.plug(41, "A3");
  r.at(300, [&] {
    r.bus.unplug(gone);  // pulled out just before the double-click reaches the list
    r.list->chooseLine(2);
  });
  EXPECT_FALSE(attach(r));
  EXPECT_TRUE(r.hasLine("Opening the USB device"));
  EXPECT_EQ(r.engine.status.last, "ERROR");
  EXPECT_FALSE(r.list->chooseError().isOk());
  EXPECT_TRUE(r.hasLine(r.list->chooseError().message()));
  EXPECT_EQ(r.list->attached(), nullptr);
  EXPECT_EQ(r.engine.ctx.ExitCode, kResultPortFailed);
  EXPECT_FALSE(r.list->visible());
}

// One way of running with nobody there to choose. FULLAUTO sets both automatic flags, while the
// display-less case sets neither, so each route to the unattended behaviour is tried.
struct UnattendedCase {
  const char* name;
  bool autoMode, fullAutoMode, headless;
};
constexpr UnattendedCase kUnattended[] = {
    {"AUTO", true, false, false}, {"FULLAUTO", true, true, false}, {"no display", false, false, true}};

void setMode(UsbRig& r, const UnattendedCase& c) {
  r.engine.ctx.options.autoMode = c.autoMode;
  r.engine.ctx.options.fullAutoMode = c.fullAutoMode;
  r.engine.ctx.options.headless = c.headless;
}

TEST(UsbAttach, WithoutAnOperatorSeveralDevicesEndTheRunNamingThem) {
  for (const UnattendedCase& c : kUnattended) {
    SCOPED_TRACE(c.name);
    // The session type, 39, matches neither plugged device (41 and 105), yet both must count as
    // candidates and be named in the refusal.
    UsbRig r(39);
    setMode(r, c);
    r.plug(41, "A1");
    r.plug(105, "B1");
    const std::uint32_t start = r.engine.now();
    EXPECT_FALSE(attach(r));
    EXPECT_EQ(r.engine.now(), start);  // nothing awaited
    EXPECT_TRUE(r.hasLine("Several USB devices found"));
    EXPECT_TRUE(r.hasLine(" " + usbDeviceName(r.bus.listed(0))));
    EXPECT_TRUE(r.hasLine(" " + usbDeviceName(r.bus.listed(1))));
    EXPECT_FALSE(r.hasLine("Select USB device"));
    EXPECT_FALSE(r.list->visible());
    EXPECT_EQ(r.list->attached(), nullptr);
    EXPECT_EQ(r.engine.ctx.ExitCode, kResultNoDevice);
    // Only the fully automatic mode also closes the window; the other two modes just end with the
    // exit code.
    EXPECT_EQ(r.engine.window.terminated, c.fullAutoMode);
  }
}

TEST(UsbAttach, WithoutAnOperatorTheOnlyDeviceIsTaken) {
  for (const UnattendedCase& c : kUnattended) {
    SCOPED_TRACE(c.name);
    UsbRig r(39);
    setMode(r, c);
    r.plug(105, "B1");
    EXPECT_TRUE(attach(r));
    EXPECT_EQ(serialOfAttached(r), "B1");
  }
}

TEST(UsbAttach, TheCableIsAwaitedUntilADeviceIsPluggedIn) {
  UsbRig r(165);
  r.at(2000, [&] { r.plug(165, "A1"); });
  ASSERT_TRUE(attach(r));
  EXPECT_TRUE(r.hasLine("Plug the USB cable"));
  EXPECT_EQ(r.engine.status.last, "ok");
  EXPECT_EQ(serialOfAttached(r), "A1");
  EXPECT_GE(r.engine.now(), 3000u);
}

TEST(UsbAttach, DevicesPluggedInWhileTheCableIsAwaitedAreOfferedForChoosing) {
  UsbRig r(165);
  // Both devices appear within one callback, so the wait cannot see the first one alone and take
  // it without asking. The choice follows 500 ms later, when the list is on offer.
  r.at(1000, [&] {
    r.plug(165, "A1");
    r.plug(165, "A2");
  });
  r.at(1500, [&] { r.list->chooseLine(0); });
  ASSERT_TRUE(attach(r));
  EXPECT_EQ(serialOfAttached(r), "A1");
}

TEST(UsbAttach, StopEndsTheWaitForTheCable) {
  UsbRig r(165);
  // Cleared beforehand so that the check for 0 below proves a stop leaves the exit code alone,
  // unlike running out of time, which sets kResultNoDevice.
  r.engine.ctx.ExitCode = 0;
  // stopAt() takes an absolute clock time, whereas at() takes a delay. The stop therefore comes at
  // 5000, and the wait must notice it within 100 ms.
  r.engine.stopAt(5000);
  EXPECT_FALSE(attach(r));
  EXPECT_TRUE(r.engine.ctx.flags.Cancelled);
  EXPECT_EQ(r.engine.ctx.ExitCode, 0u);
  EXPECT_LT(r.engine.now(), 5100u);
}

TEST(UsbAttach, WithoutAnOperatorTheCableIsAwaitedForThePowerCycleWait) {
  for (const UnattendedCase& c : kUnattended) {
    SCOPED_TRACE(c.name);
    UsbRig r(165);
    setMode(r, c);
    // The limit is given in milliseconds and reported in seconds: 20000 becomes "within 20 s" in
    // the message checked below.
    r.engine.ctx.options.powerCycleWaitMs = 20000;
    const std::uint32_t start = r.engine.now();
    EXPECT_FALSE(attach(r));
    EXPECT_NEAR(static_cast<double>(r.engine.now() - start), 20000.0, 300.0);
    EXPECT_TRUE(r.hasLine("Plug the USB cable"));
    EXPECT_TRUE(r.hasLine("No USB device plugged in within 20 s"));
    EXPECT_EQ(r.engine.status.last, "ERROR");
    EXPECT_EQ(r.engine.ctx.ExitCode, kResultNoDevice);
    EXPECT_EQ(r.engine.window.terminated, c.fullAutoMode);
  }
}

// A keypad reached over USB (type 159; its model speaks like a type 41 module).
sim::DeviceSettings keypadModel() {
  sim::DeviceSettings s;
  s.type = 41;
  return s;
}

TEST(UsbAttach, ARestartingKeypadIsAwaitedDownAndBack) {
  UsbRig r(159, keypadModel());
  // This flag makes attach() expect the keypad to restart, so a device that is already present is
  // first watched for leaving instead of being taken at once.
  r.engine.e().ps.afterUpdatePass = true;
  const int slot = r.plug(159, "K1", {}, 41);
  r.at(1000, [&] { r.bus.unplug(slot); });
  r.at(6000, [&] { r.bus.replug(slot); });
  ASSERT_TRUE(attach(r));
  const std::vector<std::string> lines = r.engine.status.texts();
  const auto down = std::find(lines.begin(), lines.end(), "Waiting for USB self down");
  ASSERT_NE(down, lines.end());
  // The search begins at the "self down" line rather than at the start, so it also proves the
  // order of the two messages.
  EXPECT_NE(std::find(down, lines.end(), "Waiting for end of programming"), lines.end());
  EXPECT_EQ(r.engine.status.last, "ok");
  EXPECT_EQ(serialOfAttached(r), "K1");
  // The clock starts at 1000 and the keypad is back 6000 later, so finishing before 7000 would
  // mean the device was taken before its return.
  EXPECT_GE(r.engine.now(), 7000u);
  // The progress bar's full scale is the keypad's 30 s.
  ASSERT_FALSE(r.engine.status.progress.empty());
  EXPECT_EQ(r.engine.status.progress.back().second, 30000);
}

TEST(UsbAttach, AKeypadThatDoesNotComeBackEndsTheSessionAfterItsLimit) {
  UsbRig r(159, keypadModel());
  r.engine.e().ps.afterUpdatePass = true;
  const int slot = r.plug(159, "K1", {}, 41);
  r.at(1000, [&] { r.bus.unplug(slot); });
  const std::uint32_t start = r.engine.now();
  EXPECT_FALSE(attach(r));
  // The 30 s limit counts from the keypad's departure, not from the start of the attach: 1000 ms
  // until it leaves plus 30000 ms of waiting.
  EXPECT_NEAR(static_cast<double>(r.engine.now() - start), 1000.0 + 30000.0, 400.0);
  EXPECT_EQ(r.list->attached(), nullptr);
}

TEST(UsbAttach, AKeypadThatStaysIsReportedButTaken) {
  UsbRig r(159, keypadModel());
  r.engine.e().ps.afterUpdatePass = true;
  r.plug(159, "K1", {}, 41);
  ASSERT_TRUE(attach(r));
  EXPECT_TRUE(r.hasLine("Waiting for USB self down"));
  // Lower-case "error" marks a step that failed without ending the session; the attaches that give
  // up finish with "ERROR" instead.
  EXPECT_EQ(r.engine.status.last, "error");
  // 250 looks 50 ms apart.
  EXPECT_GE(r.engine.now(), 1000u + 12500u);
  EXPECT_EQ(serialOfAttached(r), "K1");
}

// ---- the device's return after its jump into the loader ---------------------------

struct JumpCase {
  const char* name;
  // Serial number the device carries when it reappears; the session's own serial is set in each
  // test, and only a match lets it go on.
  const char* returnsAs;
  bool reached;
};

TEST(UsbReturnAfterJump, TheWakeUpGoesOnOnlyWithTheSameDevice) {
  const JumpCase cases[] = {{"same serial", "Q1", true}, {"other serial", "Q9", false}};
  for (const JumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig r(131);
    const int slot = r.plugSessionDevice("Q1");
    ASSERT_TRUE(attach(r));
    // The new identity has to be set before the jump, because the device leaves and returns while
    // enterBootLoader() is running.
    r.bus.returnAs(slot, {c.returnsAs, {}});
    const UsbReturn hook = usbReturnFor(r.engine.e(), *r.list);
    const WakeResult w = enterBootLoader(r.engine.e(), &hook);
    EXPECT_EQ(w.outcome == WakeOutcome::Reached, c.reached);
    // The model restarts in both cases, which shows that the second one fails because of the
    // foreign serial and not because the jump was missed.
    EXPECT_EQ(r.engine.model->restarts(), 1);  // it took its jump and left
    EXPECT_EQ(r.list->attached() != nullptr, c.reached);
    // A departure caused by the jump is expected and must not count as a pulled cable, which would
    // set Cancelled.
    EXPECT_FALSE(r.engine.ctx.flags.Cancelled);
    if (c.reached) {
      EXPECT_EQ(serialOfAttached(r), "Q1");
    }
  }
}

TEST(UsbReturnAfterJump, AModuleDroppedAfterItsReadyTextIsAwaitedBack) {
  const JumpCase cases[] = {{"same serial", "M1", true}, {"other serial", "M2", false}};
  for (const JumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig r(41);
    const int slot = r.plugSessionDevice("M1");
    ASSERT_TRUE(attach(r));
    r.bus.returnAs(slot, {c.returnsAs, {}});
    Link& link = *r.engine.link;
    // The jump command is written by hand instead of through enterBootLoader(), so the test can
    // stop right after the ready text and exercise awaitUsbReturn() by itself.
    link.WriteBlock(contract::bytesFor(contract::kJumpCommands, 41), 0);
    std::string text;
    // Text is collected across ticks, so a ready message split between reports is still found.
    // After 50 ticks the loop gives up and the assertion below fails instead of hanging.
    for (int i = 0; i < 50 && text.find("ISP-Ready") == std::string::npos; ++i) {
      link.Tick();
      Byte b = 0;
      while (link.ReceiveByte(b)) text.push_back(static_cast<char>(b));
    }
    ASSERT_NE(text.find("ISP-Ready"), std::string::npos);
    // Takes the device away from the link, so a non-null device there afterwards can only have
    // been put back by awaitUsbReturn().
    link.attachHid(nullptr);
    const std::uint32_t start = r.engine.now();
    EXPECT_EQ(awaitUsbReturn(r.engine.e(), *r.list, 14700), c.reached);
    EXPECT_FALSE(r.engine.aborted());
    if (c.reached) {
      EXPECT_LT(r.engine.now() - start, 4000u);
      EXPECT_EQ(link.hidDevice(), r.list->attached());
      EXPECT_FALSE(r.list->awaitingReturn());
    } else {
      // A device with another serial does not cut the wait short: the whole 14700 ms is spent in
      // case the right one still appears.
      EXPECT_GE(r.engine.now() - start, 14700u);
      EXPECT_EQ(link.hidDevice(), nullptr);
    }
  }
}

TEST(UsbReturnAfterJump, PullingOutTheDeviceDuringTheRunStopsIt) {
  UsbRig r(165);
  const int slot = r.plugSessionDevice("C1");
  ASSERT_TRUE(attach(r));
  r.at(500, [&] { r.bus.unplug(slot); });
  const std::uint32_t start = r.engine.now();
  // Nothing is being awaited back here, so the unplugging at 500 ms must break off this 5000 ms
  // wait almost at once and raise both stop flags.
  r.engine.link->WaitMs(5000, false);
  EXPECT_LT(r.engine.now() - start, 600u);
  EXPECT_TRUE(r.engine.ctx.flags.AbortRequested);
  EXPECT_TRUE(r.engine.ctx.flags.Cancelled);
  EXPECT_EQ(r.engine.link->hidDevice(), nullptr);
}

// ---- the end of a module's own programming ------------------------------------------

// A chained input report carrying text, as the module sends it.
void sendText(Link& link, const std::string& text) {
  // Three header bytes leave room for 60 characters of text, and the copy below does not check
  // this. Unused bytes stay zero.
  std::uint8_t data[63] = {};
  data[0] = 0x80;  // first and last report of its chain
  // The text length follows as 16 bits, high byte first: "xxOK:ETH" has 8 characters and gives 0,
  // 8.
  data[1] = static_cast<std::uint8_t>(text.size() >> 8);
  data[2] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), data + 3);
  // Handed straight to the link, so the text arrives without the simulated bus or model having to
  // produce it.
  link.onHidReport(1, data, sizeof data);
}

struct ReportCase {
  std::uint16_t type;
  const char* sent;
  const char* shown;  // empty: nothing shown
};

TEST(UsbEndOfProgramming, PlusModulesReportWhatTheyUpdated) {
  // The marker is found behind leading characters or a line break. The last two rows must stay
  // silent: "OK:ET" is not accepted for type 131, though the two-letter "QX" is for 154, and type
  // 165 ignores a text that 131 and 144 report.
  const ReportCase cases[] = {{131, "xxOK:ETH", "ETH updated"},
                              {154, "OK:QX", "QX updated"},
                              {191, "\r\nOK:TOLVA", "TOLVA updated"},
                              {144, "OK:ETH", "ETH updated"},
                              {131, "OK:ET", ""},
                              {165, "OK:ETH", ""}};
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.sent);
    UsbRig r(c.type);
    const int slot = r.plugSessionDevice("P1");
    ASSERT_TRUE(attach(r));
    r.engine.e().ps.waitLimit = 90000;
    // The report has to arrive while the module is still attached, hence 1 ms, well before the
    // unplugging at 100 ms.
    r.at(1, [&] { sendText(*r.engine.link, c.sent); });
    r.at(100, [&] { r.bus.unplug(slot); });
    r.at(4000, [&] { r.bus.replug(slot); });
    ASSERT_TRUE(WaitUsbEndOfProgramming(r.engine.e(), *r.list));
    if (*c.shown != '\0') {
      EXPECT_EQ(r.engine.status.last, c.shown);
      // The report is put in as the result of a status line that has no text of its own.
      EXPECT_EQ(r.engine.status.lines.back().text, "");
    } else {
      EXPECT_TRUE(r.engine.status.last.empty());
    }
  }
}

TEST(UsbEndOfProgramming, TheModuleLeavingAndComingBackCompletesTheWait) {
  UsbRig r(105);
  const int slot = r.plugSessionDevice("M1");
  ASSERT_TRUE(attach(r));
  r.engine.e().ps.waitLimit = 32000;
  r.at(100, [&] { r.bus.unplug(slot); });
  r.at(8000, [&] { r.bus.replug(slot); });
  const std::uint32_t start = r.engine.now();
  ASSERT_TRUE(WaitUsbEndOfProgramming(r.engine.e(), *r.list));
  // The module is back at 8000 ms and at least another 500 ms must pass before the wait completes;
  // the module that never leaves, in the next test, gets the same pause.
  EXPECT_GE(r.engine.now() - start, 8000u + 500u);
  EXPECT_LT(r.engine.now() - start, 9000u);
  // The link loses its device at 100 ms, but during this wait that is part of the normal course
  // and must not stop the run.
  EXPECT_FALSE(r.engine.ctx.flags.AbortRequested);
  EXPECT_FALSE(r.engine.ctx.flags.Cancelled);
  EXPECT_FALSE(r.list->awaitingReturn());
  EXPECT_EQ(serialOfAttached(r), "M1");
  EXPECT_EQ(r.engine.status.progress.back().second, 32000);
}

TEST(UsbEndOfProgramming, AModuleThatStaysIsSpokenToAfterAPause) {
  UsbRig r(41);
  r.plugSessionDevice("M1");
  ASSERT_TRUE(attach(r));
  r.engine.e().ps.waitLimit = 32000;
  const std::uint32_t start = r.engine.now();
  ASSERT_TRUE(WaitUsbEndOfProgramming(r.engine.e(), *r.list));
  EXPECT_GE(r.engine.now() - start, 500u);
  // The 32000 ms limit plays no part when the module never leaves: the wait succeeds after the
  // pause alone.
  EXPECT_LT(r.engine.now() - start, 700u);
  EXPECT_FALSE(r.list->awaitingReturn());
}

struct EndCase {
  const char* name;
  const char* returnsAs;  // null: never comes back
  bool stop;
};

TEST(UsbEndOfProgramming, TheWaitEndsAtItsLimitOrOnStop) {
  const EndCase cases[] = {
      {"never back", nullptr, false}, {"back as another device", "Z9", false}, {"Stop", nullptr, true}};
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig r(165);
    r.engine.ctx.options.fullAutoMode = true;
    const int slot = r.plugSessionDevice("C1");
    ASSERT_TRUE(attach(r));
    r.engine.e().ps.waitLimit = 120000;
    r.at(100, [&] { r.bus.unplug(slot); });
    if (c.returnsAs != nullptr) {
      // Set before the replug at 5000 ms, so the same slot comes back with serial "Z9" and has to
      // be treated as a stranger.
      r.bus.returnAs(slot, {c.returnsAs, {}});
      r.at(5000, [&] { r.bus.replug(slot); });
    }
    if (c.stop) r.engine.stopAt(r.engine.now() + 10000);
    const std::uint32_t start = r.engine.now();
    EXPECT_FALSE(WaitUsbEndOfProgramming(r.engine.e(), *r.list));
    // The stranger appearing at 5000 ms neither completes nor shortens the wait, so both cases
    // without a stop run the full 120000 ms.
    const double expected = c.stop ? 10000.0 : 120000.0;
    EXPECT_NEAR(static_cast<double>(r.engine.now() - start), expected, 300.0);
    EXPECT_FALSE(r.list->awaitingReturn());
    EXPECT_EQ(r.list->attached(), nullptr);
    // Running out of time requests an abort just as a stop does, so the flag is expected in all
    // three cases.
    EXPECT_TRUE(r.engine.ctx.flags.AbortRequested);
  }
}

}  // namespace
}  // namespace isp
