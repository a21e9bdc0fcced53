// Fault soak: the updater in FULLAUTO against the simulated device over a pty whose
// line loses and damages bytes at a seeded rate, both ways. Failures are expected at
// the higher rates; what must never happen is a run reported as a success whose
// device does not hold the image, a run that does not end by itself, or a crash of
// either program.
//
//   bench_fault_soak [SEEDS_PER_CELL [CAP_SECONDS]]
//
// A cell is one fault rate x one family x one starting state (erased, older
// firmware); each gets SEEDS_PER_CELL fault seeds (default 9: 216 runs). Two runs go
// at a time. CAP_SECONDS (default 1200) only stops a run that never ends; it is far
// above the longest bounded run, so any run reaching it is a finding. The longest are
// the small panels' 512 KiB at the lowest rate: about one block in four is damaged
// and each costs a reply deadline and a resynchronisation, some 10 minutes a run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_station.h"
#include "sim/simulated_types.h"

namespace isp {
namespace {

using test::DeviceStation;
using test::ImageKind;
using test::imageKindOf;

constexpr double kRates[] = {0.001, 0.003, 0.01, 0.02};
constexpr std::uint16_t kTypes[] = {1, 12, 146};
constexpr std::uint32_t kFirstSeed = 1031;  // 1039 lies in every cell of nine

struct Job {
  const sim::SimulatedType* row;
  double rate;
  bool older;  // the device starts with an older version of the image, else erased
  std::uint32_t seed;
};

struct Outcome {
  int exitCode = -1;
  double seconds = 0;
  bool holdsImage = false;
  bool capped = false;
  bool crashed = false;
  bool falseSuccess() const { return exitCode == 5 || (exitCode == 6 && !holdsImage); }
  bool success() const { return exitCode == 6 && holdsImage; }
};

std::string rateText(double r) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", r);
  return b;
}

Outcome runJob(const Job& job, int index, std::chrono::seconds cap) {
  Outcome o;
  const sim::SimulatedType& row = *job.row;
  DeviceStation st("soak-" + std::to_string(index));
  if (!st.pack(row.type, imageKindOf(row, "2.14"), row.imageType)) {
    o.crashed = true;
    return o;
  }
  std::vector<std::string> device = sim::devsimArgsFor(row);
  const std::string p = rateText(job.rate);
  device.insert(device.end(), {"--turnaround", "0", "--fault-seed", std::to_string(job.seed), "--drop-rx", p,
                               "--corrupt-rx", p, "--drop-tx", p, "--corrupt-tx", p});
  if (job.older) {
    const ImageKind old = imageKindOf(row, "2.05");
    const std::string oldImage = (st.dir() / "older.bin").string();
    std::vector<std::string> a = {"image", "-o", oldImage, "--type", std::to_string(row.imageType)};
    a.insert(a.end(), old.packArgs.begin(), old.packArgs.end());
    test::ChildProcess make(test::binDir() + "/isp-pack", a);
    if (make.wait(std::chrono::seconds(30)) != 0) {
      o.crashed = true;
      return o;
    }
    device.insert(device.end(), {"--image", oldImage});
  }
  const test::fs::path memory = st.dir() / "memory.bin";
  if (!st.startDevice(memory, device)) {
    o.crashed = true;
    return o;
  }
  const test::UpdaterRun run = st.runUpdater({"7", "FULLAUTO"}, cap);
  const bool deviceAlive = st.deviceRunning();
  const int deviceExit = st.stopDevice();
  o.exitCode = run.exitCode;
  o.seconds = run.seconds;
  o.capped = run.exitCode < 0;
  o.crashed = run.exitCode >= 128 || !deviceAlive || deviceExit != 0;
  o.holdsImage = static_cast<bool>(st.memoryHoldsImage(memory));
  if (o.falseSuccess() || o.capped || o.crashed)
    std::fprintf(stderr, "FINDING type %u %s p=%s seed %u: exit %d, device exit %d\n%s\n", row.type,
                 job.older ? "older" : "erased", p.c_str(), job.seed, run.exitCode, deviceExit, run.log.c_str());
  return o;
}

std::vector<Job> jobsOf(int seedsPerCell) {
  static const std::vector<sim::SimulatedType> types = sim::simulatedTypes();
  std::vector<Job> jobs;
  for (double rate : kRates)
    for (std::uint16_t type : kTypes)
      for (bool older : {false, true})
        for (int k = 0; k < seedsPerCell; ++k) {
          const sim::SimulatedType* row = nullptr;
          for (const sim::SimulatedType& t : types)
            if (t.type == type) row = &t;
          if (row) jobs.push_back({row, rate, older, kFirstSeed + static_cast<std::uint32_t>(k)});
        }
  return jobs;
}

struct RateFigures {
  int runs = 0, successes = 0, falseSuccesses = 0, capped = 0, crashes = 0;
  double seconds = 0;
  std::map<int, int> exitCodes;
};

void report(const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes, double wallSeconds) {
  std::map<double, RateFigures> byRate;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    RateFigures& f = byRate[jobs[i].rate];
    const Outcome& o = outcomes[i];
    ++f.runs;
    f.successes += o.success();
    f.falseSuccesses += o.falseSuccess();
    f.capped += o.capped;
    f.crashes += o.crashed;
    f.seconds += o.seconds;
    ++f.exitCodes[o.exitCode];
  }
  std::printf("\n%-7s %5s %9s %8s %14s %7s %7s  exit codes\n", "rate", "runs", "success", "mean s", "false success",
              "capped", "crashes");
  RateFigures all;
  for (const auto& [rate, f] : byRate) {
    std::string codes;
    for (const auto& [code, n] : f.exitCodes) codes += std::to_string(code) + ":" + std::to_string(n) + " ";
    std::printf("%-7s %5d %8.0f%% %8.1f %14d %7d %7d  %s\n", rateText(rate).c_str(), f.runs,
                100.0 * f.successes / f.runs, f.seconds / f.runs, f.falseSuccesses, f.capped, f.crashes, codes.c_str());
    all.runs += f.runs;
    all.falseSuccesses += f.falseSuccesses;
    all.capped += f.capped;
    all.crashes += f.crashes;
  }
  std::printf("total   %5d runs in %.0f s wall: false successes %d, capped %d, crashes %d\n", all.runs, wallSeconds,
              all.falseSuccesses, all.capped, all.crashes);
}

}  // namespace
}  // namespace isp

int main(int argc, char** argv) {
  using namespace isp;
  const int seedsPerCell = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::chrono::seconds cap(argc > 2 ? std::max(10, std::atoi(argv[2])) : 1200);
  const std::vector<Job> jobs = jobsOf(seedsPerCell);
  std::vector<Outcome> outcomes(jobs.size());
  std::atomic<std::size_t> next{0};
  std::mutex printing;
  const auto began = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) {
      outcomes[i] = runJob(jobs[i], static_cast<int>(i), cap);
      const std::lock_guard<std::mutex> lock(printing);
      std::printf("%3zu/%zu type %3u %-6s p=%s seed %u: exit %2d %s %5.1f s\n", i + 1, jobs.size(), jobs[i].row->type,
                  jobs[i].older ? "older" : "erased", rateText(jobs[i].rate).c_str(), jobs[i].seed, outcomes[i].exitCode,
                  outcomes[i].holdsImage ? "holds " : "      ", outcomes[i].seconds);
      std::fflush(stdout);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  report(jobs, outcomes, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  return 0;
}
