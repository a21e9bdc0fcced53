// The updater's entry point: windows, firmware, command line, then the message loop.
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_services.h"
#include "app/connection_window.h"
#include "app/device_info_window.h"
#include "app/info_view.h"
#include "app/line_watch.h"
#include "app/main_window.h"
#include "app/qt_host.h"
#include "app/qt_selection_dialogs.h"
#include "app/run_log.h"
#include "app/signal_watch.h"
#include "app/window_colours.h"
#include "engine/command_line.h"
#include "engine/isp_context.h"
#include "engine/run_control.h"
#include "firmware/permission_secrets.h"
#include "platform/clock.h"
#include "platform/hidapi_bus.h"
#include "platform/port_descriptions.h"
#include "platform/termios_serial.h"
#include "platform/usb_vendor.h"
#include "link/contract_file.h"
#include "platform/settings.h"

namespace {

bool named(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v;
}

// A station without a display still runs the automatic modes; a display that cannot
// be reached (a stale DISPLAY) must not end the program before it starts, so the
// offscreen platform is the last resort. True when a display was asked for.
bool choosePlatform() {
  if (named("QT_QPA_PLATFORM")) return false;  // the user's own choice stands
  if (!named("DISPLAY") && !named("WAYLAND_DISPLAY")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return false;
  }
  ::setenv("QT_QPA_PLATFORM", named("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  return true;
}

void warn(const std::string& text) {
  std::fprintf(stderr, "isp: %s\n", text.c_str());
  std::fflush(stderr);
}

// The one usage line; the program then ends with kExitUsage.
int usageFailure(const std::string& what) {
  std::fputs(isp::usageMessage("isp", what).c_str(), stderr);
  std::fflush(stderr);
  return isp::kExitUsage;
}

// False when nobody is there to choose a port or press Program: the program must end
// with the usage status. Everything else the command line cannot do has ended it
// before any display was asked for.
bool startIsUsable(const isp::CommandLine& line, bool displayAskedFor, bool headless) {
  if (displayAskedFor && headless) {
    const char* display = std::getenv(named("WAYLAND_DISPLAY") ? "WAYLAND_DISPLAY" : "DISPLAY");
    warn(std::string("the display '") + display + "' cannot be used; running without a window (offscreen)");
  }
  if (!headless) return true;
  const std::vector<std::string> problems = isp::unattendedProblems(line);
  if (problems.empty()) return true;
  usageFailure(problems.front());
  return false;
}

void tellSignal(int signo, isp::RunControl::SignalAnswer answer) {
  const std::string name = isp::signalName(signo);
  switch (answer) {
    case isp::RunControl::SignalAnswer::EndProgram: warn(name + ": ending"); break;
    case isp::RunControl::SignalAnswer::StopRun:
      warn(name + ": stopping the run (a second signal ends at once)");
      break;
    case isp::RunControl::SignalAnswer::InterruptWrite:
      warn(name + ": the write ends after the block in flight (a second signal ends at once)");
      break;
    case isp::RunControl::SignalAnswer::EndNow: warn(name + " again: ending at once"); break;
  }
}

// The terminal the program was started from, as it was, for an abrupt end.
struct TerminalState {
  termios saved{};
  bool valid = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  void restore() const {
    if (valid) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
};

// --list-ports: what a production script needs to pick a port, without a window.
int listPorts(const isp::Settings& settings) {
  const isp::SerialPortSources sources = isp::serialPortSourcesFromEnvironment();
  const isp::SerialPortDirectory directory(settings, sources);
  for (const isp::PortDescription& d : isp::describePorts(directory, sources))
    std::printf("%s\n", d.listLine().c_str());
  std::fflush(stdout);
  return 0;
}

// The toolkit's own warnings ("This plugin does not support raise()", "XDG_RUNTIME_DIR
// not set") say nothing to a station's operator; -v shows them. Errors always show.
bool verboseToolkit = false;
void toolkitMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (!verboseToolkit && type != QtCriticalMsg && type != QtFatalMsg) return;
  std::fprintf(stderr, "isp: qt: %s\n", message.toLocal8Bit().constData());
  if (type == QtFatalMsg) std::abort();
}

// The run's result, unless its record was lost: then its own status, with the result
// on standard error, so that a script never reads success from a run it has no record of.
int exitStatusOf(const isp::RunLog& runLog, unsigned exitCode) {
  if (!runLog.lost()) return static_cast<int>(exitCode & 0xFF);
  warn("the run's record is incomplete (" + runLog.lostWhere() + "); the run ended with exit code " +
       std::to_string(exitCode) + ", the program with " + std::to_string(isp::kExitRecordLost));
  return isp::kExitRecordLost;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> given(argv + 1, argv + argc);
  switch (isp::infoRequestOf(given)) {
    case isp::InfoRequest::Help: std::fputs(isp::helpText().c_str(), stdout); return 0;
    case isp::InfoRequest::Version: std::fputs(isp::versionText().c_str(), stdout); return 0;
    case isp::InfoRequest::None: break;
  }
  // Read once for everything. A settings file that cannot be one (a pipe, a device,
  // a directory, megabytes) ends the program before anything starts.
  isp::Settings settings;
  settings.onWarning = warn;
  if (const isp::Status st = settings.loadDefault(); !st) {
    warn(st.message());
    return 1;
  }
  // Judged before any display is asked for, so that a script gets the same answer
  // whether or not someone is logged in. The port list's names (aliases included)
  // are ports on the command line too.
  const isp::CommandLine line = isp::parseCommandLine(
      given, isp::SerialPortDirectory(settings, isp::serialPortSourcesFromEnvironment()).announcedNames());
  if (!line.problems.empty()) return usageFailure(line.problems.front());
  // Values read only when a run needs them are judged now, while a warning still
  // reaches the operator before the run.
  (void)isp::PermissionSecrets::fromSettings(settings);
  (void)isp::PermissionEndpoint::fromSettings(settings);
  if (line.listPorts) return listPorts(settings);
  // The device contract: --contract, else [contract] file, else the built-in one. A
  // file that is not a good contract ends the program before anything starts.
  isp::DeviceContract contract;
  const std::string contractFile = !line.contractFile.empty() ? line.contractFile : settings.get("contract", "file");
  if (!contractFile.empty()) {
    const isp::ContractReading reading = isp::readContractFile(contractFile);
    if (!reading.warning.empty()) warn(reading.warning);
    if (!reading.contract) {
      warn(reading.error);
      return 1;
    }
    contract = *reading.contract;
  }
  const std::vector<std::string>& args = line.arguments;
  const TerminalState terminal;

  // The record of the run: standard output, and the --log file (appended) as well.
  isp::RunLog runLog(stdout, line.logFormat, line.detail);
  std::FILE* logFile = nullptr;
  if (!line.logFile.empty()) {
    logFile = std::fopen(line.logFile.c_str(), "a");
    if (!logFile) {
      // The record cannot be kept: the status of a lost record, before any run.
      warn("cannot append to the log file '" + line.logFile + "': " + std::strerror(errno));
      return isp::kExitRecordLost;
    }
    runLog.alsoTo(logFile, line.logFile);
  }
  runLog.onLost = [](const std::string& where) { warn("the record of the run cannot be written to " + where); };
  // The width is read at every update rather than on SIGWINCH: a resized terminal is
  // followed at the next update, and no handler interrupts the waits on the device.
  runLog.setProgressTerminal(::isatty(STDOUT_FILENO) == 1, [] {
    winsize size{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? static_cast<int>(size.ws_col) : 0;
  });
  verboseToolkit = line.detail == isp::LogDetail::Verbose;
  qInstallMessageHandler(toolkitMessage);

  const bool displayAskedFor = choosePlatform();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("ISP"));
  QApplication::setApplicationVersion(QStringLiteral(ISP_VERSION));
  // Our own picture on every window; the desktop entry names the same icon.
  Q_INIT_RESOURCE(resources);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/data/isp.png")));
  QGuiApplication::setDesktopFileName(QStringLiteral("isp"));
  isp::useReadableColours(app);
  const bool headless = isp::runningHeadless();
  if (!startIsUsable(line, displayAskedFor, headless)) return isp::kExitUsage;
  // Caught from here on; the messages that deliver them are first processed once the
  // window and the run exist.
  std::function<void(int)> onSignal;
  const isp::SignalWatch signalWatch([&onSignal](int signo) {
    if (onSignal) onSignal(signo);
  });

  isp::IspContext ctx;
  ctx.options.headless = headless;
  ctx.options.serveFiles = line.serveFiles;
  ctx.options.serveFolder = line.serveFolder;
  isp::SystemClock clock;
  isp::QtPump pump;
  isp::QtDialogs dialogs(runLog.noteStream());

  isp::MainWindow* window = nullptr;
  isp::AppServices* services = nullptr;
  isp::RunControl* control = nullptr;
  isp::MainWindow::Hooks hooks;
  hooks.program = [&] { control->runProgramCommand(); };
  hooks.stop = [&] { control->requestStop(); };
  hooks.severalFirmwares = [&] { return services->severalFirmwares(); };
  hooks.usesHid = [&](std::uint16_t t) { return services->usesHid(t); };
  hooks.forgetPort = [&] { services->selectNoPort(); };
  hooks.keepAliveTick = [&] {
    if (services) services->link().keepAliveTick();
  };
  hooks.commandsLocked = [&] {
    if (control) control->commandsLocked();
  };
  isp::DeviceInfoWindow* infoView = nullptr;
  hooks.info = [&] {
    if (!infoView) return;
    std::vector<std::string> captions;
    for (const auto& e : ctx.firmware.firmwareList.entries()) captions.push_back(e.caption);
    infoView->runInfoCommand(*window, isp::buildInfoView(captions, ctx.firmware.working.data));
  };

  isp::MainWindow mainWindow(ctx, pump, hooks);
  window = &mainWindow;
  dialogs.setParent(window);
  // Created before the services that use it, so it outlives them.
  isp::ConnectionWindow connectionWindow(window, runLog.noteStream());
  // The maker's USB devices; made before the services whose device list watches it.
  isp::HidapiBus hidBus(clock, isp::usbVendorId(settings, contract.usbVendorId));
  pump.watchHidBus(&hidBus);
  // The serial line, watched so that a failed step can say why.
  auto watchedLine = std::make_unique<isp::LineWatch>(std::make_unique<isp::TermiosSerial>(), clock);
  isp::LineWatch& lineWatch = *watchedLine;
  lineWatch.onDetail = [&runLog](const std::string& text) { runLog.detail(text); };
  isp::AppServices appServices(ctx, *window, *window->statusPanel, dialogs, settings, clock, pump,
                               isp::runningExecutablePath(argv[0]), args, contract, std::move(watchedLine));
  appServices.attachUsbBus(hidBus, window->usbListLayout());
  window->attachUsbList(*appServices.usbDeviceList());
  appServices.firmwareHost().onShowInfo = [window] { window->infoButton->show(); };
  // Named before any run: on standard error, in the record, and to a present operator.
  appServices.onFirmwareDamaged = [&runLog, &dialogs, headless](const std::string& damage) {
    const std::string text = damage + "; it and any entry after it are left out";
    warn(text);
    runLog.note(text + "\n");
    if (!headless) dialogs.message(text, isp::DialogIcon::Warning, isp::DialogButtons::Ok);
  };

  // The dialogs, created once and reused.
  appServices.attachConnectionDialog(connectionWindow,
                                     {[window] { return window->doNotScanBox->isChecked(); },
                                      [window] { window->manualSelectBox->setChecked(false); }});
  if (line.restart) appServices.tickRestart();
  connectionWindow.describePort = [&appServices](const std::string& name) {
    return isp::describePort(name, appServices.portDirectory().pathOf(name), isp::serialPortSourcesFromEnvironment())
        .summary();
  };
  appServices.stopEnabled = [window] { return window->stopButton->isEnabledTo(window); };
  isp::QtSelectionDialogs selection(window, runLog.noteStream());
  isp::DeviceInfoWindow info(window, runLog.noteStream());
  infoView = &info;
  appServices.firmwareHost().chooser = [&selection](const std::string& caption, const std::string& text,
                                                    const std::vector<isp::DeviceChoice>& items)
      -> std::optional<isp::DeviceType> {
    isp::ChooseDialogModel m;
    m.caption = caption;
    m.text = text;
    for (const isp::DeviceChoice& c : items) m.list.add(c.text, c.type);
    const auto chosen = isp::chooseFrom(selection, m);
    if (!chosen) return std::nullopt;
    return static_cast<isp::DeviceType>(*chosen);
  };

  appServices.attachSession(
      selection, [window] { return window->manualSelectBox->isChecked(); },
      [window] {
        window->infoButton->hide();
        window->manualSelectBox->hide();
      });
  services = &appServices;
  isp::RunControl runControl(ctx, *window, *window->statusPanel, appServices, clock);
  control = &runControl;

  // Every finished status line goes to standard output too, so a production station
  // keeps a readable record of each run.
  // The port of the run stays in the record after the run lets go of it (the last
  // lines and the result are written once the port list shows "none" again).
  runLog.setContext([&ctx, &appServices, runPort = std::string()]() mutable {
    if (!appServices.port().SelectedPort.empty()) runPort = appServices.port().SelectedPort;
    return isp::RunLogContext{runPort, ctx.firmware.currentType};
  });
  // The record's first line: the port as the run knows it, else as the command line
  // named it, and every image the updater carries.
  runLog.setHeader([&ctx, &appServices, &args] {
    isp::RunLogHeader h{ISP_VERSION, appServices.port().SelectedPort, {}};
    if (h.port.empty() && !args.empty()) h.port = isp::portArgumentName(args[0]).value_or(args[0]);
    const std::vector<std::string>& images = ctx.firmware.ImageDescriptions;
    for (const std::string& d : images) {
      const std::size_t start = d.find_first_not_of(' ');
      std::string one = start == std::string::npos ? std::string() : d.substr(start);
      // A single image needs no number.
      if (const std::size_t colon = one.find(": "); images.size() == 1 && colon != std::string::npos)
        one.erase(0, colon + 2);
      h.firmware += (h.firmware.empty() ? "" : "; ") + one;
    }
    return h;
  });
  // The rate of a step that writes or reads back the image is told in bytes.
  runLog.setStepBytes([&ctx](const std::string& text) -> std::int64_t {
    const std::string phase = isp::phaseOf(text);
    return phase == "write" || phase == "verify" ? ctx.firmware.working.payloadLength() : 0;
  });
  // What the engine knows of a failure arrives before its line is done.
  std::string engineCause;
  window->statusPanel->screen().onExplain = [&engineCause](const std::string& cause) { engineCause = cause; };
  runLog.setExplain([&lineWatch, &appServices, &engineCause, &ctx, &runControl](const std::string& text,
                                                                                 bool mayHaveFailed) -> isp::LineWhy {
    const isp::LineEvidence evidence = lineWatch.takeEvidence();
    const std::string known = std::exchange(engineCause, std::string());
    if (!mayHaveFailed) return known.empty() ? isp::LineWhy{} : isp::LineWhy{known, "", true};
    // A step cut short by Stop or a signal says so, not what the line looked like then
    // (unless its port vanished). A run ended by a "No" (the automatic one to the
    // write's retry question) was not stopped: the line tells what went wrong. The
    // run's flags are cleared when it ends, often before its last line is explained.
    const bool stopped = runControl.stopAsked();
    isp::SerialLink& port = appServices.port();
    // "&USB" is the device list's entry, not a serial port that could vanish.
    const bool present =
        port.SelectedPort.empty() || port.SelectedPort == port.ExtraEntry || port.PortExists(port.SelectedPort);
    isp::FailureCause why =
        isp::explainFailure(evidence, present, port.SelectedPort, isp::phaseOf(text), known, stopped);
    // A device stopped after its wake-up stays in its loader, perhaps at the raised
    // speed, where no wake-up of a plain run reaches it.
    if (stopped && present && ctx.deviceReached)
      why.hint = "the device stays in its boot loader: run again with --restart and switch it off and on when asked";
    return {why.cause, why.hint};
  });
  isp::StatusScreen& screen = window->statusPanel->screen();
  // The panel repaints as before; a terminal also sees the progress of long steps.
  screen.onRedraw = [&screen, &runLog, repaint = screen.onRedraw](isp::StatusScreen::Redraw r) {
    if (repaint) repaint(r);
    // The step's own text: the panel's line also holds the panel's percentage.
    if (r == isp::StatusScreen::Redraw::Progress && screen.progressLine() > 0)
      runLog.progress(screen.RawText(), screen.progressPercent());
  };
  window->statusPanel->screen().onLineDone = [&runLog](const std::string& text, const std::string& status) {
    runLog.lineDone(text, status);
  };
  // The window shows under the failed step what the record tells of it.
  runLog.onExplained = [window](const std::string& text, const isp::LineWhy& why) {
    window->statusPanel->explainLine(text, why.cause, why.hint);
  };

  // A signal stops the run as Stop would (or, while writing, lets the block finish and
  // fails the write); the program then ends with the run's result. A second one ends
  // the program at once, leaving the port closed and the terminal as it was.
  onSignal = [&](int signo) {
    const isp::RunControl::SignalAnswer answer = runControl.signalArrived();
    tellSignal(signo, answer);
    if (answer != isp::RunControl::SignalAnswer::EndNow) return;
    appServices.port().close();
    runControl.endAtOnce();
    window->statusPanel->screen().flushLog();
    runLog.result(ctx.ExitCode);
    terminal.restore();
    std::_Exit(exitStatusOf(runLog, ctx.ExitCode));
  };
  window->statusPanel->reset();
  window->statusPanel->setFontPointSize(10);
  window->statusPanel->clear();
  window->show();
  QApplication::processEvents();

  control->startUp(args);
  // Serving files needs no firmware of the program's own.
  const bool served = ctx.options.serveFiles && ctx.options.portNumberValid;
  if (!served && !appServices.hasLoadedImage() && !appServices.firmwareSetFailed() &&
      appServices.firmwareDamage().empty())
    warn("No firmware in this program");
  // Started from a menu, nobody sees standard error: the window says it, and why.
  if (!served && !appServices.hasLoadedImage() && !window->terminateRequested()) {
    const std::string& damage = appServices.firmwareDamage();
    window->showNoFirmware(damage.empty() ? "this copy of isp carries no firmware images"
                                          : "the firmware it carries is damaged: " + damage,
                           "start the isp that came with the device's firmware (isp-pack build makes one)");
  }
  if (!window->terminateRequested()) QApplication::exec();
  onSignal = nullptr;
  pump.watchHidBus(nullptr);
  window->statusPanel->screen().flushLog();
  runLog.finish();

  const unsigned code = ctx.ExitCode;
  runLog.result(code);
  // A script that keeps only standard error still learns why nothing happened.
  if ((code & 0xFF) == isp::kResultPortFailed) {
    const isp::Status& why = appServices.port().lastOpenError();
    warn("the port could not be opened" + (why.isOk() ? std::string() : ": " + why.message()));
  }
  std::fflush(stdout);
  return exitStatusOf(runLog, code);
}
