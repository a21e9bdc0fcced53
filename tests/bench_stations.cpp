// Stations in parallel on one computer: N updaters program N simulated devices at
// once, each on its own pseudo-terminal, paced at the updater's speed. For each N
// it prints every station's ratio of ideal line time to wall time and the same
// over its exchanges alone, "exch." (goal: every station at least 0.95 with 8 at
// once on two cores, none failing; the whole session also keeps the pauses its
// timing rules prescribe, see bench_programming), its processor share and peak
// memory, and the total payload throughput of all stations.
//
//   bench_stations [--family 208|12|166] [N...]     (default: family 12, N = 1 4 8)
//
// ISP_BENCH_BIN=<dir> measures the programs of another build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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
  std::vector<StationResult> results;
  for (auto& s : stations) results.push_back(s->finish());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("N=%d stations, family %s (type %s)\n", n, family.name.c_str(), family.type.c_str());
  std::printf("  station  exit  memory  wall s  ratio  exch.  payload B/s  CPU %%  peak MB\n");
  bool allOk = true;
  double minRatio = 1e9, minExchanges = 1e9, payload = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const StationResult& r = results[i];
    std::printf("  %7zu  %4d  %-6s  %6.2f  %5.3f  %5.3f  %11.0f  %5.1f  %7.1f\n", i, r.exitCode,
                r.memoryOk ? "equal" : "DIFFERS", r.wall, r.ratio(), r.exchangeRatio(), r.payloadRate(),
                r.wall > 0 ? 100.0 * r.cpu / r.wall : 0.0, r.peakMb);
    allOk = allOk && r.ok();
    minRatio = std::min(minRatio, r.ratio());
    minExchanges = std::min(minExchanges, r.exchangeRatio());
    payload += static_cast<double>(r.imageBytes);
  }
  std::printf("  total: %s, lowest ratio %.3f, over the exchanges %.3f (goal: at least 0.95), %.0f image bytes/s over "
              "%.2f s\n",
              allOk ? "all written and verified" : "SOME FAILED", minRatio, minExchanges, wall > 0 ? payload / wall : 0.0,
              wall);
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
