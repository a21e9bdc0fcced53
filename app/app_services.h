#pragma once
// The real services behind the start-up and Program commands: the firmware the
// program carries, the port list, the session driver and the USB list.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/run_control.h"
#include "engine/isp_context.h"
#include "firmware/container_reader.h"
#include "firmware/firmware_host.h"
#include "firmware/resource_images.h"
#include "firmware/service_marker.h"
#include "engine/engine.h"
#include "engine/usb_device_list.h"
#include "link/channel.h"
#include "link/connection_dialog.h"
#include "link/serial_link.h"
#include "platform/clock.h"
#include "platform/pump.h"
#include "platform/serial_ports.h"
#include "platform/dialogs.h"
#include "platform/hid_device.h"
#include "platform/settings.h"
#include "platform/status_sink.h"
#include "platform/wake_latency.h"
#include "platform/window_host.h"

namespace isp {

// The window side of loading firmware.
class AppFirmwareHost : public FirmwareHost {
 public:
  using Chooser = std::function<std::optional<DeviceType>(const std::string& caption, const std::string& info,
                                                          const std::vector<DeviceChoice>& items)>;
  AppFirmwareHost(WindowHost& window, Dialogs& dialogs) : window_(window), dialogs_(dialogs) {}
  void showFirmwareTitle(const std::string& text) override { window_.showFirmwareTitle(text); }
  void showInfoButton() override {
    if (onShowInfo) onShowInfo();
  }
  std::optional<DeviceType> chooseDevice(const std::string& caption, const std::string& info,
                                         const std::vector<DeviceChoice>& items) override {
    return chooser ? chooser(caption, info, items) : std::nullopt;
  }
  Dialogs& dialogs() override { return dialogs_; }
  void requestTerminate() override { window_.requestTerminate(); }

  Chooser chooser;
  std::function<void()> onShowInfo;

 private:
  WindowHost& window_;
  Dialogs& dialogs_;
};

class AppServices : public RunControlServices {
 public:
  AppServices(IspContext& ctx, WindowHost& window, StatusSink& status, Dialogs& dialogs, const Settings& settings,
              Clock& clock, Pump& pump, std::string executablePath, std::vector<std::string> args,
              const DeviceContract& contract,  // the values shared with the boot loaders
              std::unique_ptr<SerialDevice> line = nullptr);  // the serial line; a plain one by default

  // The connection dialog's window exists once the main window does.
  void attachConnectionDialog(PortDialogWindow& window, ConnectionDialog::Hooks hooks);
  // The list of the maker's USB devices on `bus` (which must outlive the services);
  // call before attachSession, which gives the session the list's USB path.
  void attachUsbBus(HidBus& bus, UsbListLayout layout = {});
  // The rest of what a programming session works with; call once, after the dialogs exist.
  void attachSession(SelectionDialogs& selection, std::function<bool()> manualFirmwareSelect,
                     std::function<void()> firmwareChosen);

  void readFirmwareFiles() override;
  void openFirstImage() override;
  bool hasLoadedImage() const override { return ctx_.firmware.hasImage(); }
  bool hasImageForType(std::uint16_t type) const override { return ctx_.firmware.presence.present(type); }
  void runProgrammingSession() override;
  void setSelectedPort(const std::string& name) override { port_.SelectedPort = name; }
  const SerialPortDirectory& portDirectory() const { return ports_; }
  void selectNoPort() override;
  bool rs485Checked() const override { return connection_ && connection_->options().rs485; }
  void close() override { port_.close(); }
  void endUsbSession() override;
  void fireUsbDeviceChange() override;
  bool usesHid(std::uint16_t type) const override;
  void clearSerialOverride() override { link_.useSerialForHid(false); }
  bool firmwareSetFailed() const override { return reader_.terminated(); }
  std::string firmwareDamage() const override { return damage_ ? damage_->text() : std::string(); }
  bool stopLocked() const override;
  // A damaged entry was found while reading the delivered firmware (before any run).
  std::function<void(const std::string& text)> onFirmwareDamaged;

  // --restart: the connection dialog's "&Restart" box ticked before the first run.
  void tickRestart();
  // Whether the Stop command is enabled now (the main window knows).
  std::function<bool()> stopEnabled;

  bool severalFirmwares() const { return ctx_.firmware.SeveralFirmwares; }
  SerialLink& port() { return port_; }
  Link& link() { return link_; }
  AppFirmwareHost& firmwareHost() { return host_; }
  ContainerReader& reader() { return reader_; }
  // Null until attachUsbBus.
  UsbDeviceList* usbDeviceList() { return usbList_.get(); }
  Engine* engine() { return engine_.get(); }

 private:
  IspContext& ctx_;
  StatusSink& status_;
  AppFirmwareHost host_;
  BuiltInResourceImages resources_;
  ServiceMarkerFromFile marker_;
  ContainerReader reader_;
  std::optional<EntryDamage> damage_;
  SerialPortDirectory ports_;
  SerialLink port_;
  Link link_;
  std::unique_ptr<ConnectionDialog> connection_;
  WindowHost& window_;
  Dialogs& dialogs_;
  Clock& clock_;
  Pump& pump_;
  const Settings& settings_;
  std::vector<std::string> arguments_;
  std::unique_ptr<UsbDeviceList> usbList_;
  CpuDmaLatency wakeLatency_;
  std::unique_ptr<Engine> engine_;
};

// [session] power_cycle_wait_s of the settings, in ms: how long an automatic run waits
// for a device's power cycle. Default 120 s; values that are not a whole number of
// seconds in 1..86,400 give the default.
std::uint32_t powerCycleWaitMsOf(const Settings& settings);

// [session] hold_wake_latency of the settings: 1 (the default) keeps the processors'
// wake-up latency low while a session exchanges with a device, 0 leaves it to the
// system. Other values give the default.
bool holdsWakeLatency(const Settings& settings);

// Path of the running program, whose tail carries the firmware container.
std::string runningExecutablePath(const char* argv0);

}  // namespace isp
