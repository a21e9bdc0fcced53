#pragma once
// The production-line record on standard output (and, with --log, appended to a file):
// one entry per finished status line. As text, "text  [status]": fields are written
// without the panel's padding, and a line that finished without a status takes the
// status written on the empty line after it (the Program command's "?" when the last
// line showed progress, "interrupted" after a signal), so that no step is split from
// its outcome. As JSON, one object per line with the time (UTC), port, device type,
// phase and texts, and a last object with the result and the run's duration.
// Every run's text record begins with a header line ("== TIME isp VERSION  port P
// firmware: ...") and ends with its result line, so that runs appended to one file stay
// apart; in JSON every object carries the run's `run_id` instead.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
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

// What the header line of a text record names: the program's version, the port and
// the firmware the updater carries (each empty when there is none).
struct RunLogHeader {
  std::string version;
  std::string port;
  std::string firmware;
};

// What the progress line of a long step shows; the rate is in bytes when the step moves
// a known number of bytes, absent until a second of the step has passed.
struct ProgressView {
  std::string text;
  int percent = 0;
  std::optional<double> bytesPerSecond;
  std::optional<double> secondsLeft;
};
// The progress line for a terminal `columns` wide, never longer than columns - 1 (a
// character in the last column would wrap on some terminals): the rate goes first,
// then the time left, then the end of the text; the percentage stays.
std::string progressLineFor(const ProgressView& view, int columns);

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
  // the cause a failed line carries ("?", "ERROR", "error"): after the line in text, as
  // fields in JSON, and to onExplained (the window shows it under the line).
  // `text` is the finished line's text (its phase tells what a failure there means).
  void setExplain(std::function<LineWhy(const std::string& text, bool mayHaveFailed)> explain) {
    explain_ = std::move(explain);
  }
  // A failed line's cause and hint as the record tells them (also with -q, which keeps
  // them out of the record): the window shows them under the line.
  std::function<void(const std::string& text, const LineWhy& why)> onExplained;
  // Asked once, as the text record's first line is written; without it, no header.
  void setHeader(std::function<RunLogHeader()> header) { header_ = std::move(header); }
  // A terminal gets a rewritten progress line (percent, rate, time left); a pipe or file
  // never. `columns` tells the terminal's width as it is now (0: unknown, taken as 80);
  // it is asked at every update, so a resized terminal is followed at once.
  void setProgressTerminal(bool on, std::function<int()> columns = {}) {
    terminal_ = on;
    columns_ = std::move(columns);
  }
  // The bytes a step moves (its image), by its text; 0 when it moves none or unknown.
  void setStepBytes(std::function<std::int64_t(const std::string& text)> bytes) { stepBytes_ = std::move(bytes); }
  // The run's identity in JSON (16 hexadecimal digits, random).
  const std::string& runId() const { return runId_; }

  // A status line is finished: its text and its last status.
  void lineDone(const std::string& text, const std::string& status);
  // A long step's progress on the current line (terminal only); `text` is the step's own
  // text, without the panel's percentage.
  void progress(const std::string& text, int percent);
  // Anything else for the record (a dialog's question and answer, device information):
  // as is in text, as a "note" object in JSON; -q drops it.
  void note(const std::string& text);
  // Only with -v: the link's retries and time-outs, the toolkit's warnings.
  void detail(const std::string& text);
  // Writes a line still held back for its status (at the end of the program).
  void finish();
  // The last entry, whatever the run's detail: "exit code N (result R MEANING[, option
  // kind 'K']) after T s", or the JSON result object.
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
  void writeHeader();
  std::string timeText() const;
  nlohmann::json event(const char* name) const;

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
  std::function<RunLogHeader()> header_;
  bool headerWritten_ = false;
  std::string runId_;
  bool terminal_ = false;
  std::function<int()> columns_;
  std::function<std::int64_t(const std::string&)> stepBytes_;
  bool progressShown_ = false;
  // The step whose rate is being measured: its text and its first progress report.
  std::string progressText_;
  int progressFirstPercent_ = 0;
  int progressLastPercent_ = 0;
  std::chrono::system_clock::time_point progressSince_;
  std::FILE* noteStream_ = nullptr;
  std::string notePartial_;
};

// The statuses of a failed step.
bool isFailure(const std::string& status);

// The phase of the session a status line belongs to, by the step's text.
std::string phaseOf(const std::string& text);

// What a run's result means, in the words of --help ("written and verified"); empty for
// a result without one.
std::string resultMeaning(unsigned result);

}  // namespace isp
