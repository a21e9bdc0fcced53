/*
 * Runs the port dialog against real pseudo-terminals, plain files and a scripted window, and
 * checks which ports it lists, which it enables and what it leaves behind when it closes. Aliases
 * in the settings decide the list, so tests write them before dialog() creates the object or
 * before a new scan. A scan opens each listed serial port once through line_, which records the
 * attempts, and closes it again. ChoosePort then shows the window, and its outcome is read from
 * SelectedPort, the option ticks, serialOverride_ and flags_.Cancelled.
 */
#include "link/connection_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/termios_serial.h"
#include "port_dialog_rig.h"
#include "pty_pair.h"

namespace isp {
namespace {

namespace fs = std::filesystem;
using test::PtyPair;

// The user at the window: whatever `user` does with the dialog, then its answer.
struct ScriptedWindow : PortDialogWindow {
  // May be left empty; showModal then answers Cancel at once.
  std::function<ModalResult(ConnectionDialog&)> user;
  // Counts the showings, so a test can prove that the window was skipped.
  int shown = 0;
  ModalResult showModal(ConnectionDialog& d) override {
    ++shown;
    return user ? user(d) : ModalResult::Cancel;
  }
};

std::vector<std::string> captionsOf(const ConnectionDialog& d) {
  std::vector<std::string> out;
  for (const PortEntry& e : d.entries()) out.push_back(e.caption);
  return out;
}

std::vector<bool> enabledOf(const ConnectionDialog& d) {
  std::vector<bool> out;
  for (const PortEntry& e : d.entries()) out.push_back(e.enabled);
  return out;
}

// Compares the plain name, since the caption carries an & somewhere inside it ("COM&2" for COM2).
// Gives -1 when the port is not listed.
int indexOf(const ConnectionDialog& d, const std::string& name) {
  const auto& e = d.entries();
  const auto it = std::find_if(e.begin(), e.end(), [&](const PortEntry& p) { return p.name == name; });
  return it == e.end() ? -1 : static_cast<int>(it - e.begin());
}

TEST(PortCaptions, EachNameTakesTheFirstFreeDigitItContains) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> captions;
  };
  // The & goes before the first digit that no earlier name has taken. In the first row COM1 takes
  // 1 and COM2 takes 2; COM10 finds 1 taken and uses its 0, giving "COM1&0". In the third row
  // COM12 and COM21 use up 1 and 2, so COM22 stays unmarked. Names without a digit, such as
  // "&USB", pass through unchanged.
  const Case cases[] = {
      {{"COM1", "COM2", "COM10"}, {"COM&1", "COM&2", "COM1&0"}},
      {{"COM10"}, {"COM&10"}},
      {{"COM12", "COM21", "COM22"}, {"COM&12", "COM&21", "COM22"}},
      {{"ttyUSB0", "COM3", "ttyACM0"}, {"ttyUSB&0", "COM&3", "ttyACM0"}},
      {{"COM1", "&USB"}, {"COM&1", "&USB"}},
      {{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM10", "COM11"},
       {"COM&1", "COM&2", "COM&3", "COM&4", "COM&5", "COM&6", "COM&7", "COM&8", "COM&9", "COM1&0", "COM11"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(portCaptions(c.names), c.captions);
}

class ConnectionDialogTest : public ::testing::Test, public test::PortDialogRig<ScriptedWindow> {
 protected:
  ConnectionDialogTest() : PortDialogRig("isp-rs-") {}

  // An alias to a plain file: listed, but not a serial line.
  void plainAlias(const std::string& name) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file exists with its
    // text before the alias points to it.
    std::ofstream(p) << "not a tty";
    settings_.set("ports", name, p.string());
  }
};

TEST_F(ConnectionDialogTest, CreationListsPortsInOrderAllEnabledWithoutOpeningAny) {
  for (const char* n : {"COM10", "COM2", "COM1"}) plainAlias(n);
  port_->ExtraEntry = "&USB";
  ConnectionDialog& d = dialog();
  // The aliases were added as 10, 2, 1 and come out by number, not by text, which would put COM10
  // before COM2. "&none" leads the list and the extra entry ends it.
  EXPECT_EQ(captionsOf(d), (std::vector<std::string>{"&none", "COM&1", "COM&2", "COM1&0", "&USB"}));
  EXPECT_EQ(d.entries()[3].name, "COM10");
  // The "&none" entry has an empty name, which is why checking it empties the selected port.
  EXPECT_EQ(d.entries()[0].name, "");
  EXPECT_EQ(enabledOf(d), std::vector<bool>(5, true));
  EXPECT_EQ(d.checkedEntry(), 0);
  EXPECT_FALSE(d.okEnabled());
  EXPECT_TRUE(line_->opened.empty());
}

TEST_F(ConnectionDialogTest, ScanMarksWhatCanBeOpenedOnRealPseudoTerminals) {
  PtyPair freeLine, busyLine, vanishingLine;
  ASSERT_TRUE(freeLine.ok() && busyLine.ok() && vanishingLine.ok());
  TermiosSerial otherProgram;
  // Held open until the end of the test, so the scan finds this line in use.
  ASSERT_TRUE(otherProgram.open(busyLine.slavePath(), 115200, 'N').isOk());
  const fs::path link = dir_ / "vanishing";
  // A symbolic link can be removed while the pseudo-terminal behind it lives on; that makes the
  // port vanish between listing and testing.
  fs::create_symlink(vanishingLine.slavePath(), link);

  alias("COM1", freeLine.slavePath());
  alias("COM2", busyLine.slavePath());
  alias("COM3", link.string());
  alias("COM4", (dir_ / "never-there").string());  // a missing path is not even listed
  plainAlias("COM5");
  port_->ExtraEntry = "&USB";
  ConnectionDialog& d = dialog();
  // COM3 disappears while COM1 is being tested: listed, but it can no longer be opened.
  pump_.at(clock_.tickCount(), [&] { fs::remove(link); });

  d.rebuildAndTest();
  EXPECT_EQ(captionsOf(d), (std::vector<std::string>{"&none", "COM&1", "COM&2", "COM&3", "COM&5", "&USB"}));
  // In order: "&none", the free line, the busy one, the vanished one, the plain file, and the
  // extra entry, which is enabled without a test.
  EXPECT_EQ(enabledOf(d), (std::vector<bool>{true, true, false, false, false, true}));
  EXPECT_TRUE(d.scanVisible());
  EXPECT_FALSE(port_->isOpen());
  // The "&USB" entry is not a serial port and was never opened.
  for (const std::string& p : line_->opened) EXPECT_EQ(p.find("USB"), std::string::npos) << p;
  // COM1, COM2, COM3 and COM5 were tried. Failed attempts are recorded too, and COM4 is missing
  // because it was not listed.
  EXPECT_EQ(line_->opened.size(), 4u);
  // The free line is closed again: another program can have it.
  TermiosSerial next;
  EXPECT_TRUE(next.open(freeLine.slavePath(), 115200, 'N').isOk());
}

TEST_F(ConnectionDialogTest, DoNotScanEnablesEveryEntryWithoutOpeningAndHidesScan) {
  plainAlias("COM1");
  plainAlias("COM2");
  port_->ExtraEntry = "&USB";
  doNotScan_ = true;
  ConnectionDialog& d = dialog();
  d.rebuildAndTest();
  EXPECT_FALSE(d.scanVisible());
  EXPECT_EQ(enabledOf(d), std::vector<bool>(4, true));
  EXPECT_TRUE(line_->opened.empty());

  // The setting is read again at each scan, so the same dialog object changes its behaviour
  // without being rebuilt.
  doNotScan_ = false;
  d.scan();
  EXPECT_TRUE(d.scanVisible());
  // Now that the ports are really opened, both plain files fail the test and are disabled.
  EXPECT_EQ(enabledOf(d), (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(line_->opened.size(), 2u);
}

TEST_F(ConnectionDialogTest, OkNeedsARealAvailablePortChecked) {
  PtyPair freeLine;
  ASSERT_TRUE(freeLine.ok());
  alias("COM1", freeLine.slavePath());
  plainAlias("COM2");
  port_->ExtraEntry = "&USB";
  ConnectionDialog& d = dialog();
  d.rebuildAndTest();
  ASSERT_EQ(enabledOf(d), (std::vector<bool>{true, true, false, true}));

  struct Case {
    int entry;
    const char* selected;
    bool ok;
  };
  // Entry 2 is selected although it cannot be opened, and only OK stays off; entry 3 allows OK
  // without a test. The repeated entry 0 checks that going back to "&none" after a valid choice
  // switches OK off again.
  const Case cases[] = {{1, "COM1", true}, {0, "", false}, {2, "COM2", false}, {3, "&USB", true}, {0, "", false}};
  for (const Case& c : cases) {
    d.clickEntry(c.entry);
    EXPECT_EQ(d.checkedEntry(), c.entry);
    EXPECT_EQ(port_->SelectedPort, c.selected) << c.entry;
    EXPECT_EQ(d.okEnabled(), c.ok) << c.entry;
    EXPECT_EQ(d.unattendedAnswer(), c.ok ? ModalResult::Ok : ModalResult::Cancel) << c.entry;
  }
}

TEST_F(ConnectionDialogTest, RescanKeepsTheChoiceWhileItsCaptionIsListed) {
  PtyPair a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  alias("COM1", a.slavePath());
  alias("COM2", b.slavePath());
  ConnectionDialog& d = dialog();
  d.rebuildAndTest();
  d.clickEntry(indexOf(d, "COM2"));
  ASSERT_TRUE(d.okEnabled());

  // The scan builds the list anew, so the check mark has to be found again among the new entries.
  d.scan();
  EXPECT_EQ(d.checkedEntry(), indexOf(d, "COM2"));
  EXPECT_EQ(port_->SelectedPort, "COM2");
  EXPECT_TRUE(d.okEnabled());

  // The same port now held by another program: still checked, but OK is gone.
  TermiosSerial other;
  // COM2 is now held from outside. The scan keeps the choice but must withdraw OK.
  ASSERT_TRUE(other.open(b.slavePath(), 115200, 'N').isOk());
  d.scan();
  EXPECT_EQ(d.checkedEntry(), indexOf(d, "COM2"));
  EXPECT_EQ(port_->SelectedPort, "COM2");
  EXPECT_FALSE(d.okEnabled());

  // The port gone from the list: back to "&none".
  settings_ = Settings();
  alias("COM1", a.slavePath());
  d.scan();
  EXPECT_EQ(d.checkedEntry(), 0);
  EXPECT_EQ(port_->SelectedPort, "");
  EXPECT_FALSE(d.okEnabled());
}

TEST_F(ConnectionDialogTest, ChoosePortWithAPortAlreadySelectedShowsNothing) {
  plainAlias("COM1");
  ConnectionDialog& d = dialog();
  // COM7 is not in the list at all: a port set beforehand is taken as it is, without a check or a
  // scan.
  port_->SelectedPort = "COM7";  // from the command line
  EXPECT_TRUE(d.ChoosePort(ConnectionOffer{}));
  EXPECT_EQ(window_.shown, 0);
  EXPECT_EQ(port_->SelectedPort, "COM7");
  EXPECT_EQ(serialOverride_, 1);
  EXPECT_FALSE(flags_.Cancelled);
  EXPECT_TRUE(line_->opened.empty());
}

TEST_F(ConnectionDialogTest, RestartTickedFromTheCommandLineActsOnlyWhereItIsOffered) {
  plainAlias("COM1");
  ConnectionDialog& d = dialog();
  for (const bool offered : {true, false}) {
    // Set in each round, because a selected port is what keeps the window from showing.
    port_->SelectedPort = "COM7";
    d.options().restart = true;  // --restart
    ConnectionOffer offer;
    offer.restart = offered;
    EXPECT_TRUE(d.ChoosePort(offer));
    // The tick is dropped when restart is not offered, even though no window appeared in which it
    // could be cleared.
    EXPECT_EQ(d.options().restart, offered) << offered;
    EXPECT_EQ(window_.shown, 0);
  }
}

TEST_F(ConnectionDialogTest, ChoosePortOkLeavesThePortAndTheTicks) {
  PtyPair a;
  ASSERT_TRUE(a.ok());
  alias("COM1", a.slavePath());
  plainAlias("COM2");
  ConnectionDialog& d = dialog();
  window_.user = [&](ConnectionDialog& shown) {
    // The first showing starts on "&none" with OK off, and the scan has already closed the port
    // again.
    EXPECT_EQ(shown.checkedEntry(), 0);
    EXPECT_FALSE(shown.okEnabled());
    EXPECT_FALSE(port_->isOpen());
    shown.clickEntry(1);
    shown.options().slow = true;
    shown.options().rs485 = true;
    return ModalResult::Ok;
  };
  ConnectionOffer offer;
  offer.slow = offer.restart = offer.rs485 = true;
  EXPECT_TRUE(d.ChoosePort(offer));
  EXPECT_EQ(window_.shown, 1);
  EXPECT_EQ(port_->SelectedPort, "COM1");
  EXPECT_EQ(serialOverride_, 1);
  EXPECT_FALSE(flags_.Cancelled);
  EXPECT_EQ(manualUnchecks_, 0);
  EXPECT_TRUE(d.options().slow);
  EXPECT_TRUE(d.options().rs485);

  // The session emptied the port without the main window's "forget": the next showing
  // checks the same entry again, so OK can be pressed at once.
  port_->SelectedPort.clear();
  window_.user = [&](ConnectionDialog& shown) {
    EXPECT_EQ(shown.checkedEntry(), 1);
    EXPECT_EQ(port_->SelectedPort, "COM1");
    return shown.unattendedAnswer();
  };
  EXPECT_TRUE(d.ChoosePort(offer));
  EXPECT_EQ(window_.shown, 2);

  // After the main window forgot the port, "&none" is checked and nothing leads on.
  d.forgetPort();
  EXPECT_EQ(port_->SelectedPort, "");
  window_.user = [&](ConnectionDialog& shown) { return shown.unattendedAnswer(); };
  // Reset to 0 so that the last check proves that a cancelled choice does not set it.
  serialOverride_ = 0;
  EXPECT_FALSE(d.ChoosePort(offer));
  EXPECT_TRUE(flags_.Cancelled);
  EXPECT_EQ(serialOverride_, 0);
}

TEST_F(ConnectionDialogTest, CancelUnticksSlowAndRestartAndForgetsThePort) {
  PtyPair a;
  ASSERT_TRUE(a.ok());
  alias("COM1", a.slavePath());
  ConnectionDialog& d = dialog();
  ConnectionOffer offer;
  offer.slow = offer.restart = offer.rs485 = offer.directRS = true;
  window_.user = [&](ConnectionDialog& shown) {
    shown.clickEntry(1);
    // Ticks slow mode, restart, RS-485 and the direct connection, in that order, so that the check
    // after Cancel can tell cleared ticks from kept ones.
    shown.options() = {true, true, true, true, false};
    return ModalResult::Cancel;
  };
  EXPECT_FALSE(d.ChoosePort(offer));
  EXPECT_TRUE(flags_.Cancelled);
  EXPECT_EQ(serialOverride_, 0);
  EXPECT_EQ(manualUnchecks_, 1);
  EXPECT_EQ(port_->SelectedPort, "");
  EXPECT_EQ(d.checkedEntry(), 0);
  // Only slow mode and restart are forced off; the other ticks stay.
  EXPECT_EQ(d.options(), (ConnectionOptions{false, false, true, true, false}));

  flags_.Cancelled = false;
  // The second showing proves that the cleared state lasts: no earlier tick or port returns.
  window_.user = [&](ConnectionDialog& shown) {
    EXPECT_FALSE(shown.checked().slow);
    EXPECT_FALSE(shown.checked().restart);
    EXPECT_EQ(shown.checkedEntry(), 0);
    return ModalResult::Cancel;
  };
  EXPECT_FALSE(d.ChoosePort(offer));
  EXPECT_EQ(window_.shown, 2);
}

// The offers below are what the session computes from the device classes for a few
// device types; the dialog shows exactly those boxes and drops ticks that no longer
// make sense.
TEST_F(ConnectionDialogTest, ShowsTheOptionsOfferedForTheDevice) {
  plainAlias("COM1");
  ConnectionDialog& d = dialog();
  struct Case {
    const char* device;
    ConnectionOffer offer;
    ConnectionOptions ticksBefore;
    ConnectionOptions ticksShown;
  };
  // The flags stand in the order slow, restart, RS-485, direct connection, expanders. Ticks
  // without an offer are dropped, as slow mode is for types 166 and 199, except restart: type 166
  // does not offer it, yet its tick is still set while the window shows.
  const Case cases[] = {
      // slow-mode type with restart (type 1)
      {"type 1", {true, true, false, false, false}, {true, true, true, false, false},
       {true, true, false, false, false}},
      // second-generation panel (type 166): expanders offered, restart hidden
      {"type 166", {false, false, false, false, true}, {true, true, false, false, true},
       {false, true, false, false, true}},
      // RS-485 offered for the bus firmware (type 199)
      {"type 199", {false, false, true, false, false}, {true, false, true, true, false},
       {false, false, true, true, false}},
      // direct connection with the service marker (type 94)
      {"type 94", {false, true, false, true, false}, {false, true, true, true, false},
       {false, true, false, true, false}},
  };
  for (const Case& c : cases) {
    d.options() = c.ticksBefore;
    ConnectionOffer seenShown;
    ConnectionOptions seenTicks;
    window_.user = [&](ConnectionDialog& shown) {
      // Copied while the window is up, since ChoosePort may still change the ticks after it
      // closes.
      seenShown = shown.shown();
      seenTicks = shown.checked();
      shown.clickEntry(1);
      return ModalResult::Ok;
    };
    // The click in the previous round selected COM1. Left in place, it would make ChoosePort
    // return without showing the window, and nothing would be seen.
    port_->SelectedPort.clear();
    d.ChoosePort(c.offer);
    EXPECT_EQ(seenShown, c.offer) << c.device;
    EXPECT_EQ(seenTicks, c.ticksShown) << c.device;
  }
}

}  // namespace
}  // namespace isp
