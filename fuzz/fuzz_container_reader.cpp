// A whole packed updater file, as the program reads itself at start: every entry
// in turn, then each stored slot again by its type. The input is the file from the
// scan start on; the updater's own bytes before it are zeros (they are never read).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware/container_format.h"
#include "firmware/container_reader.h"
#include "firmware/discovery.h"
#include "platform/dialogs.h"

namespace {

struct QuietDialogs : isp::Dialogs {
  isp::DialogResult message(const std::string&, isp::DialogIcon, isp::DialogButtons buttons) override {
    return buttons == isp::DialogButtons::Ok ? isp::DialogResult::Ok : isp::DialogResult::No;
  }
  std::optional<std::string> inputBox(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

struct QuietHost : isp::FirmwareHost {
  void showFirmwareTitle(const std::string&) override {}
  void showInfoButton() override {}
  std::optional<isp::DeviceType> chooseDevice(const std::string&, const std::string&,
                                              const std::vector<isp::DeviceChoice>& items) override {
    if (items.empty()) return std::nullopt;
    return items.front().type;
  }
  isp::Dialogs& dialogs() override { return dialogs_; }
  void requestTerminate() override {}
  QuietDialogs dialogs_;
};

// The input lives in an anonymous file the reader opens by path, as it opens itself.
int inputFile() {
  static const int fd = memfd_create("packed", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = inputFile();
  if (fd < 0 || ftruncate(fd, 0) != 0 || ftruncate(fd, isp::kContainerScanStart) != 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, isp::kContainerScanStart + static_cast<off_t>(done));
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  isp::FirmwareSet set;
  isp::DeviceCatalogue catalogue;
  QuietHost host;
  isp::ContainerReader reader(set, catalogue, host,
                              isp::ReaderEnvironment{"/proc/self/fd/" + std::to_string(fd), {}, nullptr, nullptr, {}});
  isp::ReadFiles(reader, set, catalogue, host);
  if (reader.terminated()) return 0;
  std::vector<isp::DeviceType> stored;
  for (const isp::ImageSlot& slot : set.slots) if (stored.size() < 8) stored.push_back(slot.deviceType);
  for (isp::DeviceType type : stored) reader.OpenFile("", 0, type);
  return 0;
}
