// The record a station keeps: runs appended to one log file, and the progress line on
// the operator's terminal, with the real updater against a simulated device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_station.h"
#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Four runs appended to one --log file: written, the same, an updater without firmware,
// and a port without its device. Each reads back as one run, from its header line to
// its result line, and standard output had the same.
TEST(StationRecord, RunsAppendedToOneLogFileReadBackAsRuns) {
  test::DeviceStation st("appended");
  ASSERT_TRUE(st.pack(12, {"size-keyed", {"--size-kind", "SK7", "--version", "2.14"}, "SK7"}));
  ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin"));
  const fs::path logFile = st.dir() / "station.log";
  const std::vector<std::string> args = {"7", "FULLAUTO", "--log", logFile.string()};
  std::vector<test::UpdaterRun> runs;
  runs.push_back(st.runUpdater(args));
  runs.push_back(st.runUpdater(args));
  {
    // The plain updater carries no firmware: it ends before any device.
    test::ChildProcess plain(test::binDir() + "/isp", args,
                             {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + (st.dir() / "isp.ini").string()});
    test::UpdaterRun r;
    r.exitCode = plain.wait(60s);
    r.log = plain.output();
    runs.push_back(r);
  }
  EXPECT_EQ(st.stopDevice(), 0);
  runs.push_back(st.runUpdater(args));  // COM7's device is gone: the port cannot be opened
  const int expected[] = {6, 5, 1, 2};
  std::string all;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].exitCode, expected[i]) << runs[i].log;
    all += runs[i].log;
  }
  const std::string kept = test::readFile(logFile);
  EXPECT_EQ(kept, all);  // --log gets what standard output gets, run after run

  // Read back as a station's script would: a run begins at its header.
  std::vector<std::vector<std::string>> read;
  for (const std::string& l : linesOf(kept)) {
    if (l.rfind("== ", 0) == 0) read.emplace_back();
    ASSERT_FALSE(read.empty()) << "a line before the first header: " << l;
    read.back().push_back(l);
  }
  ASSERT_EQ(read.size(), 4u) << kept;
  const std::regex header("== [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z isp " ISP_VERSION
                          "  port COM7  firmware: (.+)");
  const std::regex result("exit code ([0-9]+) \\(result ([0-9]) [a-z ]+(, option kind '.')?\\) after [0-9]+\\.[0-9] s");
  for (std::size_t i = 0; i < read.size(); ++i) {
    const std::vector<std::string>& run = read[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.front(), m, header)) << run.front();
    if (expected[i] == 1)
      EXPECT_EQ(m[1], "none");
    else
      EXPECT_NE(m[1].str().find("2.14"), std::string::npos) << run.front();
    ASSERT_TRUE(std::regex_match(run.back(), m, result)) << run.back();
    EXPECT_EQ(std::stoul(m[1]) & 0xFF, static_cast<unsigned>(expected[i])) << run.back();
    EXPECT_EQ(std::stoi(m[2]), expected[i]) << run.back();
    if (expected[i] < 5) {
      EXPECT_FALSE(m[3].matched) << run.back();  // only 5 and 6 carry an option kind
    }
    for (std::size_t l = 1; l + 1 < run.size(); ++l)
      EXPECT_EQ(run[l].rfind("exit code ", 0), std::string::npos) << "a result inside run " << i << ": " << run[l];
  }
}

// What an 80-column terminal shows of the bytes written to it: its rows, a text past the
// last column going on in a row of its own (a long record line does that; a progress
// line that did would leave that row behind at every update).
struct Terminal80 {
  static constexpr std::size_t kColumns = 80;
  std::vector<std::string> rows{std::string()};
  std::size_t column = 0;

  void feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      std::string& row = rows.back();
      if (c == '\r') {
        column = 0;
      } else if (c == '\n') {
        rows.emplace_back();
        column = 0;
      } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
        row.resize(std::min(row.size(), column));
        i += 2;
      } else if (c == '\033') {
        ADD_FAILURE() << "an escape sequence besides erase-line at " << i;
      } else {
        if (column >= kColumns) {
          rows.emplace_back();
          column = 0;
        }
        std::string& into = rows.back();
        if (into.size() <= column) into.resize(column + 1, ' ');
        into[column++] = c;
      }
    }
  }
};

// The updater runs with its standard output on an 80-column pseudo-terminal against a
// device at its real pace, so that the write lasts long enough for a rate.
struct PtyRun {
  int exitCode = -1;
  std::string bytes;
};

PtyRun runOnPty(const fs::path& updater, const fs::path& config, const std::vector<std::string>& args) {
  PtyRun r;
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(slave, STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(master);
    ::close(slave);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ISP_CONFIG", config.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(updater.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(updater.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  const auto deadline = std::chrono::steady_clock::now() + test::DeviceStation::runLimit();
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the updater closed its side
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The terminal closes a moment before the process has ended.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 100 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  }
  ::close(master);
  return r;
}

TEST(StationRecord, ProgressOnAnEightyColumnTerminalStaysOnOneRow) {
  test::DeviceStation st("pty80");
  ASSERT_TRUE(st.pack(12, {"size-keyed", {"--size-kind", "SK7", "--version", "2.14"}, "SK7"}));
  ASSERT_TRUE(st.startDevice(st.dir() / "memory.bin", {"--pace"}));
  const PtyRun run = runOnPty(st.dir() / "isp", st.dir() / "isp.ini", {"7", "FULLAUTO"});
  EXPECT_EQ(run.exitCode, 6) << run.bytes;
  EXPECT_EQ(st.stopDevice(), 0);

  Terminal80 screen;
  screen.feed(run.bytes);
  // Every update of the line stays short of the last column and shows one percentage;
  // the write's shows its rate and the time left once they are known.
  bool rate = false;
  int updateCount = 0;
  std::istringstream updates(run.bytes);
  for (std::string u; std::getline(updates, u, '\r');) {
    if (u.rfind("\033[K", 0) != 0 || u.size() == 3 || u.find('[', 3) != std::string::npos) continue;
    ++updateCount;
    EXPECT_LT(u.size() - 3, Terminal80::kColumns) << u;
    EXPECT_EQ(std::count(u.begin(), u.end(), '%'), 1) << u;
    rate = rate || (u.rfind("\033[KProgramming", 0) == 0 && std::regex_search(u, std::regex("B/s  about [0-9]+ (s|min) left$")));
  }
  EXPECT_GT(updateCount, 100);
  EXPECT_TRUE(rate) << run.bytes;
  // What stays on the screen is the record alone: no progress row left behind.
  ASSERT_GE(screen.rows.size(), 3u);
  EXPECT_EQ(screen.rows.back(), "");  // the result line ended with its newline
  EXPECT_EQ(screen.rows.front().rfind("== ", 0), 0u) << screen.rows.front();
  EXPECT_EQ(screen.rows[screen.rows.size() - 2].rfind("exit code ", 0), 0u);
  for (const std::string& row : screen.rows) {
    EXPECT_FALSE(std::regex_search(row, std::regex("[0-9] ?%"))) << "a stale progress row: " << row;
  }
}

}  // namespace
}  // namespace isp
