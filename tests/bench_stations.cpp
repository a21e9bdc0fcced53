// Stations in parallel on one computer: N updaters program N simulated devices at
// once, each on its own pseudo-terminal, paced at the updater's speed. For each N
// it prints every station's ratio of ideal line time to wall time and the same
// over its exchanges alone, "exch." (goal: every station at least 0.95 with 8 at
// once on two cores, none failing; the whole session also keeps the pauses its
// timing rules prescribe, see bench_programming), "turns." the same over the line
// time and the turnarounds alone (without the device's own flash work, which the
// simulator keeps at the chip's pace) with the updater's mean turnaround, the
// processor share and peak memory of its updater and of its simulated device, and
// the total payload and line throughput of all stations.
//
//   bench_stations [--family 208|12|166] [N...]     (default: family 12, N = 1 4 8)
//
// ISP_BENCH_BIN=<dir> measures the programs of another build.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_station.h"

namespace {

using namespace isp::bench;

bool runStations(const Family& family, int n) {
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < n; ++i) {
    stations.push_back(std::make_unique<Station>(family, "stations-" + std::to_string(n) + "-" + std::to_string(i)));
    if (!stations.back()->prepare()) {
      std::printf("N=%d: station %d could not be prepared\n", n, i);
      return false;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& s : stations) s->start();
  // Each station's end when it comes, not in the order they started: its wall time
  // is its own (to within the 5 ms of a look).
  std::vector<StationResult> results(stations.size());
  std::vector<bool> done(stations.size(), false);
  for (std::size_t left = stations.size(); left > 0;) {
    for (std::size_t i = 0; i < stations.size(); ++i) {
      int status = 0;
      rusage usage{};
      if (done[i] || ::wait4(stations[i]->pid(), &status, WNOHANG, &usage) != stations[i]->pid()) continue;
      results[i] = stations[i]->complete(status, usage);
      done[i] = true;
      --left;
    }
    if (left > 0) std::this_thread::sleep_for(5ms);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("N=%d stations, family %s (type %s)\n", n, family.name.c_str(), family.type.c_str());
  std::printf("  station  exit  memory  wall s  ratio  exch.  turns  turn µs  payload B/s  line B/s  CPU %% isp  sim  "
              "peak MB isp  sim\n");
  bool allOk = true;
  double minRatio = 1e9, minExchanges = 1e9, minTurns = 1e9, payload = 0, lineBytes = 0, cpu = 0, simCpu = 0,
         peak = 0, simPeak = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const StationResult& r = results[i];
    const double turnUs = r.line.turns ? static_cast<double>(r.line.updaterTurnUs) / r.line.turns : 0.0;
    std::printf("  %7zu  %4d  %-6s  %6.2f  %5.3f  %5.3f  %5.3f  %7.0f  %11.0f  %8.0f  %9.1f  %4.1f  %11.1f  %4.1f\n", i,
                r.exitCode, r.memoryOk ? "equal" : "DIFFERS", r.wall, r.ratio(), r.exchangeRatio(), r.turnaroundRatio(),
                turnUs, r.payloadRate(), r.lineBytesPerSecond(), r.wall > 0 ? 100.0 * r.cpu / r.wall : 0.0,
                r.wall > 0 ? 100.0 * r.simCpu / r.wall : 0.0, r.peakMb, r.simPeakMb);
    allOk = allOk && r.ok();
    minRatio = std::min(minRatio, r.ratio());
    minExchanges = std::min(minExchanges, r.exchangeRatio());
    minTurns = std::min(minTurns, r.turnaroundRatio());
    payload += static_cast<double>(r.imageBytes);
    lineBytes += static_cast<double>(r.line.received + r.line.sent);
    cpu += r.cpu;
    simCpu += r.simCpu;
    peak = std::max(peak, r.peakMb);
    simPeak = std::max(simPeak, r.simPeakMb);
  }
  std::printf("  total: %s, lowest ratio %.3f, over the exchanges %.3f (goal: at least 0.95), over line and turnarounds "
              "%.3f\n",
              allOk ? "all written and verified" : "SOME FAILED", minRatio, minExchanges, minTurns);
  std::printf("  %.0f image bytes/s, %.0f line bytes/s (both ways) over %.2f s; processor time per station: updater "
              "%.2f s, simulator %.2f s (%.1f %% and %.1f %% of a core over the run); highest peak memory: updater "
              "%.1f MB, simulator %.1f MB\n",
              wall > 0 ? payload / wall : 0.0, wall > 0 ? lineBytes / wall : 0.0, wall, cpu / n, simCpu / n,
              wall > 0 ? 100.0 * cpu / n / wall : 0.0, wall > 0 ? 100.0 * simCpu / n / wall : 0.0, peak, simPeak);
  std::fflush(stdout);
  return allOk;
}

}  // namespace

int main(int argc, char** argv) {
  const Family* family = familyNamed("12");
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--family") == 0 && i + 1 < argc) {
      family = familyNamed(argv[++i]);
    } else if (const int n = std::atoi(argv[i]); n > 0 && n <= 64) {
      counts.push_back(n);
    } else {
      family = nullptr;
    }
    if (family == nullptr) {
      std::fprintf(stderr, "usage: bench_stations [--family 208|12|166] [N...]\n");
      return 2;
    }
  }
  if (counts.empty()) counts = {1, 4, 8};
  std::printf("programs from %s\n", binDir().c_str());
  bool allOk = true;
  for (const int n : counts) allOk = runStations(*family, n) && allOk;
  return allOk ? 0 : 1;
}
