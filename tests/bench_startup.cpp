// Start-up: from exec of the updater to its first byte on the line and to its first
// status line on standard output, in FULLAUTO mode against a simulated GSM module
// (isp-devsim, type 12, paced; started before the clock runs). The first byte is the
// moment the device saw it; the first status line is the first step's line, which
// the run record writes once the step has its outcome ("Starting ISP mode  [ok]",
// after the wake-up's own prescribed waits and exchange), with the record's header
// line just before it. The updater is ended once its first line is out.
//
// Variants: the updater as built (unstripped) and a stripped copy (strip -o), each
// packed with one 120 KB image ("plain") and with that image plus 20 MB of firmware
// more ("packed 20 MB"); headless (QT_QPA_PLATFORM=offscreen) and, when Xvfb is
// installed, on a virtual display started once for the whole run. The runs of all
// variants alternate, round after round, so that a machine busy with other work
// weighs on each the same; each figure is the median of the rounds, with the
// fastest and slowest. Goal: first byte within 100 ms for the packed updater
// carrying 20 MB, headless.
//
//   bench_startup [ROUNDS]      (default 5)
//
// ISP_BENCH_BIN=<dir> measures the programs of another build.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_station.h"

namespace {

using namespace isp::bench;
using Clock = std::chrono::steady_clock;

struct Variant {
  std::string name;
  std::string updater;  // packed updater to run
  bool display = false;
  std::vector<double> firstByteMs, firstLineMs;
  int failures = 0;
};

bool run(const std::string& program, const std::vector<std::string>& args) {
  isp::test::ChildProcess p(program, args);
  const int code = p.wait(120s);
  if (code != 0) std::fprintf(stderr, "%s %s failed (%d)\n%s", program.c_str(), args[0].c_str(), code, p.output().c_str());
  return code == 0;
}

// A virtual X display for the whole run; DISPLAY names it while it lives.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    const std::string name = ":" + std::to_string(90 + ::getpid() % 500);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string socket = "/tmp/.X11-unix/X" + name.substr(1);
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    if (fs::exists(socket)) name_ = name;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// One start: the moments of the first byte on the line (as the simulated device saw
// it) and of the first line on standard output, in ms after the fork that execs the
// updater; false when either did not come within 20 s.
bool startOnce(Variant& v, const fs::path& dir, const std::string& display) {
  fs::remove(dir / "com7");
  isp::test::ChildProcess device(binDir() + "/isp-devsim", {"--type", "12", "--link", (dir / "com7").string(), "--pace",
                                                            "--turnaround", "0", "--stats"});
  for (int i = 0; i < 300 && !fs::exists(dir / "com7"); ++i) std::this_thread::sleep_for(10ms);
  int out[2];
  if (!fs::exists(dir / "com7") || ::pipe2(out, O_CLOEXEC) != 0) return false;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (display.empty()) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
      ::unsetenv("QT_QPA_PLATFORM");
      ::setenv("DISPLAY", display.c_str(), 1);
    }
    ::setenv("ISP_CONFIG", (dir / "isp.ini").c_str(), 1);
    ::execl(v.updater.c_str(), v.updater.c_str(), "7", "FULLAUTO", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  double lineMs = -1;
  std::string text;
  const auto guard = t0 + 20s;
  while (lineMs < 0 && Clock::now() < guard) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // the updater ended
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos)
      lineMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  device.signal(SIGTERM);
  device.wait(10s);
  const LineStats line = parseStats(device.output());
  const auto startNs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
  if (lineMs < 0 || !line.found || line.firstByteNs <= startNs) {
    ++v.failures;
    return false;
  }
  v.firstByteMs.push_back(static_cast<double>(line.firstByteNs - startNs) / 1e6);
  v.firstLineMs.push_back(lineMs);
  return true;
}

std::string figures(std::vector<double> ms) {
  if (ms.empty()) return "   -";
  std::sort(ms.begin(), ms.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6.1f (%6.1f..%6.1f)", ms[ms.size() / 2], ms.front(), ms.back());
  return buf;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("isp-bench-startup-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "isp.ini") << "[ports]\nCOM7 = " << (dir / "com7").string() << "\n" << extraSettings();
  const std::string pack = binDir() + "/isp-pack";
  const std::string small = (dir / "gsm.bin").string();
  // 20 MB more: two second-generation panel images of 10,000,000 bytes of payload.
  const std::string big1 = (dir / "panel1.bin").string(), big2 = (dir / "panel2.bin").string();
  bool ok = run(pack, {"image", "-o", small, "--type", "12", "--size-kind", "SK7", "--version", "2.14"}) &&
            run(pack, {"image", "-o", big1, "--type", "166", "--entry", "head", "--payload", "10000000", "--seed", "2"}) &&
            run(pack, {"image", "-o", big2, "--type", "167", "--entry", "head", "--payload", "10000000", "--seed", "3"}) &&
            run("/usr/bin/strip", {"-o", (dir / "isp.stripped").string(), binDir() + "/isp"});
  std::vector<Variant> variants;
  for (const auto& [build, updater] :
       std::vector<std::pair<std::string, std::string>>{{"unstripped", binDir() + "/isp"},
                                                        {"stripped", (dir / "isp.stripped").string()}}) {
    const std::string plain = (dir / ("isp-plain-" + build)).string(), packed = (dir / ("isp-20mb-" + build)).string();
    ok = ok && run(pack, {"build", "--updater", updater, "-o", plain, "size-keyed:" + small}) &&
         run(pack, {"build", "--updater", updater, "-o", packed, "size-keyed:" + small, "head:" + big1, "head:" + big2});
    variants.push_back({build + ", plain", plain, false, {}, {}, 0});
    variants.push_back({build + ", packed 20 MB", packed, false, {}, {}, 0});
  }
  if (!ok) {
    std::printf("the updaters could not be packed\n");
    fs::remove_all(dir);
    return 1;
  }
  VirtualDisplay x;
  const std::size_t headless = variants.size();
  if (!x.name().empty())
    for (std::size_t i = 0; i < headless; ++i) {
      Variant v = variants[i];
      v.display = true;
      variants.push_back(v);
    }

  std::printf("programs from %s; %d rounds, load before: %s\n", binDir().c_str(), rounds, loadAverage().c_str());
  for (Variant& v : variants)
    std::printf("  %-26s %s, %.1f MB\n", v.name.c_str(), v.display ? "Xvfb" : "offscreen",
                static_cast<double>(fs::file_size(v.updater)) / 1e6);
  for (int r = 0; r < rounds; ++r)
    for (Variant& v : variants) (void)startOnce(v, dir, v.display ? x.name() : std::string());
  std::printf("load after: %s\n", loadAverage().c_str());
  std::printf("  %-26s %-9s  %-24s  %-24s\n", "updater", "display", "first byte ms: median (min..max)",
              "first status line ms");
  for (const Variant& v : variants)
    std::printf("  %-26s %-9s  %-32s  %s%s\n", v.name.c_str(), v.display ? "Xvfb" : "offscreen",
                figures(v.firstByteMs).c_str(), figures(v.firstLineMs).c_str(),
                v.failures ? ("  (" + std::to_string(v.failures) + " starts without both)").c_str() : "");
  std::printf("goal: first byte within 100 ms, packed 20 MB, headless\n");
  fs::remove_all(dir);
  return 0;
}
