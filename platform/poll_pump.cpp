#include "platform/poll_pump.h"

#include <poll.h>

namespace isp {

void PollPump::processMessages() {
  if (periodMs_ == 0 || !onTimer_) return;
  const std::uint32_t now = clock_.tickCount();
  if (now - lastTimer_ < periodMs_) return;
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
  pollfd p{fd, POLLIN, 0};
  // poll() with no descriptor is a plain millisecond sleep.
  (void)::poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, static_cast<int>(maxMs));
}

void PollPump::setTimer(std::uint32_t periodMs, std::function<void()> onTick) {
  periodMs_ = periodMs;
  lastTimer_ = clock_.tickCount();
  onTimer_ = std::move(onTick);
}

}  // namespace isp
