#pragma once
// A production station in a temporary directory: an updater packed with one image,
// a settings file that names the simulated device's pseudo-terminal COM7, and the
// simulated device itself, which keeps running between updater runs as a real one
// stays powered on the bench.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_runner.h"
#include "sim/simulated_types.h"

namespace isp::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string& binDir() {
  static const std::string dir = ISP_BIN_DIR;
  return dir;
}

// The image of one device as isp-pack makes it and as the updater carries it.
struct ImageKind {
  std::string entry = "size-keyed";      // size-keyed or head
  std::vector<std::string> packArgs;     // isp-pack image options past --type
  std::string label;                     // "SK7", "legacy32", "head:2"
};

// The first image kind the type's loader takes, as isp-pack makes it at `version`.
inline ImageKind imageKindOf(const sim::SimulatedType& t, const std::string& version) {
  const sim::ImageKind& k = t.kinds.front();
  ImageKind kind;
  kind.entry = k.entry == EntryKind::HeadRecord ? "head" : "size-keyed";
  kind.label = sim::imageKindName(k);
  kind.packArgs = sim::imagePackArgs(k);
  const std::vector<std::string> extra =
      k.entry == EntryKind::HeadRecord ? std::vector<std::string>{"--payload", "8192", "--format", "6"}
      : !k.size                        ? std::vector<std::string>{"--format", "3"}
                                       : std::vector<std::string>{};
  kind.packArgs.insert(kind.packArgs.end(), extra.begin(), extra.end());
  kind.packArgs.insert(kind.packArgs.end(), {"--version", version});
  return kind;
}

// Result of one updater run.
struct UpdaterRun {
  int exitCode = -1;  // -1: it did not end within the station's limit and was killed
  std::string log;    // the standard-output log
  double seconds = 0; // how long it ran, for the table's own report only
};

class DeviceStation {
 public:
  // How long one updater run may take before the station gives up on it: far above
  // any healthy run and above the station's power-cycle wait below; it only keeps a
  // run that never ends from stalling the suite. ISP_E2E_RUN_LIMIT (seconds)
  // shortens it when surveying many failing rows.
  static std::chrono::seconds runLimit() {
    if (const char* s = std::getenv("ISP_E2E_RUN_LIMIT"); s && std::atoi(s) > 0) return std::chrono::seconds(std::atoi(s));
    return std::chrono::seconds(90);
  }

  explicit DeviceStation(const std::string& name) {
    dir_ = fs::path(::testing::TempDir()) / ("isp-station-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    link_ = dir_ / "com7";
    // A simulated device is power-cycled a moment after the updater's restart
    // request; the station waits half a minute for an absent one, not two.
    std::ofstream(dir_ / "isp.ini") << "[ports]\nCOM7 = " << link_.string() << "\n[session]\npower_cycle_wait_s = 30\n";
  }
  ~DeviceStation() {
    device_.reset();
    fs::remove_all(dir_);
    // A passing test's traces tell nothing; ISP_E2E_KEEP_TRACES=1 keeps them all.
    const char* keepAll = std::getenv("ISP_E2E_KEEP_TRACES");
    if (!::testing::Test::HasFailure() && !(keepAll && std::string(keepAll) == "1"))
      for (const fs::path& t : traceFiles_) fs::remove(t);
  }
  DeviceStation(const DeviceStation&) = delete;
  DeviceStation& operator=(const DeviceStation&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path image() const { return dir_ / "firmware.bin"; }

  // Device contract files: the updater's (also the packer's, which makes its images
  // and container) and the simulated device's; empty for the built-in one.
  void useContracts(const fs::path& updater, const fs::path& device) {
    updaterContract_ = updater.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--contract", updater.string()};
    deviceContract_ = device.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--contract", device.string()};
  }

  // Makes the image for the device of type `deviceType` and packs it into a copy of
  // the updater; the image declares `imageType` (the device's type unless the
  // updater knows the device by another number).
  ::testing::AssertionResult pack(unsigned deviceType, const ImageKind& kind, unsigned imageType = 0) {
    kind_ = kind;
    type_ = std::to_string(deviceType);
    imageType_ = std::to_string(imageType != 0 ? imageType : deviceType);
    std::vector<std::string> a = {"image", "-o", image().string(), "--type", imageType_};
    a.insert(a.end(), kind.packArgs.begin(), kind.packArgs.end());
    a.insert(a.end(), updaterContract_.begin(), updaterContract_.end());
    ChildProcess make(binDir() + "/isp-pack", a);
    if (const int rc = make.wait(30s); rc != 0)
      return ::testing::AssertionFailure() << "isp-pack image ended with " << rc;
    std::vector<std::string> b = {"build", "--updater", binDir() + "/isp", "-o", updater().string(),
                                  kind.entry + ":" + image().string()};
    b.insert(b.end(), updaterContract_.begin(), updaterContract_.end());
    ChildProcess build(binDir() + "/isp-pack", b);
    if (const int rc = build.wait(30s); rc != 0)
      return ::testing::AssertionFailure() << "isp-pack build ended with " << rc;
    return ::testing::AssertionSuccess();
  }

  // Packs several images into a copy of the updater (a set such as the expanders of
  // one bus): each pair is the image file to make and its isp-pack image options.
  ::testing::AssertionResult packSet(const std::string& entry,
                                     const std::vector<std::pair<fs::path, std::vector<std::string>>>& images) {
    std::vector<std::string> build = {"build", "--updater", binDir() + "/isp", "-o", updater().string()};
    for (const auto& [file, args] : images) {
      std::vector<std::string> a = {"image", "-o", file.string()};
      a.insert(a.end(), args.begin(), args.end());
      a.insert(a.end(), updaterContract_.begin(), updaterContract_.end());
      ChildProcess make(binDir() + "/isp-pack", a);
      if (const int rc = make.wait(30s); rc != 0)
        return ::testing::AssertionFailure() << "isp-pack image ended with " << rc;
      build.push_back(entry + ":" + file.string());
    }
    build.insert(build.end(), updaterContract_.begin(), updaterContract_.end());
    ChildProcess pack(binDir() + "/isp-pack", build);
    if (const int rc = pack.wait(30s); rc != 0)
      return ::testing::AssertionFailure() << "isp-pack build ended with " << rc;
    return ::testing::AssertionSuccess();
  }

  // Starts the simulated device; its memory goes to `memoryOut` when it stops.
  // ISP_E2E_TRACE_DIR names a directory that keeps each device's trace (every
  // request and reply with the device's time) as <station>-<n>.trace when its test
  // fails, for reading a failing run afterwards.
  ::testing::AssertionResult startDevice(const fs::path& memoryOut, const std::vector<std::string>& extra = {}) {
    device_.reset();
    fs::remove(link_);
    std::vector<std::string> a = {"--type", type_, "--link", link_.string(), "--memory-out", memoryOut.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return spawnDevice(a);
  }
  // Starts a simulated bus of modules (`modules` as isp-devsim --bus takes it); each
  // module's memory goes to `memoryOut`.ADDRESS when it stops.
  ::testing::AssertionResult startBus(const fs::path& memoryOut, const std::string& modules,
                                      const std::vector<std::string>& extra = {}) {
    device_.reset();
    fs::remove(link_);
    std::vector<std::string> a = {"--bus", modules, "--link", link_.string(), "--memory-out", memoryOut.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return spawnDevice(a);
  }
  ::testing::AssertionResult spawnDevice(std::vector<std::string> a) {
    // Unpaced unless the test asks for a pace: the table checks what is said, not how fast.
    if (std::none_of(a.begin(), a.end(), [](const std::string& w) { return w == "--pace" || w == "--slowest" || w == "--jitter"; }))
      a.push_back("--fast");
    a.insert(a.end(), deviceContract_.begin(), deviceContract_.end());
    if (const char* keep = std::getenv("ISP_E2E_TRACE_DIR"); keep && *keep) {
      // A file rather than the pipe, which nobody drains while the device runs.
      const fs::path trace = fs::path(keep) / (dir_.filename().string() + "-" + std::to_string(++traces()) + ".trace");
      traceFiles_.push_back(trace);
      a.insert(a.begin(), {"-c", "exec \"$0\" \"$@\" --trace > '" + trace.string() + "'", binDir() + "/isp-devsim"});
      device_ = std::make_unique<ChildProcess>("/bin/sh", a);
    } else {
      device_ = std::make_unique<ChildProcess>(binDir() + "/isp-devsim", a);
    }
    for (int i = 0; i < 500 && !fs::exists(link_) && device_->running(); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(link_)) return ::testing::AssertionFailure() << "isp-devsim did not make " << link_;
    return ::testing::AssertionSuccess();
  }

  // Stops the device (SIGTERM), which writes its memory file; its exit status.
  int stopDevice() {
    if (!device_) return -1;
    device_->signal(SIGTERM);
    const int rc = device_->wait(20s);
    device_.reset();
    return rc;
  }

  bool deviceRunning() { return device_ && device_->running(); }

  UpdaterRun runUpdater(std::vector<std::string> args = {"7", "FULLAUTO"},
                        std::chrono::seconds limit = runLimit()) {
    args.insert(args.end(), updaterContract_.begin(), updaterContract_.end());
    ChildProcess isp(updater().string(), args,
                     {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + (dir_ / "isp.ini").string()});
    UpdaterRun r;
    const auto began = std::chrono::steady_clock::now();
    r.exitCode = isp.wait(limit);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (r.exitCode < 0) isp.kill();
    r.log = isp.output();
    return r;
  }

  // Whether a memory file holds the packed image in every block the updater writes.
  ::testing::AssertionResult memoryHoldsImage(const fs::path& memory) const {
    if (!fs::exists(memory)) return ::testing::AssertionFailure() << "no memory file " << memory;
    ChildProcess check(binDir() + "/isp-pack", {"check-memory", "--image", image().string(), "--memory",
                                                memory.string(), "--type", imageType_, "--entry", kind_.entry});
    const int rc = check.wait(30s);
    const std::string said = check.output();
    if (rc == 0) return ::testing::AssertionSuccess() << said;
    return ::testing::AssertionFailure() << "check-memory ended with " << rc << ": " << said;
  }

 private:
  fs::path updater() const { return dir_ / "isp"; }

  fs::path dir_;
  fs::path link_;
  std::string type_;
  std::string imageType_;
  ImageKind kind_;
  std::vector<std::string> updaterContract_, deviceContract_;
  std::unique_ptr<ChildProcess> device_;
  std::vector<fs::path> traceFiles_;
  // Counts over the whole test program, so that repeated tests keep every trace.
  static int& traces() {
    static int n = 0;
    return n;
  }
};

}  // namespace isp::test
