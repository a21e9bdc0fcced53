// Scan time of a bus with 1, 16 and 256 modules at 115,200 baud on the virtual
// clock (every request and reply takes its line time), against the ideal line time
// of the same requests and replies. The difference is the listening windows: a
// group request is listened to for 80 ms whatever the line needs.
#include <cstdio>
#include <memory>

#include "engine/bus_scan.h"
#include "engine/engine.h"
#include "fake_window.h"
#include "null_firmware_host.h"
#include "scripted_bus.h"
#include "platform/settings.h"

using namespace isp;
using namespace isp::test;

namespace {

class QuietDialogs : public Dialogs {
 public:
  DialogResult message(const std::string&, DialogIcon, DialogButtons) override { return DialogResult::Ok; }
  std::optional<std::string> inputBox(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
};


struct Figures {
  std::uint32_t scanMs;
  int requests;
  double idealMs;
};

// modules spread evenly over `span` addresses.
Figures scan(std::uint16_t type, int modules, std::uint16_t span) {
  VirtualClock clock;
  FakePump pump(clock);
  Settings settings;
  settings.parse("[ports]\nCOM1 = /dev/isp-bus\n");
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/nonexistent/dev"}};
  NullStatusSink status;
  QuietDialogs dialogs;
  test::NullFirmwareHost host(dialogs);
  FakeWindow window;
  IspContext ctx;
  auto serial = std::make_unique<FakeSerial>(clock);
  ScriptedBus bus(*serial, type);
  for (int i = 0; i < modules; ++i) {
    BusModule m;
    m.address = static_cast<std::uint16_t>(i * span / modules + 1);
    m.type = type;
    bus.modules.push_back(m);
  }
  SerialLink port(std::move(serial), directory, clock, pump);
  port.SelectedPort = "COM1";
  Link link(port, clock, pump, status, dialogs, ctx.flags, [] { return Byte{0x21}; });
  ContainerReader reader(ctx.firmware, ctx.catalogue, host, ReaderEnvironment{});
  Engine e(ctx, EngineServices{clock, pump, status, dialogs, window, port, link, reader, settings});
  ctx.firmware.currentType = type;
  link.session.DeviceType = type;
  link.useSerialForHid(true);
  port.configure(ScriptedBus::kBaud, 'N');

  const std::uint32_t start = clock.tickCount();
  if (type == 190) {
    BusModules modulesFound;
    RangeScan(e, "Identification", modulesFound, 0, 126);
  } else {
    PrefixScanTable table;
    PrefixScan(e, "Identification", table, kPrefixQueryApplication);
  }
  const double ideal = static_cast<double>(bus.lineBytes) * 10.0 * 1000.0 / ScriptedBus::kBaud;
  return {clock.tickCount() - start, bus.requests, ideal};
}

void print(const char* name, int modules, const Figures& f) {
  std::printf("%-22s %4d modules: scan %8.1f s  %5d requests  ideal line time %7.1f ms  ratio %6.0f\n", name, modules,
              f.scanMs / 1000.0, f.requests, f.idealMs, f.scanMs / f.idealMs);
}

}  // namespace

int main() {
  for (int n : {1, 16, 256}) print("prefix scan (1,024)", n, scan(193, n, 1023));
  for (int n : {1, 16, 125}) print("range scan (0..126)", n, scan(190, n, 125));
  return 0;
}
