/*
 * Tests SerialLink over two kinds of line: an in-memory one that logs opening, closing and signal
 * changes, and a pseudo-terminal reached through the real termios code. A port is chosen by name
 * through SelectedPort, the directory turns the name into a path from the [ports] settings, and
 * configure() opens it before data can flow. Link and pump share a virtual clock, so waits can be
 * compared to the exact millisecond. The in-memory tests settle call order, buffering and timing,
 * while the pseudo-terminal tests confirm that bytes, errors and reopening behave the same on a
 * tty.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <memory>

#include "fake_platform.h"
#include "fake_serial.h"
#include "link/serial_link.h"
#include "platform/termios_serial.h"
#include "pty_pair.h"

namespace isp {
namespace {

using test::FakePump;
using test::FakeSerial;
using test::PtyPair;
using test::VirtualClock;

// Multiplying by 7, an odd number, runs through all 256 byte values before repeating, and i / 256
// shifts each further run by one. Index 0 gives 0, index 256 gives 1 and index 1024 gives 4, so a
// block sent twice or from the wrong offset does not compare equal.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(i * 7 + i / 256);
  return b;
}

// The result points into b without copying and without a range check: b must outlive it, and from
// + n must not exceed its size.
std::string_view view(const Bytes& b, std::size_t from, std::size_t n) {
  return {reinterpret_cast<const char*>(b.data()) + from, n};
}

// The port component with an in-memory line; no sysfs, ports come from aliases.
class SerialPortFake : public ::testing::Test {
 protected:
  SerialPortFake() : pump_(clock_) {
    // This runs after directory_ has been built from settings_, so the aliases count only because
    // the directory consults the settings when a port is looked up.
    settings_.parse("[ports]\nCOM2 = /dev/isp-test-com2\nCOM3 = /dev/isp-test-com3\n");
    auto dev = std::make_unique<FakeSerial>();
    // Taken before the move, which leaves dev null. The link owns the fake from then on, and line_
    // is usable as long as port_ exists.
    line_ = dev.get();
    port_ = std::make_unique<SerialLink>(std::move(dev), directory_, clock_, pump_);
  }
  // Members are destroyed in reverse order, so port_ stays last: the directory, clock and pump it
  // was given must outlive it.
  VirtualClock clock_;
  FakePump pump_;
  Settings settings_;
  // The sysfs path does not exist, which keeps the serial ports of the test machine out of the
  // results.
  SerialPortDirectory directory_{settings_, {"/nonexistent/sys/class/tty", "/dev"}};
  FakeSerial* line_ = nullptr;
  std::unique_ptr<SerialLink> port_;
};

TEST_F(SerialPortFake, OpeningDropsDtrRtsAndRaisesThemOnlyAfterConfigureOpened) {
  port_->SelectedPort = "COM2";
  ASSERT_TRUE(port_->configure(9600, 'N'));
  EXPECT_EQ(line_->log, (std::vector<std::string>{"open /dev/isp-test-com2 9600 N", "dtr 0", "rts 0",
                                                  "dtr 1", "rts 1"}));
  EXPECT_EQ(port_->OpenPortName(), "COM2");
  EXPECT_EQ(port_->OpenBaud(), 9600);
  EXPECT_EQ(port_->OpenParity(), 'N');

  // Clearing the log leaves only the entries of the next call, so each comparison covers one
  // configure() alone.
  line_->log.clear();
  ASSERT_TRUE(port_->configure(4800, 'E'));  // another speed and parity: reopened
  EXPECT_EQ(line_->log, (std::vector<std::string>{"close", "open /dev/isp-test-com2 4800 E", "dtr 0",
                                                  "rts 0", "dtr 1", "rts 1"}));
  EXPECT_EQ(port_->OpenBaud(), 4800);
  EXPECT_EQ(port_->OpenParity(), 'E');

  line_->log.clear();
  ASSERT_TRUE(port_->configure(4800, 'E'));  // same again: left alone
  EXPECT_TRUE(line_->log.empty());

  port_->SelectedPort = "COM3";  // another port, same settings: reopened
  ASSERT_TRUE(port_->configure(4800, 'E'));
  // Entry 0 is the "close" of the old port; the opening follows it as entry 1.
  EXPECT_EQ(line_->log.at(1), "open /dev/isp-test-com3 4800 E");
  EXPECT_EQ(port_->OpenPortName(), "COM3");
}

TEST_F(SerialPortFake, SameSettingsOnlyDrainTheInputWhileTheWindowLives) {
  port_->SelectedPort = "COM2";
  ASSERT_TRUE(port_->configure(115200, 'N'));
  // Pending output and five waiting bytes are set up, so that repeating the same settings has
  // something to discard in both directions.
  port_->append("queued");
  line_->input = {1, 2, 3, 4, 5};
  line_->log.clear();
  const int rounds = pump_.messageRounds;
  ASSERT_TRUE(port_->configure(115200, 'N'));
  EXPECT_TRUE(line_->log.empty());
  EXPECT_TRUE(line_->input.empty());
  EXPECT_EQ(pump_.messageRounds - rounds, 5);  // once between bytes
  EXPECT_EQ(port_->OutCount(), 0);             // queued output is discarded
  // Flushing afterwards shows that the queued text is really gone, and not merely missing from the
  // count.
  port_->flush();
  EXPECT_TRUE(line_->writes.empty());
}

TEST_F(SerialPortFake, EmptySelectionOpensNothing) {
  port_->SelectedPort = "";
  EXPECT_FALSE(port_->configure(115200, 'N'));
  // The empty name is refused before the line is touched, yet lastOpenError() is set, so the
  // caller still has a reason to report.
  EXPECT_TRUE(line_->log.empty());
  EXPECT_FALSE(port_->isOpen());
  EXPECT_FALSE(port_->lastOpenError().isOk());
}

TEST_F(SerialPortFake, FailedOpenLeavesNothingOpenAndSaysWhy) {
  port_->SelectedPort = "COM2";
  // A successful opening comes first, so the failure that follows has a name, speed and parity to
  // reset.
  ASSERT_TRUE(port_->configure(115200, 'N'));
  line_->openResult = Status(ErrorKind::PermissionDenied, "/dev/isp-test-com2: Permission denied");
  EXPECT_FALSE(port_->configure(57600, 'N'));
  EXPECT_FALSE(port_->isOpen());
  EXPECT_EQ(port_->OpenPortName(), "");
  EXPECT_EQ(port_->OpenBaud(), 0);
  EXPECT_EQ(port_->OpenParity(), 0);
  EXPECT_EQ(port_->lastOpenError().kind(), ErrorKind::PermissionDenied);
  // The link puts the port name in front of the line's own message, so the user sees both COM2 and
  // the device path.
  EXPECT_EQ(port_->lastOpenError().message(), "opening COM2: /dev/isp-test-com2: Permission denied");
  EXPECT_EQ(std::count(line_->log.begin(), line_->log.end(), "dtr 1"), 1);  // only the first opening

  // With the line willing to open again, the next refusal can only come from the check of the
  // speed.
  line_->openResult = Status::ok();
  EXPECT_FALSE(port_->configure(0, 'N'));  // no speed: refused before touching the line
  EXPECT_EQ(port_->lastOpenError().kind(), ErrorKind::Invalid);
}

TEST_F(SerialPortFake, OutputIsWrittenInBlocksOfAtMost1024Bytes) {
  port_->SelectedPort = "COM2";
  ASSERT_TRUE(port_->configure(115200, 'N'));
  const Bytes data = pattern(1500);
  // 255-byte texts, as callers pass them.
  std::size_t queued = 0;
  // Four texts of 255 bytes make 1020, four short of the 1024-byte buffer.
  while (queued < 1020) {
    port_->append(view(data, queued, 255));
    queued += 255;
  }
  EXPECT_TRUE(line_->writes.empty());
  EXPECT_EQ(port_->OutCount(), 1020);
  port_->append(view(data, queued, 4));  // fills the buffer exactly: still nothing written
  queued += 4;
  EXPECT_TRUE(line_->writes.empty());
  // The full block leaves only when another byte needs room, so one write of 1024 bytes happens
  // here and the new byte stays queued.
  port_->append(view(data, queued, 1));  // the 1,025th byte
  queued += 1;
  ASSERT_EQ(line_->writes.size(), 1u);
  EXPECT_EQ(line_->writes[0].bytes, Bytes(data.begin(), data.begin() + 1024));
  EXPECT_EQ(port_->OutCount(), 1);
  // The remaining 1500 - 1025 = 475 bytes join the one already queued, giving 476.
  port_->append(view(data, queued, data.size() - queued));
  EXPECT_EQ(line_->writes.size(), 1u);
  EXPECT_EQ(port_->OutCount(), 476);
  port_->flush();
  ASSERT_EQ(line_->writes.size(), 2u);
  EXPECT_EQ(line_->writes[1].bytes, Bytes(data.begin() + 1024, data.end()));
  EXPECT_EQ(port_->OutCount(), 0);
  port_->flush();  // nothing queued: no empty write
  EXPECT_EQ(line_->writes.size(), 2u);

  // write() needs no flush after it, and zero bytes pass through as data instead of ending the
  // text.
  port_->write(Bytes{0x00, 0x2B, 0x00});
  ASSERT_EQ(line_->writes.size(), 3u);
  EXPECT_EQ(line_->writes[2].bytes, (Bytes{0x00, 0x2B, 0x00}));
}

TEST_F(SerialPortFake, AClosedPortReadsWritesAndSignalsNothing) {
  std::uint8_t b = 0;
  // The line has a byte waiting and CTS raised, so the false results below come from the port
  // being closed and not from an idle line.
  line_->input = {9};
  line_->ctsLine = true;
  EXPECT_FALSE(port_->read(b));
  port_->append("abc");
  EXPECT_EQ(port_->OutCount(), 0);
  port_->write("abc");
  EXPECT_TRUE(line_->writes.empty());
  EXPECT_FALSE(port_->cts());
  port_->setDtr(true);
  port_->setRts(true);
  port_->setDtr(false);
  port_->setRts(false);
  EXPECT_TRUE(line_->log.empty());

  port_->SelectedPort = "COM2";
  ASSERT_TRUE(port_->configure(115200, 'N'));
  // The same raised CTS shows through as soon as the port is open.
  EXPECT_TRUE(port_->cts());
  port_->close();
  EXPECT_FALSE(port_->isOpen());
  EXPECT_EQ(port_->OpenPortName(), "");
  EXPECT_EQ(port_->OpenBaud(), 0);
  EXPECT_EQ(port_->OpenParity(), 0);
}

TEST_F(SerialPortFake, DiscardInputLastsItsTimeWithoutInput) {
  const std::uint32_t start = clock_.tickCount();
  EXPECT_EQ(port_->discardInput(200), 200);  // a closed port waits just the same
  EXPECT_EQ(clock_.tickCount() - start, 200u);
  // Messages are pumped during the wait, so the application stays responsive while input is
  // discarded.
  EXPECT_GT(pump_.messageRounds, 0);

  port_->SelectedPort = "COM2";
  ASSERT_TRUE(port_->configure(115200, 'N'));
  const std::uint32_t start2 = clock_.tickCount();
  EXPECT_EQ(port_->discardInput(200), 200);
  EXPECT_EQ(clock_.tickCount() - start2, 200u);
}

TEST_F(SerialPortFake, DiscardInputLastsItsTimeWhileDataKeepArriving) {
  port_->SelectedPort = "COM2";
  ASSERT_TRUE(port_->configure(115200, 'N'));
  // A busy line: one byte every virtual millisecond, and one more always waiting.
  const std::uint32_t start = clock_.tickCount();
  // The sender stops after a second, so a reader that ignores the clock ends too.
  const auto sending = [&] { return clock_.tickCount() - start < 1000; };
  clock_.onEachMs([&] {
    if (sending()) line_->input.push_back(0x55);
  });
  line_->input = {0x55};
  // Refills the line whenever it is empty, so a loop that stopped only on empty input would run on
  // until the sender ends after 1000 ms instead of stopping at 200.
  line_->onRead = [&] {
    if (line_->input.empty() && sending()) line_->input.push_back(0x55);
    clock_.advance(1);  // reading takes a byte time
  };
  const std::uint16_t took = port_->discardInput(200);
  EXPECT_EQ(took, 200);
  EXPECT_EQ(clock_.tickCount() - start, 200u);
  // At one millisecond per read about 200 reads fit into the time; 150 leaves some slack but rules
  // out a plain wait.
  EXPECT_GE(line_->bytesRead, 150);  // it was discarding, not just waiting
}

TEST_F(SerialPortFake, DiscardInputCountsAcrossTheTickCountWrap) {
  // 96 ms reach the wrap and 104 remain, so the count ends at 104 (0x68). Elapsed time must be
  // taken as an unsigned difference; comparing the count with a deadline of 104 would end the wait
  // at once.
  clock_.set(0xFFFFFFA0u);  // 96 ms before the tick count wraps
  EXPECT_EQ(port_->discardInput(200), 200);
  EXPECT_EQ(clock_.tickCount(), 0xFFFFFFA0u + 200u);
}

TEST_F(SerialPortFake, AvailabilityTestOpensAtFullSpeedAndLeavesThePortClosed) {
  port_->SelectedPort = "COM3";
  // COM3 is opened first to show that the availability test closes whatever port is in use, even a
  // different one, and does not restore it.
  ASSERT_TRUE(port_->configure(9600, 'N'));
  line_->log.clear();
  const std::uint32_t start = clock_.tickCount();
  EXPECT_TRUE(port_->testAvailable("COM2"));
  // DTR and RTS are dropped but not raised again, unlike in configure(), and the speed is 115200
  // although the port was last used at 9600.
  EXPECT_EQ(line_->log, (std::vector<std::string>{"close", "open /dev/isp-test-com2 115200 N", "dtr 0",
                                                  "rts 0", "close"}));
  EXPECT_FALSE(port_->isOpen());
  EXPECT_EQ(port_->OpenPortName(), "");
  EXPECT_EQ(clock_.tickCount() - start, 48u);  // two pauses of 3 x 8 ms

  line_->openResult = Status(ErrorKind::Busy, "/dev/isp-test-com2: Device or resource busy");
  EXPECT_FALSE(port_->testAvailable("COM2"));
  EXPECT_EQ(port_->lastOpenError().kind(), ErrorKind::Busy);
}

TEST_F(SerialPortFake, TheExtraEntryIsListedLastAndNeverOpened) {
  port_->ExtraEntry = "&USB";
  port_->enumeratePorts();
  // No sysfs here; COM2 and COM3 point at paths that do not exist.
  EXPECT_EQ(port_->PortNames(), (std::vector<std::string>{"&USB"}));
  EXPECT_EQ(port_->PortCount(), 1);
  // The extra entry counts as available without any opening, as the empty log confirms.
  EXPECT_TRUE(port_->testAvailable("&USB"));
  EXPECT_TRUE(line_->log.empty());
  port_->ExtraEntry = "";
  // The list is built by enumeratePorts(), so it is called again after changing ExtraEntry.
  port_->enumeratePorts();
  EXPECT_EQ(port_->PortCount(), 0);
}

// The same component on a real tty: a pseudo-terminal whose other side the test holds.
class SerialPortPty : public ::testing::Test {
 protected:
  SerialPortPty() : pump_(clock_) {
    // COM7 leads to the pseudo-terminal created by pty_, which must be declared before the other
    // members; COM8 names a missing device for the failure test.
    settings_.parse("[ports]\nCOM7 = " + pty_.slavePath() + "\nCOM8 = /dev/isp-no-such-port\n");
    port_ = std::make_unique<SerialLink>(std::make_unique<TermiosSerial>(), directory_, clock_, pump_);
    port_->SelectedPort = "COM7";
  }
  // Waits until n sent bytes have arrived at the port side. read() does not wait, so reading
  // straight after a send could find too little.
  std::size_t waitingOnPort(std::size_t n) { return test::waitReadable(port_->waitHandle(), n); }

  PtyPair pty_;
  VirtualClock clock_;
  FakePump pump_;
  Settings settings_;
  SerialPortDirectory directory_{settings_, {"/nonexistent/sys/class/tty", "/dev"}};
  std::unique_ptr<SerialLink> port_;
};

TEST_F(SerialPortPty, BytesCrossTheLineBothWays) {
  ASSERT_TRUE(pty_.ok());
  ASSERT_TRUE(port_->configure(115200, 'N'));
  std::uint8_t b = 0;
  EXPECT_FALSE(port_->read(b));  // nothing yet, and no waiting

  pty_.send({0x00, 0x41, 0xFF});
  ASSERT_EQ(waitingOnPort(3), 3u);
  Bytes got;
  while (port_->read(b)) got.push_back(b);
  EXPECT_EQ(got, (Bytes{0x00, 0x41, 0xFF}));

  // The length is given explicitly because the text begins with a zero byte; measured as a C
  // string it would be empty.
  port_->write(std::string_view("\x00\x0d\x0a\xff", 4));
  EXPECT_EQ(pty_.receive(4), (Bytes{0x00, 0x0D, 0x0A, 0xFF}));  // raw: no line-end translation
}

TEST_F(SerialPortPty, OutputBufferFlushesAt1024Bytes) {
  ASSERT_TRUE(pty_.ok());
  ASSERT_TRUE(port_->configure(115200, 'N'));
  const Bytes data = pattern(1500);
  // Five texts make 1275 bytes. The fifth crosses the limit, so 1024 are written and 251 stay
  // queued; the later 225 bring the rest to 476.
  for (std::size_t at = 0; at < 1275; at += 255) port_->append(view(data, at, 255));
  EXPECT_EQ(port_->OutCount(), 1275 - 1024);
  const Bytes first = pty_.receive(1024);
  EXPECT_EQ(first, Bytes(data.begin(), data.begin() + 1024));
  EXPECT_TRUE(pty_.receive(1, 50).empty());  // the rest waits for flush
  port_->append(view(data, 1275, 225));
  port_->flush();
  EXPECT_EQ(pty_.receive(476), Bytes(data.begin() + 1024, data.end()));
}

TEST_F(SerialPortPty, ConfigureWithTheSameSettingsDrainsAndAnotherSpeedReopens) {
  ASSERT_TRUE(pty_.ok());
  ASSERT_TRUE(port_->configure(115200, 'N'));
  const int handle = port_->waitHandle();
  pty_.send({1, 2, 3, 4});
  ASSERT_EQ(waitingOnPort(4), 4u);
  const int rounds = pump_.messageRounds;
  ASSERT_TRUE(port_->configure(115200, 'N'));
  EXPECT_EQ(port_->waitHandle(), handle);
  int left = -1;
  // FIONREAD asks the kernel how many bytes are still unread, which checks the draining without
  // going through the link.
  ASSERT_EQ(::ioctl(port_->waitHandle(), FIONREAD, &left), 0);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(pump_.messageRounds - rounds, 4);

  // 6400 is not among the standard termios speed constants, so this also covers opening at an
  // unusual speed.
  ASSERT_TRUE(port_->configure(6400, 'N'));
  EXPECT_EQ(port_->OpenBaud(), 6400);
  EXPECT_TRUE(port_->isOpen());
  port_->write("ok");
  EXPECT_EQ(pty_.receive(2), toBytes("ok"));
}

TEST_F(SerialPortPty, MissingAndBusyPortsFailCleanly) {
  ASSERT_TRUE(pty_.ok());
  port_->SelectedPort = "COM8";
  EXPECT_FALSE(port_->configure(115200, 'N'));
  EXPECT_EQ(port_->lastOpenError().kind(), ErrorKind::NotFound);
  EXPECT_NE(port_->lastOpenError().message().find("COM8"), std::string::npos);
  EXPECT_FALSE(port_->isOpen());
  EXPECT_FALSE(port_->testAvailable("COM8"));

  // A second opener holds the same terminal, so the path exists and the failure must be reported
  // as Busy, not NotFound.
  TermiosSerial otherProgram;
  ASSERT_TRUE(otherProgram.open(pty_.slavePath(), 115200, 'N'));
  port_->SelectedPort = "COM7";
  EXPECT_FALSE(port_->configure(115200, 'N'));
  EXPECT_EQ(port_->lastOpenError().kind(), ErrorKind::Busy);
  EXPECT_FALSE(port_->isOpen());
  EXPECT_EQ(port_->OpenPortName(), "");
  EXPECT_FALSE(port_->testAvailable("COM7"));

  otherProgram.close();
  // Nothing needs resetting after the earlier failures: once the other holder closes, the port can
  // be tested and then opened.
  EXPECT_TRUE(port_->testAvailable("COM7"));
  EXPECT_FALSE(port_->isOpen());  // the test leaves it closed
  EXPECT_TRUE(port_->configure(115200, 'N'));
}

TEST_F(SerialPortPty, DiscardInputThrowsAwayWhatArrivesAndLastsItsTime) {
  ASSERT_TRUE(pty_.ok());
  ASSERT_TRUE(port_->configure(115200, 'N'));
  pty_.send(pattern(100));
  // The 200 ms are virtual and may pass in almost no real time, so all 100 bytes must be waiting
  // before the discarding starts; late ones could be left for the final read().
  ASSERT_EQ(waitingOnPort(100), 100u);
  const std::uint32_t start = clock_.tickCount();
  EXPECT_EQ(port_->discardInput(200), 200);
  EXPECT_EQ(clock_.tickCount() - start, 200u);
  std::uint8_t b = 0;
  EXPECT_FALSE(port_->read(b));
}

}  // namespace
}  // namespace isp
