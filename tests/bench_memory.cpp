// Peak memory of the updater carrying 20 images of 1 MB each, against the same updater
// without firmware. Both run headless with FULLAUTO so they end by themselves.
// Prints the figures (goal: at most container size + 64 MB above the idle program).
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "link/device_contract.h"
#include "firmware/container_writer.h"
#include "firmware/image_builder.h"

using namespace isp;

namespace {

// Peak resident set size of one run, in KiB; -1 when it failed to run.
long peakKiB(const std::string& program) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    execl(program.c_str(), program.c_str(), "3", "FULLAUTO", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  const std::string isp = std::string(ISP_BIN_DIR) + "/isp";
  const std::string packed = (std::filesystem::temp_directory_path() / "isp-bench-memory").string();
  Bytes updater;
  if (!readWholeFile(isp, updater)) {
    std::printf("cannot read %s (build it first)\n", isp.c_str());
    return 1;
  }
  std::vector<PackedEntry> entries;
  std::size_t containerBytes = 0;
  for (DeviceType t = 1; t <= 20; ++t) {
    ImageRecipe s;
    s.type = t;
    s.entryKind = EntryKind::TailRecord;
    s.payloadLength = 1 << 20;
    s.seed = t;
    Bytes payload;
    (void)buildImage(s, payload);
    containerBytes += payload.size() + 24;
    entries.push_back({EntryKind::TailRecord, std::move(payload)});
  }
  (void)writeFileAtomically(packed, packContainer(updater, entries, DeviceContract{}), true);

  long idle = -1, loaded = -1;
  for (int round = 0; round < 3; ++round) {  // the lowest of three: least disturbed
    const long a = peakKiB(isp), b = peakKiB(packed);
    if (a > 0 && (idle < 0 || a < idle)) idle = a;
    if (b > 0 && (loaded < 0 || b < loaded)) loaded = b;
  }
  if (!std::getenv("ISP_BENCH_KEEP")) std::filesystem::remove(packed);
  const double containerMiB = static_cast<double>(containerBytes) / (1 << 20);
  const double overMiB = static_cast<double>(loaded - idle) / 1024;
  std::printf("peak RSS: idle updater %.1f MiB, with 20 x 1 MB firmware %.1f MiB\n", idle / 1024.0,
              loaded / 1024.0);
  std::printf("above idle: %.1f MiB; container %.1f MiB; allowance (container + 64 MiB) %.1f MiB: %s\n", overMiB,
              containerMiB, containerMiB + 64, overMiB <= containerMiB + 64 ? "within" : "OVER");
  return 0;
}
