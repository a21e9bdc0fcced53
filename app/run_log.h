#pragma once
// The production-line record on standard output (and, with --log, appended to a file):
// one entry per finished status line. As text, "text  [status]": fields are written
// without the panel's padding, and a line that finished without a status takes the
// status written on the empty line after it (the Program command's "?" when the last
// line showed progress, "interrupted" after a signal), so that no step is split from
// its outcome. As JSON, one object per line with the time (UTC), port, device type,
// phase and texts, and a last object with the result and the run's duration.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/command_line.h"

namespace isp {

// What the log tells about the run besides the line itself.
struct RunLogContext {
  std::string port;              // the selected port, empty before one is chosen
  unsigned deviceType = 0;       // the current device type, 0 unknown
};

// Why a status line failed, and what usually helps; both empty when nothing is known.
struct LineWhy {
  std::string cause;
  std::string hint;
  // The program itself said why (a conflict the permission server did not lift): told
  // whatever the status, where evidence is told only after "?" or "ERROR".
  bool told = false;
};

class RunLog {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  explicit RunLog(std::FILE* out, LogFormat format = LogFormat::Text, LogDetail detail = LogDetail::Normal,
                  Now now = nullptr);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // The same record appended to this file too (--log), named `name` in complaints. Not owned.
  void alsoTo(std::FILE* file, std::string name = {}) {
    extra_ = file;
    extraName_ = std::move(name);
  }
  // A record that could not be written (a full disk, a closed pipe) is told once, as it
  // happens, with where and why ("the log file 'x': No space left on device"); the
  // program then ends with its own exit code, since the run left no trace.
  std::function<void(const std::string& where)> onLost;
  bool lost() const { return !lostWhere_.empty(); }
  const std::string& lostWhere() const { return lostWhere_; }
  void setContext(std::function<RunLogContext()> context) { context_ = std::move(context); }
  // Asked as each line finishes (true when its status may still turn out a failure):
  // the cause a failed line carries ("?", "ERROR", "error"). The panel keeps its texts;
  // the cause goes into the record only, after the line in text, as fields in JSON.
  // `text` is the finished line's text (its phase tells what a failure there means).
  void setExplain(std::function<LineWhy(const std::string& text, bool mayHaveFailed)> explain) {
    explain_ = std::move(explain);
  }
  // A terminal gets a rewritten progress line (percent and rate); a pipe or file never.
  void setProgressTerminal(bool on) { terminal_ = on; }

  // A status line is finished: its text and its last status.
  void lineDone(const std::string& text, const std::string& status);
  // A long step's progress on the current line (terminal only).
  void progress(const std::string& text, int percent);
  // Anything else for the record (a dialog's question and answer, device information):
  // as is in text, as a "note" object in JSON; -q drops it.
  void note(const std::string& text);
  // Only with -v: the link's retries and time-outs, the toolkit's warnings.
  void detail(const std::string& text);
  // Writes a line still held back for its status (at the end of the program).
  void finish();
  // The last entry: the exit code with the result and option kind, and the duration.
  void result(unsigned exitCode);

  // A stream whose lines become note()s: for the dialogs that write their answers.
  std::FILE* noteStream();

 private:
  void write(const std::string& text, const std::string& status, const LineWhy& why = {});
  // The time since the record began, as the result line gives it ("28.9 s").
  std::string secondsText() const;
  void emit(const std::string& line);
  // Writes `text` to the record's stream, or notes the loss.
  void put(std::FILE* to, const char* text);
  void flush(std::FILE* to);
  void checkWritten(std::FILE* to, int rc);
  void clearProgress();
  std::string timeText() const;

  std::FILE* out_;
  std::FILE* extra_ = nullptr;
  std::string extraName_;
  std::string lostWhere_;  // the first place the record could not be written to, and why
  LogFormat format_;
  LogDetail detail_;
  Now now_;
  std::chrono::system_clock::time_point started_;
  std::function<RunLogContext()> context_;
  std::optional<std::string> held_;  // text of a finished line without status
  LineWhy heldWhy_;
  std::string lastCause_;                  // and what its step left to explain a failure
  std::function<LineWhy(const std::string&, bool)> explain_;
  bool terminal_ = false;
  bool progressShown_ = false;
  std::string progressText_;
  std::chrono::system_clock::time_point progressSince_;
  std::FILE* noteStream_ = nullptr;
  std::string notePartial_;
};

// The statuses of a failed step.
bool isFailure(const std::string& status);

// The phase of the session a status line belongs to, by the step's text.
std::string phaseOf(const std::string& text);

}  // namespace isp
