// A whole programming session at the line's pace: the real updater, packed with one
// image, programs isp-devsim in FULLAUTO mode over a pseudo-terminal that carries
// bytes no faster than the updater's speed allows. For each family it prints the
// payload throughput (image bytes a second) and its share of the line's raw rate
// (baud / 10), the ratio of the ideal line time of every byte exchanged (both
// directions, 10 bits a byte) to the wall time, the same over the exchanges alone
// (goals: 0.98 on a quiet machine, 0.95 with two processor-bound processes beside
// it), where the wall time went, the updater's processor time as a share of the
// wall time (goal: at most 5 %) and its peak memory.
//
// The goals hold for the exchanges: a session also keeps the silences its timing
// rules prescribe (draining input before a wake-up, the pause after a break, the
// settling before and after a change of speed, a device's erase), which no
// implementation of those rules may shorten; for SK7 they are 3 s of 29.

//
//   bench_programming [--busy] [FAMILY...]
//
// FAMILY: 208 (SK20, 1.27 MB), 12 (SK7), 166 (two-processor head image); all three
// by default. --busy starts two processes that keep a core busy each for the
// duration. ISP_BENCH_BIN=<dir> measures the programs of another build.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_station.h"

namespace {

using namespace isp::bench;

constexpr int kBusyProcesses = 2;

void report(const Family& f, const StationResult& r) {
  std::printf("family %s (type %s, %s image of %ju bytes)\n", f.name.c_str(), f.type.c_str(), f.entry.c_str(),
              r.imageBytes);
  std::printf("  updater exit code   %d (6 = written and verified)%s\n", r.exitCode,
              r.memoryOk ? ", device memory equals the image" : ", DEVICE MEMORY DIFFERS FROM THE IMAGE");
  std::printf("%s", r.logTail.c_str());
  if (!r.line.found) {
    std::printf("  no stats line from isp-devsim\n");
    return;
  }
  std::printf("  bytes exchanged     %llu to the device + %llu from it = %llu (last speed %u baud)\n", r.line.received,
              r.line.sent, r.line.received + r.line.sent, r.line.baud);
  std::printf("  wall time           %.2f s\n", r.wall);
  std::printf("  payload throughput  %.0f image bytes/s = %.3f of the line's raw rate (%u baud / 10)\n",
              r.payloadRate(), r.payloadShare(), r.line.baud);
  std::printf("  ideal line time     %.2f s (10 bits a byte)\n", r.ideal());
  std::printf("  ideal / wall        %.3f\n", r.ratio());
  if (r.line.activeUs != 0) {
    std::printf("  ideal / exchanges   %.3f (goal: at least 0.98 quiet, 0.95 busy)\n", r.exchangeRatio());
    std::printf("  ideal / (ideal + turnarounds) %.3f (without the device's own flash work at the chip's pace)\n",
                r.turnaroundRatio());
    std::printf("  where the time went start-up %.2f s, exchanges %.2f s, pauses over 50 ms %.2f s, end %.2f s\n",
                r.startSeconds(), static_cast<double>(r.line.activeUs) / 1e6, static_cast<double>(r.line.silentUs) / 1e6,
                r.endSeconds());
  }
  if (r.line.turns != 0)
    std::printf("  turnarounds         %llu answers, the updater's next request after %.0f µs on average (%.2f s);\n"
                "                      the simulator handed on %.2f s late in all\n",
                r.line.turns, static_cast<double>(r.line.updaterTurnUs) / static_cast<double>(r.line.turns),
                static_cast<double>(r.line.updaterTurnUs) / 1e6, static_cast<double>(r.line.simLateUs) / 1e6);
  std::printf("  updater CPU time    %.2f s (user %.2f s, system %.2f s) = %.1f %% of wall (goal: at most 5 %%)\n", r.cpu,
              r.cpuUser, r.cpuSystem, r.wall > 0 ? 100.0 * r.cpu / r.wall : 0.0);
  std::printf("  updater peak memory %.1f MB (ru_maxrss)\n", r.peakMb);
  std::printf("  simulator           CPU %.2f s, peak memory %.1f MB\n", r.simCpu, r.simPeakMb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool busy = false;
  std::vector<const Family*> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0) {
      busy = true;
    } else if (const Family* f = familyNamed(argv[i])) {
      chosen.push_back(f);
    } else {
      std::fprintf(stderr, "usage: bench_programming [--busy] [208|12|166]...\n");
      return 2;
    }
  }
  if (chosen.empty())
    for (const Family& f : families()) chosen.push_back(&f);

  std::printf("programs from %s%s\n", binDir().c_str(),
              busy ? "; two processor-bound processes run beside each session" : "");
  bool allOk = true;
  for (const Family* f : chosen) {
    Station station(*f, "programming-" + f->name);
    if (!station.prepare()) {
      std::printf("family %s: the station could not be prepared\n", f->name.c_str());
      allOk = false;
      continue;
    }
    std::optional<BusyCores> load;
    if (busy) load.emplace(kBusyProcesses);
    station.start();
    const StationResult r = station.finish();
    load.reset();
    report(*f, r);
    allOk = allOk && r.ok();
  }
  return allOk ? 0 : 1;
}
