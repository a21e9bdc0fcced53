/*
 * Checks how command-line arguments become a run, and how RunControl carries that run to its end,
 * with no device or real window. The CommandLine tests are tables that compare parsed results row
 * by row. The RunControlTest tests put FakeServices in place of the session: startUp or
 * runProgramCommand calls its runProgrammingSession, which hands over to the test's answer
 * callback. The callback writes its result into the IspContext that the control shares, and may
 * ask for a stop or deliver a signal from inside the run. The tests then read the exit code, the
 * panel lines and the window's calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "engine/command_line.h"
#include "engine/run_control.h"
#include "fake_platform.h"
#include "fake_window.h"
#include "platform/status_screen.h"

namespace isp {
namespace {

using test::FakeWindow;

TEST(CommandLine, PortNumber) {
  struct Case { std::string arg; std::optional<int> port; };
  // Only whole numbers from 1 to 256 count. Leading zeros are allowed, so "003" is 3, while "3x"
  // is refused rather than read up to the letter. The last row is larger than 64 bits can hold and
  // must give no port instead of a wrapped value.
  const Case cases[] = {{"3", 3},       {"1", 1},     {"256", 256}, {"0", {}},   {"257", {}},
                        {"COM3", {}},   {"3x", {}},   {"", {}},     {"-3", {}},  {"003", 3},
                        {"99999999999999999999", {}}};
  for (const Case& c : cases) EXPECT_EQ(parsePortNumber(c.arg), c.port) << c.arg;
  EXPECT_EQ(portNameOf(3), "COM3");
  EXPECT_EQ(portNameOf(256), "COM256");
}

TEST(CommandLine, AutoWords) {
  struct Case { std::string word; bool full, defaults, check = false; };
  // Any second word switches autoMode on, even "whatever"; only a full match, in either case, adds
  // more. "FULLAUTO " with its trailing space and "CHECKS" therefore stay plain automatic runs.
  // CHECK counts as fully automatic as well as check-only.
  const Case cases[] = {
      {"AUTO", false, false},          {"FULLAUTO", true, false},
      {"AUTODEFAULT", false, true},    {"FULLAUTODEFAULT", true, true},
      {"fullautodefault", true, true}, {"FullAuto", true, false},
      {"whatever", false, false},      {"FULLAUTO ", false, false},
      {"CHECK", true, false, true},    {"check", true, false, true},
      {"CHECKS", false, false},
  };
  for (const Case& c : cases) {
    // Options are only ever switched on by these expectations' words, so each row needs a new
    // object or the flags of one word could show up in the next.
    SessionOptions o;
    applyAutoWord(c.word, o);
    EXPECT_TRUE(o.autoMode) << c.word;
    EXPECT_EQ(o.fullAutoMode, c.full) << c.word;
    EXPECT_EQ(o.defaultsMode, c.defaults) << c.word;
    EXPECT_EQ(o.checkOnly, c.check) << c.word;
    EXPECT_EQ(isFullAutoWord(c.word), c.full) << c.word;
  }
}

TEST(CommandLine, OptionsAreTakenOutAndWhatCannotBeUsedIsNamed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> arguments;
    bool restart;
    std::size_t problems;
    bool unattendedOk;  // a run without a display may go ahead
  };
  // Options may stand anywhere, and the remaining arguments keep their order. "--check" turns into
  // the word CHECK right after the port, before "SetSN", and giving it twice changes nothing.
  // Beside FULLAUTO it is a conflict: the word stays and one problem is reported. "-x station" has
  // two problems, the option and a name that no port list announces, where "-x COM1" has one.
  const Case cases[] = {
      {{"7", "FULLAUTO"}, {"7", "FULLAUTO"}, false, 0, true},
      {{"--restart", "7", "FULLAUTO"}, {"7", "FULLAUTO"}, true, 0, true},
      {{"7", "AUTO", "REG=W=", "--restart", "SetSN"}, {"7", "AUTO", "REG=W=", "SetSN"}, true, 0, true},
      {{"COM7", "FULLAUTO"}, {"COM7", "FULLAUTO"}, false, 0, true},  // a name --list-ports shows
      {{"ttyUSB0", "FULLAUTO"}, {"ttyUSB0", "FULLAUTO"}, false, 0, true},
      {{"FULLAUTO"}, {"FULLAUTO"}, false, 1, false},
      {{"COM0", "AUTO"}, {"COM0", "AUTO"}, false, 1, false},
      {{"7", "--check"}, {"7", "CHECK"}, false, 0, true},
      {{"7", "--check", "SetSN"}, {"7", "CHECK", "SetSN"}, false, 0, true},
      {{"7", "CHECK", "--check"}, {"7", "CHECK"}, false, 0, true},
      {{"7", "FULLAUTO", "--check"}, {"7", "FULLAUTO"}, false, 1, false},
      {{"-q", "-v", "7"}, {"7"}, false, 1, false},
      {{"-q", "-q", "7"}, {"7"}, false, 0, true},
      {{"--list-ports", "7"}, {"7"}, false, 1, false},
      {{"--version", "7"}, {"7"}, false, 1, false},
      {{"0", "AUTO"}, {"0", "AUTO"}, false, 1, false},
      {{"257"}, {"257"}, false, 1, false},
      {{"7", "--bogus"}, {"7"}, false, 1, false},
      {{"-x", "COM1"}, {"COM1"}, false, 1, false},
      {{"-x", "station"}, {"station"}, false, 2, false},
      {{"overwrite"}, {"overwrite"}, false, 0, false},  // usable, but only with a window
      {{}, {}, false, 0, false},
      {{"+7"}, {"+7"}, false, 0, true},
  };
  for (const Case& c : cases) {
    // front() must not be called on the row without arguments, so that row gets a label of its
    // own.
    const std::string shown = c.args.empty() ? "(none)" : c.args.front() + "...";
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.arguments, c.arguments) << shown;
    EXPECT_EQ(line.restart, c.restart) << shown;
    EXPECT_EQ(line.problems.size(), c.problems) << shown;
    // This check is stricter than the problem list: "overwrite" and an empty command line have no
    // problems, yet neither names a port, so a run without a window cannot go ahead.
    EXPECT_EQ(unattendedProblems(line).empty(), c.unattendedOk) << shown;
  }
  EXPECT_NE(parseCommandLine({"COM0"}).problems.at(0).find("'COM0'"), std::string::npos);
  EXPECT_EQ(parseCommandLine({"--bogus"}).problems.at(0), "unknown option '--bogus'");
  // A name is a port when the port list announces it (an alias of the settings).
  EXPECT_TRUE(parseCommandLine({"station", "AUTO"}, {"COM1", "station"}).problems.empty());
  EXPECT_EQ(usageMessage("isp", "unknown option '--x'"), "isp: unknown option '--x'; see isp --help\n");
  EXPECT_NE(helpText().find("--restart"), std::string::npos);
  EXPECT_NE(helpText().find("power_cycle_wait_s"), std::string::npos);
}

TEST(CommandLine, ServeFilesTakesAnOptionalFolder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> arguments;
    bool serve;
    std::string folder;
    bool restart;
    std::size_t problems;
  };
  // The argument after the option is taken as the folder unless it is a port number or another
  // option. With "=" the rest of the argument is the folder, spaces included. In "--serve-files
  // files" the only word goes to the folder, which leaves no port and so one problem.
  const Case cases[] = {
      {{"7", "--serve-files"}, {"7"}, true, "", false, 0},
      {{"7", "--serve-files", "/srv/expanders"}, {"7"}, true, "/srv/expanders", false, 0},
      {{"--serve-files=/srv/x y", "7"}, {"7"}, true, "/srv/x y", false, 0},
      {{"--serve-files", "7"}, {"7"}, true, "", false, 0},  // a port number is no folder
      {{"7", "--serve-files", "--restart"}, {"7"}, true, "", true, 0},
      {{"--serve-files", "files"}, {}, true, "files", false, 1},  // no port to serve on
      {{"7", "AUTO"}, {"7", "AUTO"}, false, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.arguments, c.arguments);
    EXPECT_EQ(line.serveFiles, c.serve);
    EXPECT_EQ(line.serveFolder, c.folder);
    EXPECT_EQ(line.restart, c.restart);
    EXPECT_EQ(line.problems.size(), c.problems);
  }
  EXPECT_NE(helpText().find("--serve-files [FOLDER]"), std::string::npos);
  EXPECT_NE(helpText().find("[file_server] folder"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionAreNotPortNumbers) {
  // Help is given even beside a port number, while "--version" counts only when it stands alone.
  EXPECT_EQ(infoRequestOf({"--help"}), InfoRequest::Help);
  EXPECT_EQ(infoRequestOf({"3", "-h"}), InfoRequest::Help);
  EXPECT_EQ(infoRequestOf({"--version"}), InfoRequest::Version);
  EXPECT_EQ(infoRequestOf({"3", "--version"}), InfoRequest::None);  // a usage error
  EXPECT_EQ(infoRequestOf({"3", "AUTO"}), InfoRequest::None);
  EXPECT_NE(helpText().find("FULLAUTODEFAULT"), std::string::npos);
}

// The README quotes the exit codes as --help gives them; the two must not drift apart.
TEST(CommandLine, ReadmeGivesTheExitCodesAsHelpDoes) {
  const std::string help = helpText();
  const auto from = help.find("Exit code:");
  ASSERT_NE(from, std::string::npos);
  // The paragraph runs to the first blank line. Should it be the last one, find gives npos, and
  // npos minus the start is still more than what is left, so substr takes everything to the end.
  const std::string paragraph = help.substr(from, help.find("\n\n", from) - from);
  std::ifstream in(std::string(ISP_SOURCE_DIR) + "/README.md");
  // The extra parentheses keep this from being read as a function declaration. A README that
  // cannot be opened leaves the string empty, and the search at the end then fails.
  std::string readme((std::istreambuf_iterator<char>(in)), {});
  // The README indents its quoted block under a list item.
  std::string unindented;
  std::istringstream lines(readme);
  // Two leading spaces at most are removed from each line, so deeper indentation inside the quoted
  // block is kept and must match the help text. getline drops the newline, which is put back here.
  for (std::string l; std::getline(lines, l);) unindented += (l.rfind("  ", 0) == 0 ? l.substr(2) : l) + "\n";
  EXPECT_NE(unindented.find(paragraph), std::string::npos) << paragraph;
}

TEST(CommandLine, APortIsANumberOrADevicePath) {
  struct Case { std::string arg; std::optional<std::string> port; };
  // A number becomes a COM name, and names and absolute paths pass through unchanged. A relative
  // path is made absolute against the current directory and loses its "./". "COM3" is accepted
  // here although parsePortNumber refuses it, and a word such as "overwrite" is not taken for a
  // port.
  const Case cases[] = {
      {"3", "COM3"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A123-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A123-if00-port0"},
      {"COM3", "COM3"},
      {"ttyUSB0", "ttyUSB0"},
      {"0", {}},
      {"-3", {}},
      {"overwrite", {}},
      {"./pty", (std::filesystem::current_path() / "pty").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(portArgumentName(c.arg), c.port) << c.arg;
  const CommandLine line = parseCommandLine({"/dev/ttyUSB0", "FULLAUTO"});
  EXPECT_TRUE(line.problems.empty());
  EXPECT_TRUE(unattendedProblems(line).empty());
}

TEST(CommandLine, LogOptions) {
  struct Case {
    std::vector<std::string> args;
    LogFormat format;
    std::string file;
    LogDetail detail;
    std::size_t problems;
  };
  // Both "--log FILE" and "--log=FILE" are accepted, in front of the port or behind it. An unknown
  // format or a missing file name counts as one problem and leaves the default in place.
  const Case cases[] = {
      {{"7"}, LogFormat::Text, "", LogDetail::Normal, 0},
      {{"7", "--log-format=json"}, LogFormat::Json, "", LogDetail::Normal, 0},
      {{"7", "--log-format", "json", "--log", "/tmp/x.log", "-q"}, LogFormat::Json, "/tmp/x.log", LogDetail::Quiet, 0},
      {{"-v", "7", "--log=/tmp/y"}, LogFormat::Text, "/tmp/y", LogDetail::Verbose, 0},
      {{"7", "--log-format=xml"}, LogFormat::Text, "", LogDetail::Normal, 1},
      {{"7", "--log"}, LogFormat::Text, "", LogDetail::Normal, 1},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.arguments.front(), "7");
    EXPECT_EQ(line.logFormat, c.format) << c.args.back();
    EXPECT_EQ(line.logFile, c.file) << c.args.back();
    EXPECT_EQ(line.detail, c.detail) << c.args.back();
    EXPECT_EQ(line.problems.size(), c.problems) << c.args.back();
  }
  EXPECT_TRUE(parseCommandLine({"--list-ports"}).listPorts);
  // Listing the ports needs no port argument, so it must not be refused for lack of one.
  EXPECT_TRUE(unattendedProblems(parseCommandLine({"--list-ports"})).empty());
}

// The session double: each image has a device type; `answer` decides what a session does.
struct FakeServices : RunControlServices {
  IspContext& ctx;
  // Position 0 holds the type of image 1, because RunImageIndex counts from 1. An empty list
  // stands for a program without firmware.
  std::vector<std::uint16_t> imageTypes;
  // Plays the session and runs inside the control's loop, so it can call back into the control.
  // When unset, a session is only recorded.
  std::function<void(FakeServices&)> answer;
  std::vector<std::string> ports;  // selected ports, "" = none
  std::vector<std::uint16_t> sessions;  // RunImageIndex of each session
  bool rs485 = false;
  int portClosed = 0;
  int usbChanged = 0;

  explicit FakeServices(IspContext& c) : ctx(c) {}
  void readFirmwareFiles() override {}
  void openFirstImage() override {
    if (!imageTypes.empty()) ctx.firmware.currentType = imageTypes[0];
  }
  bool hasLoadedImage() const override { return !imageTypes.empty(); }
  bool hasImageForType(std::uint16_t t) const override {
    return std::find(imageTypes.begin(), imageTypes.end(), t) != imageTypes.end();
  }
  void runProgrammingSession() override {
    // Cleared at the start as a new session knows of no device yet; an answer that means "reached"
    // has to set it itself.
    ctx.deviceReached = false;
    // The index is advanced by the caller, not here. With three images, 1, 2 and 3 are recorded
    // and answered; 4 is past the end, puts the index back to 0 and is not recorded. With no
    // images even index 1 is past the end, so no session is ever recorded. An index of 0 must not
    // get here, since it would reach below the vector.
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
  void close() override { ++portClosed; }
  void endUsbSession() override {}
  void fireUsbDeviceChange() override { ++usbChanged; }
  // Type 190 is the one USB type in this double; tests choose it, or avoid it, to steer the
  // rebuilding of the device list.
  bool usesHid(std::uint16_t t) const override { return t == 190; }
  void clearSerialOverride() override { serialOverride = 0; }
  bool firmwareSetFailed() const override { return setFailed; }
  // While this is true Stop is locked, and a signal may only ask the write to end.
  bool stopLocked() const override { return writing; }
  std::uint8_t serialOverride = 0;
  bool setFailed = false;
  bool writing = false;
};

struct RunControlTest : ::testing::Test {
  // Members are built in this order: the services keep a reference to ctx, and the control is
  // built from all the others, so it has to stay last.
  IspContext ctx;
  FakeWindow window;
  StatusScreen status;
  FakeServices services{ctx};
  test::VirtualClock clock;
  RunControl control{ctx, window, status, services, clock};

  RunControlTest() {
    // This makes a panel of 67 columns of 8 and 13 rows of 16, and the column numbers expected in
    // the tests below rest on the 67.
    status.setSurface({67 * 8, 13 * 16, 8, 16});
    status.clear();
  }
  // A device that does not answer: result 3.
  std::function<void(FakeServices&)> silent = [this](FakeServices& s) {
    // The line carries no status, so the "?" of a failed run can go on it. It goes to the
    // fixture's panel while the result goes to the given double's context, so tests with their own
    // context can use this too as long as they share the panel.
    status.addLine("Waiting for the device");
    s.ctx.ExitCode = kResultNoDevice;
  };
};

TEST_F(RunControlTest, NoFirmwareFullAutoEndsAtOnceWithOne) {
  control.startUp({"3", "FULLAUTO"});
  // Result 1 comes from the missing firmware alone: no image type was set, so no session runs. The
  // controls are still locked before the program ends.
  EXPECT_EQ(ctx.ExitCode, 1u);
  EXPECT_TRUE(window.terminated);
  EXPECT_TRUE(services.sessions.empty());
  EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), "lockControls(all)"), window.calls.end());
}

TEST_F(RunControlTest, NoFirmwareOtherwiseStaysOpenAndDisabled) {
  // "fullautox" is no full match, so it must behave like AUTO and keep the window. Each row gets
  // its own context and window because the exit code and the list of calls would otherwise carry
  // over.
  for (const auto& args : std::vector<std::vector<std::string>>{{"3", "AUTO"}, {"3"}, {}, {"3", "fullautox"}}) {
    IspContext c;
    FakeWindow w;
    FakeServices s(c);
    RunControl sh(c, w, status, s, clock);
    sh.startUp(args);
    EXPECT_EQ(c.ExitCode, 1u);
    EXPECT_FALSE(w.terminated);
    EXPECT_EQ(w.calls.front(), "hideOpen");
    EXPECT_EQ(w.calls.back(), "enableApplication");
  }
}

TEST_F(RunControlTest, PortAloneStartsAnAttendedRunAndStaysOpen) {
  services.imageTypes = {12};
  services.answer = [](FakeServices& s) {
    EXPECT_FALSE(s.ctx.options.autoMode);
    s.ctx.deviceReached = true;
    s.ctx.ExitCode = kResultWritten;
  };
  control.startUp({"3"});
  // The port is selected for the run and given up after it, which the double records as an empty
  // name.
  EXPECT_EQ(services.ports, (std::vector<std::string>{"COM3", ""}));
  EXPECT_EQ(services.sessions.size(), 1u);
  EXPECT_FALSE(window.terminated);
  EXPECT_EQ(ctx.ExitCode, 6u);
}

// --serve-files runs one session on the command line's port (a number or a device
// path, as for programming), with or without firmware (a program carrying none
// still serves), and a signal ends it: the program ends with the session's 6.
TEST_F(RunControlTest, ServeFilesRunsOneSessionUntilASignal) {
  struct Case {
    bool withFirmware;
    const char* port;
    const char* selected;
  };
  const Case cases[] = {{true, "7", "COM7"}, {false, "7", "COM7"}, {true, "/dev/ttyUSB0", "/dev/ttyUSB0"}};
  for (const auto& [withFirmware, port, selected] : cases) {
    SCOPED_TRACE(port + std::string(withFirmware ? " with firmware" : " without firmware"));
    IspContext c;
    FakeWindow w;
    FakeServices s(c);
    if (withFirmware) s.imageTypes = {12};
    // This control hides the fixture's member of the same name, so the signal in the callback
    // reaches the run of this row and not an idle one.
    RunControl control(c, w, status, s, clock);
    c.options.serveFiles = true;
    c.options.headless = true;
    s.answer = [&](FakeServices& f) {
      // The server runs until the signal stops it.
      EXPECT_EQ(control.signalArrived(), RunControl::SignalAnswer::StopRun);
      EXPECT_TRUE(f.ctx.flags.AbortRequested);
      f.ctx.setResultWithoutOptionKind(kResultWritten);
    };
    control.startUp({port});
    // The double has no session without an image; the run was asked for all the same.
    EXPECT_EQ(s.ports, (std::vector<std::string>{selected, ""}));
    EXPECT_EQ(s.sessions.size(), withFirmware ? 1u : 0u);
    if (withFirmware) {
      EXPECT_EQ(c.ExitCode, 6u);
    }
    EXPECT_TRUE(w.terminated);
  }
}

TEST_F(RunControlTest, AutoRunThatEndsNormallyEndsTheProgram) {
  services.imageTypes = {12};
  services.answer = [](FakeServices& s) {
    EXPECT_TRUE(s.ctx.options.autoMode);
    EXPECT_FALSE(s.ctx.options.fullAutoMode);
    s.ctx.deviceReached = true;
    // The bits above the low byte must not turn a good result into a failure: kResultSame in the
    // low byte is enough for the run to end without a "?".
    s.ctx.ExitCode = 0x5700 | kResultSame;
    s.ctx.options.quitAfterRun = true;
  };
  control.startUp({"3", "auto"});
  EXPECT_TRUE(window.terminated);
  EXPECT_FALSE(ctx.options.autoMode);  // cleared at the end of the Program command
  EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), "window off"), window.calls.end());
  EXPECT_EQ(status.LastStatus(), "");  // no "?" after success
}

TEST_F(RunControlTest, InvalidPortNumberMeansNoAutomaticRun) {
  services.imageTypes = {12};
  for (const std::string first : {"0", "257", "-3", "OVERWRITE"}) {
    // One double serves every row, so its records are emptied before each start.
    services.sessions.clear();
    services.ports.clear();
    control.startUp({first, "AUTO"});
    EXPECT_TRUE(services.sessions.empty()) << first;
    EXPECT_FALSE(ctx.options.autoMode) << first;
    // The single empty name shows that the port was set to none and that the bad argument was
    // never selected.
    EXPECT_EQ(services.ports, (std::vector<std::string>{""})) << first;
  }
}

TEST_F(RunControlTest, UnrelatedImagesAreTriedInTurnThenResultThree) {
  services.imageTypes = {12, 58, 95};
  services.answer = silent;
  control.startUp({"3", "FULLAUTO"});
  // Each image without an answer leads to the next. The fourth call finds the set exhausted and is
  // not recorded, and the result of the third session stays as the run's result.
  EXPECT_EQ(services.sessions, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(ctx.ExitCode, 3u);
  EXPECT_EQ(status.LastStatus(), "?");
  // The device was never reached, yet a FULLAUTO script gets its result all the same.
  EXPECT_TRUE(window.terminated);
  // The port stays open from image to image and is closed once, at the end of the whole run.
  EXPECT_EQ(services.portClosed, 1);
}

TEST_F(RunControlTest, SetsThatPickTheirImageInTheSessionAreNotWalked) {
  struct Case { std::vector<std::uint16_t> types; bool rs485; std::size_t sessions; };
  // A count of 2 means both images were tried in turn, and 1 means that the choice was left to the
  // session. Type 199 shows both, 2 without RS-485 and 1 with it; 249 does not change the walk at
  // all.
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
    control.runProgramCommand();
    EXPECT_EQ(services.sessions.size(), c.sessions) << c.types[1] << " rs485 " << c.rs485;
  }
}

TEST_F(RunControlTest, StopEndsTheLoopWithTheSessionsResult) {
  // Without the stop these images would be tried in turn, so a single recorded session proves that
  // the loop ended after the first.
  services.imageTypes = {12, 58, 190};
  services.answer = [this](FakeServices& s) {
    s.ctx.ExitCode = kResultNoDevice;
    control.requestStop();
  };
  control.runProgramCommand();
  EXPECT_EQ(services.sessions.size(), 1u);
  EXPECT_TRUE(ctx.flags.AbortRequested);
  EXPECT_EQ(ctx.flags.Deadline, 0u);
  EXPECT_EQ(ctx.ExitCode, 3u);
  EXPECT_EQ(services.usbChanged, 0);  // type 12 is not a USB device
}

TEST_F(RunControlTest, FailedRunAlwaysEndsWithQuestionMark) {
  services.imageTypes = {12};
  services.answer = [this](FakeServices& s) {
    s.ctx.deviceReached = true;
    s.ctx.ExitCode = kResultFailed;
    status.addLine("Writing");
    status.setStatus("ERROR", 4, kAttrError);
  };
  control.runProgramCommand();
  EXPECT_EQ(status.CurrentLine(), 2);
  // "Writing" has 7 characters, 55 spaces follow and "ERROR" has 5: 67 in all, so a status ends at
  // the right edge. As that place is taken, the "?" goes to a line of its own, again ending in
  // column 67.
  EXPECT_EQ(status.trimmedLine(1), "Writing" + std::string(55, ' ') + "ERROR");
  EXPECT_EQ(status.trimmedLine(2), std::string(64, ' ') + "  ?");

  // A line without status takes the "?" itself.
  services.answer = [this](FakeServices& s) {
    s.ctx.ExitCode = kResultFailed;
    status.addLine("Waking device");
  };
  control.runProgramCommand();
  // One line, not three: the panel was emptied for the second run. The text from position 63 is
  // the last four columns of 67.
  EXPECT_EQ(status.CurrentLine(), 1);
  EXPECT_EQ(status.line(1).text.substr(63), "   ?");
}

TEST_F(RunControlTest, ProgramResetsPerRunStateAndDrawsAFreshNonce) {
  services.imageTypes = {12};
  // Everything is set to a leftover value first, since fields that start at zero would pass even
  // if nothing were reset. The callback does the checking, because the reset has to be done before
  // the session begins.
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
  control.runProgramCommand();
  control.runProgramCommand();
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(RunControlTest, CancelledUsbRunRebuildsTheDeviceList) {
  services.imageTypes = {190};
  services.answer = [this](FakeServices& s) {
    s.ctx.ExitCode = kResultNoDevice;
    control.requestStop();
  };
  control.runProgramCommand();
  // The counterpart of the stop test with type 12: there the list is left alone, here the current
  // type is a USB one and the list is rebuilt once.
  EXPECT_EQ(services.usbChanged, 1);
}

TEST_F(RunControlTest, FullAutoEndsWhenTheDeviceWasReachedEvenOnFailure) {
  services.imageTypes = {12};
  services.answer = [](FakeServices& s) {
    s.ctx.deviceReached = true;
    // A failure after the device was reached ends a fully automatic run just as success does, so
    // that the caller gets its code.
    s.ctx.ExitCode = kResultFailed;
  };
  control.startUp({"7", "FULLAUTODEFAULT"});
  EXPECT_TRUE(ctx.options.defaultsMode);
  EXPECT_TRUE(window.terminated);
  EXPECT_EQ(services.ports.front(), "COM7");
}

// ---- Without a display -------------------------------------------------------------------

TEST_F(RunControlTest, WithoutADisplayNoRunWaitsForAnOperator) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::uint16_t> images;
    std::uint8_t result;
  };
  const Case cases[] = {
      {{"3", "AUTO"}, {}, kResultNoFirmware},  // no firmware: the window would stay open
      {{"3"}, {12}, kResultNoDevice},          // an attended run: questions, then the window
      {{"3", "AUTO"}, {12}, kResultNoDevice},  // an automatic run that failed
  };
  for (const Case& c : cases) {
    IspContext cx;
    FakeWindow w;
    FakeServices s(cx);
    s.imageTypes = c.images;
    s.answer = silent;
    // Must be set before startUp, which decides by it whether the window may stay open.
    cx.options.headless = true;
    RunControl sh(cx, w, status, s, clock);
    sh.startUp(c.args);
    EXPECT_TRUE(w.terminated) << c.args.size();
    EXPECT_EQ(cx.resultCode(), c.result) << c.args.size();
  }
}

TEST_F(RunControlTest, FatalFirmwareSetErrorRunsNothingAndEndsWithOne) {
  services.imageTypes = {12};
  services.setFailed = true;
  // This answer would report success, so an exit code of kResultNoFirmware can only mean that no
  // session ran, although an image is loaded.
  services.answer = [](FakeServices& s) { s.ctx.ExitCode = kResultWritten; };
  control.startUp({"3", "FULLAUTO"});
  EXPECT_TRUE(services.sessions.empty());
  EXPECT_EQ(ctx.ExitCode, kResultNoFirmware);
  EXPECT_TRUE(window.terminated);
}

// ---- Signals -------------------------------------------------------------------------------

TEST_F(RunControlTest, SignalsStopTheRunWhereStopIsAllowedAndInterruptAWriteWhereItIsNot) {
  struct Case {
    const char* name;
    bool duringRun;
    bool writing;
    RunControl::SignalAnswer answer;
    bool aborted;      // the run's waits unwind (Stop)
    bool interrupted;  // the write is asked to end after its block
  };
  // With nothing running, the program ends right away and no flag is set. During a run stopLocked
  // decides: when Stop is allowed, AbortRequested and Cancelled are set; during a write only
  // InterruptRequested is, so the waits of the write do not unwind.
  const Case cases[] = {
      {"idle", false, false, RunControl::SignalAnswer::EndProgram, false, false},
      {"waking", true, false, RunControl::SignalAnswer::StopRun, true, false},
      {"writing", true, true, RunControl::SignalAnswer::InterruptWrite, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IspContext cx;
    FakeWindow w;
    FakeServices s(cx);
    s.imageTypes = {12};
    s.writing = c.writing;
    RunControl sh(cx, w, status, s, clock);
    std::vector<RunControl::SignalAnswer> answers;
    RunFlags seen;
    bool endedBeforeRunEnded = false;
    s.answer = [&](FakeServices& f) {
      f.ctx.ExitCode = c.writing ? kResultFailed : kResultNoDevice;
      answers.push_back(sh.signalArrived());
      // The flags are copied inside the session, as the session would see them, and so do not
      // depend on what the end of the run does to them.
      seen = f.ctx.flags;
      endedBeforeRunEnded = w.terminated;
    };
    if (c.duringRun) {
      sh.startUp({"3"});  // an attended run: the window would stay open afterwards
    } else {
      answers.push_back(sh.signalArrived());
      seen = cx.flags;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.answer);
    EXPECT_EQ(seen.AbortRequested, c.aborted);
    EXPECT_EQ(seen.Cancelled, c.aborted);
    EXPECT_EQ(seen.InterruptRequested, c.interrupted);
    EXPECT_FALSE(endedBeforeRunEnded);
    // The program ends after the run, with the run's result.
    EXPECT_TRUE(w.terminated);
    // The idle case never ran a session and keeps kResultNone; the others keep what the session
    // reported, as the signal does not replace the result.
    EXPECT_EQ(cx.resultCode(), c.duringRun ? (c.writing ? kResultFailed : kResultNoDevice) : kResultNone);
    // A second signal ends at once, whatever is going on.
    EXPECT_EQ(sh.signalArrived(), RunControl::SignalAnswer::EndNow);
    // And no new run starts.
    s.sessions.clear();
    sh.runProgramCommand();
    EXPECT_TRUE(s.sessions.empty());
  }
}

// A second signal ends the program at once, in the middle of the run: the phase
// that owes the record a line (the file server's account) still writes it, and a
// run that had not succeeded gets its "?", one that had does not.
TEST_F(RunControlTest, EndingAtOnceWritesTheLineTheRunOwes) {
  struct Case {
    const char* what;
    std::uint32_t result;
    const char* owed;  // nullptr: the phase owes nothing
    int lines;
    const char* lastStatus;
  };
  // The file server's result is a success, so its owed line is added below "A.BIN" with no status,
  // two lines in all. The failed write owes nothing and puts the "?" on the "A.BIN" line, so there
  // is one.
  const Case cases[] = {
      {"file server", kResultWritten, "Files served: 1 (A.BIN 22%), 224 bytes", 2, ""},
      {"failed write", kResultFailed, nullptr, 1, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IspContext cx;
    FakeWindow w;
    FakeServices s(cx);
    StatusScreen screen;
    screen.setSurface({67 * 8, 13 * 16, 8, 16});
    screen.clear();
    s.imageTypes = {12};
    RunControl sh(cx, w, screen, s, clock);
    std::vector<std::string> lines;
    // If the callback never ran, this value would remain and fail the comparison below.
    std::string lastStatus = "unset";
    s.answer = [&](FakeServices& f) {
      screen.addLine("A.BIN");
      f.ctx.ExitCode = c.result;
      if (c.owed) f.ctx.closingLine = [&c] { return std::string(c.owed); };
      EXPECT_EQ(sh.signalArrived(), RunControl::SignalAnswer::StopRun);
      ASSERT_EQ(sh.signalArrived(), RunControl::SignalAnswer::EndNow);
      sh.endAtOnce();  // what the program does before it ends
      // The panel is read here, inside the session, because in this test the run goes on after
      // endAtOnce and could still change it.
      for (int i = 1; i <= screen.CurrentLine(); ++i) lines.push_back(screen.trimmedLine(i));
      lastStatus = screen.LastStatus();
      // Written once: nothing owed is owed twice.
      EXPECT_FALSE(f.ctx.closingLine);
    };
    sh.startUp({"3", "AUTO"});
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines)) << ::testing::PrintToString(lines);
    // Only the start is compared, since in the failed case the same line also holds spaces and the
    // "?".
    EXPECT_EQ(lines[0].rfind("A.BIN", 0), 0u);
    if (c.owed) {
      EXPECT_EQ(lines.back(), c.owed);
    }
    EXPECT_EQ(lastStatus, c.lastStatus);
    EXPECT_EQ(cx.resultCode(), c.result);
  }
}

TEST_F(RunControlTest, StopFromASignalOutlivesTheWindowClearingTheStopFlags) {
  services.imageTypes = {12};
  services.answer = [this](FakeServices& s) {
    s.ctx.ExitCode = kResultNoDevice;
    EXPECT_EQ(control.signalArrived(), RunControl::SignalAnswer::StopRun);
    // The session locks the commands again (lockControls clears the flags, then tells).
    s.ctx.flags.AbortRequested = s.ctx.flags.Cancelled = false;
    // The signal is remembered apart from the flags, so this call can set both again. Without it
    // the session's waits would carry on as if no stop had been asked for.
    control.commandsLocked();
    EXPECT_TRUE(s.ctx.flags.AbortRequested);
    EXPECT_TRUE(s.ctx.flags.Cancelled);
  };
  control.runProgramCommand();
  ASSERT_EQ(services.sessions.size(), 1u);
  // Without a signal, locking the commands does not stop anything.
  IspContext cx;
  FakeServices s(cx);
  // A second control is needed, as the fixture's one has already received a signal and would start
  // no further run.
  RunControl sh(cx, window, status, s, clock);
  s.imageTypes = {12};
  s.answer = [&](FakeServices& f) {
    sh.commandsLocked();
    EXPECT_FALSE(f.ctx.flags.AbortRequested);
  };
  sh.runProgramCommand();
  EXPECT_EQ(s.sessions.size(), 1u);
}

TEST_F(RunControlTest, EveryProgramCommandStartsWithoutAnInterruptRequest) {
  services.imageTypes = {12};
  ctx.flags.InterruptRequested = true;
  // Starts as true so that the test also fails when no session runs at all.
  bool seenAtStart = true;
  services.answer = [&](FakeServices& s) { seenAtStart = s.ctx.flags.InterruptRequested; };
  control.runProgramCommand();
  EXPECT_FALSE(seenAtStart);
}

}  // namespace
}  // namespace isp
