#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMessageBox>
#include <QFontMetrics>
#include <QImage>
#include <QTest>
#include <cstdlib>

#include "app/main_window.h"
#include "app/qt_host.h"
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
  EXPECT_EQ(f.size(), QSize(688, 318));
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
