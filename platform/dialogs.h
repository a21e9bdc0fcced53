#pragma once
#include <optional>
#include <string>

namespace isp {

enum class DialogIcon { Information, Confirmation, Warning, Error };
enum class DialogButtons { Ok, YesNo, YesNoYesToAll };
enum class DialogResult { Ok, Yes, No, YesToAll, Cancel };

struct DialogStyle {
  DialogIcon icon;
  DialogButtons buttons;
};

// The question kinds the engine asks with: 0 information/OK, 1 confirmation Yes/No,
// 2 warning Yes/No, 3 confirmation Yes/No/Yes to All, 4 warning Yes/No/Yes to All.
DialogStyle dialogStyleOfKind(int kind);

const char* dialogResultName(DialogResult r);

// Modal questions and messages. Whoever implements this blocks until answered.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual DialogResult message(const std::string& text, DialogIcon icon, DialogButtons buttons) = 0;
  // nullopt when the user cancels.
  virtual std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                              const std::string& initial) = 0;

  DialogResult askKind(const std::string& text, int kind) {
    const DialogStyle s = dialogStyleOfKind(kind);
    return message(text, s.icon, s.buttons);
  }
};

}  // namespace isp
