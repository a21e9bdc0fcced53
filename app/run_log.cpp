#include "app/run_log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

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

// The results in the words --help gives them (a test keeps the two the same).
constexpr const char* kResultMeanings[] = {
    "no run",
    "no firmware or device type",
    "the port could not be opened",
    "the device did not answer",
    "refused or failed",
    "the device already holds this firmware",
    "written and verified",
    "CHECK found the device different",
};

// Random rather than counted: runs of several stations may end up in one file.
std::string newRunId() {
  std::random_device random;
  const std::uint64_t id = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

// "12.3 kB/s": a station compares adapters by it, so three figures are enough.
std::string rateText(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1e6)
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
  else if (bytesPerSecond >= 1e3)
    std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1e3);
  else
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  return text;
}

std::string timeLeftText(double seconds) {
  char text[40];
  if (seconds < 100)
    std::snprintf(text, sizeof text, "about %.0f s left", seconds);
  else
    std::snprintf(text, sizeof text, "about %.0f min left", seconds / 60);
  return text;
}

// One JSON object on one line; texts that are not UTF-8 are kept as far as they are.
std::string dumped(nlohmann::json j, const std::string& text) {
  j["text"] = text;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dumped(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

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

std::string resultMeaning(unsigned result) {
  return result < std::size(kResultMeanings) ? kResultMeanings[result] : "";
}

std::string progressLineFor(const ProgressView& v, int columns) {
  const std::size_t room = static_cast<std::size_t>(columns > 1 ? columns - 1 : 0);
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d %%", v.percent);
  // From the fullest to the barest; the first that fits with the whole text is taken.
  std::vector<std::string> tails;
  const std::string left = v.secondsLeft ? "  " + timeLeftText(*v.secondsLeft) : "";
  if (v.bytesPerSecond) tails.push_back(std::string("  ") + percent + "  " + rateText(*v.bytesPerSecond) + left);
  if (!left.empty()) tails.push_back(std::string("  ") + percent + left);
  tails.push_back(std::string("  ") + percent);
  for (const std::string& tail : tails)
    if (v.text.size() + tail.size() <= room) return v.text + tail;
  // Too narrow even for the bare line: the text gives way, then the percentage's margin.
  const std::string& bare = tails.back();
  if (bare.size() < room) return v.text.substr(0, room - bare.size()) + bare;
  return (v.text.empty() ? std::string(percent) : v.text).substr(0, room);
}

RunLog::RunLog(std::FILE* out, LogFormat format, LogDetail detail, Now now)
    : out_(out),
      format_(format),
      detail_(detail),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      started_(now_()),
      runId_(newRunId()) {}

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

nlohmann::json RunLog::event(const char* name) const {
  return {{"time", timeText()}, {"run_id", runId_}, {"event", name}};
}

void RunLog::lineDone(const std::string& rawText, const std::string& rawStatus) {
  // A step that is done no longer measures a rate; the same text again is a new step.
  progressText_.clear();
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
  // A run's last "?" follows the failed step; the same cause is not told twice.
  const LineWhy why = (isFailure(status) || givenWhy.told) && givenWhy.cause != lastCause_ ? givenWhy : LineWhy{};
  if (!why.cause.empty()) {
    lastCause_ = why.cause;
    if (onExplained) onExplained(text, why);
  }
  if (detail_ == LogDetail::Quiet) return;
  if (format_ == LogFormat::Json) {
    const RunLogContext c = context_ ? context_() : RunLogContext{};
    nlohmann::json j = event("line");
    j.update({{"port", c.port}, {"device_type", c.deviceType}, {"phase", phaseOf(text)}, {"text", text},
              {"status", status}});
    if (!why.cause.empty()) j["cause"] = why.cause;
    if (!why.hint.empty()) j["hint"] = why.hint;
    emit(dumped(std::move(j)));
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
      emit(dumped(event("note"), line));
    else
      emit(line);
  }
}

void RunLog::detail(const std::string& text) {
  if (detail_ != LogDetail::Verbose) return;
  if (format_ == LogFormat::Json)
    emit(dumped(event("detail"), text));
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
    nlohmann::json j = event("result");
    j.update({{"port", c.port}, {"device_type", c.deviceType}, {"result", result}, {"exit_code", code},
              {"duration_s", seconds}});
    j["option_kind"] = kind ? nlohmann::json(std::string(1, kind)) : nlohmann::json(nullptr);
    emit(dumped(j));
  } else {
    // Scripts read the code from the line's start; the rest is for whoever reads the file.
    const std::string meaning = resultMeaning(result);
    std::string line = "exit code " + std::to_string(code) + " (result " + std::to_string(result);
    if (!meaning.empty()) line += " " + meaning;
    if (kind) line += std::string(", option kind '") + kind + "'";
    emit(line + ") after " + secondsText());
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
  if (!headerWritten_) writeHeader();
  const std::string whole = line + "\n";
  put(out_, whole.c_str());
  flush(out_);
  if (extra_) {
    put(extra_, whole.c_str());
    flush(extra_);
  }
}

// The run's first line in text, before whatever comes first; -q keeps the result alone.
void RunLog::writeHeader() {
  headerWritten_ = true;
  if (!header_ || format_ != LogFormat::Text || detail_ == LogDetail::Quiet) return;
  const RunLogHeader h = header_();
  const std::time_t secs = std::chrono::system_clock::to_time_t(started_);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char time[32];
  std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
  emit(std::string("== ") + time + " isp " + (h.version.empty() ? "?" : h.version) + "  port " +
       (h.port.empty() ? "none" : h.port) + "  firmware: " + (h.firmware.empty() ? "none" : h.firmware));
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
  if (!headerWritten_) writeHeader();
  const std::string text = trimmedRight(rawText);
  const auto now = now_();
  // The rate is the step's: measured from its first report, begun again only by another
  // step (or the same one started over, as a retry does).
  if (text != progressText_ || percent < progressLastPercent_) {
    progressText_ = text;
    progressFirstPercent_ = percent;
    progressSince_ = now;
  }
  progressLastPercent_ = percent;
  ProgressView view{text, percent, {}, {}};
  const double seconds = std::chrono::duration<double>(now - progressSince_).count();
  const int gained = percent - progressFirstPercent_;
  if (seconds >= 1.0 && gained > 0) {
    const double percentPerSecond = gained / seconds;
    view.secondsLeft = (100 - percent) / percentPerSecond;
    if (const std::int64_t bytes = stepBytes_ ? stepBytes_(text) : 0; bytes > 0)
      view.bytesPerSecond = percentPerSecond * static_cast<double>(bytes) / 100.0;
  }
  const int columns = columns_ ? columns_() : 0;
  const std::string line = "\r\033[K" + progressLineFor(view, columns > 0 ? columns : 80);
  put(out_, line.c_str());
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
