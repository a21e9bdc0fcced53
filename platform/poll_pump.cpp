/*
 * Runs one periodic callback and blocks in poll() between ticks. processMessages() fires the
 * callback once the period has passed, and idle() then sleeps no longer than the time left to the
 * next tick. Both measure from lastTimer_, which setTimer() starts at the current tick count.
 */
#include "platform/poll_pump.h"

#include <poll.h>

namespace isp {

void PollPump::processMessages() {
  if (periodMs_ == 0 || !onTimer_) return;
  const std::uint32_t now = clock_.tickCount();
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  if (now - lastTimer_ < periodMs_) return;
  // Stored before the call, so a callback that pumps messages itself does not fire again at once.
  lastTimer_ = now;
  onTimer_();
}

void PollPump::idle(std::uint32_t maxMs, int fd) {
  // Never past the next timer tick.
  if (periodMs_ != 0) {
    const std::uint32_t since = clock_.tickCount() - lastTimer_;
    const std::uint32_t left = since >= periodMs_ ? 0 : periodMs_ - since;
    if (left < maxMs) maxMs = left;
  }
  (void)waitForInput(fd, maxMs);
}

namespace {

// Input still queued on a closed line counts as readable, so the last bytes are not lost.
bool hungUp(const pollfd& p) { return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0; }

}  // namespace

bool descriptorHungUp(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && hungUp(p);
}

bool waitForInput(int fd, std::uint32_t maxMs) {
  pollfd p{fd, POLLIN, 0};
  // poll() with no descriptor is a plain millisecond sleep.
  const int n = ::poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, static_cast<int>(maxMs));
  if (n > 0 && hungUp(p)) {
    (void)::poll(nullptr, 0, static_cast<int>(maxMs));
    return false;
  }
  return n > 0 && (p.revents & POLLIN) != 0;
}

void PollPump::setTimer(std::uint32_t periodMs, std::function<void()> onTick) {
  periodMs_ = periodMs;
  lastTimer_ = clock_.tickCount();
  onTimer_ = std::move(onTick);
}

}  // namespace isp
