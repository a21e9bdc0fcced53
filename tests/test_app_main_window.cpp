#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMessageBox>
#include <QFontMetrics>
#include <QImage>
#include <QTest>
#include <cstdlib>

#include <QMenu>

#include "app/help_menu.h"
#include "app/line_watch.h"
#include "app/main_window.h"
#include "app/qt_host.h"
#include "app/run_log.h"
#include "app/window_colours.h"
#include "fake_platform.h"

namespace isp {
namespace {

struct MainWindowTest : ::testing::Test {
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_app_main_window";
    static char* argv[] = {name, nullptr};
    if (!qApp) new QApplication(argc, argv);
  }

  IspContext ctx;
  test::VirtualClock clock;
  test::FakePump pump{clock};
  int programs = 0, stops = 0, infos = 0, forgotten = 0;
  bool several = false;
  MainWindow::Hooks hooks() {
    MainWindow::Hooks h;
    h.program = [this] { ++programs; };
    h.stop = [this] { ++stops; };
    h.info = [this] { ++infos; };
    h.severalFirmwares = [this] { return several; };
    h.usesHid = [](std::uint16_t t) { return t == 190 || t == 250; };
    h.forgetPort = [this] { ++forgotten; };
    return h;
  }
};

TEST_F(MainWindowTest, PlacementSitsUpTo200PixelsAboveTheCentre) {
  struct Case { int areaW, areaH, winW, winH, left, top; };
  const Case cases[] = {
      {1280, 900, 690, 357, 295, 71},
      {1280, 700, 690, 357, 295, 0},
      {600, 400, 690, 357, 0, 0},
      {1920, 1080, 690, 357, 615, 161},
  };
  for (const Case& c : cases) {
    const QPoint p = MainWindow::placement(QRect(0, 0, c.areaW, c.areaH), QSize(c.winW, c.winH));
    EXPECT_EQ(p.x(), c.left) << c.areaW << "x" << c.areaH;
    EXPECT_EQ(p.y(), c.top) << c.areaW << "x" << c.areaH;
  }
}

TEST_F(MainWindowTest, ControlsSitWhereTheyBelong) {
  MainWindow f(ctx, pump, hooks());
  // The menu bar sits above the client area, which keeps its size and its controls' places.
  EXPECT_EQ(f.clientArea->size(), QSize(688, 318));
  EXPECT_EQ(f.menuBar->geometry().bottom() + 1, f.clientArea->y());
  EXPECT_EQ(f.size(), QSize(688, 318 + f.clientArea->y()));
  EXPECT_EQ(f.programButton->geometry(), QRect(48, 8, 31, 31));
  EXPECT_EQ(f.stopButton->geometry(), QRect(88, 8, 31, 31));
  EXPECT_EQ(f.firmwareTitle->geometry(), QRect(168, 7, 512, 33));
  EXPECT_EQ(f.statusPanel->geometry(), QRect(8, 48, 672, 208));
  EXPECT_EQ(f.doNotScanBox->geometry(), QRect(8, 273, 233, 17));
  EXPECT_EQ(f.windowTitle(), "ISP");
  EXPECT_EQ(f.programButton->toolTip(), "Program (Ctrl+P)");
  EXPECT_EQ(f.stopButton->toolTip(), "Stop (ESC)");
  EXPECT_EQ(f.manualSelectBox->text(), "&Manual firmware select");
  EXPECT_TRUE(f.noticePanel->text().contains(ISP_BUILD_DATE));
  EXPECT_EQ(f.usbListTop, 257);
  EXPECT_TRUE(f.usbDeviceList->isHidden());
}

TEST_F(MainWindowTest, ShortcutsFollowTheButtons) {
  MainWindow f(ctx, pump, hooks());
  f.show();
  f.unlockControls(false);
  EXPECT_TRUE(f.handleShortcut(16));  // Ctrl+P
  EXPECT_FALSE(f.handleShortcut(27));  // Stop inactive
  EXPECT_FALSE(f.handleShortcut(9));   // Info hidden without a choice of firmware
  EXPECT_FALSE(f.handleShortcut('a'));
  f.lockControls(false);  // a run that can be stopped
  EXPECT_FALSE(f.handleShortcut(16));
  EXPECT_TRUE(f.handleShortcut(27));
  f.lockControls(true);  // a locked run
  EXPECT_FALSE(f.handleShortcut(27));
  EXPECT_EQ(programs, 1);
  EXPECT_EQ(stops, 1);
  // Through the real keyboard path: Esc reaches Stop whichever control has the focus.
  f.lockControls(false);
  f.manualSelectBox->setFocus();
  QTest::keyClick(f.manualSelectBox, Qt::Key_Escape);
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(shortcutCharOf(Qt::Key_P, Qt::ControlModifier), 16);
  EXPECT_EQ(shortcutCharOf(Qt::Key_I, Qt::ControlModifier), 9);
  EXPECT_EQ(shortcutCharOf(Qt::Key_P, Qt::NoModifier), 0);
}

TEST_F(MainWindowTest, PicturesFollowTheEnabledState) {
  MainWindow f(ctx, pump, hooks());
  f.lockControls(false);
  EXPECT_EQ(f.programButton->pictureName(), "II_PROG");
  EXPECT_EQ(f.stopButton->pictureName(), "IA_STOP");
  EXPECT_TRUE(f.stopButton->isEnabledTo(&f));
  EXPECT_TRUE(f.stopButton->hasPicture());
  f.unlockControls(false);
  EXPECT_EQ(f.programButton->pictureName(), "IA_PROG");
  EXPECT_EQ(f.stopButton->pictureName(), "II_STOP");
  EXPECT_FALSE(f.stopButton->isEnabledTo(&f));
  for (const char* name : {"IA_OPEN", "IA_PROG", "IA_STOP", "IA_INFO", "II_OPEN", "II_PROG", "II_STOP", "II_INFO"}) {
    const QImage img(QStringLiteral(":/data/") + name + ".png");
    EXPECT_EQ(img.size(), QSize(31, 31)) << name;
  }
}

TEST_F(MainWindowTest, DisableClearsTheStopFlagsAndEnableShowsTheChoices) {
  MainWindow f(ctx, pump, hooks());
  f.show();
  ctx.flags.AbortRequested = ctx.flags.Cancelled = true;
  f.lockControls(true);
  EXPECT_FALSE(ctx.flags.AbortRequested);
  EXPECT_FALSE(ctx.flags.Cancelled);
  EXPECT_TRUE(f.manualSelectBox->isHidden());
  several = true;
  ctx.firmware.currentType = 12;
  f.unlockControls(false);
  EXPECT_TRUE(f.manualSelectBox->isVisible());
  EXPECT_TRUE(f.infoButton->isVisible());
  EXPECT_TRUE(f.doNotScanBox->isVisible());
  several = false;
  f.lockControls(true);
  f.unlockControls(false);
  EXPECT_FALSE(f.manualSelectBox->isVisible());
}

TEST_F(MainWindowTest, DoNotScanIsOfferedUnlessTheDeviceIsReachedOnlyOverUsb) {
  struct Case { std::uint16_t type; bool offered; };
  // 190 and 250 use USB (see hooks()); 190 is a bus module reachable both ways.
  const Case cases[] = {{12, true}, {190, true}, {250, false}};
  for (const Case& c : cases) {
    MainWindow f(ctx, pump, hooks());
    f.show();
    ctx.firmware.currentType = c.type;
    f.lockControls(true);
    f.unlockControls(false);
    EXPECT_EQ(f.doNotScanBox->isVisible(), c.offered) << c.type;
  }
}

TEST_F(MainWindowTest, PortIsKeptOnlyAfterARunThatReachedItsQuestions) {
  struct Case { std::uint32_t exitCode; bool cancelled; int forgotten; };
  const Case cases[] = {{5, false, 0}, {6, false, 0}, {0x5706, false, 0}, {4, false, 0},
                        {3, false, 1}, {2, false, 1}, {5, true, 1},    {6, true, 1}};
  for (const Case& c : cases) {
    MainWindow f(ctx, pump, hooks());
    forgotten = 0;
    ctx.ExitCode = c.exitCode;
    ctx.flags.Cancelled = c.cancelled;
    f.setLinkText(" COM3");
    f.unlockControls(false);
    EXPECT_EQ(forgotten, c.forgotten) << c.exitCode << " cancelled " << c.cancelled;
    EXPECT_EQ(f.linkPanel->text(), c.forgotten ? " " : " COM3") << c.exitCode;
  }
}

TEST_F(MainWindowTest, LockingAllDisablesTheWindowButNotTheQuestionsAskedMeanwhile) {
  MainWindow f(ctx, pump, hooks());
  f.show();
  QDialog question(&f);  // created once with the window, as the choice dialogs are
  int locked = 0;
  MainWindow::Hooks h = hooks();
  h.commandsLocked = [&] {
    ++locked;
    EXPECT_FALSE(ctx.flags.AbortRequested);  // the flags are cleared first
  };
  MainWindow g(ctx, pump, h);
  g.lockControls(true);
  EXPECT_FALSE(g.isEnabled());
  EXPECT_EQ(locked, 1);
  g.lockControls(false);  // Stop available: the window takes Esc again
  EXPECT_TRUE(g.isEnabled());
  EXPECT_EQ(locked, 2);
  g.unlockControls(false);
  EXPECT_TRUE(g.isEnabled());

  f.lockControls(true);
  EXPECT_FALSE(f.isEnabled());
  EXPECT_FALSE(f.handleShortcut(16));
  EXPECT_FALSE(question.isEnabled());  // what Qt does to a disabled window's children
  // Every dialog of the program enables itself before it asks; a fresh message box is
  // enabled from the start.
  QMessageBox box(&f);
  EXPECT_TRUE(box.isEnabled());
  f.unlockControls(false);
  EXPECT_TRUE(f.isEnabled());
  EXPECT_TRUE(question.isEnabled());
}

TEST_F(MainWindowTest, CloseIsRefusedWhileStopIsActive) {
  MainWindow f(ctx, pump, hooks());
  f.show();
  f.lockControls(false);
  QCloseEvent refused;
  QApplication::sendEvent(&f, &refused);
  EXPECT_FALSE(refused.isAccepted());
  f.lockControls(true);  // locked: the window cannot be closed either
  QCloseEvent locked;
  QApplication::sendEvent(&f, &locked);
  EXPECT_FALSE(locked.isAccepted());
  f.unlockControls(false);
  QCloseEvent allowed;
  QApplication::sendEvent(&f, &allowed);
  EXPECT_TRUE(allowed.isAccepted());
}

TEST_F(MainWindowTest, StatusPanelMeasuresItsCellFromTheRealFont) {
  MainWindow f(ctx, pump, hooks());
  f.statusPanel->reset();
  f.statusPanel->setFontPointSize(10);
  f.statusPanel->clear();
  const QFontMetrics fm(f.statusPanel->panelFont());
  EXPECT_TRUE(QFontInfo(f.statusPanel->panelFont()).fixedPitch());
  EXPECT_EQ(f.statusPanel->screen().Columns(), std::min(255, 672 / fm.horizontalAdvance(' ')));
  EXPECT_EQ(f.statusPanel->screen().Rows(), 208 / fm.height());
  EXPECT_GT(f.statusPanel->screen().Columns(), 40);
  f.statusPanel->addLine("Device type: test");
  EXPECT_EQ(f.windowTitle(), "ISP - Device type");
  f.statusPanel->setStatus("ok", 4, 0);
  EXPECT_EQ(f.windowTitle(), "ISP");
}

TEST_F(MainWindowTest, ProgressShadingDarkensOnlyThePartNotDone) {
  MainWindow f(ctx, pump, hooks());
  f.statusPanel->reset();
  f.statusPanel->setFontPointSize(10);
  f.statusPanel->clear();
  f.statusPanel->addLine("Writing");
  f.statusPanel->setProgress(50, 100, 1);
  const QImage img = f.statusPanel->grab().toImage();
  const int cellH = f.statusPanel->screen().surface().cellHeight;
  const int y = cellH / 2;
  const QColor done = img.pixelColor(img.width() / 2 - 40, y);
  const QColor todo = img.pixelColor(img.width() / 2 + 40, y);
  const QColor face = QColor::fromRgb(f.statusPanel->colours().face);
  EXPECT_EQ(done.rgb() & 0xFFFFFF, face.rgb() & 0xFFFFFF);
  EXPECT_LT(todo.lightness(), done.lightness());
  // Outside the progress line nothing is shaded.
  EXPECT_EQ(img.pixelColor(img.width() - 3, cellH + cellH / 2).rgb() & 0xFFFFFF, face.rgb() & 0xFFFFFF);
}

// The panel's rows as one text: a wrapped row continues the one before it.
std::string panelText(const StatusPanel& panel) {
  std::string all;
  for (const StatusPanel::PaintedRow& row : panel.paintedRows()) {
    std::string text = row.text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const std::size_t start = text.find_first_not_of(' ');
    all += " " + (start == std::string::npos ? std::string() : text.substr(start));
  }
  return all;
}

TEST_F(MainWindowTest, WithoutFirmwareTheWindowSaysSoAndStaysClosable) {
  MainWindow f(ctx, pump, hooks());
  f.statusPanel->reset();
  f.statusPanel->setFontPointSize(10);
  f.statusPanel->clear();
  f.show();
  // What start-up does when the program carries nothing it can use.
  f.lockControls(true);
  f.enableApplication();
  const std::string cause = "the firmware it carries is damaged: entry 1 of 1 has a bad checksum";
  const std::string hint = "start the isp that came with the device's firmware (isp-pack build makes one)";
  f.showNoFirmware(cause, hint);
  EXPECT_TRUE(f.windowTitle().startsWith(QStringLiteral("No firmware in this program \u2014 the firmware")))
      << f.windowTitle().toStdString();
  EXPECT_EQ(f.firmwareTitle->text(), "No firmware in this program");
  const std::string shown = panelText(*f.statusPanel);
  EXPECT_NE(shown.find("No firmware in this program"), std::string::npos) << shown;
  EXPECT_NE(shown.find("cause: " + cause), std::string::npos) << shown;
  EXPECT_NE(shown.find("hint: " + hint), std::string::npos) << shown;
  // Nothing can be started, but the window (and its Help menu) takes input and closes.
  EXPECT_FALSE(f.handleShortcut(16));
  EXPECT_FALSE(f.programButton->isEnabled());
  EXPECT_TRUE(f.isEnabled());
  EXPECT_TRUE(f.menuBar->isEnabled());
  QCloseEvent close;
  QApplication::sendEvent(&f, &close);
  EXPECT_TRUE(close.isAccepted());
}

// A failed step as the program reports it: the engine's lines on the panel, the record
// explaining each finished line from the line's evidence, the panel showing what it says.
struct FailedStep {
  const char* name;
  std::vector<std::pair<std::string, std::string>> lines;  // text, status ("" none)
  std::size_t failed;                                       // the line the cause belongs to
  LineEvidence evidence;
  bool portPresent;
  std::string cause, hint;  // as explainFailure words them, in full
};

TEST_F(MainWindowTest, FailedStepsShowCauseAndHintInFullUnderTheirLine) {
  LineEvidence unanswered;
  unanswered.writes = 12;
  unanswered.durationMs = 1400;
  unanswered.bauds = {115200};
  LineEvidence refused;
  const std::string denied =
      "opening ttyUSB0: /dev/ttyUSB0: Permission denied. To use serial ports on Linux, add your user to the "
      "\"dialout\" group (sudo usermod -aG dialout $USER), then log out and log in again.";
  refused.openError = denied;
  const FailedStep cases[] = {
      {"vanished port",
       {{"Starting ISP mode", ""}, {"No ready text 'ISP-Ready' within 1,400 ms", "ERROR"}, {"", "?"}},
       1,
       unanswered,
       false,
       "the port ttyUSB0 vanished",
       "check the USB cable; name the port by its /dev/serial/by-id path so it is found again"},
      {"permission denied",
       {{"Port ttyUSB0", "ERROR"}, {denied, "?"}},
       0,
       refused,
       true,
       "the port could not be opened: " + denied,
       "add your user to the dialout group and log in again"},
  };
  for (const FailedStep& c : cases) {
    MainWindow f(ctx, pump, hooks());
    f.statusPanel->reset();
    f.statusPanel->setFontPointSize(10);
    f.statusPanel->clear();
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    {
      RunLog log(out);
      f.statusPanel->screen().onLineDone = [&log](const std::string& text, const std::string& status) {
        log.lineDone(text, status);
      };
      log.setExplain([&](const std::string& text, bool mayHaveFailed) -> LineWhy {
        if (!mayHaveFailed) return {};
        const FailureCause why = explainFailure(c.evidence, c.portPresent, "ttyUSB0", phaseOf(text));
        return {why.cause, why.hint};
      });
      log.onExplained = [&f](const std::string& text, const LineWhy& why) {
        f.statusPanel->explainLine(text, why.cause, why.hint);
      };
      for (const auto& [text, status] : c.lines) {
        f.statusPanel->addLine(text);
        if (!status.empty()) f.statusPanel->setStatus(status, 4, status == "?" ? kAttrPlain : kAttrError);
      }
      f.statusPanel->screen().flushLog();
    }
    std::fclose(out);
    const std::string record(buf, len);
    std::free(buf);
    // The record and the panel tell the same cause.
    EXPECT_NE(record.find("cause: " + c.cause + "; hint: " + c.hint), std::string::npos) << c.name << record;
    const std::string shown = panelText(*f.statusPanel);
    EXPECT_NE(shown.find("cause: " + c.cause), std::string::npos) << c.name << ":" << shown;
    EXPECT_NE(shown.find("hint: " + c.hint), std::string::npos) << c.name << ":" << shown;
    // Every line the engine wrote is there in full too (a long one continues below itself).
    for (const auto& [text, status] : c.lines) EXPECT_NE(shown.find(text), std::string::npos) << c.name << ": " << text;
    // Wrapped to the panel's width, and all of it in view.
    const std::vector<StatusPanel::PaintedRow> rows = f.statusPanel->paintedRows();
    EXPECT_LE(rows.size(), static_cast<std::size_t>(f.statusPanel->screen().Rows())) << c.name;
    for (const StatusPanel::PaintedRow& row : rows)
      EXPECT_LE(row.text.size(), static_cast<std::size_t>(f.statusPanel->screen().Columns())) << c.name << row.text;
    // The failed line's tooltip holds the whole account; so do the rows under it.
    const std::string& failed = c.lines[c.failed].first;
    std::size_t at = 0;
    while (at < rows.size() && (rows[at].screenRow == 0 || rows[at].text.compare(0, failed.size(), failed) != 0)) ++at;
    ASSERT_LT(at, rows.size()) << c.name;
    EXPECT_NE(rows[at].tip.find(c.cause), std::string::npos) << c.name;
    EXPECT_NE(rows[at].tip.find(c.hint), std::string::npos) << c.name;
    // The cause follows the failed line at once.
    ASSERT_LT(at + 1, rows.size()) << c.name;
    EXPECT_EQ(rows[at + 1].text.find("  cause: "), 0u) << c.name << ": " << rows[at + 1].text;
    EXPECT_EQ(f.statusPanel->tipAt(QPoint(2, static_cast<int>(rows.size() - 1) * f.statusPanel->screen().surface().cellHeight + 2))
                  .toStdString(),
              rows.back().tip)
        << c.name;
    // A new run begins with a clean panel.
    f.statusPanel->clear();
    EXPECT_TRUE(f.statusPanel->paintedRows().empty()) << c.name;
  }
}

TEST_F(MainWindowTest, TabReachesEveryPictureButtonAndSpaceOrEnterPressesIt) {
  MainWindow f(ctx, pump, hooks());
  f.show();
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  PictureButton* const buttons[] = {f.openButton, f.programButton, f.stopButton, f.infoButton};
  for (PictureButton* b : buttons) {
    b->enable(QStringLiteral("IA_prog"));
    b->show();
    EXPECT_FALSE(b->accessibleName().isEmpty());
    EXPECT_FALSE(b->accessibleDescription().isEmpty());
  }
  f.openButton->setFocus();
  std::vector<QWidget*> reached{QApplication::focusWidget()};
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached.push_back(QApplication::focusWidget());
  }
  EXPECT_EQ(reached, (std::vector<QWidget*>{f.openButton, f.programButton, f.stopButton, f.infoButton}));
  QTest::keyClick(f.programButton, Qt::Key_Space);
  EXPECT_EQ(programs, 1);
  QTest::keyClick(f.stopButton, Qt::Key_Return);
  QTest::qWait(300);  // the pressed look shows for a moment before the click
  EXPECT_EQ(stops, 1);
  // Idle as after start-up: Tab passes the greyed Stop by.
  f.unlockControls(false);
  f.infoButton->show();
  f.programButton->setFocus();
  QTest::keyClick(f.programButton, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), f.infoButton);
}

TEST_F(MainWindowTest, LockedStopSaysWhy) {
  MainWindow f(ctx, pump, hooks());
  f.lockControls(true);
  EXPECT_NE(f.stopButton->toolTip().indexOf("the block in flight completes first"), -1)
      << f.stopButton->toolTip().toStdString();
  EXPECT_FALSE(f.stopButton->accessibleDescription().isEmpty());
  f.lockControls(false);
  EXPECT_EQ(f.stopButton->toolTip(), "Stop (ESC)");
}

TEST_F(MainWindowTest, HelpMenuOffersTheManualAndTheAboutBox) {
  MainWindow f(ctx, pump, hooks());
  const QList<QAction*> menus = f.menuBar->actions();
  ASSERT_EQ(menus.size(), 1);
  EXPECT_EQ(menus[0]->text(), "&Help");
  QStringList entries;
  for (QAction* a : menus[0]->menu()->actions()) entries << a->text();
  EXPECT_EQ(entries, (QStringList{"&Manual", "&About ISP"}));
  // The sources' README stands in for the installed one in a build tree.
  EXPECT_TRUE(manualPath(QStringLiteral("/nonexistent")).endsWith("README.md"));
  const QString about = aboutText({" 1: test panel 2.14"});
  for (const char* part : {ISP_VERSION, "test panel 2.14", "LGPL-3.0", "hidapi", "Apache-2.0", "CLI11", "BSD-3-Clause",
                           "nlohmann/json", "MIT"})
    EXPECT_NE(about.indexOf(QString::fromLatin1(part)), -1) << part;
  EXPECT_NE(aboutText({}).indexOf("none"), -1);
}

// Every text of the window reads at 4.5:1 or better against what it is drawn on, with the
// colours the program sets: the palette (plain and greyed), the status bar, the firmware
// title, and the panel's colours on its face and on the shading of a line in progress.
TEST_F(MainWindowTest, EveryTextMeetsTheLeastContrast) {
  useReadableColours(*qApp);
  MainWindow f(ctx, pump, hooks());
  f.statusPanel->reset();
  struct Pair {
    const char* what;
    QColor text, background;
  };
  const QPalette app = QApplication::palette();
  std::vector<Pair> pairs;
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    pairs.push_back({"window text", app.color(group, QPalette::WindowText), app.color(group, QPalette::Window)});
    pairs.push_back({"text", app.color(group, QPalette::Text), app.color(group, QPalette::Base)});
    pairs.push_back({"button text", app.color(group, QPalette::ButtonText), app.color(group, QPalette::Button)});
  }
  pairs.push_back({"tooltip", app.color(QPalette::ToolTipText), app.color(QPalette::ToolTipBase)});
  // The status bar is disabled (nothing in it can be clicked): its labels are greyed text.
  ASSERT_FALSE(f.noticePanel->isEnabled());
  const QPalette bar = f.noticePanel->palette();
  pairs.push_back({"status bar", bar.color(QPalette::Disabled, QPalette::WindowText), bar.color(QPalette::Disabled, QPalette::Window)});
  const QPalette title = f.firmwareTitle->palette();
  pairs.push_back({"firmware title", title.color(QPalette::WindowText), title.color(QPalette::Window)});
  const StatusColours& panel = f.statusPanel->colours();
  const QColor face = QColor::fromRgb(panel.face), shaded = QColor::fromRgb(panel.face & panel.shade);
  for (std::uint8_t attr : {kAttrPlain, kAttrRed, kAttrError, kAttrSuccess, kAttrBoldBlue})
    pairs.push_back({"panel", QColor::fromRgb(attributeColour(attr, panel)), face});
  // Only a line in progress is shaded, and its text is plain until a status ends the progress.
  pairs.push_back({"panel, shaded", QColor::fromRgb(attributeColour(kAttrPlain, panel)), shaded});
  for (const Pair& p : pairs)
    EXPECT_GE(contrastOf(p.text, p.background), kLeastContrast)
        << p.what << ": " << p.text.name().toStdString() << " on " << p.background.name().toStdString();
  // Green still means success and red an error, in darker tones.
  const QColor success = QColor::fromRgb(attributeColour(kAttrSuccess, panel));
  const QColor error = QColor::fromRgb(attributeColour(kAttrError, panel));
  EXPECT_GT(success.green(), 2 * std::max(success.red(), success.blue()));
  EXPECT_GT(error.red(), 2 * std::max(error.green(), error.blue()));
  // Greyed text still looks greyed: lighter than the plain text on a light window.
  EXPECT_NE(app.color(QPalette::Disabled, QPalette::WindowText), app.color(QPalette::Active, QPalette::WindowText));
}

TEST(QtDialogsHeadless, AnswersTheSafeDefaultAndLogsIt) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* log = open_memstream(&buf, &len);
  {
    QtDialogs d(log);
    d.setHeadless(true);
    EXPECT_EQ(d.askKind("Continue ?", 1), DialogResult::No);
    EXPECT_EQ(d.askKind("Downgrade ?", 4), DialogResult::No);
    EXPECT_EQ(d.askKind("Done.", 0), DialogResult::Ok);
    EXPECT_EQ(d.inputBox("Serial number", "Enter new serial number:", ""), std::nullopt);
  }
  std::fclose(log);
  const std::string out(buf, len);
  std::free(buf);
  EXPECT_NE(out.find("dialog: Continue ? -> No\n"), std::string::npos);
  EXPECT_NE(out.find("dialog: Done. -> OK\n"), std::string::npos);
  EXPECT_NE(out.find("Enter new serial number: -> Cancel"), std::string::npos);
}

}  // namespace
}  // namespace isp
