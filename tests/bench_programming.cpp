// A whole programming session at the line's pace: the real updater, packed with an
// image of about a megabyte, programs isp-devsim in FULLAUTO mode over a
// pseudo-terminal that carries bytes no faster than 115,200 baud allows. Prints the
// wall time, the time the line itself needs for the bytes exchanged (both
// directions, 10 bits a byte), their ratio (goal: at least 0.90), the updater's
// processor time as a share of the wall time (goal: at most 10 %) and its peak
// memory.
//
//   bench_programming [TYPE SIZE-KIND]     (default: 208 SK20, a 1.27 MB null-head module)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = ISP_BIN_DIR;

struct Stats {
  unsigned long long received = 0, sent = 0, lineUs = 0;
  unsigned baud = 0;
  bool found = false;
};

Stats parseStats(const std::string& output) {
  Stats s;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line))
    if (std::sscanf(line.c_str(), "stats received=%llu sent=%llu line_us=%llu baud=%u", &s.received, &s.sent,
                    &s.lineUs, &s.baud) == 4)
      s.found = true;
  return s;
}

bool runTool(const std::vector<std::string>& args) {
  isp::test::ChildProcess p(kBin + "/isp-pack", args);
  const int code = p.wait(60s);
  if (code != 0) std::fprintf(stderr, "isp-pack %s failed (%d)\n%s", args[0].c_str(), code, p.output().c_str());
  return code == 0;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

std::string lastLines(const fs::path& file, int n) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string out;
  for (std::size_t i = lines.size() > static_cast<std::size_t>(n) ? lines.size() - n : 0; i < lines.size(); ++i)
    out += "    " + lines[i] + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string type = argc > 2 ? argv[1] : "208";
  const std::string sizeKind = argc > 2 ? argv[2] : "SK20";
  const fs::path dir = fs::temp_directory_path() / ("isp-bench-programming-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path image = dir / "firmware.bin", updater = dir / "isp", link = dir / "com7",
                 memory = dir / "memory.bin", config = dir / "isp.ini", log = dir / "isp.log";
  std::ofstream(config) << "[ports]\nCOM7 = " << link.string() << "\n";

  if (!runTool({"image", "-o", image.string(), "--type", type, "--size-kind", sizeKind, "--version", "2.14", "--date",
                "2026-11-30", "--name", "Benchmark firmware"}) ||
      !runTool({"build", "--updater", kBin + "/isp", "-o", updater.string(), "size-keyed:" + image.string()}))
    return 1;

  isp::test::ChildProcess device(kBin + "/isp-devsim", {"--type", type, "--link", link.string(), "--pace", "--turnaround", "0", "--stats",
                                                        "--memory-out", memory.string()});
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
    ::execl(updater.c_str(), updater.c_str(), "7", "FULLAUTO", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  device.signal(SIGTERM);
  device.wait(10s);
  const Stats stats = parseStats(device.output());
  const bool memoryOk = runTool({"check-memory", "--image", image.string(), "--memory", memory.string(), "--type", type});

  const double cpuUser = seconds(usage.ru_utime), cpuSystem = seconds(usage.ru_stime);
  const double ideal = static_cast<double>(stats.lineUs) / 1e6;
  std::printf("programming a %s image (%ju bytes) into isp-devsim type %s, paced at the updater's speed\n",
              sizeKind.c_str(), static_cast<std::uintmax_t>(fs::file_size(image)), type.c_str());
  std::printf("  updater exit code   %d (6 = written and verified)%s\n", exitCode,
              memoryOk ? ", device memory equals the image" : ", DEVICE MEMORY DIFFERS FROM THE IMAGE");
  std::printf("%s", lastLines(log, 3).c_str());
  if (!stats.found) {
    std::printf("  no stats line from isp-devsim\n");
    return 1;
  }
  std::printf("  bytes exchanged     %llu to the device + %llu from it = %llu (last speed %u baud)\n", stats.received,
              stats.sent, stats.received + stats.sent, stats.baud);
  std::printf("  wall time           %.2f s\n", wall);
  std::printf("  ideal line time     %.2f s (10 bits a byte)\n", ideal);
  std::printf("  ideal / wall        %.3f (goal: at least 0.90)\n", wall > 0 ? ideal / wall : 0.0);
  std::printf("  updater CPU time    %.2f s (user %.2f s, system %.2f s) = %.1f %% of wall (goal: at most 10 %%)\n",
              cpuUser + cpuSystem, cpuUser, cpuSystem, wall > 0 ? 100.0 * (cpuUser + cpuSystem) / wall : 0.0);
  std::printf("  updater peak memory %.1f MB (ru_maxrss)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(dir);
  return exitCode == 6 && memoryOk ? 0 : 1;
}
