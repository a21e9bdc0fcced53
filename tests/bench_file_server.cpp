// The expanders' file server at the line's pace: the real updater started with
// --serve-files hands one file to the simulated second-generation panel over a
// pseudo-terminal that carries bytes no faster than 115,200 baud allows, the panel
// pulling it 224 bytes a request. Prints the wall time, the time the line itself
// needs for the bytes exchanged (both directions, 10 bits a byte), their ratio (goal:
// at least 0.95), the updater's processor time and its peak memory.
//
//   bench_file_server [BYTES]     (default: 8 MiB; at 115,200 baud that is about 15 minutes)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_station.h"
#include "process_runner.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = ISP_BIN_DIR;

using isp::bench::parseStats;
using isp::bench::seconds;

bool sameFile(const fs::path& a, const fs::path& b) {
  return fs::exists(b) && fs::file_size(a) == fs::file_size(b) && isp::test::readFile(a) == isp::test::readFile(b);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8u * 1024 * 1024;
  const fs::path dir = fs::temp_directory_path() / ("isp-bench-file-server-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "served");
  fs::create_directories(dir / "received");
  const fs::path link = dir / "com7", config = dir / "isp.ini", log = dir / "isp.log", file = dir / "served" / "EXP.BIN";
  std::ofstream(config) << "[ports]\nCOM7 = " << link.string() << "\n";
  {
    std::ofstream out(file, std::ios::binary);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < bytes; ++i) {
      x = x * 1664525u + 1013904223u;
      out.put(static_cast<char>(x >> 24));
    }
  }

  isp::test::ChildProcess panel(kBin + "/isp-devsim", {"--file-panel", "EXP.BIN", "--link", link.string(), "--pace",
                                                       "--stats", "--received-dir", (dir / "received").string()});
  for (int i = 0; i < 300 && !fs::exists(link); ++i) std::this_thread::sleep_for(10ms);

  // Our own child rather than ChildProcess: wait4 gives the updater's own rusage.
  const auto wall0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::dup2(null, 2);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ISP_CONFIG", config.c_str(), 1);
    const std::string served = (dir / "served").string();
    ::execl((kBin + "/isp").c_str(), "isp", "7", "--serve-files", served.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The panel ends once it has the whole file; the wall time ends there too.
  const int panelCode = panel.wait(std::chrono::hours(2));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const isp::bench::LineStats stats = parseStats(panel.output());
  const bool same = sameFile(file, dir / "received" / "EXP.BIN");

  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const double ideal = static_cast<double>(stats.lineUs) / 1e6;
  std::printf("serving a %zu-byte file to the simulated panel, paced at 115,200 baud, 224 bytes a request\n", bytes);
  std::printf("  updater exit code   %d (6 = served until stopped), panel %d, %s\n", exitCode, panelCode,
              same ? "the panel's copy equals the file" : "THE PANEL'S COPY DIFFERS FROM THE FILE");
  if (!stats.found) {
    std::printf("  no stats line from isp-devsim\n");
    return 1;
  }
  std::printf("  bytes exchanged     %llu to the panel + %llu from it = %llu (speed %u baud)\n", stats.received,
              stats.sent, stats.received + stats.sent, stats.baud);
  std::printf("  wall time           %.2f s (updater start-up included)\n", wall);
  std::printf("  ideal line time     %.2f s (10 bits a byte, both directions)\n", ideal);
  std::printf("  ideal / wall        %.3f (goal: at least 0.95)\n", wall > 0 ? ideal / wall : 0.0);
  std::printf("  updater CPU time    %.2f s = %.1f %% of wall\n", cpu, wall > 0 ? 100.0 * cpu / wall : 0.0);
  std::printf("  updater peak memory %.1f MB (ru_maxrss; the served file is %.1f MB of it)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<double>(bytes) / (1024.0 * 1024.0));
  fs::remove_all(dir);
  return exitCode == 6 && panelCode == 0 && same ? 0 : 1;
}
