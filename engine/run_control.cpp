#include "engine/run_control.h"

#include <random>

#include "engine/command_line.h"
#include "link/device_classes.h"
#include "link/device_profile.h"
#include "platform/system_random.h"

namespace isp {
namespace {

constexpr std::size_t kNonceLength = 12;

// Sets whose members the session picks by itself (panel families, communicator systems,
// wireless controllers and bus expanders): when one of these types has an image, the
// Program command does not move on to the next image on its own.
constexpr TypeGroup kSessionPickedGroups[] = {
    TypeGroup::SmallPanels,        TypeGroup::MidSizePlus,     TypeGroup::WirelessControllers,
    TypeGroup::WirelessControllers915, TypeGroup::WirelessKeypads, TypeGroup::CommunicatorSystem,
    TypeGroup::GprsModules,        TypeGroup::LargePanelBusModules,
};

// The nonce proves to the permission server that its answer belongs to this run,
// so it comes from the cryptographic generator; the clock only backs it up.
ShortString drawNonce(Clock& clock) {
  Byte bytes[kNonceLength];
  if (!systemRandom(bytes)) {
    std::mt19937 gen(clock.tickCount() ^ static_cast<unsigned>(std::random_device{}()));
    for (Byte& b : bytes) b = static_cast<Byte>(gen() & 0xFF);
  }
  return ShortString(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

RunControl::RunControl(IspContext& ctx, WindowHost& window, StatusSink& status, RunControlServices& services,
                       Clock& clock)
    : ctx_(ctx), window_(window), status_(status), services_(services), clock_(clock) {}

void RunControl::startUp(const std::vector<std::string>& args) {
  ctx_.ExitCode = kResultNone;
  SessionOptions& o = ctx_.options;
  o.autoMode = o.fullAutoMode = o.defaultsMode = o.portNumberValid = false;
  if (!args.empty()) {
    if (const auto port = portArgumentName(args[0])) {
      o.portName = *port;
      o.portNumber = parsePortNumber(args[0]).value_or(0);
      o.portNumberValid = true;
    }
  }
  window_.hideOpenCommand();
  services_.readFirmwareFiles();
  if (services_.firmwareSetFailed()) {
    // The reader has shown its error and asked the program to end: nothing of the
    // set may be programmed, so the run ends as one without firmware.
    ctx_.ExitCode = kResultNoFirmware;
    window_.requestTerminate();
    return;
  }
  if (signals_ > 0) return;  // a signal during loading: the program is ending already
  ctx_.firmware.ChosenImageIndex = 0;
  ctx_.firmware.RunImageIndex = 1;
  services_.openFirstImage();
  if (o.serveFiles && o.portNumberValid) {
    serveFiles();
    return;
  }
  // Which image a device needs is known only once it answers: an unattended run must
  // not find out then that its image was left out, nor program another one instead.
  const bool unattended = o.headless || (o.portNumberValid && args.size() >= 2);
  if (!services_.firmwareDamage().empty() && unattended) {
    ctx_.ExitCode = kResultNoFirmware;
    window_.requestTerminate();
    return;
  }

  if (services_.hasLoadedImage()) {
    window_.unlockControls(false);
    if (o.portNumberValid) {
      if (args.size() >= 2) {
        window_.setMainWindowEnabled(false);
        applyAutoWord(args[1], o);
      }
      services_.setSelectedPort(o.portName);
      runProgramCommand();
    }
    services_.selectNoPort();
    endWhenNobodyWatches();
    return;
  }

  window_.lockControls(true);
  window_.enableApplication();
  ctx_.ExitCode = kResultNoFirmware;
  if (o.portNumberValid && args.size() >= 2 && isFullAutoWord(args[1])) window_.requestTerminate();
  endWhenNobodyWatches();
}

// --serve-files: one run of the file server on the port of the command line, with or
// without firmware; it ends when stopped (Stop, a signal).
void RunControl::serveFiles() {
  window_.unlockControls(false);
  services_.setSelectedPort(ctx_.options.portName);
  runProgramCommand();
  services_.selectNoPort();
  endWhenNobodyWatches();
}

void RunControl::endWhenNobodyWatches() {
  // Without a display the window would wait for an operator who is not there.
  if (ctx_.options.headless) window_.requestTerminate();
}

bool RunControl::tryNextImage() const {
  if (ctx_.flags.Cancelled || ctx_.deviceReached) return false;
  if (ctx_.resultCode() != kResultNoDevice) return false;
  if (ctx_.firmware.RunImageIndex == 0 || ctx_.firmware.ChosenImageIndex != 0 || ctx_.firmware.currentType == 0) return false;
  for (TypeGroup group : kSessionPickedGroups)
    for (std::uint16_t t : typesOf(group))
      if (services_.hasImageForType(t)) return false;
  if (services_.rs485Checked() && services_.hasImageForType(kRs485PanelType)) return false;
  return true;
}

void RunControl::runProgramCommand() {
  if (signals_ > 0) return;  // the program is ending
  running_ = true;
  ctx_.flags.InterruptRequested = false;
  ctx_.questionCounters.fill(0);
  ctx_.flags.AutoYesCount = 0;
  ctx_.OptionKind = 0;
  services_.clearSerialOverride();
  ctx_.SessionNonce = drawNonce(clock_);

  // The last run's lines are finished by the clearing, still as that run's.
  status_.clear();
  stopAsked_ = false;
  ctx_.firmware.RunImageIndex = 0;
  do {
    ++ctx_.firmware.RunImageIndex;  // 16-bit: wraps to 0 after 65,535
    services_.runProgrammingSession();
    services_.endUsbSession();
  } while (tryNextImage());

  if (!ctx_.flags.Cancelled && ctx_.firmware.RunImageIndex == 0) ctx_.ExitCode = kResultNoDevice;
  if (ctx_.flags.Cancelled && services_.usesHid(ctx_.firmware.currentType)) services_.fireUsbDeviceChange();
  services_.close();
  markUnsuccessfulEnd();
  window_.unlockControls(true);
  running_ = false;
  if (ctx_.options.quitAfterRun) window_.requestTerminate();
  // A production script waits for the program on every path, also those the session
  // ends without asking (a cancelled choice, a path this build does not have).
  if (ctx_.options.fullAutoMode) window_.requestTerminate();
  if (signals_ > 0) window_.requestTerminate();
  ctx_.options.autoMode = false;
  window_.bringToFront();
}

void RunControl::markUnsuccessfulEnd() {
  // A run that did not succeed always ends with a "?" in the status column.
  const std::uint8_t result = ctx_.resultCode();
  if (result == kResultSame || result == kResultWritten) return;
  const std::string last = status_.LastStatus();
  if (!last.empty() && last != "?") status_.addLine("");
  status_.setStatus("?", 4, kAttrPlain);
}

void RunControl::endAtOnce() {
  if (!running_) return;
  if (ctx_.closingLine) status_.addLine(ctx_.closingLine());
  ctx_.closingLine = nullptr;
  markUnsuccessfulEnd();
}

void RunControl::requestStop() {
  stopAsked_ = true;
  ctx_.flags.Deadline = 0;
  ctx_.flags.AbortRequested = true;
  ctx_.flags.Cancelled = true;
}

RunControl::SignalAnswer RunControl::signalArrived() {
  if (++signals_ > 1) return SignalAnswer::EndNow;
  if (!running_) {
    window_.requestTerminate();
    return SignalAnswer::EndProgram;
  }
  if (services_.stopLocked()) {
    ctx_.flags.InterruptRequested = true;
    stopAsked_ = true;
    return SignalAnswer::InterruptWrite;
  }
  requestStop();
  stoppedBySignal_ = true;
  return SignalAnswer::StopRun;
}

void RunControl::commandsLocked() {
  if (running_ && stoppedBySignal_) requestStop();
}

}  // namespace isp
