#include "platform/termios_serial.h"

// termios2 and BOTHER come from the kernel's own header; glibc's <termios.h>
// declares a different struct termios and must not be mixed in here.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace isp {
namespace {

// Worst case per byte on the wire: start + 8 data + parity + stop bits.
constexpr std::uint64_t kBitsPerByte = 11;
// Added to the line time of a block before a stalled write is given up (ms):
// covers scheduling and a USB adapter's transfer latency.
constexpr int kWriteSlackMs = 1000;

// Unix98 pseudo-terminal slaves.
constexpr unsigned kPtySlaveMajorFirst = 136, kPtySlaveMajorLast = 143;
// A pseudo-terminal passes written bytes on at once and has nothing to drain;
// before its settings change the reader on the other side gets this long to take
// them at the settings they were written with. A device answers a wake-up later
// than this, so its answer meets the new settings as on a real line.
constexpr std::chrono::milliseconds kPtySettle{10};

std::string osText(int err) { return std::strerror(err); }

std::atomic<bool> parityWarned{false};

bool isPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

bool wantsParity(char parity) { return parity == 'E' || parity == 'e' || parity == 'O' || parity == 'o'; }

}  // namespace

Status serialOpenError(int err, const std::string& path) {
  const std::string what = path + ": " + osText(err);
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return Status(ErrorKind::NotFound, what);
    case EBUSY:
    case EWOULDBLOCK:
      return Status(ErrorKind::Busy, what + " (the port is in use by another program)");
    case EACCES:
    case EPERM:
      return Status(ErrorKind::PermissionDenied,
                    what +
                        ". To use serial ports on Linux, add your user to the \"dialout\" group "
                        "(sudo usermod -aG dialout $USER), then log out and log in again.");
    case ENOTTY:
      return Status(ErrorKind::Invalid, path + ": not a serial port");
    default:
      return Status(ErrorKind::Io, what);
  }
}

void makeRawLine(struct termios2& tio, std::uint32_t baud, char parity) {
  // Raw line: no input translation, no output processing, no echo or signals.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IXON | IXOFF | IXANY | INPCK | IUCLC);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD
#ifdef CIBAUD
                                         | CIBAUD
#endif
  );
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
  switch (parity) {
    case 'E':
    case 'e':
      tio.c_cflag |= PARENB;
      break;
    case 'O':
    case 'o':
      tio.c_cflag |= PARENB | PARODD;
      break;
    default:
      break;
  }
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  // Reads never wait: callers ask how many bytes are waiting first.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

TermiosSerial::~TermiosSerial() { close(); }

Status TermiosSerial::open(const std::string& path, std::uint32_t baud, char parity) {
  close();
  if (baud == 0) return Status(ErrorKind::Invalid, path + ": speed 0 baud");

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return serialOpenError(errno, path);

  auto fail = [&](int err) {
    ::close(fd);
    return serialOpenError(err, path);
  };
  // TIOCEXCL does not stop a process with CAP_SYS_ADMIN; the advisory lock does,
  // and it is what other well-behaved serial programs take as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);

  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return fail(errno);
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);

  makeRawLine(tio, baud, parity);
  const bool pty = isPseudoTerminal(fd);
  const int setErr = ::ioctl(fd, TCSETS2, &tio) == 0 ? 0 : errno;
  if (setErr != 0 && !(pty && setErr == EINVAL && wantsParity(parity))) return fail(setErr);
  struct termios2 now {};
  const bool parityRefused =
      wantsParity(parity) && (setErr != 0 || (::ioctl(fd, TCGETS2, &now) == 0 && !(now.c_cflag & PARENB)));
  if (parityRefused && pty) {
    // Pseudo-terminals refuse parity (Linux drops PARENB or answers EINVAL). The
    // line goes on without it; the wanted parity travels as bits the kernel keeps
    // and that mean nothing without PARENB: CMSPAR "parity wanted", PARODD odd.
    // A simulated device on the other side reads them and models the parity.
    makeRawLine(tio, baud, 'N');
    tio.c_cflag |= CMSPAR | ((parity == 'O' || parity == 'o') ? PARODD : 0);
    if (::ioctl(fd, TCSETS2, &tio) != 0) return fail(errno);
    if (!parityWarned.exchange(true))
      std::fprintf(stderr, "isp: %s: the pseudo-terminal refuses parity '%c'; going on without it\n", path.c_str(),
                   parity);
  } else if (parityRefused) {
    return fail(EINVAL);
  }

  // A port starts with an empty receive queue, like a line nobody listened to. A
  // terminal that stayed open elsewhere (another descriptor, the far end of a
  // pseudo-terminal) kept what came meanwhile; read now, an old reply or greeting
  // would pass for one that has just come. After the settings, so bytes of the old
  // speed go too.
  (void)::ioctl(fd, TCFLSH, TCIFLUSH);

  fd_ = fd;
  baud_ = baud;
  pty_ = pty;
  lineFreeAt_ = lastWriteAt_ = {};
  return Status::ok();
}

void TermiosSerial::drainOutput() {
  if (fd_ < 0) return;
  // The last bytes written leave within their line time (nothing else is queued:
  // write() waits out a full driver queue); a pseudo-terminal's reader has them at
  // once and gets a moment to take them.
  const auto until = pty_ ? lastWriteAt_ + kPtySettle : lineFreeAt_;
  if (lastWriteAt_ != std::chrono::steady_clock::time_point{} && until > std::chrono::steady_clock::now())
    std::this_thread::sleep_until(until);
  lastWriteAt_ = {};
  lineFreeAt_ = {};
  if (!pty_) (void)::ioctl(fd_, TCSBRK, 1);  // tcdrain: the UART's own FIFO
}

void TermiosSerial::close() {
  if (fd_ < 0) return;
  // The line's settings change only by reopening it: whatever was written leaves
  // at the settings it was written with, never cut by the next ones.
  drainOutput();
  (void)::ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // also releases the flock
  fd_ = -1;
  baud_ = 0;
  pty_ = false;
}

std::size_t TermiosSerial::bytesWaiting() {
  if (fd_ < 0) return 0;
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool TermiosSerial::readByte(std::uint8_t& b) {
  if (fd_ < 0) return false;
  for (;;) {
    const ssize_t r = ::read(fd_, &b, 1);
    if (r == 1) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

std::size_t TermiosSerial::write(const std::uint8_t* data, std::size_t n) {
  if (fd_ < 0) return 0;
  // The descriptor is non-blocking; a full driver queue is waited out, but a stall
  // longer than the whole block's line time plus slack ends the write, so a stuck
  // line (no reader on a pseudo-terminal, a removed adapter) cannot hang the program.
  const std::uint64_t lineMs = static_cast<std::uint64_t>(n) * kBitsPerByte * 1000 / baud_;
  const int waitMs = static_cast<int>(lineMs) + kWriteSlackMs;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, data + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, waitMs) > 0 && (p.revents & POLLOUT)) continue;
    }
    break;
  }
  if (done > 0) {
    const auto lineUs = static_cast<std::int64_t>(done * kBitsPerByte * 1'000'000 / baud_);
    lastWriteAt_ = std::chrono::steady_clock::now();
    lineFreeAt_ = lastWriteAt_ + std::chrono::microseconds(lineUs);
  }
  return done;
}

void TermiosSerial::setModemLine(int bit, bool on) {
  if (fd_ < 0) return;
  // Pseudo-terminals and some adapters have no modem lines (ENOTTY/EINVAL);
  // the exchange works without them, so the failure is deliberately ignored.
  (void)::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
}

void TermiosSerial::setDtr(bool on) { setModemLine(TIOCM_DTR, on); }
void TermiosSerial::setRts(bool on) { setModemLine(TIOCM_RTS, on); }

bool TermiosSerial::cts() {
  if (fd_ < 0) return false;
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return false;
  return (bits & TIOCM_CTS) != 0;
}

}  // namespace isp
