#pragma once
// Test doubles of the platform layer: a virtual clock that only moves when the
// pump idles (a 180-second wait costs nothing), its pump, and the main window.
// The dialogs, the serial line and the status report have files of their own.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pump.h"
#include "platform/window_host.h"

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

// processMessages() runs whatever a test queued ("the user presses Stop at 1,500 ms"),
// idle() moves the virtual clock, and the timer fires on virtual time.
class FakePump : public Pump {
 public:
  explicit FakePump(VirtualClock& clock) : clock_(clock) {}

  void processMessages() override {
    ++messageRounds;
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
      if (static_cast<std::int32_t>(clock_.tickCount() - it->at) >= 0) {
        auto f = std::move(it->action);
        it = scheduled_.erase(it);
        f();
      } else {
        ++it;
      }
    }
    if (timerPeriod_ && clock_.tickCount() - lastTimer_ >= timerPeriod_) {
      lastTimer_ = clock_.tickCount();
      if (onTimer_) onTimer_();
    }
  }
  void idle(std::uint32_t maxMs, int = -1) override { clock_.advance(maxMs == 0 ? 1 : maxMs); }
  void setTimer(std::uint32_t periodMs, std::function<void()> onTick) override {
    timerPeriod_ = periodMs;
    lastTimer_ = clock_.tickCount();
    onTimer_ = std::move(onTick);
  }
  // Runs action during the first processMessages() at or after virtual time `at`.
  void at(std::uint32_t at, std::function<void()> action) { scheduled_.push_back({at, std::move(action)}); }

  int messageRounds = 0;

 private:
  struct Scheduled {
    std::uint32_t at;
    std::function<void()> action;
  };
  VirtualClock& clock_;
  std::vector<Scheduled> scheduled_;
  std::uint32_t timerPeriod_ = 0;
  std::uint32_t lastTimer_ = 0;
  std::function<void()> onTimer_;
};

// The main window as the engine sees it: records what tests look at.
class RecordingWindow : public WindowHost {
 public:
  void AllDisable(bool) override {}
  void AllEnable(bool) override {}
  void showFirmwareTitle(const std::string&) override {}
  void setLinkText(const std::string& t) override { linkText = t; }
  void setMainWindowEnabled(bool on) override { enabled = on; }
  void enableApplication() override {}
  void hideOpenCommand() override {}
  void bringToFront() override { ++broughtToFront; }
  void requestTerminate() override {
    terminated = true;
    ++terminateRequests;
  }
  std::string linkText;
  bool enabled = false;
  int broughtToFront = 0;
  bool terminated = false;
  int terminateRequests = 0;
};

}  // namespace isp::test
