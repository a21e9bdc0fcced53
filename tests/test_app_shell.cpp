/*
 * Drives the shell through a whole program run without real hardware or a real window. A test sets
 * up images and an `answer`, then calls startUp, IprogramClick or IstopClick. The shell calls
 * Programowanie for a session, which passes control to `answer`, and that writes ExitCode and
 * deviceReached into the IspContext that shell and services share. Afterwards the test reads that
 * context, the calls the doubles recorded and the status screen. The first tests need none of
 * this: they check the parsing of command-line words directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/isp_shell.h"
#include "fake_platform.h"
#include "platform/status_screen.h"

namespace isp {
namespace {

TEST(CommandLine, PortNumber) {
  // A port is accepted from 1 to 256 and only when the whole word is digits. Leading zeros are
  // fine, so "003" gives 3, while "3x", "-3", an empty word and a number too large for an int give
  // no value.
  struct Case { std::string arg; std::optional<int> port; };
  const Case cases[] = {{"3", 3},       {"1", 1},     {"256", 256}, {"0", {}},   {"257", {}},
                        {"COM3", {}},   {"3x", {}},   {"", {}},     {"-3", {}},  {"003", 3},
                        {"99999999999999999999", {}}};
  for (const Case& c : cases) EXPECT_EQ(parsePortNumber(c.arg), c.port) << c.arg;
  EXPECT_EQ(portNameOf(3), "COM3");
  EXPECT_EQ(portNameOf(256), "COM256");
}

TEST(CommandLine, AutoWords) {
  struct Case { std::string word; bool full, defaults; };
  // An unknown word still switches autoMode on; only the full and defaults flags depend on the
  // spelling. Case is ignored, but the match is exact: the trailing space in "FULLAUTO " costs it
  // the full flag.
  const Case cases[] = {
      {"AUTO", false, false},          {"FULLAUTO", true, false},
      {"AUTODEFAULT", false, true},    {"FULLAUTODEFAULT", true, true},
      {"fullautodefault", true, true}, {"FullAuto", true, false},
      {"whatever", false, false},      {"FULLAUTO ", false, false},
  };
  for (const Case& c : cases) {
    SessionOptions o;
    applyAutoWord(c.word, o);
    EXPECT_TRUE(o.autoMode) << c.word;
    EXPECT_EQ(o.fullAutoMode, c.full) << c.word;
    EXPECT_EQ(o.defaultsMode, c.defaults) << c.word;
    EXPECT_EQ(isFullAutoWord(c.word), c.full) << c.word;
  }
}

TEST(CommandLine, HelpAndVersionAreNotPortNumbers) {
  EXPECT_EQ(infoRequestOf({"--help"}), InfoRequest::Help);
  // The request is found behind a port number too, not just as the first word.
  EXPECT_EQ(infoRequestOf({"3", "--version"}), InfoRequest::Version);
  EXPECT_EQ(infoRequestOf({"3", "AUTO"}), InfoRequest::None);
  EXPECT_NE(helpText().find("FULLAUTODEFAULT"), std::string::npos);
}

// Records calls as text in the order they arrive, so a test can ask for the first and the last.
// Overrides with an empty body leave no trace, and requestTerminate just sets a flag, so the
// shell's code runs on after it.
struct FakeWindow : WindowHost {
  std::vector<std::string> calls;
  bool terminated = false;
  void AllDisable(bool lockAll) override { calls.push_back(lockAll ? "AllDisable(all)" : "AllDisable"); }
  void AllEnable(bool restore) override { calls.push_back(restore ? "AllEnable(restore)" : "AllEnable"); }
  void showFirmwareTitle(const std::string&) override {}
  void setLinkText(const std::string&) override {}
  void setMainWindowEnabled(bool on) override { calls.push_back(on ? "window on" : "window off"); }
  void enableApplication() override { calls.push_back("enableApplication"); }
  void hideOpenCommand() override { calls.push_back("hideOpen"); }
  void bringToFront() override {}
  void requestTerminate() override { terminated = true; }
};

// The session double: each image has a device type; `answer` decides what a session does.
struct FakeServices : ShellServices {
  // The same object the shell works on; what a session writes here is what the shell sees when the
  // session returns.
  IspContext& ctx;
  std::vector<std::uint16_t> imageTypes;
  std::function<void(FakeServices&)> answer;
  std::vector<std::string> ports;  // selected ports, "" = none
  std::vector<std::uint16_t> sessions;  // RunImageIndex of each session
  bool rs485 = false;
  int portClosed = 0;
  int usbChanged = 0;

  explicit FakeServices(IspContext& c) : ctx(c) {}
  void ReadFiles() override {}
  void openFirstImage() override {
    if (!imageTypes.empty()) ctx.firmware.currentType = imageTypes[0];
  }
  bool hasLoadedImage() const override { return !imageTypes.empty(); }
  bool hasImageForType(std::uint16_t t) const override {
    return std::find(imageTypes.begin(), imageTypes.end(), t) != imageTypes.end();
  }
  // RunImageIndex counts from 1, so the caller has to set it before the call. With three images, 1
  // to 3 each run a session; 4 resets the index to 0 and returns without recording one, leaving
  // ExitCode as the previous session set it.
  void Programowanie() override {
    // Cleared on entry, so a session whose `answer` does not set it counts as one where the device
    // stayed silent.
    ctx.deviceReached = false;
    if (ctx.firmware.RunImageIndex > imageTypes.size()) {  // the set is exhausted
      ctx.firmware.RunImageIndex = 0;
      return;
    }
    sessions.push_back(ctx.firmware.RunImageIndex);
    ctx.firmware.currentType = imageTypes[ctx.firmware.RunImageIndex - 1];
    if (answer) answer(*this);
  }
  void setSelectedPort(const std::string& name) override { ports.push_back(name); }
  void selectNoPort() override { ports.push_back(""); }
  bool rs485Checked() const override { return rs485; }
  void RSdone() override { ++portClosed; }
  void endUsbSession() override {}
  void fireUsbDeviceChange() override { ++usbChanged; }
  // Type 190 stands for the USB devices here; the two Stop tests differ in their expected device
  // list rebuild because of it.
  bool usesHid(std::uint16_t t) const override { return t == 190; }
  void clearSerialOverride() override { serialOverride = 0; }
  std::uint8_t serialOverride = 0;
};

// Members are built in the order they are declared: services binds to ctx, and shell binds to
// everything above it, so shell has to stay below them.
struct Shell : ::testing::Test {
  IspContext ctx;
  FakeWindow window;
  StatusScreen status;
  FakeServices services{ctx};
  test::VirtualClock clock;
  IspShell shell{ctx, window, status, services, clock};

  Shell() {
    // 536 by 208 in cells of 8 by 16 makes 67 columns and 13 rows. The tests that look for "ERROR"
    // and "?" at the right edge depend on the 67.
    status.setSurface({67 * 8, 13 * 16, 8, 16});
    status.AMclear();
  }
  // A device that does not answer: result 3.
  std::function<void(FakeServices&)> silent = [this](FakeServices& s) {
    status.AMadd("Waiting for the device");
    s.ctx.ExitCode = kResultNoDevice;
  };
};

TEST_F(Shell, NoFirmwareFullAutoEndsAtOnceWithOne) {
  shell.startUp({"3", "FULLAUTO"});
  EXPECT_EQ(ctx.ExitCode, 1u);
  EXPECT_TRUE(window.terminated);
  EXPECT_TRUE(services.sessions.empty());
  EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), "AllDisable(all)"), window.calls.end());
}

TEST_F(Shell, NoFirmwareOtherwiseStaysOpenAndDisabled) {
  // "fullautox" is not a full-auto word, so it behaves like AUTO and the window stays open for the
  // user.
  for (const auto& args : std::vector<std::vector<std::string>>{{"3", "AUTO"}, {"3"}, {}, {"3", "fullautox"}}) {
    IspContext c;
    // A new window for each argument list, otherwise front() and back() would mix the calls of
    // several starts.
    FakeWindow w;
    FakeServices s(c);
    IspShell sh(c, w, status, s, clock);
    sh.startUp(args);
    EXPECT_EQ(c.ExitCode, 1u);
    EXPECT_FALSE(w.terminated);
    EXPECT_EQ(w.calls.front(), "hideOpen");
    EXPECT_EQ(w.calls.back(), "enableApplication");
  }
}

TEST_F(Shell, PortAloneStartsAnAttendedRunAndStaysOpen) {
  services.imageTypes = {12};
  services.answer = [](FakeServices& s) {
    EXPECT_FALSE(s.ctx.options.autoMode);
    s.ctx.deviceReached = true;
    s.ctx.ExitCode = kResultWritten;
  };
  shell.startUp({"3"});
  // The empty name is the selectNoPort call that follows, so the port from the command line does
  // not stay selected.
  EXPECT_EQ(services.ports, (std::vector<std::string>{"COM3", ""}));
  EXPECT_EQ(services.sessions.size(), 1u);
  EXPECT_FALSE(window.terminated);
  EXPECT_EQ(ctx.ExitCode, 6u);
}

TEST_F(Shell, AutoRunThatEndsNormallyEndsTheProgram) {
  services.imageTypes = {12};
  services.answer = [](FakeServices& s) {
    EXPECT_TRUE(s.ctx.options.autoMode);
    EXPECT_FALSE(s.ctx.options.fullAutoMode);
    s.ctx.deviceReached = true;
    // The result sits in the low byte. The extra high byte checks that the shell still takes the
    // run for a success and adds no "?".
    s.ctx.ExitCode = 0x5700 | kResultSame;
    s.ctx.options.quitAfterRun = true;
  };
  shell.startUp({"3", "auto"});
  EXPECT_TRUE(window.terminated);
  EXPECT_FALSE(ctx.options.autoMode);  // cleared at the end of the Program command
  EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), "window off"), window.calls.end());
  EXPECT_EQ(status.LastStatus(), "");  // no "?" after success
}

TEST_F(Shell, InvalidPortNumberMeansNoAutomaticRun) {
  services.imageTypes = {12};
  for (const std::string first : {"0", "257", "COM3"}) {
    // One shell serves all three words, so the recordings are emptied before each start.
    services.sessions.clear();
    services.ports.clear();
    shell.startUp({first, "AUTO"});
    EXPECT_TRUE(services.sessions.empty()) << first;
    EXPECT_FALSE(ctx.options.autoMode) << first;
    // Without a valid port the word AUTO is dropped as well, and selectNoPort is the single port
    // call made.
    EXPECT_EQ(services.ports, (std::vector<std::string>{""})) << first;
  }
}

TEST_F(Shell, UnrelatedImagesAreTriedInTurnThenResultThree) {
  services.imageTypes = {12, 58, 95};
  services.answer = silent;
  shell.startUp({"3", "FULLAUTO"});
  EXPECT_EQ(services.sessions, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(ctx.ExitCode, 3u);
  EXPECT_EQ(status.LastStatus(), "?");
  EXPECT_FALSE(window.terminated);  // the device was never reached
  // The port is closed once for the whole walk, not once for each image.
  EXPECT_EQ(services.portClosed, 1);
}

TEST_F(Shell, SetsThatPickTheirImageInTheSessionAreNotWalked) {
  // The first image, type 12, never gets an answer, so the count tells whether the shell went on
  // to the second: 2 means it did, 1 means the set is left to the session to choose from.
  struct Case { std::vector<std::uint16_t> types; bool rs485; std::size_t sessions; };
  const Case cases[] = {
      {{12, 146}, false, 1},  // small panel family
      {{12, 199}, false, 2},  // 199 counts only with RS-485
      {{12, 199}, true, 1},
      {{12, 241}, false, 1},
      {{12, 249}, false, 2},
  };
  for (const Case& c : cases) {
    services.imageTypes = c.types;
    services.rs485 = c.rs485;
    services.sessions.clear();
    services.answer = silent;
    shell.IprogramClick();
    EXPECT_EQ(services.sessions.size(), c.sessions) << c.types[1] << " rs485 " << c.rs485;
  }
}

TEST_F(Shell, StopEndsTheLoopWithTheSessionsResult) {
  services.imageTypes = {12, 58, 190};
  services.answer = [this](FakeServices& s) {
    s.ctx.ExitCode = kResultNoDevice;
    // Stop arrives while the session is still running, so the shell has to notice it once the
    // session returns. Two more images are waiting and must not be tried.
    shell.IstopClick();
  };
  shell.IprogramClick();
  EXPECT_EQ(services.sessions.size(), 1u);
  EXPECT_TRUE(ctx.flags.AbortRequested);
  EXPECT_EQ(ctx.flags.Deadline, 0u);
  EXPECT_EQ(ctx.ExitCode, 3u);
  EXPECT_EQ(services.usbChanged, 0);  // type 12 is not a USB device
}

TEST_F(Shell, FailedRunAlwaysEndsWithQuestionMark) {
  services.imageTypes = {12};
  services.answer = [this](FakeServices& s) {
    s.ctx.deviceReached = true;
    s.ctx.ExitCode = kResultFailed;
    status.AMadd("Writing");
    status.AMstatus("ERROR", 4, kAttrError);
  };
  shell.IprogramClick();
  EXPECT_EQ(status.CurrentLine(), 2);
  // "Writing" (7), 55 spaces and "ERROR" (5) fill the 67 columns. That line already carries a
  // status, so the "?" moves to a line of its own, again ending at column 67.
  EXPECT_EQ(status.trimmedLine(1), "Writing" + std::string(55, ' ') + "ERROR");
  EXPECT_EQ(status.trimmedLine(2), std::string(64, ' ') + "  ?");

  // A line without status takes the "?" itself.
  services.answer = [this](FakeServices& s) {
    s.ctx.ExitCode = kResultFailed;
    status.AMadd("Waking device");
  };
  shell.IprogramClick();
  EXPECT_EQ(status.CurrentLine(), 1);
  EXPECT_EQ(status.line(1).text.substr(63), "   ?");
}

TEST_F(Shell, ProgramResetsPerRunStateAndDrawsAFreshNonce) {
  services.imageTypes = {12};
  // Leftovers of an earlier run are planted in every field checked below. The checks sit inside
  // `answer` because the reset has to be done before the session starts, not merely by the end of
  // the run.
  ctx.questionCounters.fill(7);
  ctx.flags.AutoYesCount = 3;
  ctx.OptionKind = 'W';
  services.serialOverride = 1;
  std::vector<ShortString> nonces;
  services.answer = [&](FakeServices& s) {
    EXPECT_EQ(s.ctx.questionCounters, (std::array<std::uint8_t, 10>{}));
    EXPECT_EQ(s.ctx.flags.AutoYesCount, 0);
    EXPECT_EQ(s.ctx.OptionKind, 0);
    EXPECT_EQ(s.serialOverride, 0);
    EXPECT_EQ(s.ctx.SessionNonce.size(), 12u);
    nonces.push_back(s.ctx.SessionNonce);
    s.ctx.ExitCode = kResultSame;
  };
  shell.IprogramClick();
  shell.IprogramClick();
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(Shell, CancelledUsbRunRebuildsTheDeviceList) {
  services.imageTypes = {190};
  // It takes both a USB type and Stop: the same Stop on type 12 leaves usbChanged at 0.
  services.answer = [this](FakeServices& s) {
    s.ctx.ExitCode = kResultNoDevice;
    shell.IstopClick();
  };
  shell.IprogramClick();
  EXPECT_EQ(services.usbChanged, 1);
}

TEST_F(Shell, FullAutoEndsWhenTheDeviceWasReachedEvenOnFailure) {
  services.imageTypes = {12};
  services.answer = [](FakeServices& s) {
    // Reaching the device is what lets full auto close the program, even with a failed result. The
    // silent devices above, under the same mode, leave it open.
    s.ctx.deviceReached = true;
    s.ctx.ExitCode = kResultFailed;
  };
  shell.startUp({"7", "FULLAUTODEFAULT"});
  EXPECT_TRUE(ctx.options.defaultsMode);
  EXPECT_TRUE(window.terminated);
  EXPECT_EQ(services.ports.front(), "COM7");
}

}  // namespace
}  // namespace isp
