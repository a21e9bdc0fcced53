// isp-devsim on a pseudo-terminal, spoken to through the updater's own serial layer
// (SerialLink over TermiosSerial) under a settings alias, as a production script would.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "link/checksums.h"
#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "link/frame_codec.h"
#include "link/serial_link.h"
#include "platform/clock.h"
#include "platform/poll_pump.h"
#include "platform/serial_ports.h"
#include "platform/settings.h"
#include "platform/termios_serial.h"
#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDevsim = std::string(ISP_BIN_DIR) + "/isp-devsim";

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool waitFor(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(p);
}

// Reads until n bytes arrived (or a generous guard time passed).
Bytes readN(SerialLink& port, SystemClock& clock, std::size_t n, std::uint32_t guardMs = 3000) {
  Bytes got;
  const std::uint32_t start = clock.tickCount();
  while (got.size() < n && clock.tickCount() - start < guardMs) {
    std::uint8_t b = 0;
    if (port.read(b)) {
      got.push_back(b);
    } else {
      clock.sleepMs(2);
    }
  }
  return got;
}

// The first byte after the questions a loader may still have been asking.
int afterQuestions(SerialLink& port, SystemClock& clock) {
  for (;;) {
    const Bytes b = readN(port, clock, 1);
    if (b.empty()) return -1;
    if (b[0] != '?') return b[0];
  }
}

class DevsimE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("isp-devsim-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    link_ = dir_ / "com7";
    settings_.parse("[ports]\nCOM7 = " + link_.string() + "\n");
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(dir_);
  }

  // isp-devsim with `args` on the test's link, which is there once this returns.
  void startSim(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--pace") == args.end()) args.push_back("--fast");
    args.push_back("--link");
    args.push_back(link_.string());
    sim_ = std::make_unique<test::ChildProcess>(kDevsim, args);
    ASSERT_TRUE(waitFor(link_));
  }
  // Stops the simulator as an operator would; it leaves cleanly.
  void stopSim(int signal = SIGTERM) {
    sim_->signal(signal);
    EXPECT_EQ(sim_->wait(10s), 0);
  }
  // The updater's serial layer with COM7, the settings alias of the link, chosen.
  std::unique_ptr<SerialLink> port() {
    directory_ = std::make_unique<SerialPortDirectory>(settings_, SerialPortSources{"/nonexistent/sys/class/tty", "/dev"});
    auto p = std::make_unique<SerialLink>(std::make_unique<TermiosSerial>(), *directory_, clock_, pump_);
    p->SelectedPort = "COM7";
    return p;
  }

  fs::path dir_, link_;
  Settings settings_;
  SystemClock clock_;
  PollPump pump_{clock_};
  std::unique_ptr<SerialPortDirectory> directory_;
  std::unique_ptr<test::ChildProcess> sim_;
};

TEST_F(DevsimE2E, WakeUpAndVersionQueryThroughTheSerialLayerThenMemoryOnExit) {
  const fs::path memory = dir_ / "memory.bin";
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "1", "--trace", "--memory-out", memory.string()}));

  auto p = port();
  ASSERT_TRUE(p->configure(4800, 'N')) << p->lastOpenError().message();
  p->discardInput(100);
  // The break, then the wake string with the ParamPair 0xFFB2, low byte first.
  p->write(std::string(7, '\xFF'));
  p->discardInput(200);
  p->write(std::string(1, '\xFF'));
  std::string wake(contract::bytesFor(contract::kWakeStrings, 1));
  wake += "\xB2\xFF";
  p->write(wake);
  EXPECT_EQ(readN(*p, clock_, 1), Bytes{'?'});

  // The version query as a stuffed data block (scrambling is still off).
  for (const Bytes& piece : buildStuffedFrame(Bytes{'Y'})) p->write(piece);
  Bytes expected{'v', '1', '.', '0', '6'};
  expected.push_back(Sum8(expected));
  EXPECT_EQ(readN(*p, clock_, 6), expected);
  p->close();

  stopSim();
  const std::string trace = sim_->output();
  EXPECT_NE(trace.find("<- Y"), std::string::npos) << trace;
  EXPECT_NE(trace.find("-> v1.06"), std::string::npos) << trace;
  EXPECT_EQ(fs::file_size(memory), 32768u);
  EXPECT_FALSE(fs::exists(link_)) << "the link goes with the simulator";
}

TEST_F(DevsimE2E, AtAnotherSpeedTheWakeUpIsNotHeard) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "1"}));
  auto p = port();
  ASSERT_TRUE(p->configure(9600, 'N'));  // the keypad listens at 4,800
  std::string wake(contract::bytesFor(contract::kWakeStrings, 1));
  wake += "\xB2\xFF";
  p->write(wake);
  EXPECT_TRUE(readN(*p, clock_, 1, 600).empty());
  p->close();
  stopSim(SIGINT);
}

TEST_F(DevsimE2E, ExitsAfterTheRestartWithTheImageItWasGivenInMemory) {
  const fs::path image = dir_ / "image.bin", memory = dir_ / "out.bin";
  test::ChildProcess pack(std::string(ISP_BIN_DIR) + "/isp-pack",
                          {"image", "-o", image.string(), "--type", "12", "--size-kind", "SK7"});
  ASSERT_EQ(pack.wait(30s), 0);
  ASSERT_NO_FATAL_FAILURE(startSim(
      {"--type", "12", "--in-loader", "--image", image.string(), "--memory-out", memory.string(), "--exit-after-restart"}));
  auto p = port();
  ASSERT_TRUE(p->configure(19200, 'N'));  // the module's loader after a power cycle
  EXPECT_EQ(readN(*p, clock_, 1), Bytes{'?'});
  for (const Bytes& piece : buildStuffedFrame(Bytes{0xF4})) p->write(piece);
  EXPECT_EQ(readN(*p, clock_, 1), Bytes{'+'});
  p->close();
  EXPECT_EQ(sim_->wait(10s), 0);
  std::ifstream a(image, std::ios::binary), b(memory, std::ios::binary);
  const std::string in((std::istreambuf_iterator<char>(a)), {}), out((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(in.size(), 120448u);
  EXPECT_TRUE(in == out);
}

// ---- the line: parity a pseudo-terminal refuses, settings changed right after a write ----

class DevsimLine : public DevsimE2E {
 protected:
  // A loader that asks for a session is told to restart into its application.
  void restartFromLoader(SerialLink& p) {
    EXPECT_EQ(readN(p, clock_, 1), Bytes{'?'});
    for (const Bytes& piece : buildStuffedFrame(Bytes{0xF4})) p.write(piece);
    EXPECT_EQ(afterQuestions(p, clock_), '+');
  }
};

TEST_F(DevsimLine, TheCardHearsItsProbeOnlyAtTheEvenParityTheUpdaterAskedFor) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "14"}));
  for (const char parity : {'N', 'O', 'E'}) {
    auto p = port();
    ASSERT_TRUE(p->configure(4800, parity)) << parity;
    p->discardInput(100);
    p->write(Bytes{3, 'P'});  // card address 3, probe letter of type 14
    const Bytes reply = readN(*p, clock_, 2, parity == 'E' ? 3000 : 600);
    if (parity == 'E') {
      EXPECT_EQ(reply, (Bytes{3, 'p'}));
    } else {
      EXPECT_TRUE(reply.empty()) << parity << ": the card ignores it";
    }
    p->close();
  }
  stopSim();
}

TEST_F(DevsimLine, BytesWrittenJustBeforeASpeedChangeAreHeardAtTheSpeedTheyWereWrittenAt) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "10"}));
  auto p = port();
  ASSERT_TRUE(p->configure(9600, 'N'));  // the expander's application
  p->discardInput(100);
  p->write(contract::kType10Start);
  ASSERT_TRUE(p->configure(19200, 'N'));  // at once: its loader answers there
  EXPECT_EQ(readN(*p, clock_, 1), Bytes{'?'});
  p->close();
  stopSim();
}

// ---- the device's own time and its power cycles -------------------------------------------

TEST_F(DevsimLine, AGreetingFromPowerOnIsStillThereForAnUpdaterThatComesLater) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "28"}));
  std::this_thread::sleep_for(1500ms);
  auto p = port();
  ASSERT_TRUE(p->configure(4800, 'N'));
  EXPECT_EQ(readN(*p, clock_, 8), Bytes(8, '?'));
  p->close();
  stopSim();
}

TEST_F(DevsimLine, SigusrOneSwitchesTheDeviceOffAndOn) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "34", "--trace"}));
  auto p = port();
  ASSERT_TRUE(p->configure(19200, 'N'));
  EXPECT_TRUE(readN(*p, clock_, 1, 800).empty()) << "its application says nothing";
  sim_->signal(SIGUSR1);
  EXPECT_EQ(readN(*p, clock_, 1), Bytes{'?'}) << "its loader after power-on";
  p->close();
  stopSim();
  EXPECT_NE(sim_->output().find("power cycle"), std::string::npos);
}

TEST_F(DevsimLine, PowerCycleAfterARestartRequestBringsTheLoaderBack) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "34", "--in-loader", "--power-cycle-after", "300", "--trace"}));
  auto p = port();
  ASSERT_TRUE(p->configure(19200, 'N'));
  restartFromLoader(*p);
  // Restarted into its application, then switched off and on: the loader asks again.
  EXPECT_EQ(readN(*p, clock_, 1), Bytes{'?'});
  p->close();
  stopSim();
  const std::string trace = sim_->output();
  EXPECT_LT(trace.find("restarted"), trace.find("power cycle")) << trace;
}

TEST_F(DevsimLine, NoPowerCycleForADeviceTheUpdaterIsSpeakingToAgain) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "34", "--in-loader", "--power-cycle-after", "1500", "--trace"}));
  auto p = port();
  ASSERT_TRUE(p->configure(19200, 'N'));
  restartFromLoader(*p);
  p->discardInput(300);  // it restarts into its application
  // Its application is woken by its start block: a session is under way.
  for (const Bytes& piece : buildStuffedFrame(bytesOf(contract::bytesFor(contract::kStartCommands, 34))))
    p->write(piece);
  EXPECT_EQ(readN(*p, clock_, 1), Bytes{'?'});
  p->write(std::string_view("Start ISP mode\r\n"));
  EXPECT_EQ(readN(*p, clock_, 9), bytesOf("ISP-Ready"));
  EXPECT_TRUE(readN(*p, clock_, 1, 2500).empty()) << "switched off mid-session";
  p->close();
  stopSim();
  EXPECT_EQ(sim_->output().find("power cycle"), std::string::npos);
}

TEST_F(DevsimLine, AStartRequestTheApplicationDoesNotHearKeepsThePowerCycle) {
  // The loader-resident module comes back to its loader only from power-on.
  ASSERT_NO_FATAL_FAILURE(startSim({"--type", "117", "--power-cycle-after", "1500", "--trace"}));
  auto p = port();
  ASSERT_TRUE(p->configure(115200, 'N'));
  restartFromLoader(*p);
  p->discardInput(300);  // it restarts into its application
  // The next run asks for its loader before the device has been switched off and on;
  // the application does not answer it.
  p->write(std::string_view("Start ISP mode\r\n"));
  EXPECT_TRUE(readN(*p, clock_, 1, 500).empty());
  EXPECT_EQ(readN(*p, clock_, 1), Bytes{'?'}) << "its loader after the power cycle";
  p->write(std::string_view("Start ISP mode\r\n"));
  EXPECT_EQ(afterQuestions(*p, clock_), 'I');
  EXPECT_EQ(readN(*p, clock_, 8), bytesOf("SP READY"));
  p->close();
  stopSim();
  const std::string trace = sim_->output();
  EXPECT_LT(trace.find("restarted"), trace.find("power cycle")) << trace;
}

TEST(Devsim, ListTypesGivesEachTypeItsImageKindAndNeeds) {
  test::ChildProcess list(kDevsim, {"--list-types"});
  ASSERT_EQ(list.wait(10s), 0);
  const std::string text = list.output();
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_NE(line.find("  kinds: "), std::string::npos) << line;
    EXPECT_NE(line.find("  needs: "), std::string::npos) << line;
  }
  EXPECT_GT(count, 100);
  EXPECT_NE(text.find("30199  RS-485 panels"), std::string::npos) << text;
  EXPECT_NE(text.find("kinds: head:2"), std::string::npos);
}

TEST(Devsim, HelpDocumentsEveryOptionAndBadUsageFails) {
  test::ChildProcess help(kDevsim, {"--help"});
  ASSERT_EQ(help.wait(10s), 0);
  const std::string text = help.output();
  for (const char* option :
       {"--type", "--image", "--loader-version", "--reported-type", "--language", "--listen-baud", "--in-loader",
        "--in-application", "--serial", "--card-address", "--needs-release", "--mute", "--seed", "--link", "--pace",
        "--fault-seed", "--drop-rx", "--corrupt-rx", "--drop-tx", "--corrupt-tx", "--refuse-blank-checks",
        "--quiet-requests", "--vanish-at", "--vanish-for", "--trace", "--memory-out", "--exit-after-restart",
        "--list-types", "--help", "--power-cycle-after", "SIGUSR1", "FILE.options", "--fast", "--slowest", "--jitter",
        "--blank-check-bytes", "--blank-check-byte-ms", "--erase-ms", "real time"})
    EXPECT_NE(text.find(option), std::string::npos) << option;
  test::ChildProcess noType(kDevsim, {"--trace"});
  EXPECT_EQ(noType.wait(10s), 64);
  test::ChildProcess unknown(kDevsim, {"--type", "9999"});
  EXPECT_EQ(unknown.wait(10s), 64);
}

// Bad words on the command line end with a message naming what is wrong, and 64.
TEST(Devsim, BadInputIsRefusedWithAMessageAboutIt) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"--type", "12", "--image", dir}, "--image " + dir + " is not a file"},
      {{"--type", "12", "--drop-rx", "nan"}, "--drop-rx must be 0..1"},
      {{"--type", "12", "--corrupt-tx", "-nan"}, "--corrupt-tx must be 0..1"},
      {{"--type", "12", "--vanish-for", "0"}, "--vanish-for must be a number 1..86400000"},
      {{"--type", "12", "--vanish-for", "500"}, "--vanish-at and --vanish-for go together"},
      {{"--type", "12", "--vanish-at", "500"}, "--vanish-at and --vanish-for go together"},
      {{"--type", "12", "--slowest", "--fast"}, "--fast, --slowest and --jitter exclude each other"},
      {{"--type", "12", "--jitter", "x"}, "--jitter must be a number"},
  };
  for (const Case& c : cases) {
    std::string line = "exec \"$0\" \"$@\" 2>&1";
    std::vector<std::string> a{"-c", line, kDevsim};
    a.insert(a.end(), c.args.begin(), c.args.end());
    test::ChildProcess p("/bin/sh", a);
    EXPECT_EQ(p.wait(10s), 64) << c.said;
    const std::string said = p.output();
    EXPECT_NE(said.find("isp-devsim: " + c.said), std::string::npos) << c.said << ": " << said;
  }
}

}  // namespace
}  // namespace isp
