#include "sim/pty_device_host.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/termios_serial.h"

namespace isp::sim {
namespace {

// Polls for at most `ns` nanoseconds: the kernel's seconds-and-nanoseconds wait is
// the type ppoll's own parameter names.
template <typename Wait>
int pollFor(pollfd* fds, nfds_t count, std::uint64_t ns,
            int (*poller)(pollfd*, nfds_t, const Wait*, const sigset_t*)) {
  const Wait wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return poller(fds, count, &wait, nullptr);
}

Status osError(const std::string& what) { return Status(ErrorKind::Io, what + ": " + std::strerror(errno)); }

std::uint64_t wallNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

PtyDeviceHost::PtyDeviceHost(LineDevice& model, Clock& clock) : model_(model), clock_(clock) {}

PtyDeviceHost::~PtyDeviceHost() {
  if (linked_) ::unlink(linkPath_.c_str());
  if (writes_ >= 0) ::close(writes_);
  if (keeper_ >= 0) ::close(keeper_);
  if (master_ >= 0) ::close(master_);
}

Status PtyDeviceHost::open(const std::string& linkPath) {
  // The host sleeps to the nanosecond a byte is due; the kernel's default slack of
  // 50 µs a timed wait would add that to every answer.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0) return osError("creating a pseudo-terminal");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return osError("unlocking the pseudo-terminal");
  const char* name = ::ptsname(master_);
  if (name == nullptr) return osError("naming the pseudo-terminal");
  slavePath_ = name;
  keeper_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (keeper_ < 0) return osError("opening " + slavePath_);
  // Raw from the start: a fresh terminal would echo the device's own answers back.
  struct termios2 tio {};
  if (::ioctl(keeper_, TCGETS2, &tio) == 0) {
    makeRawLine(tio, model_.line().baud == 0 ? 9600 : model_.line().baud, 'N');
    ::ioctl(keeper_, TCSETS2, &tio);
  }
  // Told of the updater's writes by the writes themselves: bytes reach the master
  // only when a kernel worker passes them on, which on a busy machine can be after
  // the updater has reopened its port at other settings. Reading then waits for
  // that worker, and the settings taken just before are those of the write. Without
  // the notice the host still learns of the bytes from the master, later.
  writes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (writes_ >= 0 && ::inotify_add_watch(writes_, slavePath_.c_str(), IN_MODIFY) < 0) {
    ::close(writes_);
    writes_ = -1;
  }
  if (!linkPath.empty()) {
    struct stat st {};
    if (::lstat(linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode))
        return Status(ErrorKind::Invalid, linkPath + ": exists and is not a link; not replaced");
      ::unlink(linkPath.c_str());
    }
    if (::symlink(slavePath_.c_str(), linkPath.c_str()) != 0) return osError("linking " + linkPath);
    linkPath_ = linkPath;
    linked_ = true;
  }
  return Status::ok();
}

LineSettings PtyDeviceHost::hostLine() const {
  struct termios2 tio {};
  if (keeper_ < 0 || ::ioctl(keeper_, TCGETS2, &tio) != 0) return {};
  // A pseudo-terminal refuses PARENB; the updater's port then marks the parity it
  // wanted with CMSPAR (PARODD for odd), and the device models it from that.
  char parity = 'N';
  if (tio.c_cflag & (PARENB | CMSPAR)) parity = (tio.c_cflag & PARODD) ? 'O' : 'E';
  return {tio.c_ospeed, parity};
}

void PtyDeviceHost::setPresent(bool present) {
  // A vanished device takes its port with it: the link disappears and comes back.
  if (linkPath_.empty()) return;
  if (!present && linked_) {
    ::unlink(linkPath_.c_str());
    linked_ = false;
  } else if (present && !linked_) {
    linked_ = ::symlink(slavePath_.c_str(), linkPath_.c_str()) == 0;
  }
}

void PtyDeviceHost::runOnce(int maxWaitMs) {
  // Waits in nanoseconds: at 115,200 baud a byte takes 86.8 µs, so a whole
  // millisecond of slack per answer would cost the line a tenth of its pace.
  std::uint32_t now = clock_.tickCount();
  std::uint64_t nowNs = wallNs();
  std::int64_t waitNs = static_cast<std::int64_t>(maxWaitMs) * 1'000'000;
  if (auto due = model_.nextDue()) {
    const auto until = static_cast<std::int32_t>(*due - now);
    waitNs = std::clamp<std::int64_t>(static_cast<std::int64_t>(until) * 1'000'000, 0, waitNs);
  }
  if (!pending_.empty()) {
    std::int64_t nextNs = kBurstBatchNs;  // unpaced: the master was full; try again soon
    if (pacing_) {
      // Each byte is read when its last bit has crossed the line.
      const std::uint64_t per = byteTimeNs(hostLine());
      nextNs = burstWakeNs(sendBusyUntilNs_ + per, sendBusyUntilNs_ + per * pending_.size(), nowNs);
    }
    waitNs = std::clamp<std::int64_t>(nextNs, 0, waitNs);
  }
  if (!arriving_.empty())
    waitNs = std::clamp<std::int64_t>(burstWakeNs(arriving_.front().atNs, arriving_.back().atNs, nowNs), 0, waitNs);
  pollfd p[2] = {{master_, POLLIN, 0}, {writes_, POLLIN, 0}};
  const int ready = sleepUntil(p, writes_ >= 0 ? 2 : 1, nowNs + static_cast<std::uint64_t>(waitNs));
  const bool written = ready > 0 && (p[1].revents & POLLIN) && takeWriteNotices();
  now = clock_.tickCount();
  nowNs = wallNs();
  setPresent(model_.present(now));
  // A byte starts across the line when the updater writes it, not when the
  // pseudo-terminal's kernel worker gets round to passing it on: the notice of the
  // write marks that moment (the first notice, if the worker holds back several).
  if (written && !writtenAtNs_) writtenAtNs_ = nowNs;
  if (written || (ready > 0 && (p[0].revents & POLLIN))) {
    // The settings first, then the bytes: the updater's port lets written bytes
    // settle before it changes speed or parity, and its writes wake the host at
    // once, so bytes read now were written at the settings in force now, even when
    // they reach the master only later. A read that finds nothing waits for them.
    const LineSettings host = hostLine();
    const std::uint64_t sentNs = writtenAtNs_.value_or(nowNs);
    std::uint8_t buf[512];
    ssize_t n = 0;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) {
      writtenAtNs_.reset();
      count(false, static_cast<std::size_t>(n), host.baud, sentNs);
      for (ssize_t i = 0; i < n; ++i) {
        if (pacing_) {
          // Each byte reaches the device when its last bit has; a byte the device
          // cannot hear still takes its time on the line.
          arriving_.push_back({up_.arrival(sentNs, host), buf[i], host});
        } else if (const auto b = acrossLine(buf[i], host, model_.line())) {
          model_.receive(*b, now, host == model_.line());
        }
      }
    }
  }
  deliverArrived();
  const LineSettings host = hostLine();
  for (const WireByte& w : model_.takeOutput(clock_.tickCount())) {
    if (auto b = acrossLine(w.value, w.line, host)) {
      // An answer starts on the line when it is made, or once the line is free. One
      // due in the millisecond the device heard its request's last byte was made as
      // that byte arrived, however late this host woke to hand it over.
      if (pending_.empty())
        sendBusyUntilNs_ = std::max(sendBusyUntilNs_, pacing_ && w.dueMs == lastHeardMs_ ? lastHeardNs_ : wallNs());
      pending_.push_back(*b);
    }
  }
  writeDue();
}

int PtyDeviceHost::sleepUntil(pollfd* fds, int count, std::uint64_t untilNs) {
  // A processor that has slept a while wakes slowly (tens of µs, more in a virtual
  // machine), while one that has just slept briefly is still awake: a long sleep
  // ends a little early and the rest is slept again, so the byte due at its end
  // leaves on time. Both sleeps watch the line.
  constexpr std::uint64_t kFinalApproachNs = 100'000;
  const auto sleep = [&](std::uint64_t until) {
    const std::uint64_t now = wallNs();
    const std::uint64_t ns = until > now ? until - now : 0;
    return pollFor(fds, static_cast<nfds_t>(count), ns, ::ppoll);
  };
  if (untilNs > wallNs() + 2 * kFinalApproachNs) {
    const int ready = sleep(untilNs - kFinalApproachNs);
    if (ready != 0) return ready;
  }
  return sleep(untilNs);
}

bool PtyDeviceHost::takeWriteNotices() {
  alignas(inotify_event) char buf[4096];
  bool any = false;
  while (::read(writes_, buf, sizeof buf) > 0) any = true;
  return any;
}

void PtyDeviceHost::deliverArrived() {
  const std::uint64_t nowNs = wallNs();
  const std::uint32_t now = clock_.tickCount();
  while (!arriving_.empty() && arriving_.front().atNs <= nowNs) {
    if (arriving_.size() == 1) stats_.simLateNs += nowNs - arriving_.front().atNs;
    const Arriving& a = arriving_.front();
    model_.advance(now);  // a change of speed due by now comes first
    if (const auto b = acrossLine(a.value, a.sentAt, model_.line())) model_.receive(*b, now, a.sentAt == model_.line());
    lastHeardNs_ = arriving_.front().atNs;
    lastHeardMs_ = now;
    arriving_.pop_front();
  }
}

void PtyDeviceHost::count(bool fromDevice, std::size_t bytes, std::uint32_t baud, std::uint64_t nowNs) {
  // A silence longer than this is a pause between exchanges, not part of one.
  constexpr std::uint64_t kExchangeGapNs = 50'000'000;
  if (stats_.firstByteNs == 0) stats_.firstByteNs = nowNs;
  if (stats_.lastByteNs != 0 && nowNs >= stats_.lastByteNs && nowNs - stats_.lastByteNs <= kExchangeGapNs) {
    stats_.activeNs += nowNs - stats_.lastByteNs;
    if (stats_.lastFromDevice && !fromDevice) {
      ++stats_.turns;
      stats_.updaterTurnNs += nowNs - stats_.lastByteNs;
    }
  } else if (stats_.lastByteNs != 0 && nowNs > stats_.lastByteNs) {
    stats_.silentNs += nowNs - stats_.lastByteNs;
  }
  stats_.lastByteNs = std::max(stats_.lastByteNs, nowNs);
  stats_.lastFromDevice = fromDevice;
  (fromDevice ? stats_.sent : stats_.received) += bytes;
  stats_.baud = baud;
  // Nanoseconds, so that the sum stays exact over a megabyte at 115,200 baud.
  if (baud != 0) stats_.lineNs += bytes * 10'000'000'000ull / baud;
}

void PtyDeviceHost::writeDue() {
  if (pending_.empty()) return;
  std::size_t count = pending_.size();
  const LineSettings line = hostLine();
  const std::uint32_t baud = line.baud;
  if (pacing_) {
    // Every byte whose last bit has crossed the line by now, on the line's own
    // schedule: a host that woke late sends what it owes at once, so lateness
    // never adds up.
    const std::uint64_t now = wallNs();
    const std::uint64_t per = byteTimeNs(line);
    count = 0;
    while (count < pending_.size() && sendBusyUntilNs_ + per <= now) {
      sendBusyUntilNs_ += per;
      ++count;
    }
    if (count == pending_.size()) stats_.simLateNs += now - sendBusyUntilNs_;
  }
  if (count == 0) return;
  const ssize_t w = ::write(master_, pending_.data(), count);
  if (w > 0) {
    this->count(true, static_cast<std::size_t>(w), baud, wallNs());
    pending_.erase(pending_.begin(), pending_.begin() + w);
  }
}

}  // namespace isp::sim
