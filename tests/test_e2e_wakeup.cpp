// The wake-up over a real pseudo-terminal: isp-devsim as a child process, the
// updater's own serial layer (SerialLink over TermiosSerial) under a settings alias, the
// wall clock and the poll pump, enterBootLoader as the session runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/boot_entry.h"
#include "engine/engine.h"
#include "engine/loader_routines.h"
#include "engine_rig.h"
#include "platform/clock.h"
#include "platform/poll_pump.h"
#include "platform/termios_serial.h"
#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls every 10 ms for at most 500 rounds, about 5 s. The last check decides the result, so a
// path that appears during the final sleep still counts.
bool waitFor(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(p);
}

// An Engine on real parts: the serial port is the pseudo-terminal behind "COM7".
struct ChipChoice {
  std::optional<SizeKind> sizeKind;
  EntryKind entryKind;
};

// Member order matters here: pump is built from clock and host from dialogs, so those are declared
// first. Destruction runs in reverse, so the engine goes before the reader, link and port it was
// given.
struct RealEngine {
  RealEngine(std::uint16_t type, const fs::path& link, ChipChoice kind)
      : pump(clock), host(dialogs) {
    // The alias maps COM7 to the simulator's link path, so selecting "COM7" below leads to the
    // pseudo-terminal.
    settings.parse("[ports]\nCOM7 = " + link.string() + "\n");
    port = std::make_unique<SerialLink>(std::make_unique<TermiosSerial>(), directory, clock, pump);
    port->SelectedPort = "COM7";
    // The number source is a plain counter, giving 0x21, 0x22 and so on, so each run draws the
    // same sequence. The lambda captures this, so a rig must stay where it was built.
    link_ = std::make_unique<Link>(*port, clock, pump, status, dialogs, ctx.flags, [this] { return nextRandom++; });
    reader = std::make_unique<ContainerReader>(ctx.firmware, ctx.catalogue, host, ReaderEnvironment{});
    engine = std::make_unique<Engine>(ctx, EngineServices{clock, pump, status, dialogs, window, *port, *link_, *reader,
                                                          settings});
    // Type and kinds are written both to the firmware context and to the link's session, so that
    // the two agree before the scrambler session starts.
    ctx.firmware.currentType = type;
    link_->session.DeviceType = type;
    ctx.firmware.working.sizeKind = kind.sizeKind;
    ctx.firmware.working.entryKind = kind.entryKind;
    link_->session.sizeKind = kind.sizeKind;
    link_->session.entryKind = kind.entryKind;
    link_->startScramblerSession();
    port->configure(115200, 'N');
  }

  SystemClock clock;
  PollPump pump;
  Settings settings;
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/dev"}};
  test::FakeStatus status;
  test::FakeDialogs dialogs;
  test::FakeWindow window;
  test::NullFirmwareHost host;
  IspContext ctx;
  std::unique_ptr<SerialLink> port;
  Byte nextRandom = 0x21;
  std::unique_ptr<Link> link_;
  std::unique_ptr<ContainerReader> reader;
  std::unique_ptr<Engine> engine;
};

struct Family {
  std::uint16_t type;
  // Rate the port must have once the loader is reached.
  std::uint32_t endBaud;
};

class E2EWakeUp : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::path(::testing::TempDir()) / ("isp-wakeup-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    link_ = dir_ / "com7";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, link_;
};

TEST_P(E2EWakeUp, DeviceIsWokenIntoItsLoader) {
  const Family f = GetParam();
  test::ChildProcess sim(std::string(ISP_BIN_DIR) + "/isp-devsim",
                         {"--type", std::to_string(f.type), "--link", link_.string(), "--trace", "--fast"});
  // The path exists only once the simulator has made its link, so the rig is built after it.
  ASSERT_TRUE(waitFor(link_));
  const sim::DeviceFamily* family = sim::familyOfType(f.type);
  ASSERT_NE(family, nullptr);
  // The kinds come from the simulator's own family table, so both ends assume the same chip.
  RealEngine rig(f.type, link_, {family->chip.sizeKind, family->chip.entryKind});
  // As a session starts: second-generation panels frame their requests behind 0xFF.
  rig.engine->link().setFfPrefixMode(true);
  const WakeResult r = enterBootLoader(*rig.engine);
  EXPECT_EQ(r.outcome, WakeOutcome::Reached);
  EXPECT_TRUE(rig.ctx.deviceReached);
  // The rig configures 115200, so for type 1 an end rate of 4800 shows that the wake-up changed
  // the speed.
  EXPECT_EQ(rig.port->OpenBaud(), f.endBaud);
  VersionReply version;
  EXPECT_TRUE(ReadVersion(*rig.engine, 0, 1, 1, version));
  rig.port->close();
  // Exit code 0 requires the simulator to handle SIGTERM and leave by itself; the signal's default
  // action would kill it. The trace is read after that exit.
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(10s), 0);
  const std::string trace = sim.output();
  EXPECT_NE(trace.find("-> "), std::string::npos) << trace;
}

// Test names come from the type alone, as in "type146", so a second entry with the same type would
// clash.
INSTANTIATE_TEST_SUITE_P(Families, E2EWakeUp,
                         ::testing::Values(Family{146, 115200}, // encrypted start, then the greeting
                                           Family{1, 4800},   // wake string and ParamPair
                                           Family{166, 115200}),  // Crc32Frame part-ready replies
                         [](const auto& info) { return "type" + std::to_string(info.param.type); });

}  // namespace
}  // namespace isp
