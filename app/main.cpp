// The updater's entry point: windows, firmware, command line, then the message loop.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_services.h"
#include "app/command_line.h"
#include "app/isp_shell.h"
#include "app/info_view.h"
#include "app/qt_host.h"
#include "app/qt_selection_dialogs.h"
#include "app/tisp_info.h"
#include "app/tisp_rs.h"
#include "app/tisp_form.h"
#include "engine/isp_context.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace {

// Every finished status line goes to standard output too, so a production station
// keeps a readable record of each run.
void logLine(const std::string& text, const std::string& status) {
  if (status.empty())
    std::printf("%s\n", text.c_str());
  else if (text.empty())
    std::printf("[%s]\n", status.c_str());
  else
    std::printf("%s  [%s]\n", text.c_str(), status.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (isp::infoRequestOf(args)) {
    case isp::InfoRequest::Help: std::fputs(isp::helpText().c_str(), stdout); return 0;
    case isp::InfoRequest::Version: std::fputs(isp::versionText().c_str(), stdout); return 0;
    case isp::InfoRequest::None: break;
  }
  // A station without a display still runs the automatic modes.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("ISP"));

  isp::IspContext ctx;
  isp::SystemClock clock;
  isp::QtPump pump;
  isp::QtDialogs dialogs;

  isp::TispFORM* form = nullptr;
  isp::AppServices* services = nullptr;
  isp::IspShell* shell = nullptr;
  isp::TispFORM::Hooks hooks;
  hooks.program = [&] { shell->IprogramClick(); };
  hooks.stop = [&] { shell->IstopClick(); };
  hooks.severalFirmwares = [&] { return services->severalFirmwares(); };
  hooks.usesHid = [&](std::uint16_t t) { return services->usesHid(t); };
  hooks.forgetPort = [&] { services->selectNoPort(); };
  hooks.keepAliveTick = [&] {
    if (services) services->link().keepAliveTick();
  };
  isp::TISP_INFO* infoView = nullptr;
  hooks.info = [&] {
    if (!infoView) return;
    std::vector<std::string> captions;
    for (const auto& e : ctx.firmware.firmwareList.entries()) captions.push_back(e.caption);
    infoView->IinfoClick(*form, isp::buildInfoView(captions, ctx.firmware.working.data));
  };

  isp::TispFORM mainWindow(ctx, pump, hooks);
  form = &mainWindow;
  dialogs.setParent(form);
  // Created before the services that use it, so it outlives them.
  isp::TISP_RS connectionWindow(form);
  const isp::Settings settings = isp::Settings::loadDefault();
  isp::AppServices appServices(ctx, *form, *form->Info1, dialogs, settings, clock, pump,
                               isp::runningExecutablePath(argv[0]), args);
  appServices.firmwareHost().onShowInfo = [form] { form->Iinfo->show(); };

  // The dialogs, created once and reused.
  appServices.attachConnectionDialog(connectionWindow,
                                     {[form] { return form->CBdonotscan->isChecked(); },
                                      [form] { form->CBman->setChecked(false); }});
  isp::QtSelectionDialogs selection(form);
  isp::TISP_INFO info(form);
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
      selection, [form] { return form->CBman->isChecked(); },
      [form] {
        form->Iinfo->hide();
        form->CBman->hide();
      });
  services = &appServices;
  isp::IspShell ispShell(ctx, *form, *form->Info1, appServices, clock);
  shell = &ispShell;

  form->Info1->screen().onLineDone = logLine;
  form->Info1->AMinit();
  form->Info1->setFontPointSize(10);
  form->Info1->AMclear();
  form->show();
  QApplication::processEvents();

  shell->startUp(args);
  if (!form->terminateRequested()) QApplication::exec();
  form->Info1->screen().flushLog();

  const unsigned code = ctx.ExitCode;
  if (code > 0xFF)
    std::printf("exit code %u (result %u, option kind '%c')\n", code, code & 0xFF,
                static_cast<char>((code >> 8) & 0xFF));
  std::fflush(stdout);
  return static_cast<int>(code & 0xFF);
}
