#pragma once
// Test doubles of the platform layer: a virtual clock that only moves when the
// pump idles (a 180-second wait costs nothing), and scripted dialogs.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dialogs.h"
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

// Each question the test expects, in order, with its answer. A question that was not
// expected, or asked in another order, fails the test; so does an expected one never asked
// (checked when the object dies).
class ScriptedDialogs : public Dialogs {
 public:
  struct Expect {
    std::string textContains;
    DialogResult answer = DialogResult::Ok;
    std::optional<std::string> input;  // for input boxes; nullopt = Cancel
    bool isInput = false;
  };
  ~ScriptedDialogs() override {
    for (const auto& e : script_) ADD_FAILURE() << "expected dialog never shown: " << e.textContains;
  }
  ScriptedDialogs& expect(std::string textContains, DialogResult answer) {
    script_.push_back({std::move(textContains), answer, std::nullopt, false});
    return *this;
  }
  ScriptedDialogs& expectInput(std::string promptContains, std::optional<std::string> answer) {
    script_.push_back({std::move(promptContains), DialogResult::Ok, std::move(answer), true});
    return *this;
  }
  DialogResult message(const std::string& text, DialogIcon icon, DialogButtons buttons) override {
    shown.push_back({text, icon, buttons});
    if (script_.empty() || script_.front().isInput ||
        text.find(script_.front().textContains) == std::string::npos) {
      ADD_FAILURE() << "unexpected dialog: \"" << text << "\"";
      return DialogResult::Cancel;
    }
    const DialogResult r = script_.front().answer;
    script_.pop_front();
    return r;
  }
  std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                      const std::string&) override {
    shown.push_back({caption + ": " + prompt, DialogIcon::Information, DialogButtons::Ok});
    if (script_.empty() || !script_.front().isInput ||
        prompt.find(script_.front().textContains) == std::string::npos) {
      ADD_FAILURE() << "unexpected input box: \"" << prompt << "\"";
      return std::nullopt;
    }
    auto r = script_.front().input;
    script_.pop_front();
    return r;
  }
  bool allAnswered() const { return script_.empty(); }

  struct Shown {
    std::string text;
    DialogIcon icon;
    DialogButtons buttons;
  };
  std::vector<Shown> shown;

 private:
  std::deque<Expect> script_;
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
