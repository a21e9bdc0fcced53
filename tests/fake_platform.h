#pragma once
// Test doubles of the platform layer: a virtual clock that only moves when the
// pump idles (a 180-second wait costs nothing), and its pump. The other platform
// fakes have files of their own (fake_dialogs.h, fake_serial.h, fake_status.h,
// fake_window.h, fake_hid.h, fake_tcp.h).
#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pump.h"

namespace isp::test {

class VirtualClock : public Clock {
 public:
  std::uint32_t tickCount() override { return now_; }
  void sleepMs(std::uint32_t ms) override { advance(ms); }
  void advance(std::uint32_t ms) {
    for (std::uint32_t i = 0; i < ms; ++i) {
      ++now_;
      for (auto& f : onEachMs_) f();
    }
  }
  void set(std::uint32_t now) { now_ = now; }
  // Called once for every virtual millisecond that passes: device models run here.
  void onEachMs(std::function<void()> f) { onEachMs_.push_back(std::move(f)); }

 private:
  std::uint32_t now_ = 1000;
  std::vector<std::function<void()>> onEachMs_;
};

// On the virtual clock: processMessages() runs whatever a test queued ("the user
// presses Stop at 1,500 ms"), idle() moves the clock, and the timer fires on virtual
// time. Without a clock (tests on real sockets) idle() waits in poll() on the
// descriptor it is given, and there is no timer. Either way every round runs
// onMessages (an in-process server, say) and is counted.
class FakePump : public Pump {
 public:
  FakePump() = default;
  explicit FakePump(VirtualClock& clock) : clock_(&clock) {}

  void processMessages() override {
    ++messageRounds;
    if (onMessages) onMessages();
    if (!clock_) return;
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
      if (static_cast<std::int32_t>(clock_->tickCount() - it->at) >= 0) {
        auto f = std::move(it->action);
        it = scheduled_.erase(it);
        f();
      } else {
        ++it;
      }
    }
    if (timerPeriod_ && clock_->tickCount() - lastTimer_ >= timerPeriod_) {
      lastTimer_ = clock_->tickCount();
      if (onTimer_) onTimer_();
    }
  }
  void idle(std::uint32_t maxMs, int fd = -1) override {
    idleRequests.push_back(maxMs);
    idleHandles.push_back(fd);
    if (clock_) {
      // Virtual time passes a millisecond at a time, and the idle ends as a real
      // pump's would: input on the line (when the test says how to see it), a
      // message falling due, the timer. Without inputWaiting the pump cannot see the
      // line and wakes after every millisecond.
      const std::uint32_t n = maxMs == 0 ? 1 : maxMs;
      for (std::uint32_t i = 0; i < n; ++i) {
        clock_->advance(1);
        if (!inputWaiting || inputWaiting() || messageDue()) return;
      }
      return;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(maxMs));
  }
  void setTimer(std::uint32_t periodMs, std::function<void()> onTick) override {
    if (!clock_) return;
    timerPeriod_ = periodMs;
    lastTimer_ = clock_->tickCount();
    onTimer_ = std::move(onTick);
  }
  // Runs action during the first processMessages() at or after virtual time `at`.
  void at(std::uint32_t at, std::function<void()> action) { scheduled_.push_back({at, std::move(action)}); }

  std::function<void()> onMessages;
  int messageRounds = 0;
  // Virtual clock: whether the line has input, so idle() can end early on it.
  std::function<bool()> inputWaiting;
  // Every maxMs asked of idle(), in order.
  std::vector<std::uint32_t> idleRequests;
  std::vector<int> idleHandles;  // the descriptor each idle slept on

 private:
  bool messageDue() const {
    for (const Scheduled& s : scheduled_)
      if (static_cast<std::int32_t>(clock_->tickCount() - s.at) >= 0) return true;
    return timerPeriod_ != 0 && clock_->tickCount() - lastTimer_ >= timerPeriod_;
  }

  struct Scheduled {
    std::uint32_t at;
    std::function<void()> action;
  };
  VirtualClock* clock_ = nullptr;
  std::vector<Scheduled> scheduled_;
  std::uint32_t timerPeriod_ = 0;
  std::uint32_t lastTimer_ = 0;
  std::function<void()> onTimer_;
};

}  // namespace isp::test
