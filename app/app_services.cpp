/*
 * Builds the objects a programming session works with and joins them in stages. The constructor
 * makes the firmware reader, the port list, the serial line and the link; the attach calls add the
 * connection dialog, the USB list and finally the engine. attachSession hands over the dialog and
 * the list as they are at that moment, so both have to be attached before it. Calls that need a
 * part not yet attached do nothing or fall back to the port itself.
 */
#include "app/app_services.h"

#include <unistd.h>

#include <climits>

#include "engine/session_driver.h"
#include "engine/usb_attach.h"
#include "firmware/discovery.h"
#include "link/device_classes.h"
#include "platform/port_descriptions.h"
#include "platform/termios_serial.h"
#include "platform/usb_vendor.h"

namespace isp {

std::string runningExecutablePath(const char* argv0) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length; on
  // failure argv[0] stands in, and a null argv[0] gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  return argv0 ? argv0 : "";
}

// Members are initialised in declaration order, not in the order of this list: args is read for
// the reader's environment before arguments_ moves from it, and resources_ and marker_ exist
// before reader_ gets their addresses.
AppServices::AppServices(IspContext& ctx, WindowHost& window, StatusSink& status, Dialogs& dialogs,
                         const Settings& settings, Clock& clock, Pump& pump, std::string executablePath,
                         std::vector<std::string> args, const DeviceContract& contract,
                         std::unique_ptr<SerialDevice> line)
    : ctx_(ctx),
      status_(status),
      host_(window, dialogs),
      marker_(ServiceMarkerFromFile::fromSettings(settings)),
      reader_(ctx.firmware, ctx.catalogue, host_,
              ReaderEnvironment{std::move(executablePath), args, &resources_, &marker_, contract}),
      ports_(settings, serialPortSourcesFromEnvironment()),
      port_(line ? std::move(line) : std::make_unique<TermiosSerial>(), ports_, clock, pump),
      link_(port_, clock, pump, status, dialogs, ctx.flags),
      window_(window),
      dialogs_(dialogs),
      clock_(clock),
      pump_(pump),
      settings_(settings),
      arguments_(std::move(args)) {
  ctx.options.powerCycleWaitMs = powerCycleWaitMsOf(settings);
  link_.useContract(contract);
}

std::uint32_t powerCycleWaitMsOf(const Settings& settings) {
  constexpr long kDefaultSeconds = 120, kMostSeconds = 86400;
  // 0 would switch the countdown off, which is the wait without end this bounds.
  const long seconds = settings.getInt("session", "power_cycle_wait_s", kDefaultSeconds, 1, kMostSeconds);
  // 120 s gives 120,000 ms; the upper limit of 86,400 s gives 86,400,000, which still fits in 32
  // bits.
  return static_cast<std::uint32_t>(seconds) * 1000u;
}

bool holdsWakeLatency(const Settings& settings) {
  return settings.getInt("session", "hold_wake_latency", 1, 0, 1) == 1;
}

bool AppServices::stopLocked() const {
  // Nothing is locked unless the engine is writing; during a write an unset stopEnabled counts as
  // a disabled Stop command.
  if (!engine_ || !engine_->ps.writing) return false;
  return !(stopEnabled && stopEnabled());
}

void AppServices::tickRestart() {
  // The tick is stored in the dialog's options, so it is lost if no dialog is attached yet.
  if (connection_) connection_->options().restart = true;
}

bool AppServices::usesHid(std::uint16_t type) const { return UsesHid(type, link_.serialForHid()); }

void AppServices::attachConnectionDialog(PortDialogWindow& window, ConnectionDialog::Hooks hooks) {
  connection_ = std::make_unique<ConnectionDialog>(
      port_, window, ctx_.flags, [this] { link_.useSerialForHid(true); }, std::move(hooks));
}

void AppServices::selectNoPort() {
  if (connection_)
    connection_->forgetPort();
  else
    port_.SelectedPort.clear();
}

void AppServices::readFirmwareFiles() {
  // The result is kept for firmwareDamage(), even when no callback is set. The isp:: prefix
  // reaches the free function.
  damage_ = isp::ReadFiles(reader_, ctx_.firmware, ctx_.catalogue, host_);
  if (damage_ && onFirmwareDamaged) onFirmwareDamaged(damage_->text());
}

void AppServices::openFirstImage() {
  if (!reader_.terminated()) reader_.OpenFile("", 0, 0);
}

void AppServices::attachUsbBus(HidBus& bus, UsbListLayout layout) {
  usbList_ = std::make_unique<UsbDeviceList>(bus, usbVendorId(settings_, link_.contract().usbVendorId), ctx_, link_, window_, layout);
}

void AppServices::endUsbSession() {
  // Comes before the list check, so the keep-alive also ends when no USB bus was attached.
  link_.stopKeepAlive();
  if (!usbList_) return;
  usbList_->detach();
  usbList_->setAwaitingReturn(false);
}

void AppServices::fireUsbDeviceChange() {
  if (usbList_) usbList_->rebuild();
}

void AppServices::attachSession(SelectionDialogs& selection, std::function<bool()> manualFirmwareSelect,
                                std::function<void()> firmwareChosen) {
  EngineServices s{clock_, pump_, status_, dialogs_, window_, port_, link_, reader_, settings_};
  // Null when no connection dialog was attached.
  s.ports = connection_.get();
  s.selection = &selection;
  s.serviceMarker = &marker_;
  s.manualFirmwareSelect = std::move(manualFirmwareSelect);
  s.firmwareChosen = std::move(firmwareChosen);
  if (holdsWakeLatency(settings_)) s.wakeLatency = &wakeLatency_;
  engine_ = std::make_unique<Engine>(ctx_, s);
  engine_->ps.arguments = arguments_;
  if (usbList_) wireUsbDeviceList(*engine_, *usbList_);
}

void AppServices::runProgrammingSession() {
  // Without isp:: the name would find this method, which takes no argument.
  if (engine_) isp::runProgrammingSession(*engine_);
}

}  // namespace isp
