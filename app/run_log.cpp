#include "app/run_log.h"

namespace isp {
namespace {

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string trimmedRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

void RunLog::lineDone(const std::string& rawText, const std::string& rawStatus) {
  // The panel pads texts and right-aligns statuses; the record keeps only the words.
  const std::string text = trimmedRight(rawText);
  const std::string status = trimmed(rawStatus);
  if (held_) {
    if (text.empty() && !status.empty()) {
      write(*held_, status);
      held_.reset();
      return;
    }
    write(*held_, "");
    held_.reset();
  }
  if (status.empty()) {
    if (!text.empty()) held_ = text;
    return;
  }
  write(text, status);
}

void RunLog::finish() {
  if (held_) write(*held_, "");
  held_.reset();
  std::fflush(out_);
}

void RunLog::write(const std::string& text, const std::string& status) {
  if (status.empty())
    std::fprintf(out_, "%s\n", text.c_str());
  else if (text.empty())
    std::fprintf(out_, "[%s]\n", status.c_str());
  else
    std::fprintf(out_, "%s  [%s]\n", text.c_str(), status.c_str());
  std::fflush(out_);
}

}  // namespace isp
