// The real updater stopped by signals as a production line (or its operator's Ctrl+C)
// stops it, against a simulated device on a pseudo-terminal; and a device left in its
// loader by an interrupted write, programmed again from the command line with --restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/termios_serial.h"
#include "process_runner.h"
#include "pty_pair.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = ISP_BIN_DIR;

using test::readFile;

// One station: an updater packed with a GSM module's firmware (type 12), its settings
// naming COM7, and a place for the simulated device's memory.
class SignalStation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("isp-e2e-signals-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    link_ = dir_ / "com7";
    image_ = dir_ / "firmware.bin";
    updater_ = dir_ / "isp";
    test::ChildProcess make(kBin + "/isp-pack", {"image", "-o", image_.string(), "--type", "12", "--size-kind",
                                                 "SK7", "--version", "2.14"});
    ASSERT_EQ(make.wait(30s), 0);
    test::ChildProcess build(kBin + "/isp-pack",
                             {"build", "--updater", kBin + "/isp", "-o", updater_.string(), "size-keyed:" + image_.string()});
    ASSERT_EQ(build.wait(30s), 0);
    useLink(link_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void useLink(const std::string& path) {
    std::ofstream(dir_ / "isp.ini") << "[ports]\nCOM7 = " << path << "\n";
  }

  // The simulated GSM module; `extra` adds isp-devsim options.
  std::unique_ptr<test::ChildProcess> device(const fs::path& memoryOut, const std::vector<std::string>& extra = {}) {
    fs::remove(link_);
    std::vector<std::string> a = {"--type", "12", "--link", link_.string(), "--memory-out", memoryOut.string(), "--fast"};
    a.insert(a.end(), extra.begin(), extra.end());
    auto d = std::make_unique<test::ChildProcess>(kBin + "/isp-devsim", a);
    for (int i = 0; i < 500 && !fs::exists(link_); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(link_));
    return d;
  }

  // The updater, headless, its standard error in stderr.txt.
  std::unique_ptr<test::ChildProcess> updater(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" 2>'" + (dir_ / "stderr.txt").string() + "'",
                                  updater_.string()};
    a.insert(a.end(), args.begin(), args.end());
    return std::make_unique<test::ChildProcess>(
        "/bin/sh", a, std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + (dir_ / "isp.ini").string()});
  }
  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }

  // Reads the running updater's standard output until `text` has appeared (true) or it
  // ended or a generous guard passed (false). Everything read is kept in log_.
  bool readUntil(test::ChildProcess& p, const std::string& text, std::chrono::seconds guard = 120s) {
    return p.readUntil(log_, text, guard);
  }

  // Whether the device memory holds the image in every block a write covers.
  bool memoryHolds(const fs::path& memory) const {
    test::ChildProcess check(kBin + "/isp-pack",
                             {"check-memory", "--image", image_.string(), "--memory", memory.string(), "--type", "12"});
    return check.wait(30s) == 0;
  }

  fs::path dir_, link_, image_, updater_;
  std::string log_;
};

// How many descriptors of `pid` lead to `path`.
int openCount(pid_t pid, const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ignored;
    n += fs::read_symlink(e.path(), ignored) == path;
  }
  return n;
}

TEST_F(SignalStation, SigtermWhileWakingEndsTheRunAsStopDoes) {
  // Nobody answers; in restart mode the session would wait for the device's power cycle.
  test::PtyPair line;
  ASSERT_TRUE(line.ok());
  useLink(line.slavePath());
  auto isp = updater({"7", "FULLAUTO", "--restart"});
  // The run is waking the device once its port is open: a second descriptor on the
  // line besides the one the child inherited from the pair (which keeps the line up).
  bool open = false;
  for (int i = 0; i < 3000 && !open && isp->running(); ++i) {
    open = openCount(isp->pid(), line.slavePath()) >= 2;
    if (!open) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(open) << "the run never opened its port";

  isp->signal(SIGTERM);
  EXPECT_EQ(isp->wait(30s), 3) << stderrText();
  log_ = isp->output();
  EXPECT_NE(log_.find("ISP mode  [?]"), std::string::npos) << log_;
  // The stop is the cause (as for Esc, which stops the same way), not the silence it
  // cut short.
  EXPECT_NE(log_.find("cause: the run was stopped (Stop or a signal)"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("no answer within"), std::string::npos) << log_;
  // Nothing was reached, so nothing is left in a loader.
  EXPECT_EQ(log_.find("stays in its boot loader"), std::string::npos) << log_;
  EXPECT_NE(stderrText().find("SIGTERM: stopping the run"), std::string::npos) << stderrText();
  // The port is free again for the next program.
  TermiosSerial again;
  EXPECT_TRUE(again.open(line.slavePath(), 115200, 'N').isOk());
}

// A signal while erasing or writing lets the block in flight complete; the write then
// ends as failed and says so.
TEST_F(SignalStation, SigtermWhileWritingEndsWithFourAndSaysInterrupted) {
  const fs::path memory = dir_ / "memory.bin";
  auto dev = device(memory, {"--turnaround", "15"});
  auto isp = updater({"7", "FULLAUTO"});
  // "Blank checking" is logged once the next step, programming, has begun.
  ASSERT_TRUE(readUntil(*isp, "Blank checking")) << log_;
  isp->signal(SIGTERM);
  EXPECT_EQ(isp->wait(120s), 4) << stderrText();
  log_ += isp->output();
  EXPECT_NE(log_.find("interrupted"), std::string::npos) << log_;
  // The record blames the signal, not the device.
  EXPECT_NE(log_.find("cause: the run was stopped (Stop or a signal)"), std::string::npos) << log_;
  // A plain run cannot wake the loader the device was left in: the record says what does.
  EXPECT_NE(log_.find("hint: the device stays in its boot loader: run again with --restart and switch it off and "
                      "on when asked"),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("not as expected"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("Verifying"), std::string::npos) << log_;
  dev->signal(SIGTERM);
  EXPECT_EQ(dev->wait(10s), 0);
  EXPECT_FALSE(memoryHolds(memory));
}

// The device stops answering in the middle of the write: nobody is there to answer
// "Error - try again ?", and the record blames the silence, not a stop.
TEST_F(SignalStation, ADeviceFallingSilentWhileWritingIsNoStop) {
  const fs::path memory = dir_ / "memory.bin";
  auto dev = device(memory, {"--turnaround", "15"});
  auto isp = updater({"7", "FULLAUTO"});
  ASSERT_TRUE(readUntil(*isp, "Blank checking")) << log_;
  dev->signal(SIGSTOP);
  const int code = isp->wait(240s);
  log_ += isp->output();
  dev->signal(SIGCONT);
  dev->signal(SIGTERM);
  dev->wait(10s);
  EXPECT_EQ(code, 4) << log_ << stderrText();
  EXPECT_NE(log_.find("dialog: Error - try again ? -> No"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("the run was stopped"), std::string::npos) << log_;
  EXPECT_NE(log_.find("cause: no answer within"), std::string::npos) << log_;
}

// An updater whose firmware is not for the device: the conflict ends the run with 3
// and the record says which firmware met which device.
TEST_F(SignalStation, AVersionConflictSaysWhichFirmwareMetWhichDevice) {
  const fs::path held = dir_ / "held.bin";
  test::ChildProcess make(kBin + "/isp-pack", {"image", "-o", held.string(), "--type", "12", "--size-kind", "SK7",
                                               "--version", "2.10"});
  ASSERT_EQ(make.wait(30s), 0);
  const fs::path other = dir_ / "other.bin";
  test::ChildProcess makeOther(kBin + "/isp-pack", {"image", "-o", other.string(), "--type", "25", "--size-kind",
                                                    "SK7", "--version", "2.14"});
  ASSERT_EQ(makeOther.wait(30s), 0);
  test::ChildProcess build(kBin + "/isp-pack", {"build", "--updater", kBin + "/isp", "-o", updater_.string(),
                                                "size-keyed:" + other.string()});
  ASSERT_EQ(build.wait(30s), 0);
  auto dev = device(dir_ / "memory.bin", {"--image", held.string()});
  auto isp = updater({"7", "FULLAUTO"});
  EXPECT_EQ(isp->wait(120s), 3) << stderrText();
  log_ = isp->output();
  dev->signal(SIGTERM);
  dev->wait(10s);
  EXPECT_NE(log_.find("[Versions conflict !!!]\n  cause: the firmware is made for "), std::string::npos) << log_;
}

// An updater carrying two images, the second damaged: it is named before any run, and
// the unattended run ends with 1 instead of programming with the first alone. A damaged
// only entry is named too, not taken for an updater without firmware.
TEST_F(SignalStation, ADamagedEntryIsNamedAndTheUnattendedRunEndsWithOne) {
  const fs::path second = dir_ / "second.bin";
  test::ChildProcess make(kBin + "/isp-pack", {"image", "-o", second.string(), "--type", "25", "--size-kind", "SK7",
                                               "--version", "2.14"});
  ASSERT_EQ(make.wait(30s), 0);
  struct Case {
    std::vector<std::string> entries;
    std::string named;
  } cases[] = {
      {{"size-keyed:" + image_.string(), "size-keyed:" + second.string()}, "firmware entry 2 is damaged: checksum"},
      {{"size-keyed:" + image_.string()}, "firmware entry 1 is damaged: checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> args = {"build", "--updater", kBin + "/isp", "-o", updater_.string()};
    args.insert(args.end(), c.entries.begin(), c.entries.end());
    test::ChildProcess build(kBin + "/isp-pack", args);
    ASSERT_EQ(build.wait(30s), 0);
    {
      // One payload byte of the last entry, which ends the file.
      std::fstream f(updater_, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(-40, std::ios::end);
      const char b = static_cast<char>(f.get());
      f.seekp(-40, std::ios::end);
      f.put(static_cast<char>(b ^ 0x10));
    }

    const fs::path memory = dir_ / "memory.bin";
    auto dev = device(memory);
    auto isp = updater({"7", "FULLAUTO"});
    EXPECT_EQ(isp->wait(120s), 1) << stderrText();
    const std::string log = isp->output();
    dev->signal(SIGTERM);
    EXPECT_EQ(dev->wait(10s), 0);
    EXPECT_NE(stderrText().find(c.named), std::string::npos) << stderrText();
    EXPECT_EQ(stderrText().find("No firmware in this program"), std::string::npos) << stderrText();
    EXPECT_NE(log.find(c.named), std::string::npos) << log;
    // Nothing was sent to the device.
    EXPECT_EQ(log.find("ISP mode"), std::string::npos) << log;
    EXPECT_FALSE(memoryHolds(memory));
  }
}

// A second signal ends the program at once, with the result so far and the port closed;
// the device, left in its loader with half its memory written, is then programmed from
// the command line with --restart.
TEST_F(SignalStation, SecondSignalEndsAtOnceAndRestartRecoversTheDevice) {
  const fs::path half = dir_ / "half.bin";
  {
    auto dev = device(half, {"--turnaround", "15"});
    auto isp = updater({"7", "FULLAUTO"});
    ASSERT_TRUE(readUntil(*isp, "Blank checking")) << log_;
    // The device freezes mid-write: the first signal can only wait for the block in
    // flight, and it is the second one that ends the program.
    dev->signal(SIGSTOP);
    isp->signal(SIGTERM);
    // The first signal has been taken in when the updater says so on standard error.
    for (int i = 0; i < 1000 && stderrText().find("SIGTERM:") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    isp->signal(SIGINT);
    EXPECT_EQ(isp->wait(30s), 4) << stderrText();
    log_ += isp->output();
    EXPECT_NE(stderrText().find("SIGINT again: ending at once"), std::string::npos) << stderrText();
    EXPECT_NE(log_.find("Programming  [?]"), std::string::npos) << log_;
    // The simulated device powers down with what was written so far.
    dev->signal(SIGCONT);
    dev->signal(SIGTERM);
    EXPECT_EQ(dev->wait(10s), 0);
  }
  ASSERT_TRUE(fs::exists(half));
  EXPECT_FALSE(memoryHolds(half));

  // Power comes back: the device starts in its loader. An ordinary run cannot reach it…
  const fs::path after = dir_ / "after.bin";
  {
    auto dev = device(dir_ / "unused.bin", {"--in-loader", "--image", half.string()});
    auto isp = updater({"7", "FULLAUTO"});
    EXPECT_EQ(isp->wait(120s), 3) << isp->output();
    dev->signal(SIGTERM);
    dev->wait(10s);
  }
  // …a run with --restart programs it.
  {
    auto dev = device(after, {"--in-loader", "--image", half.string()});
    auto isp = updater({"7", "FULLAUTO", "--restart"});
    EXPECT_EQ(isp->wait(240s), 6) << isp->output() << stderrText();
    dev->signal(SIGTERM);
    EXPECT_EQ(dev->wait(10s), 0);
  }
  EXPECT_TRUE(memoryHolds(after));
}

}  // namespace
}  // namespace isp
