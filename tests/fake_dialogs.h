#pragma once
// The user at the dialogs, played from a script: each question the test expects, in
// order, with its answer. A question that was not expected, or asked in another
// order, fails the test; so does an expected one never asked (checked when the
// object dies). Every question shown is kept.
//
// answerAll() instead answers every message (OK to a plain message, the given answer
// to a question) and cancels every input box; `input`, when set, answers every input
// box from its prompt.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace isp::test {

class FakeDialogs : public Dialogs {
 public:
  struct Shown {
    std::string text;  // input boxes: "caption: prompt"
    DialogIcon icon;
    DialogButtons buttons;
  };
  using InputAnswer = std::function<std::optional<std::string>(const std::string& prompt)>;

  ~FakeDialogs() override {
    for (const auto& e : script_) ADD_FAILURE() << "expected dialog never shown: " << e.textContains;
  }

  FakeDialogs& expect(std::string textContains, DialogResult answer) {
    script_.push_back({std::move(textContains), answer, std::nullopt, false});
    return *this;
  }
  FakeDialogs& expectInput(std::string promptContains, std::optional<std::string> answer) {
    script_.push_back({std::move(promptContains), DialogResult::Ok, std::move(answer), true});
    return *this;
  }
  void answerAll(DialogResult answer) { answerAll_ = answer; }
  bool allAnswered() const { return script_.empty(); }

  DialogResult message(const std::string& text, DialogIcon icon, DialogButtons buttons) override {
    shown.push_back({text, icon, buttons});
    if (answerAll_) return buttons == DialogButtons::Ok ? DialogResult::Ok : *answerAll_;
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
    if (input) return input(prompt);
    if (answerAll_) return std::nullopt;
    if (script_.empty() || !script_.front().isInput ||
        prompt.find(script_.front().textContains) == std::string::npos) {
      ADD_FAILURE() << "unexpected input box: \"" << prompt << "\"";
      return std::nullopt;
    }
    auto r = script_.front().input;
    script_.pop_front();
    return r;
  }

  InputAnswer input;
  std::vector<Shown> shown;

 private:
  struct Expect {
    std::string textContains;
    DialogResult answer = DialogResult::Ok;
    std::optional<std::string> input;  // for input boxes; nullopt = Cancel
    bool isInput = false;
  };
  std::deque<Expect> script_;
  std::optional<DialogResult> answerAll_;
};

}  // namespace isp::test
