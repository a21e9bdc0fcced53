#pragma once
// One production station for the benchmarks: a temporary directory with an updater
// packed with one image, a settings file naming the simulated device's
// pseudo-terminal COM7, and isp-devsim pacing the line at the updater's speed. The
// updater runs as our own child so that wait4 gives its own processor time and
// peak memory. ISP_BENCH_BIN names another directory of programs (isp, isp-devsim,
// isp-pack), for figures of another build taken with the same benchmark;
// ISP_BENCH_SETTINGS is appended to each station's settings file (e.g.
// "[session]\nhold_wake_latency = 0", with \n for a line end), for figures of one
// build with a setting changed.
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
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"

namespace isp::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string extraSettings() {
  const char* e = std::getenv("ISP_BENCH_SETTINGS");
  std::string text = e ? e : "";
  for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return text.empty() ? text : text + "\n";
}

inline std::string binDir() {
  if (const char* b = std::getenv("ISP_BENCH_BIN"); b && *b) return b;
  return ISP_BIN_DIR;
}

// A family as the benchmarks program it: the device type and the image's options.
struct Family {
  std::string name;
  std::string type;
  std::string entry;  // size-keyed or head
  std::vector<std::string> imageArgs;
};

inline const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"208", "208", "size-keyed", {"--size-kind", "SK20"}},
      {"12", "12", "size-keyed", {"--size-kind", "SK7"}},
      // Second-generation panel: two processors, each written and compared with its part.
      {"166", "166", "head", {"--entry", "head", "--processors", "2", "--payload", "131072", "--format", "6"}},
  };
  return all;
}

inline const Family* familyNamed(const std::string& name) {
  for (const Family& f : families())
    if (f.name == name) return &f;
  return nullptr;
}

// What crossed the line, as isp-devsim --stats reports it.
struct LineStats {
  unsigned long long received = 0, sent = 0, lineUs = 0, activeUs = 0, turns = 0, updaterTurnUs = 0, simLateUs = 0,
                     silentUs = 0, firstByteNs = 0, lastByteNs = 0;
  unsigned baud = 0;
  bool found = false;
};

inline LineStats parseStats(const std::string& output) {
  LineStats s;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line))
    if (std::sscanf(line.c_str(),
                    "stats received=%llu sent=%llu line_us=%llu baud=%u active_us=%llu turns=%llu updater_turn_us=%llu "
                    "sim_late_us=%llu silent_us=%llu first_byte_ns=%llu last_byte_ns=%llu",
                    &s.received, &s.sent, &s.lineUs, &s.baud, &s.activeUs, &s.turns, &s.updaterTurnUs, &s.simLateUs,
                    &s.silentUs, &s.firstByteNs, &s.lastByteNs) >= 4)
      s.found = true;
  return s;
}

inline double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct StationResult {
  int exitCode = -1;
  bool memoryOk = false;
  double wall = 0, cpu = 0, cpuUser = 0, cpuSystem = 0, peakMb = 0;
  double simCpu = 0, simPeakMb = 0;  // the simulated device's (isp-devsim) processor time and peak memory
  std::uint64_t startedNs = 0, endedNs = 0;  // the updater's start and end on the steady clock
  std::uintmax_t imageBytes = 0;
  LineStats line;
  std::string logTail;

  double ideal() const { return static_cast<double>(line.lineUs) / 1e6; }
  double ratio() const { return wall > 0 ? ideal() / wall : 0; }
  // The same over the exchanges alone, without the pauses the session's timing rules
  // prescribe and the program's start; 0 when the device did not report it.
  double exchangeRatio() const { return line.activeUs ? static_cast<double>(line.lineUs) / line.activeUs : 0; }
  // The line time against the line time and the turnarounds the updater and the
  // simulator's hand-over added: the exchanges without the device's own work (its
  // flash writes and erases at the chip's pace, which the simulator keeps in real
  // time), i.e. the share of the exchanges the programs lost.
  double turnaroundRatio() const {
    const double spent = static_cast<double>(line.lineUs + line.updaterTurnUs + line.simLateUs);
    return spent > 0 ? static_cast<double>(line.lineUs) / spent : 0;
  }
  // Bytes both ways a second of wall time.
  double lineBytesPerSecond() const { return wall > 0 ? static_cast<double>(line.received + line.sent) / wall : 0; }
  double payloadRate() const { return wall > 0 ? static_cast<double>(imageBytes) / wall : 0; }
  // The share of the line's raw rate (baud / 10 bytes a second) the payload reached.
  double payloadShare() const { return line.baud ? payloadRate() / (line.baud / 10.0) : 0; }
  bool ok() const { return exitCode == 6 && memoryOk && line.found; }
  // From the updater's start to the first byte on the line, and from the last to its end.
  double startSeconds() const {
    return line.firstByteNs > startedNs ? static_cast<double>(line.firstByteNs - startedNs) / 1e9 : 0;
  }
  double endSeconds() const { return endedNs > line.lastByteNs ? static_cast<double>(endedNs - line.lastByteNs) / 1e9 : 0; }
};

class Station {
 public:
  Station(const Family& family, const std::string& name) : family_(family) {
    dir_ = fs::temp_directory_path() / ("isp-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "isp.ini") << "[ports]\nCOM7 = " << (dir_ / "com7").string() << "\n" << extraSettings();
  }
  ~Station() {
    device_.reset();
    fs::remove_all(dir_);
  }

  // Makes the image, packs the updater and starts the device.
  bool prepare() {
    std::vector<std::string> image = {"image", "-o", imagePath(), "--type", family_.type, "--version", "2.14",
                                      "--date", "2026-11-30", "--name", "Benchmark firmware"};
    image.insert(image.end(), family_.imageArgs.begin(), family_.imageArgs.end());
    if (!pack(image) ||
        !pack({"build", "--updater", binDir() + "/isp", "-o", (dir_ / "isp").string(), family_.entry + ":" + imagePath()}))
      return false;
    device_ = std::make_unique<test::ChildProcess>(
        binDir() + "/isp-devsim", std::vector<std::string>{"--type", family_.type, "--link", (dir_ / "com7").string(),
                                                           "--pace", "--turnaround", "0", "--stats", "--memory-out",
                                                           (dir_ / "memory.bin").string()});
    for (int i = 0; i < 300 && !fs::exists(dir_ / "com7"); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(dir_ / "com7");
  }

  // Starts the updater in FULLAUTO mode; finish() waits for it.
  void start() {
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open((dir_ / "isp.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(out, 1);
      ::dup2(null, 2);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::setenv("ISP_CONFIG", (dir_ / "isp.ini").c_str(), 1);
      const std::string updater = (dir_ / "isp").string();
      ::execl(updater.c_str(), updater.c_str(), "7", "FULLAUTO", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  pid_t pid() const { return pid_; }

  StationResult finish() {
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    return complete(status, usage);
  }

  // The updater has ended (as wait4 on pid() reported, with its status and usage, at
  // this moment): the device's figures, its memory checked against the image.
  StationResult complete(int status, const rusage& usage) {
    StationResult r;
    const auto ended = std::chrono::steady_clock::now();
    r.wall = std::chrono::duration<double>(ended - started_).count();
    r.startedNs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(started_.time_since_epoch()).count());
    r.endedNs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count());
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    readProcess(device_->pid(), r.simCpu, r.simPeakMb);
    device_->signal(SIGTERM);
    device_->wait(10s);
    r.line = parseStats(device_->output());
    std::vector<std::string> check = {"check-memory", "--image", imagePath(), "--memory", (dir_ / "memory.bin").string(),
                                      "--type", family_.type};
    if (family_.entry == "head") check.insert(check.end(), {"--entry", "head"});
    r.memoryOk = pack(check);
    r.cpuUser = seconds(usage.ru_utime);
    r.cpuSystem = seconds(usage.ru_stime);
    r.cpu = r.cpuUser + r.cpuSystem;
    r.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    r.imageBytes = fs::file_size(imagePath());
    r.logTail = lastLines(dir_ / "isp.log", 3);
    return r;
  }

 private:
  // A running process's processor time (s) and peak resident memory (MB), from /proc.
  static void readProcess(pid_t pid, double& cpu, double& peakMb) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    if (const auto close = text.rfind(')'); close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);)
      if (l.rfind("VmHWM:", 0) == 0) peakMb = std::strtod(l.c_str() + 6, nullptr) / 1024.0;
  }

  std::string imagePath() const { return (dir_ / "firmware.bin").string(); }

  static bool pack(const std::vector<std::string>& args) {
    test::ChildProcess p(binDir() + "/isp-pack", args);
    const int code = p.wait(60s);
    if (code != 0) std::fprintf(stderr, "isp-pack %s failed (%d)\n%s", args[0].c_str(), code, p.output().c_str());
    return code == 0;
  }

  static std::string lastLines(const fs::path& file, int n) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string out;
    for (std::size_t i = lines.size() > static_cast<std::size_t>(n) ? lines.size() - n : 0; i < lines.size(); ++i)
      out += "    " + lines[i] + "\n";
    return out;
  }

  Family family_;
  fs::path dir_;
  std::unique_ptr<test::ChildProcess> device_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// Processes that keep a core busy each, for figures taken on a busy machine; they
// end with this object.
class BusyCores {
 public:
  explicit BusyCores(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace isp::bench
