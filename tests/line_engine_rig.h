#pragma once
// An Engine with the fakes it runs against, wired through a real link to a simulated
// device on an in-process line, on the virtual clock: what the rules rig and the
// whole-session rigs are built on. The rig keeps the simulated device itself, so the
// device goes last, after the port that closes the line to it on the way out.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link/device_contract.h"
#include "engine/engine.h"
#include "fake_dialogs.h"
#include "fake_platform.h"
#include "fake_ports.h"
#include "fake_status.h"
#include "fake_window.h"
#include "firmware/container_writer.h"
#include "firmware/discovery.h"
#include "firmware/service_marker.h"
#include "platform/selection_dialogs.h"
#include "sim/line_device.h"
#include "support_firmware.h"

namespace isp::test {

class FixedMarker : public ServiceMarker {
 public:
  bool ServiceMarkerFile() const override { return present; }
  bool present = false;
};

class LineEngineRig {
 public:
  // The link's random bytes count up from `firstRandom`; the port list looks for
  // device nodes in `deviceDir`.
  explicit LineEngineRig(Byte firstRandom, const std::string& deviceDir = "/nonexistent/dev")
      : directory{settings, {"/nonexistent/sys/class/tty", deviceDir}}, nextRandom(firstRandom) {}
  LineEngineRig(const LineEngineRig&) = delete;
  LineEngineRig& operator=(const LineEngineRig&) = delete;

  VirtualClock clock;
  FakePump pump{clock};
  Settings settings;
  SerialPortDirectory directory;

 private:
  std::unique_ptr<sim::LineDevice> device_;

 public:
  std::unique_ptr<SerialLink> port;
  FakeStatus status;
  FakeDialogs dialogs;
  FakeWindow window;
  IspContext ctx;
  FakeFirmwareHost host;
  FixedMarker marker;
  Byte nextRandom;
  std::unique_ptr<Link> link;
  std::unique_ptr<ContainerReader> reader;
  std::unique_ptr<Engine> engine;

 protected:
  // The simulated device the line leads to, kept until the line is gone.
  template <class Device>
  Device& own(std::unique_ptr<Device> device) {
    Device& kept = *device;
    device_ = std::move(device);
    return kept;
  }

  // COM1 on `line`, the link over it, a container reader with `env` and the engine;
  // `selection` and `ports` answer for the choice windows and the connection dialog.
  void connect(std::unique_ptr<SerialDevice> line, ReaderEnvironment env, SelectionDialogs* selection = nullptr,
               PortChooser* ports = nullptr) {
    port = std::make_unique<SerialLink>(std::move(line), directory, clock, pump);
    port->SelectedPort = "COM1";
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, ctx.flags, [this] { return nextRandom++; });
    reader = std::make_unique<ContainerReader>(ctx.firmware, ctx.catalogue, host, std::move(env));
    EngineServices s{clock, pump, status, dialogs, window, *port, *link, *reader, settings};
    s.ports = ports;
    s.selection = selection;
    s.serviceMarker = &marker;
    engine = std::make_unique<Engine>(ctx, s);
  }
};

// The same engine reading an updater packed into a temporary directory, as a whole
// session does, with a scripted connection dialog.
class PackedSessionRig : public LineEngineRig {
 public:
  PackedSessionRig() : LineEngineRig(0x31), ports(ctx.flags) {}

  TempDir dir;
  std::string containerPath;
  FakePorts ports;

 protected:
  // `images` packed in this order into the updater the reader opens.
  void connectPacked(std::unique_ptr<SerialDevice> line, const std::vector<PackedEntry>& images,
                     SelectionDialogs& selection) {
    containerPath = writePacked(dir, "isp", images);
    connect(std::move(line), ReaderEnvironment{containerPath, {}, nullptr, &marker, DeviceContract{}}, &selection, &ports);
    engine->ps.programDirectory = dir.file("");
  }

  // As start-up does: every delivered image read once, image 1 current.
  void readDelivered() {
    ReadFiles(*reader, ctx.firmware, ctx.catalogue, host);
    ctx.firmware.ChosenImageIndex = 0;
    ctx.firmware.RunImageIndex = 1;
    reader->OpenFile("", 0, 0);
  }
};

}  // namespace isp::test
