#pragma once
// A link over a scripted serial line on the virtual clock, with recorded status
// lines and scripted dialogs.
#include <memory>
#include <string>
#include <vector>

#include "fake_dialogs.h"
#include "fake_hid.h"
#include "fake_platform.h"
#include "fake_serial.h"
#include "fake_status.h"
#include "link/channel.h"
#include "link/serial_link.h"
#include "platform/serial_ports.h"
#include "platform/settings.h"

namespace isp::test {

class LinkFixture {
 public:
  LinkFixture() : pump(clock) {
    settings.parse("[ports]\nCOM1 = /dev/isp-test-link\n");
    auto line = std::make_unique<FakeSerial>(clock);
    serial = line.get();
    port = std::make_unique<SerialLink>(std::move(line), directory, clock, pump);
    port->SelectedPort = "COM1";
    port->configure(115200, 'N');
    // Idles end on the line's input, as a real pump's poll would.
    pump.inputWaiting = [this] { return serial->bytesWaiting() > 0; };
    // Fixed "random" bytes keep the runs repeatable.
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, flags, [this] { return nextRandom++; });
  }

  VirtualClock clock;
  FakePump pump;
  Settings settings;
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/dev"}};
  FakeSerial* serial = nullptr;
  std::unique_ptr<SerialLink> port;
  FakeStatus status;
  FakeDialogs dialogs;
  RunFlags flags;
  Byte nextRandom = 0x11;
  // Outlives the link, which detaches from it when it goes.
  FakeHidDevice hid;
  std::unique_ptr<Link> link;
};

}  // namespace isp::test
