#include "app/run_log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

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

// Steps by the first words of their status lines; anything else belongs to the session.
struct PhaseRow {
  const char* prefix;
  const char* phase;
};
constexpr PhaseRow kPhases[] = {
    {"Port ", "link"},
    {"Opening the USB device", "link"},
    {"Select USB device", "link"},
    {"Several USB devices", "link"},
    {"Unplug the USB cable", "link"},
    {"Plug the USB cable", "link"},
    {"Leave only the device", "link"},
    {"Starting ISP mode", "wake"},
    {"Increase RS speed", "wake"},
    {"ISP module version", "wake"},
    {"Reading versions", "versions"},
    {"Firmware version", "versions"},
    {"Firmware for", "versions"},
    {"Hardware", "versions"},
    {"Comparing", "compare"},
    {"Option registers", "options"},
    {"Preparing", "erase"},
    {"Erasing", "erase"},
    {"Blank checking", "erase"},
    {"Programming", "write"},
    {"Verifying", "verify"},
    {"Restarting", "restart"},
    {"Waiting for", "restart"},
    {"Device did not take", "restart"},
    {"Reading serial number", "settings"},
    {"Writing serial number", "settings"},
    {"Restoring default", "settings"},
    {"File server", "file-server"},
    {"0x", "bus"},
};

// Lines written into the note stream arrive here, one call per write.
ssize_t writeNotes(void* cookie, const char* data, std::size_t size) {
  static_cast<RunLog*>(cookie)->note(std::string(data, size));
  return static_cast<ssize_t>(size);
}

}  // namespace

bool isFailure(const std::string& status) { return status == "?" || status == "ERROR" || status == "error"; }

std::string phaseOf(const std::string& text) {
  for (const PhaseRow& r : kPhases)
    if (text.rfind(r.prefix, 0) == 0) return r.phase;
  return "session";
}

RunLog::RunLog(std::FILE* out, LogFormat format, LogDetail detail, Now now)
    : out_(out),
      format_(format),
      detail_(detail),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      started_(now_()) {}

RunLog::~RunLog() {
  if (noteStream_) std::fclose(noteStream_);
}

std::string RunLog::timeText() const {
  const auto t = now_();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

void RunLog::lineDone(const std::string& rawText, const std::string& rawStatus) {
  // The panel pads texts and right-aligns statuses; the record keeps only the words.
  const std::string text = trimmedRight(rawText);
  const std::string status = trimmed(rawStatus);
  const LineWhy why = explain_ ? explain_(text, status.empty() || isFailure(status)) : LineWhy{};
  if (held_) {
    if (text.empty() && !status.empty()) {
      // The step was the held line's; the empty line only carries its outcome.
      write(*held_, status, heldWhy_.cause.empty() ? why : heldWhy_);
      held_.reset();
      return;
    }
    write(*held_, "");
    held_.reset();
    // A line that follows a step without status (often the step's own complaint)
    // explains with that step's evidence when its own has none.
    if (why.cause.empty() && !heldWhy_.cause.empty()) {
      if (status.empty()) {
        if (!text.empty()) {
          held_ = text;
          // heldWhy_ stays: still the evidence of the step that did the talking
        }
        return;
      }
      write(text, status, heldWhy_);
      return;
    }
  }
  if (status.empty()) {
    if (!text.empty()) {
      held_ = text;
      heldWhy_ = why;
    }
    return;
  }
  write(text, status, why);
}

void RunLog::finish() {
  if (held_) write(*held_, "");
  held_.reset();
  clearProgress();
  flush(out_);
  if (extra_) flush(extra_);
}

void RunLog::write(const std::string& text, const std::string& status, const LineWhy& givenWhy) {
  if (detail_ == LogDetail::Quiet) return;
  // A run's last "?" follows the failed step; the same cause is not told twice.
  const LineWhy why = (isFailure(status) || givenWhy.told) && givenWhy.cause != lastCause_ ? givenWhy : LineWhy{};
  if (!why.cause.empty()) lastCause_ = why.cause;
  if (format_ == LogFormat::Json) {
    const RunLogContext c = context_ ? context_() : RunLogContext{};
    nlohmann::json j = {{"time", timeText()}, {"event", "line"},    {"port", c.port}, {"device_type", c.deviceType},
                        {"phase", phaseOf(text)}, {"text", text}, {"status", status}};
    if (!why.cause.empty()) j["cause"] = why.cause;
    if (!why.hint.empty()) j["hint"] = why.hint;
    emit(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  if (status.empty())
    emit(text);
  else if (text.empty())
    emit("[" + status + "]");
  else
    emit(text + "  [" + status + "]");
  if (!why.cause.empty()) emit("  cause: " + why.cause + (why.hint.empty() ? "" : "; hint: " + why.hint));
}

void RunLog::note(const std::string& raw) {
  // The note stream may hand over pieces of lines or several at once.
  notePartial_ += raw;
  for (std::size_t nl; (nl = notePartial_.find('\n')) != std::string::npos;) {
    const std::string line = notePartial_.substr(0, nl);
    notePartial_.erase(0, nl + 1);
    if (detail_ == LogDetail::Quiet) continue;
    if (format_ == LogFormat::Json)
      emit(nlohmann::json{{"time", timeText()}, {"event", "note"}, {"text", line}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace));
    else
      emit(line);
  }
}

void RunLog::detail(const std::string& text) {
  if (detail_ != LogDetail::Verbose) return;
  if (format_ == LogFormat::Json)
    emit(nlohmann::json{{"time", timeText()}, {"event", "detail"}, {"text", text}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  else
    emit("  . " + text);
}

void RunLog::result(unsigned code) {
  finish();
  const unsigned result = code & 0xFF;
  const char kind = static_cast<char>((code >> 8) & 0xFF);
  if (format_ == LogFormat::Json) {
    const RunLogContext c = context_ ? context_() : RunLogContext{};
    const double seconds = std::chrono::duration<double>(now_() - started_).count();
    nlohmann::json j = {{"time", timeText()}, {"event", "result"}, {"port", c.port}, {"device_type", c.deviceType},
                        {"result", result},   {"exit_code", code}, {"duration_s", seconds}};
    j["option_kind"] = kind ? nlohmann::json(std::string(1, kind)) : nlohmann::json(nullptr);
    emit(j.dump());
  } else if (code > 0xFF) {
    emit("exit code " + std::to_string(code) + " (result " + std::to_string(result) + ", option kind '" +
         std::string(1, kind) + "') after " + secondsText());
  } else if (detail_ == LogDetail::Quiet) {
    emit("exit code " + std::to_string(code) + " (result " + std::to_string(result) + ") after " + secondsText());
  }
  flush(out_);
  if (extra_) flush(extra_);
}

// Tenths of a second: a station plans by it, and a run takes seconds to minutes.
std::string RunLog::secondsText() const {
  const double seconds = std::chrono::duration<double>(now_() - started_).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds < 0 ? 0.0 : seconds);
  return text;
}

void RunLog::emit(const std::string& line) {
  clearProgress();
  const std::string whole = line + "\n";
  put(out_, whole.c_str());
  flush(out_);
  if (extra_) {
    put(extra_, whole.c_str());
    flush(extra_);
  }
}

void RunLog::put(std::FILE* to, const char* text) {
  errno = 0;
  checkWritten(to, std::fputs(text, to));
}

void RunLog::flush(std::FILE* to) {
  errno = 0;
  checkWritten(to, std::fflush(to));
}

void RunLog::checkWritten(std::FILE* to, int rc) {
  // Buffered output fails at the flush; the stream's error flag keeps what went before.
  if (rc != EOF && !std::ferror(to)) return;
  const int err = errno;
  if (lost()) return;
  const std::string where = to == extra_ ? "the log file '" + extraName_ + "'" : "standard output";
  lostWhere_ = where + ": " + (err != 0 ? std::strerror(err) : "write error");
  if (onLost) onLost(lostWhere_);
}

void RunLog::progress(const std::string& rawText, int percent) {
  if (!terminal_ || detail_ == LogDetail::Quiet || format_ == LogFormat::Json) return;
  const std::string text = trimmedRight(rawText);
  const auto now = now_();
  if (!progressShown_ || text != progressText_) {
    progressText_ = text;
    progressSince_ = now;
  }
  const double seconds = std::chrono::duration<double>(now - progressSince_).count();
  char line[200];
  if (seconds >= 1.0 && percent > 0) {
    const double rate = percent / seconds;
    std::snprintf(line, sizeof line, "\r\033[K%s  %3d %%  %.1f %%/s, about %.0f s left", text.c_str(), percent, rate,
                  (100 - percent) / rate);
  } else {
    std::snprintf(line, sizeof line, "\r\033[K%s  %3d %%", text.c_str(), percent);
  }
  put(out_, line);
  flush(out_);
  progressShown_ = true;
}

void RunLog::clearProgress() {
  if (!progressShown_) return;
  put(out_, "\r\033[K");
  progressShown_ = false;
}

std::FILE* RunLog::noteStream() {
  if (!noteStream_) {
    cookie_io_functions_t io{};
    io.write = writeNotes;
    noteStream_ = ::fopencookie(this, "w", io);
    if (noteStream_) std::setvbuf(noteStream_, nullptr, _IOLBF, 0);
  }
  return noteStream_ ? noteStream_ : out_;
}

}  // namespace isp
