#pragma once
// The connection dialog on a serial layer of its own, in front of a window the test
// picks: the scripted one for the dialog's logic, the real one for what the user sees.
// Ports are settings aliases in a fresh folder; nothing is looked up in /sys, and
// the dialog is made when first asked for, so a test sets up its ports first.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fake_platform.h"
#include "fake_serial.h"
#include "link/connection_dialog.h"
#include "platform/termios_serial.h"

namespace isp::test {

template <class Window>
struct PortDialogRig {
  // tempPrefix names the test's folder under the temp directory ("isp-...-").
  explicit PortDialogRig(const std::string& tempPrefix) : pump_(clock_) {
    std::string pattern = (std::filesystem::temp_directory_path() / (tempPrefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data())) dir_ = pattern;
    auto dev = std::make_unique<FakeSerial>(std::make_unique<TermiosSerial>());
    line_ = dev.get();
    port_ = std::make_unique<SerialLink>(std::move(dev), directory_, clock_, pump_);
  }
  ~PortDialogRig() {
    dialog_.reset();
    port_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void alias(const std::string& name, const std::string& path) { settings_.set("ports", name, path); }

  ConnectionDialog& dialog() {
    if (!dialog_) {
      ConnectionDialog::Hooks hooks;
      hooks.doNotScan = [this] { return doNotScan_; };
      hooks.uncheckManualSelect = [this] { ++manualUnchecks_; };
      dialog_ = std::make_unique<ConnectionDialog>(*port_, window_, flags_, [this] { serialOverride_ = 1; }, hooks);
    }
    return *dialog_;
  }

  std::filesystem::path dir_;
  VirtualClock clock_;
  FakePump pump_;
  Settings settings_;
  SerialPortDirectory directory_{settings_, {"/nonexistent/sys/class/tty", "/dev"}};
  FakeSerial* line_ = nullptr;
  std::unique_ptr<SerialLink> port_;
  Window window_;
  RunFlags flags_;
  std::uint8_t serialOverride_ = 0;
  bool doNotScan_ = false;
  int manualUnchecks_ = 0;
  std::unique_ptr<ConnectionDialog> dialog_;
};

}  // namespace isp::test
