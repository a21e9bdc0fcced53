#pragma once
// Everything a programming session works with: the updater's context, the session
// state, the link to the device and the platform services. The session driver and
// every phase (wake-up, versions, comparison, writing, option registers) take an
// Engine&; no phase reaches anything else.
#include <functional>

#include "engine/boot_entry.h"
#include "engine/isp_context.h"
#include "engine/programming_session.h"
#include "firmware/container_reader.h"
#include "link/channel.h"
#include "link/serial_link.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/pump.h"
#include "platform/settings.h"
#include "platform/status_sink.h"
#include "platform/window_host.h"

namespace isp {

class PermissionAsker;
class Engine;
class PortChooser;
class SelectionDialogs;
class ServiceMarker;
class WakeLatency;

struct EngineServices {
  EngineServices(Clock& c, Pump& p, StatusSink& st, Dialogs& d, WindowHost& w, SerialLink& po, Link& l,
                 ContainerReader& r, const Settings& se)
      : clock(c), pump(p), status(st), dialogs(d), window(w), port(po), link(l), reader(r), settings(se) {}

  Clock& clock;
  Pump& pump;
  StatusSink& status;
  Dialogs& dialogs;
  WindowHost& window;
  SerialLink& port;
  Link& link;
  ContainerReader& reader;
  const Settings& settings;
  PortChooser* ports = nullptr;            // the connection dialog
  SelectionDialogs* selection = nullptr;   // choose firmware, card address, expanders
  const ServiceMarker* serviceMarker = nullptr;

  // The main window's "&Manual firmware select" box is checked.
  std::function<bool()> manualFirmwareSelect;
  // The user chose an image: the Info command and the manual-select box go away.
  std::function<void()> firmwareChosen;
  // Paths that come with their own parts of the program; empty where this build has
  // none (the session then ends with a status line saying so).
  std::function<bool(Engine&)> attachUsbDevice;  // false: the session ends
  // The USB device list's side of the wake-up (the device's return after its jump)
  // and of the end-of-programming wait (false: the session ends).
  UsbReturn usbReturn;
  std::function<bool(Engine&)> waitUsbEndOfProgramming;
  PermissionAsker* permission = nullptr;  // null: the permission server over TCP
  // Held while the session exchanges with a device; null: the processors' wake-up
  // latency is left to the system.
  WakeLatency* wakeLatency = nullptr;
};

class Engine {
 public:
  Engine(IspContext& context, EngineServices services) : ctx(context), s(services), ps(s.link) {}

  IspContext& ctx;
  EngineServices s;
  ProgrammingSession ps;

  // Shortcuts the phases use everywhere.
  std::uint16_t type() const { return ctx.firmware.currentType; }
  WorkingImage& image() { return ctx.firmware.working; }
  RunFlags& flags() { return ctx.flags; }
  bool aborted() const { return ctx.flags.AbortRequested; }
  Link& link() { return s.link; }
  // The device contract of this run (held by the link).
  const DeviceContract& contract() const { return s.link.contract(); }
  StatusSink& status() { return s.status; }
};

}  // namespace isp
