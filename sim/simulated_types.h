#pragma once
// What a user (or a test) needs to drive each simulated device type end to end:
// the image kinds its loader is built for (what "isp-pack image" must be given)
// and what the simulated device needs beyond a plain start to be reached.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_family.h"

namespace isp::sim {

// One image kind: the entry kind and, for size-keyed images, the size kind (none:
// the legacy 32 KiB image); record images name their processors.
struct ImageKind {
  EntryKind entry = EntryKind::SizeKeyed;
  std::optional<SizeKind> size;
  int processors = 1;
  friend bool operator==(const ImageKind&, const ImageKind&) = default;
};

// "SK20", "legacy32", "head:2" (entry head, two processors), "tail".
std::string imageKindName(const ImageKind& kind);
// The "isp-pack image" options that make an image of the kind.
std::vector<std::string> imagePackArgs(const ImageKind& kind);

struct SimulatedType {
  std::uint16_t type = 0;
  // The type the image declares ("isp-pack image --type"): the device's own type,
  // 199 for the RS-485 panel the updater reaches directly as 30199.
  std::uint16_t imageType = 0;
  const DeviceFamily* family = nullptr;
  // The kinds the loader takes: its ready text, address form and memory fit them.
  std::vector<ImageKind> kinds;
  // False: a USB HID device, not reachable over a pseudo-terminal.
  bool serial = true;
  // The session waits in restart mode for the loader to come up after a power
  // cycle (the restart option is forced in FULLAUTO or hidden for the type).
  bool restartMode = false;
  // After the updater's restart the device reaches its loader again only through a
  // power cycle (--power-cycle-after, or SIGUSR1 when the updater asks for it);
  // families that greet again by themselves after a restart do not need it.
  bool needsPowerCycle = false;
  // Start the simulator with --in-loader for a first run (restart-mode types whose
  // device would otherwise be found running its application).
  bool needsInLoader = false;
  // The user starts the loader (service functions); the simulated device does it
  // by itself a while after its application starts.
  bool selfStart = false;
};

// Every simulated type, in family order.
std::vector<SimulatedType> simulatedTypes();
std::optional<SimulatedType> simulatedType(std::uint16_t type);

// The "isp-devsim" options a run needs beyond --type (e.g. "--in-loader").
std::vector<std::string> devsimArgsFor(const SimulatedType& t, std::uint32_t powerCycleAfterMs = 200);

// One readable line per type, fields separated by two or more spaces:
//   TYPE  family name  kinds: K...  link: serial|usb  needs: N,...|-  image-type: N
std::string listLine(const SimulatedType& t);

}  // namespace isp::sim
