#pragma once
// A pseudo-terminal whose master side the test holds: the program under test
// opens the slave path like any serial device.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/bytes.h"

namespace isp::test {

class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      const char* name = ::ptsname(master_);
      if (name) slavePath_ = name;
    }
    // Keep one slave descriptor open so the line stays configured and no hang-up
    // reaches the master while the program closes and reopens its side.
    if (!slavePath_.empty()) keeper_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  }
  ~PtyPair() {
    if (keeper_ >= 0) ::close(keeper_);
    if (master_ >= 0) ::close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && keeper_ >= 0; }
  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }
  // The slave descriptor the pair keeps: what it can read waits for the program's side.
  int keeper() const { return keeper_; }

  void send(const Bytes& b) const {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t w = ::write(master_, b.data() + done, b.size() - done);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }

  // Collects up to n bytes from the program's side; stops early only when nothing
  // arrives for waitMs (a guard against hanging, not a timing check).
  Bytes receive(std::size_t n, int waitMs = 2000) const {
    Bytes out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) break;
      std::uint8_t buf[4096];
      const std::size_t want = std::min(sizeof buf, n - out.size());
      const ssize_t r = ::read(master_, buf, want);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

 private:
  int master_ = -1;
  int keeper_ = -1;
  std::string slavePath_;
};

// Waits until descriptor fd reports at least n readable bytes (or waitMs pass).
inline std::size_t waitReadable(int fd, std::size_t n, int waitMs = 2000) {
  int avail = 0;
  for (int waited = 0; waited <= waitMs; waited += 5) {
    if (::ioctl(fd, FIONREAD, &avail) == 0 && static_cast<std::size_t>(avail) >= n) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  return avail < 0 ? 0 : static_cast<std::size_t>(avail);
}

}  // namespace isp::test
