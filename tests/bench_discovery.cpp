// Discovery of 20 entries of 1 MB each, against one plain sequential read and
// decipher of the same entries. Prints the ratio (goal: at most 1.5).
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "link/device_contract.h"
#include "firmware/container_format.h"
#include "firmware/discovery.h"
#include "firmware/payload_cipher.h"
#include "firmware/container_writer.h"
#include "firmware/image_builder.h"

using namespace isp;

namespace {

// One object plays both roles: dialogs() hands back the object itself, and each question is
// answered at once, so no time spent waiting for a user enters the measurement.
class QuietHost : public FirmwareHost, public Dialogs {
 public:
  void showFirmwareTitle(const std::string&) override {}
  void showInfoButton() override {}
  // 254 is none of the packed types, which run from 1 to 20.
  std::optional<DeviceType> chooseDevice(const std::string&, const std::string&, const std::vector<DeviceChoice>&) override {
    return 254;
  }
  Dialogs& dialogs() override { return *this; }
  void requestTerminate() override {}
  DialogResult message(const std::string&, DialogIcon, DialogButtons) override { return DialogResult::Ok; }
  std::optional<std::string> inputBox(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const std::string path = (std::filesystem::temp_directory_path() / "isp-bench-discovery.bin").string();
  std::vector<PackedEntry> entries;
  for (DeviceType t = 1; t <= 20; ++t) {
    ImageRecipe s;
    s.type = t;
    s.entryKind = EntryKind::TailRecord;
    s.payloadLength = 1 << 20;
    s.seed = t;
    Bytes payload;
    (void)buildImage(s, payload);
    // The entries stay in memory after packing because the baseline below takes its payload sizes
    // from them.
    entries.push_back({EntryKind::TailRecord, std::move(payload)});
  }
  (void)writeFileAtomically(path, packContainer(toBytes("updater"), entries, DeviceContract{}), false);

  // Each side keeps its own lowest time of five rounds, so the two figures in the ratio may come
  // from different rounds.
  double best = 1e9, bestBase = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // Set, catalogue, host and reader are built anew in each round, so no round profits from the
      // one before. The block closes before the clock is read, so their destruction is timed too.
      FirmwareSet set;
      DeviceCatalogue catalogue;
      QuietHost host;
      ContainerReader reader(set, catalogue, host, {path, {}, nullptr, nullptr, DeviceContract{}});
      ReadFiles(reader, set, catalogue, host);
      if (set.ImageDescriptions.size() != 20) std::printf("unexpected: %zu entries\n", set.ImageDescriptions.size());
    }
    best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));

    // Baseline: read the entries sequentially in one pass and decipher them.
    t0 = std::chrono::steady_clock::now();
    {
      ProgramFile f;
      (void)f.open(path);
      // The baseline parses no headers: it steps by known sizes. A payload of 1,048,576 bytes is
      // read 20 bytes past `at`, which then advances by 1,048,600 (20 before, 4 after).
      std::int64_t at = kContainerScanStart;
      Bytes buf;
      std::uint32_t sink = 0;
      for (const auto& e : entries) {
        buf.resize(e.payload.size());
        f.readAt(at + 20, buf.data(), buf.size());
        // A new cipher for each entry, so no state carries over from the previous payload.
        PayloadCipher c{DeviceContract{}};
        c.decipher(buf);
        sink ^= c.sum();
        at += 20 + static_cast<std::int64_t>(e.payload.size()) + 4;
      }
      // Using the sums in a condition with a visible effect keeps the compiler from dropping the
      // deciphering as unused work.
      if (sink == 0x12345678) std::printf(" ");
    }
    bestBase = std::min(bestBase, seconds(std::chrono::steady_clock::now() - t0));
  }
  std::filesystem::remove(path);
  std::printf("discovery of 20 x 1 MB: %.1f ms; sequential read + decipher: %.1f ms; ratio %.2f (goal <= 1.5)\n",
              best * 1e3, bestBase * 1e3, best / bestBase);
  return 0;
}
