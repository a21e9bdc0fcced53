#pragma once
// The production-line record on standard output: one line per finished status line,
// "text  [status]". Fields are written without the panel's padding, and a line that
// finished without a status takes the status written on the empty line after it (the
// Program command's "?" when the last line showed progress, "interrupted" after a
// signal), so that no step is split from its outcome.
#include <cstdio>
#include <optional>
#include <string>

namespace isp {

class RunLog {
 public:
  explicit RunLog(std::FILE* out) : out_(out) {}
  // A status line is finished: its text and its last status.
  void lineDone(const std::string& text, const std::string& status);
  // Writes a line still held back for its status (at the end of the program).
  void finish();

 private:
  void write(const std::string& text, const std::string& status);

  std::FILE* out_;
  std::optional<std::string> held_;  // text of a finished line without status
};

}  // namespace isp
