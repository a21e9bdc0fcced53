/*
 * Drives the port choice window as a user would, with pseudo-terminals standing for serial ports.
 * A test gives them COM names through alias, then calls chooseWhileShown, which runs ChoosePort
 * and performs the user's clicks and keys from inside its event loop. What the window shows is
 * checked during the act; the chosen port, the options and the cancel flag are checked there or
 * after ChoosePort returns. The aliases, busy ports and open results have to be in place before
 * the window comes up, since the ports are tested for the list it shows. The last test uses a
 * second, headless window that answers by itself and writes its answers to a log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/connection_window.h"
#include "app/qt_text.h"
#include "platform/port_access.h"
#include "platform/termios_serial.h"
#include "port_dialog_rig.h"
#include "pty_pair.h"

namespace isp {
namespace {

using test::PtyPair;

struct ConnectionWindowTest : ::testing::Test, test::PortDialogRig<ConnectionWindow> {
  static void SetUpTestSuite() {
    // QApplication keeps references to argc and argv for its whole life, so they are static. The
    // application is made once per process and is not deleted between tests; a second one beside
    // it is not allowed, hence the look at qApp.
    static int argc = 1;
    static char name[] = "test_app_connection_window";
    static char* argv[] = {name, nullptr};
    if (!qApp) new QApplication(argc, argv);
  }

  // Headless mode is switched off so that ChoosePort really shows the window and waits for the
  // act.
  ConnectionWindowTest() : PortDialogRig("isp-rsw-") { window_.setHeadless(false); }

  // ChoosePort with the window really shown; `act` runs as the user once it is up.
  // A window still open after the act is a failure: it is closed so the test ends.
  bool chooseWhileShown(const ConnectionOffer& offer, const std::function<void()>& act) {
    bool acted = false;
    // A zero timer fires only when an event loop runs, and here that is the loop inside
    // ChoosePort, so the window is already visible. An ASSERT that fails inside act returns from
    // act alone; the lines after it still run and close the window.
    QTimer::singleShot(0, &window_, [&] {
      EXPECT_TRUE(window_.isVisible());
      act();
      acted = true;
      if (window_.isVisible()) {
        ADD_FAILURE() << "window still open after the user's act";
        // Without this the loop inside ChoosePort would go on waiting and the test would hang
        // instead of failing.
        window_.reject();
      }
    });
    const bool r = dialog().ChoosePort(offer);
    // Catches a ChoosePort that returned without ever running its event loop, in which case none
    // of the checks in act took place.
    EXPECT_TRUE(acted);
    return r;
  }

  // Entry 0 is "&none", so the first port stands at index 1; the tests count their indexes this
  // way.
  std::vector<QString> captions() const {
    std::vector<QString> out;
    for (QRadioButton* b : window_.portButtons()) out.push_back(b->text());
    return out;
  }
  std::vector<bool> enabled() const {
    std::vector<bool> out;
    for (QRadioButton* b : window_.portButtons()) out.push_back(b->isEnabled());
    return out;
  }
};

// The order is slow mode, restart, RS-485, direct connection, MERIDAN 2 expanders.
ConnectionOffer offerAll() { return {true, true, true, true, true}; }

TEST_F(ConnectionWindowTest, WindowHasItsSizeControlsPlacesAndCaptions) {
  EXPECT_EQ(window_.size(), QSize(280, 172));
  EXPECT_EQ(window_.windowTitle(), "Choose port");
  EXPECT_EQ(window_.portList->geometry(), QRect(14, 8, 98, 124));
  EXPECT_EQ(window_.portList->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  struct Box {
    QWidget* control;
    QRect place;
    QString caption;
  };
  // Places are relative to the window. The first four boxes follow each other every 17 pixels,
  // their own height, so 8, 25, 42 and 59 leave no gap between them.
  const Box boxes[] = {
      {window_.slowBox, {128, 8, 137, 17}, "&Slow mode"},
      {window_.restartBox, {128, 25, 137, 17}, "&Restart"},
      {window_.rs485Box, {128, 42, 137, 17}, "Us&e RS-485"},
      {window_.directBox, {128, 59, 137, 17}, "&Direct connection"},
      {window_.meridan2Box, {128, 110, 137, 17}, "&MERIDAN 2 expanders"},
      {window_.scanButton, {14, 139, 98, 25}, "Sc&an"},
      // The platform's own words for OK and Cancel (never "Ok").
      {window_.okButton, {124, 139, 53, 25}, standardButtonText(QDialogButtonBox::Ok)},
      {window_.cancelButton, {184, 139, 88, 25}, standardButtonText(QDialogButtonBox::Cancel)},
  };
  for (const Box& b : boxes) {
    EXPECT_EQ(b.control->geometry(), b.place) << b.caption.toStdString();
    // The cast is unchecked, so a row added to the table must hold a button or check box; another
    // kind of widget would be undefined behaviour.
    EXPECT_EQ(static_cast<QAbstractButton*>(b.control)->text(), b.caption);
  }
  EXPECT_TRUE(window_.okButton->isDefault());
  EXPECT_NE(window_.okButton->text(), "&Ok");
}

// An adapter's description stands beside its name; the dialog grows to the right for
// it and everything right of the list moves along, so nothing overlaps.
TEST_F(ConnectionWindowTest, PortsAreDescribedBesideTheirNames) {
  PtyPair one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  alias("COM1", one.slavePath());
  alias("COM2", two.slavePath());
  // Only COM2 gets a text. An empty one means no label, so a single label is expected, level with
  // entry 2.
  window_.describePort = [](const std::string& name) {
    return name == "COM2" ? std::string("FTDI FT232R USB UART") : std::string();
  };
  chooseWhileShown(offerAll(), [&] {
    // The list widens by this amount and the controls to its right move by the same amount,
    // keeping their own sizes: the slow box goes from x 128 to 128 + wider and stays 137 wide.
    const int wider = ConnectionWindow::kDescriptionWidth;
    ASSERT_EQ(window_.descriptionLabels().size(), 1u);
    const QLabel* label = window_.descriptionLabels()[0];
    EXPECT_EQ(label->text(), "FTDI FT232R USB UART");
    EXPECT_EQ(label->y(), window_.portButtons()[2]->y());
    EXPECT_GE(label->x(), window_.portButtons()[2]->geometry().right());
    EXPECT_EQ(window_.size(), QSize(280 + wider, 172));
    EXPECT_EQ(window_.portList->geometry(), QRect(14, 8, 98 + wider, 124));
    EXPECT_EQ(window_.slowBox->geometry(), QRect(128 + wider, 8, 137, 17));
    EXPECT_EQ(window_.cancelButton->geometry(), QRect(184 + wider, 139, 88, 25));
    // The label's place is counted from inside the list and the list's from the window, so the
    // list's x of 14 is added before the two right edges are compared.
    EXPECT_LE(label->geometry().right() + window_.portList->x(), window_.portList->geometry().right());
    window_.reject();
  });
  // Nothing to describe: the plain layout again.
  window_.describePort = [](const std::string&) { return std::string(); };
  // The same window is shown a second time, so this also proves that the wide layout is undone and
  // the old label is gone.
  chooseWhileShown(offerAll(), [&] {
    EXPECT_TRUE(window_.descriptionLabels().empty());
    EXPECT_EQ(window_.size(), QSize(280, 172));
    EXPECT_EQ(window_.slowBox->geometry(), QRect(128, 8, 137, 17));
    window_.reject();
  });
}

TEST_F(ConnectionWindowTest, ListShowsPortsInOrderWithAcceleratorsAndOnlyFreeOnesEnabled) {
  PtyPair one, two, ten;
  ASSERT_TRUE(one.ok() && two.ok() && ten.ok());
  TermiosSerial otherProgram;
  // Holding the terminal open here is what makes COM2 busy when the list tests it. The object has
  // to outlive the window for that.
  ASSERT_TRUE(otherProgram.open(two.slavePath(), 115200, 'N').isOk());
  // Added in the order 10, 2, 1, so a list in order of insertion would be seen. Sorting as text
  // would be seen too, as it puts COM10 before COM2.
  alias("COM10", ten.slavePath());
  alias("COM2", two.slavePath());
  alias("COM1", one.slavePath());
  port_->ExtraEntry = "&USB";

  const bool chosen = chooseWhileShown(offerAll(), [&] {
    // The accelerator is the last digit of the name, which gives COM10 Alt+0 and keeps it apart
    // from COM1. The extra entry comes after the ports with its text unchanged.
    EXPECT_EQ(captions(), (std::vector<QString>{"&none", "COM&1", "COM&2", "COM1&0", "&USB"}));
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, false, true, true}));
    // The busy port says why beside its name, so the entries take the wider layout.
    for (std::size_t i = 0; i < window_.portButtons().size(); ++i)
      EXPECT_EQ(window_.portButtons()[i]->geometry(), QRect(8, 8 + 18 * static_cast<int>(i), 64 + 24, 17));
    ASSERT_EQ(window_.descriptionLabels().size(), 1u);
    const QLabel* why = window_.descriptionLabels()[0];
    EXPECT_EQ(why->y(), window_.portButtons()[2]->y());
    EXPECT_FALSE(why->isEnabled());
    // The holder is this very test, which opened the port as "another program".
    EXPECT_TRUE(why->text().startsWith("busy: in use by ")) << why->text().toStdString();
    EXPECT_TRUE(why->text().endsWith(QStringLiteral("(process %1)").arg(::getpid()))) << why->text().toStdString();
    EXPECT_GE(why->width(), why->fontMetrics().horizontalAdvance(why->text()));  // never cut
    EXPECT_NE(window_.portButtons()[2]->toolTip().indexOf("in use by another program"), -1);
    EXPECT_TRUE(window_.portButtons()[0]->isChecked());
    // With "&none" checked there is no port to go on with, so OK stays disabled until a port or
    // the extra entry is picked.
    EXPECT_FALSE(window_.okButton->isEnabled());

    QTest::mouseClick(window_.portButtons()[2], Qt::LeftButton);  // busy: nothing happens
    EXPECT_FALSE(window_.portButtons()[2]->isChecked());
    EXPECT_FALSE(window_.okButton->isEnabled());
    QTest::mouseClick(window_.portButtons()[3], Qt::LeftButton);
    EXPECT_EQ(port_->SelectedPort, "COM10");
    EXPECT_TRUE(window_.okButton->isEnabled());
    QTest::mouseClick(window_.portButtons()[0], Qt::LeftButton);
    EXPECT_EQ(port_->SelectedPort, "");
    EXPECT_FALSE(window_.okButton->isEnabled());
    QTest::mouseClick(window_.portButtons()[4], Qt::LeftButton);
    // The extra entry is stored as given, ampersand included, while a port is stored by its plain
    // name without the accelerator mark.
    EXPECT_EQ(port_->SelectedPort, "&USB");
    EXPECT_TRUE(window_.okButton->isEnabled());
    QTest::mouseClick(window_.portButtons()[1], Qt::LeftButton);
    EXPECT_EQ(port_->SelectedPort, "COM1");
    QTest::mouseClick(window_.okButton, Qt::LeftButton);
  });
  EXPECT_TRUE(chosen);
  EXPECT_EQ(port_->SelectedPort, "COM1");
  EXPECT_EQ(serialOverride_, 1);
  // The extra entry is not a port to test: three opens for three COM ports, the busy one among
  // them, and no path with USB in it.
  for (const std::string& p : line_->opened) EXPECT_EQ(p.find("USB"), std::string::npos) << p;
  EXPECT_EQ(line_->opened.size(), 3u);
  // Testing and choosing leave the port closed; opening it for use is a separate step.
  EXPECT_FALSE(port_->isOpen());
}

TEST_F(ConnectionWindowTest, APortWithoutPermissionNamesTheGroupToJoin) {
  PtyPair one;
  ASSERT_TRUE(one.ok());
  alias("COM1", one.slavePath());
  const std::string system = one.slavePath() + ": Permission denied. To use serial ports on Linux, add your user to "
                                               "the \"dialout\" group (sudo usermod -aG dialout $USER), then log out "
                                               "and log in again.";
  // The refusal is scripted, because the test's own terminal would open without trouble. The text
  // has the form of a system message, so that the tooltip can be compared with it whole.
  line_->openResult = Status(ErrorKind::PermissionDenied, system);
  // The group is read from the real device node, so the expected text follows the machine: tty
  // gives "join the group tty", and a group that can't be found falls back to dialout.
  const std::string group = deviceGroup(one.slavePath());
  chooseWhileShown(offerAll(), [&] {
    EXPECT_FALSE(window_.portButtons()[1]->isEnabled());
    ASSERT_EQ(window_.descriptionLabels().size(), 1u);
    const QLabel* why = window_.descriptionLabels()[0];
    // Pseudo-terminals belong to tty on most machines, to root in some containers.
    const std::string expected = group == "root" ? "no permission: only root may open it; ask an administrator for access"
                                                 : "no permission: join the group " +
                                                       (group.empty() ? std::string("dialout") : group) +
                                                       ", then log in again";
    EXPECT_EQ(why->text().toStdString(), expected);
    EXPECT_GE(why->width(), why->fontMetrics().horizontalAdvance(why->text()));
    // The system's whole account, with the command that does it, is the tooltip.
    EXPECT_NE(window_.portButtons()[1]->toolTip().toStdString().find(system), std::string::npos);
    EXPECT_EQ(window_.portButtons()[1]->accessibleDescription(), window_.portButtons()[1]->toolTip());
    window_.reject();
  });
}

TEST_F(ConnectionWindowTest, AltDigitChecksThePortWithThatAccelerator) {
  PtyPair one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  alias("COM1", one.slavePath());
  alias("COM2", two.slavePath());
  const bool chosen = chooseWhileShown(offerAll(), [&] {
    // Key shortcuts work only in the active window, so the key is sent after the window system has
    // made it active.
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    QTest::keyClick(&window_, Qt::Key_2, Qt::AltModifier);
    // An accelerator animates its click: the button goes down at once and is released about 100 ms
    // later. The wait lets that finish, or the entry would not be checked yet.
    QTest::qWait(200);
    EXPECT_TRUE(window_.portButtons()[2]->isChecked());
    EXPECT_EQ(port_->SelectedPort, "COM2");
    // Return presses the default button, which is OK, so the choice ends without the mouse.
    QTest::keyClick(&window_, Qt::Key_Return);
  });
  EXPECT_TRUE(chosen);
  EXPECT_EQ(port_->SelectedPort, "COM2");
}

TEST_F(ConnectionWindowTest, ShowsTheBoxesOfferedWithTheirTicks) {
  PtyPair one;
  ASSERT_TRUE(one.ok());
  alias("COM1", one.slavePath());
  struct Case {
    const char* device;
    ConnectionOffer offer;
  };
  // What the session offers for a few device types (from the device classes).
  const Case cases[] = {
      {"type 1: slow mode, restart", {true, true, false, false, false}},
      {"type 166: MERIDAN 2 expanders, no restart", {false, false, false, false, true}},
      {"type 199: RS-485", {false, false, true, false, false}},
      {"type 94 with the service marker: direct connection", {false, true, false, true, false}},
  };
  for (const Case& c : cases) {
    port_->SelectedPort.clear();
    // Cancelling the case before has cleared the port and unticked slow mode and restart, so each
    // case starts again with all five ticks. Otherwise the restart check below would fail from the
    // second case on.
    dialog().options() = {true, true, true, true, true};
    chooseWhileShown(c.offer, [&] {
      EXPECT_EQ(window_.slowBox->isVisible(), c.offer.slow) << c.device;
      EXPECT_EQ(window_.restartBox->isVisible(), c.offer.restart) << c.device;
      EXPECT_EQ(window_.rs485Box->isVisible(), c.offer.rs485) << c.device;
      EXPECT_EQ(window_.directBox->isVisible(), c.offer.directRS) << c.device;
      EXPECT_EQ(window_.meridan2Box->isVisible(), c.offer.meridan2expanders) << c.device;
      // A box not offered for slow mode or RS-485 is unticked; the others keep their tick.
      EXPECT_EQ(window_.slowBox->isChecked(), c.offer.slow) << c.device;
      EXPECT_EQ(window_.rs485Box->isChecked(), c.offer.rs485) << c.device;
      // Hidden does not mean unticked here. For type 199 only the RS-485 box is visible, yet
      // restart and direct connection are still ticked, while slow mode has lost its tick.
      EXPECT_TRUE(window_.restartBox->isChecked()) << c.device;
      EXPECT_TRUE(window_.directBox->isChecked()) << c.device;
      window_.reject();
    });
  }
}

TEST_F(ConnectionWindowTest, TicksGoBackToTheModelAndEscForgetsSlowRestartAndPort) {
  PtyPair one;
  ASSERT_TRUE(one.ok());
  alias("COM1", one.slavePath());
  const bool chosen = chooseWhileShown(offerAll(), [&] {
    QTest::mouseClick(window_.portButtons()[1], Qt::LeftButton);
    // On the box itself: a check box takes clicks only on its box and caption.
    for (QCheckBox* b : {window_.slowBox, window_.restartBox, window_.rs485Box})
      QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(6, b->height() / 2));
    // The ticks are in the model while the window is still open, so they don't wait for OK. The
    // order is that of the offer: slow, restart, RS-485, direct, expanders.
    EXPECT_EQ(dialog().options(), (ConnectionOptions{true, true, true, false, false}));
    QTest::keyClick(&window_, Qt::Key_Escape);
  });
  EXPECT_FALSE(chosen);
  EXPECT_TRUE(flags_.Cancelled);
  EXPECT_EQ(manualUnchecks_, 1);
  EXPECT_EQ(port_->SelectedPort, "");
  // Against the options before Esc, slow mode and restart have gone back to false and RS-485 has
  // stayed.
  EXPECT_EQ(dialog().options(), (ConnectionOptions{false, false, true, false, false}));

  // The next showing starts from what the model kept, so the boxes and the checked entry have to
  // agree with the state after Esc.
  chooseWhileShown(offerAll(), [&] {
    EXPECT_FALSE(window_.slowBox->isChecked());
    EXPECT_FALSE(window_.restartBox->isChecked());
    EXPECT_TRUE(window_.rs485Box->isChecked());
    EXPECT_TRUE(window_.portButtons()[0]->isChecked());
    QTest::mouseClick(window_.cancelButton, Qt::LeftButton);
  });
}

TEST_F(ConnectionWindowTest, ScanTestsAgainAndKeepsTheChoice) {
  PtyPair one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  alias("COM1", one.slavePath());
  alias("COM2", two.slavePath());
  // Held by pointer so that the act can close the port at a chosen moment, while the window is
  // open.
  auto otherProgram = std::make_unique<TermiosSerial>();
  ASSERT_TRUE(otherProgram->open(two.slavePath(), 115200, 'N').isOk());
  const bool chosen = chooseWhileShown(offerAll(), [&] {
    EXPECT_TRUE(window_.scanButton->isVisible());
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, false}));
    QTest::mouseClick(window_.portButtons()[1], Qt::LeftButton);
    otherProgram.reset();  // the other program lets COM2 go
    QTest::mouseClick(window_.scanButton, Qt::LeftButton);
    // The click on Scan returns with the new test done, so the list can be checked without
    // waiting. COM1, picked before the scan, has to be still checked and OK still enabled.
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(window_.portButtons()[1]->isChecked());
    EXPECT_TRUE(window_.okButton->isEnabled());
    EXPECT_TRUE(window_.portList->isVisible());
    EXPECT_TRUE(window_.cancelButton->isEnabled());
    // Picking COM2 shows that the entry freed by the scan can really be used and is not merely
    // drawn as enabled.
    QTest::mouseClick(window_.portButtons()[2], Qt::LeftButton);
    QTest::mouseClick(window_.okButton, Qt::LeftButton);
  });
  EXPECT_TRUE(chosen);
  EXPECT_EQ(port_->SelectedPort, "COM2");
}

TEST_F(ConnectionWindowTest, DoNotScanHidesScanAndOpensNothing) {
  PtyPair one;
  ASSERT_TRUE(one.ok());
  alias("COM1", one.slavePath());
  alias("COM2", (dir_ / "plain").string());
  // A plain file is no terminal, so a real test of COM2 would not succeed. It is listed as enabled
  // all the same, because with scanning off nothing is tried.
  std::ofstream(dir_ / "plain") << "not a tty";
  doNotScan_ = true;
  chooseWhileShown(offerAll(), [&] {
    EXPECT_FALSE(window_.scanButton->isVisible());
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
    window_.reject();
  });
  EXPECT_TRUE(line_->opened.empty());
}

TEST_F(ConnectionWindowTest, UnattendedRunAnswersAtOnceAndSaysWhat) {
  PtyPair one;
  ASSERT_TRUE(one.ok());
  alias("COM1", one.slavePath());
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  // A window of its own, since the fixture's is set to be shown and has no log from this test. The
  // dialog made for it works on the fixture's port and flags, so the results are read there.
  ConnectionWindow unattended(nullptr, log);
  unattended.setHeadless(true);
  ConnectionDialog d(*port_, unattended, flags_, [this] { serialOverride_ = 1; });

  EXPECT_FALSE(d.ChoosePort(offerAll()));  // "&none" checked: nothing to go on with
  EXPECT_TRUE(flags_.Cancelled);
  // The refusal above left the flag set; it is cleared so that the second run starts like a fresh
  // one.
  flags_.Cancelled = false;
  // A port checked before (the session emptied only SelectedPort): OK at once.
  d.clickEntry(1);
  port_->SelectedPort.clear();
  // The answer comes from the entry still checked in the list, which also fills SelectedPort
  // again: COM1, although it was emptied just before.
  EXPECT_TRUE(d.ChoosePort(offerAll()));
  EXPECT_EQ(port_->SelectedPort, "COM1");
  EXPECT_FALSE(unattended.isVisible());

  // A stream that was written must be repositioned before it is read, and the reading has to begin
  // at the first answer.
  std::rewind(log);
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, log);
  std::fclose(log);
  const std::string text(buf, n);
  EXPECT_NE(text.find("dialog: Choose port -> Cancel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dialog: Choose port -> Ok (COM1)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace isp
