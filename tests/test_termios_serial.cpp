#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/termios_serial.h"
#include "pty_pair.h"

namespace isp {
namespace {

using test::PtyPair;

// The master side of a pseudo-terminal reports the line settings of its slave.
struct termios2 lineOf(const PtyPair& pty) {
  struct termios2 t {};
  EXPECT_EQ(::ioctl(pty.master(), TCGETS2, &t), 0);
  return t;
}

TEST(TermiosSerial, LineSettingsAreRawEightBitsOneStopWithTheAskedParity) {
  struct Case { char parity; tcflag_t parityBits; };
  const Case cases[] = {
      {'N', 0}, {'E', PARENB}, {'e', PARENB}, {'O', PARENB | PARODD}, {'o', PARENB | PARODD}, {'x', 0},
  };
  for (const Case& c : cases) {
    struct termios2 t {};
    // Start from a line with every flag set, so anything left on is caught.
    t.c_iflag = t.c_oflag = t.c_cflag = t.c_lflag = ~tcflag_t{0};
    t.c_cc[VMIN] = t.c_cc[VTIME] = 5;
    makeRawLine(t, 6400, c.parity);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits) << c.parity;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_ispeed, 6400u);
    EXPECT_EQ(t.c_ospeed, 6400u);
  }
}

// Pseudo-terminals force 8 data bits and drop PARENB themselves, so the parity
// letter is checked above; here the speeds reach a real tty driver.
TEST(TermiosSerial, OpensAtEverySpeedTheDevicesUse) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  for (const std::uint32_t baud : {115200u, 57600u, 38400u, 28800u, 19200u, 9600u, 6400u, 4800u, 1200u}) {
    TermiosSerial port;
    ASSERT_TRUE(port.open(pty.slavePath(), baud, 'O')) << baud;
    const struct termios2 t = lineOf(pty);
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(t.c_ispeed, baud);
    EXPECT_EQ(t.c_cflag & PARODD, static_cast<tcflag_t>(PARODD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
  }
}

TEST(TermiosSerial, AParityThePseudoTerminalRefusesTravelsAsAHintUntilItIsNoLongerWanted) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct Case { char parity; tcflag_t hint; };
  // In this order: a later opening must clear what an earlier one left.
  const Case cases[] = {{'E', CMSPAR}, {'N', 0}, {'O', CMSPAR | PARODD}, {'e', CMSPAR}, {'x', 0}};
  for (const Case& c : cases) {
    TermiosSerial port;
    ASSERT_TRUE(port.open(pty.slavePath(), 4800, c.parity)) << c.parity << ": the line goes on without parity";
    const struct termios2 t = lineOf(pty);
    EXPECT_EQ(t.c_cflag & (CMSPAR | PARODD), c.hint) << c.parity;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.parity;
    EXPECT_EQ(t.c_ospeed, 4800u);
    const Bytes ping = {0x50};
    EXPECT_EQ(port.write(ping.data(), 1), 1u);
    EXPECT_EQ(pty.receive(1), ping) << c.parity;
  }
}

// The far end of a pseudo-terminal reads the settings and then the bytes, as the
// device simulator does; bytes written just before a change of speed must still
// find the old speed in force.
TEST(TermiosSerial, BytesWrittenBeforeAChangeOfSpeedMeetTheOldSpeedAtTheFarEnd) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  std::vector<std::pair<std::uint32_t, std::size_t>> seen;  // speed in force, bytes read
  std::atomic<bool> stop{false};
  std::thread farEnd([&] {
    while (!stop) {
      pollfd p{pty.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const std::uint32_t speed = lineOf(pty).c_ospeed;
      std::uint8_t buf[64];
      const ssize_t n = ::read(pty.master(), buf, sizeof buf);
      if (n > 0) seen.emplace_back(speed, static_cast<std::size_t>(n));
    }
  });
  {
    TermiosSerial port;
    ASSERT_TRUE(port.open(pty.slavePath(), 9600, 'N'));
    const Bytes start = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x05, 0x02};
    EXPECT_EQ(port.write(start.data(), start.size()), start.size());
    ASSERT_TRUE(port.open(pty.slavePath(), 19200, 'N'));  // at once, as a wake-up routine does
    const Bytes after = {0x3F};
    EXPECT_EQ(port.write(after.data(), after.size()), after.size());
    port.close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  farEnd.join();
  std::size_t at9600 = 0, at19200 = 0;
  for (const auto& [speed, n] : seen) (speed == 9600 ? at9600 : at19200) += n;
  EXPECT_EQ(at9600, 7u);
  EXPECT_EQ(at19200, 1u);
}

TEST(TermiosSerial, CarriesEveryByteValueBothWaysWithoutBlocking) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TermiosSerial port;
  ASSERT_TRUE(port.open(pty.slavePath(), 115200, 'N'));
  std::uint8_t b = 0;
  EXPECT_EQ(port.bytesWaiting(), 0u);
  EXPECT_FALSE(port.readByte(b));  // nothing there: returns at once

  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<Byte>(i));
  EXPECT_EQ(port.write(all.data(), all.size()), all.size());
  EXPECT_EQ(pty.receive(all.size()), all);

  pty.send(all);
  ASSERT_EQ(test::waitReadable(port.waitHandle(), all.size()), all.size());
  EXPECT_EQ(port.bytesWaiting(), all.size());
  Bytes got;
  while (port.readByte(b)) got.push_back(b);
  EXPECT_EQ(got, all);
  EXPECT_EQ(port.bytesWaiting(), 0u);
}

// A line nobody listens to loses what the device says: a port that opens starts
// without it, even where the terminal stayed open elsewhere and kept the bytes (a
// loader's greeting from half a second ago would pass for one that just came).
TEST(TermiosSerial, AnOpenedPortStartsWithoutWhatCameWhileItWasClosed) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // Raw from the start, as a simulated device keeps its line: nothing held back for a
  // line end, nothing echoed.
  struct termios2 raw = lineOf(pty);
  makeRawLine(raw, 9600, 'N');
  ASSERT_EQ(::ioctl(pty.keeper(), TCSETS2, &raw), 0);
  const Bytes stale(8, '?');
  const Bytes fresh = {0x04, 0x00, 0xEB, 0x80};
  // The first opening, a reopening at the same speed, one at another speed.
  for (const std::uint32_t baud : {9600u, 9600u, 19200u}) {
    SCOPED_TRACE(baud);
    TermiosSerial port;
    pty.send(stale);
    ASSERT_EQ(test::waitReadable(pty.keeper(), stale.size()), stale.size());  // kept by the terminal
    ASSERT_TRUE(port.open(pty.slavePath(), baud, 'N'));
    std::uint8_t b = 0;
    EXPECT_EQ(port.bytesWaiting(), 0u);
    EXPECT_FALSE(port.readByte(b));

    pty.send(fresh);
    ASSERT_EQ(test::waitReadable(port.waitHandle(), fresh.size()), fresh.size());
    Bytes got;
    while (port.readByte(b)) got.push_back(b);
    EXPECT_EQ(got, fresh);
    port.close();
  }
}

TEST(TermiosSerial, ModemLinesOnAPseudoTerminalAreHarmless) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TermiosSerial port;
  ASSERT_TRUE(port.open(pty.slavePath(), 115200, 'N'));
  port.setDtr(false);
  port.setRts(false);
  port.setDtr(true);
  port.setRts(true);
  EXPECT_FALSE(port.cts());
  EXPECT_TRUE(port.isOpen());
  const Bytes ping = {0x55};
  EXPECT_EQ(port.write(ping.data(), 1), 1u);
  EXPECT_EQ(pty.receive(1), ping);
}

TEST(TermiosSerial, MissingDeviceIsNotFoundAndAFileIsNoSerialPort) {
  TermiosSerial port;
  const Status missing = port.open("/dev/isp-no-such-tty", 115200, 'N');
  EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
  EXPECT_NE(missing.message().find("/dev/isp-no-such-tty"), std::string::npos);
  EXPECT_FALSE(port.isOpen());

  const std::string file = ::testing::TempDir() + "isp-not-a-tty";
  std::ofstream(file) << "x";
  const Status notTty = port.open(file, 115200, 'N');
  EXPECT_EQ(notTty.kind(), ErrorKind::Invalid);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.waitHandle(), -1);
}

TEST(TermiosSerial, APortInUseIsBusyUntilItsOwnerClosesIt) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TermiosSerial owner;
  ASSERT_TRUE(owner.open(pty.slavePath(), 115200, 'N'));
  TermiosSerial other;
  const Status busy = other.open(pty.slavePath(), 115200, 'N');
  EXPECT_EQ(busy.kind(), ErrorKind::Busy);
  EXPECT_FALSE(other.isOpen());
  EXPECT_TRUE(owner.isOpen());  // the refused opener disturbed nothing

  owner.close();
  EXPECT_TRUE(other.open(pty.slavePath(), 115200, 'N'));
}

TEST(TermiosSerial, OpenErrorsMapToKindsWithTheSystemsWords) {
  struct Case { int err; ErrorKind kind; const char* mustContain; };
  const Case cases[] = {
      {ENOENT, ErrorKind::NotFound, "No such file"},
      {ENXIO, ErrorKind::NotFound, "/dev/ttyUSB0"},
      {EBUSY, ErrorKind::Busy, "busy"},
      {EACCES, ErrorKind::PermissionDenied, "Permission denied"},
      {EACCES, ErrorKind::PermissionDenied, "\"dialout\" group"},
      {EACCES, ErrorKind::PermissionDenied, "log in again"},
      {EPERM, ErrorKind::PermissionDenied, "dialout"},
      {EIO, ErrorKind::Io, "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) {
    const Status s = serialOpenError(c.err, "/dev/ttyUSB0");
    EXPECT_EQ(s.kind(), c.kind) << c.err;
    EXPECT_NE(s.message().find(c.mustContain), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace isp
