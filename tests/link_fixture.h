#pragma once
// A link over a scripted serial line on the virtual clock, with recorded status
// lines and scripted dialogs.
#include <memory>
#include <string>
#include <vector>

#include "fake_hid.h"
#include "fake_platform.h"
#include "fake_serial.h"
#include "link/channel.h"
#include "link/serial_port.h"
#include "platform/serial_ports.h"
#include "platform/settings.h"
#include "platform/status_sink.h"

namespace isp::test {

class RecordingStatus : public StatusSink {
 public:
  void AMclear() override { lines.clear(); }
  void AMadd(const std::string& text) override { lines.push_back(text); }
  void AMrep(const std::string& text) override {
    if (lines.empty()) lines.emplace_back();
    lines.back() = text;
  }
  void AMins(const std::string& text) override { lines.push_back(text); }
  void AMstatus(const std::string& text, std::int32_t, std::uint8_t) override { last = text; }
  void AMprogress(std::int32_t position, std::int32_t total, std::int32_t) override {
    progress.push_back({position, total});
  }
  std::string LastStatus() const override { return last; }

  std::vector<std::string> lines;
  std::vector<std::pair<std::int32_t, std::int32_t>> progress;
  std::string last;
};

class LinkFixture {
 public:
  LinkFixture() : pump(clock) {
    settings.parse("[ports]\nCOM1 = /dev/isp-test-link\n");
    auto line = std::make_unique<ScriptedSerial>(clock);
    serial = line.get();
    port = std::make_unique<TAMRS>(std::move(line), directory, clock, pump);
    port->SelectedPort = "COM1";
    port->configure(115200, 'N');
    // Fixed "random" bytes keep the runs repeatable.
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, flags, [this] { return nextRandom++; });
  }

  VirtualClock clock;
  FakePump pump;
  Settings settings;
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/dev"}};
  ScriptedSerial* serial = nullptr;
  std::unique_ptr<TAMRS> port;
  RecordingStatus status;
  ScriptedDialogs dialogs;
  RunFlags flags;
  Byte nextRandom = 0x11;
  // Outlives the link, which detaches from it when it goes.
  FakeHidDevice hid;
  std::unique_ptr<Link> link;
};

}  // namespace isp::test
