/*
 * Passes opens, reads and writes on to a serial device while recording what happened during the
 * current step, then turns such a record into a cause and a hint for the user. takeEvidence ends
 * one step and starts the next, so it has to be called at each step boundary or the counts of two
 * steps mix. explainFailure keeps no state and works from the record and its arguments alone; the
 * order of its tests decides which cause wins.
 */
#include "app/line_watch.h"

#include <algorithm>
#include <cstdio>

namespace isp {
namespace {

constexpr std::size_t kKeptBytes = 8;
// Repeated writes reported per step with -v; a wake-up loop may write hundreds.
constexpr std::size_t kMaxRepeatDetails = 20;
constexpr std::uint8_t kRefusal = '-';
// An unanswered write sooner than this after the previous one counts as another piece of the same
// request.
constexpr std::uint32_t kRepeatGapMs = 10;

std::string hexBytes(const Bytes& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    // Room for the separating space, two digits and the terminating zero.
    char h[4];
    std::snprintf(h, sizeof h, "%s%02X", s.empty() ? "" : " ", b);
    s += h;
  }
  return s;
}

std::string baudList(const std::vector<std::uint32_t>& bauds) {
  std::string s;
  for (std::uint32_t b : bauds) s += (s.empty() ? "" : ", ") + std::to_string(b);
  return s + " baud";
}

bool mentions(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace

std::string groupedNumber(std::uint32_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come valid: 1234567 becomes "1234,567",
  // then "1,234,567". Stopping above 0 keeps "123" from getting a leading comma.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), 1, ',');
  return digits;
}

LineWatch::LineWatch(std::unique_ptr<SerialDevice> line, Clock& clock)
    : line_(std::move(line)), clock_(clock), stepStart_(clock.tickCount()) {}

LineEvidence LineWatch::takeEvidence() {
  LineEvidence done = std::move(step_);
  done.durationMs = clock_.tickCount() - stepStart_;
  // The record was moved from, so it is replaced by a fresh one before anything is counted again.
  step_ = LineEvidence{};
  stepStart_ = clock_.tickCount();
  // Each step gets its own allowance of reported repeats.
  repeats_ = 0;
  return done;
}

void LineWatch::detail(const std::string& text) {
  if (onDetail) onDetail(text);
}

Status LineWatch::open(const std::string& path, std::uint32_t baud, char parity) {
  const Status st = line_->open(path, baud, parity);
  path_ = path;
  baud_ = baud;
  // The first write after an opening, say at another baud rate, is thereby not reported as a
  // repeat.
  answeredSinceWrite_ = true;
  if (!st) {
    step_.openError = st.message();
    detail("opening " + path + " at " + std::to_string(baud) + " baud failed: " + st.message());
  } else {
    // The port is back: a later failure of this step is no longer the opening's.
    step_.openError.reset();
    detail("opened " + path + " at " + std::to_string(baud) + " baud, parity " + std::string(1, parity));
  }
  return st;
}

bool LineWatch::readByte(std::uint8_t& b) {
  // A failed read leaves the record untouched, so bytesRead counts only bytes that really arrived.
  if (!line_->readByte(b)) return false;
  ++step_.bytesRead;
  step_.lastRead.push_back(b);
  // Dropping the oldest keeps the newest eight in order of arrival: after bytes 1 to 9 it holds 2
  // to 9.
  if (step_.lastRead.size() > kKeptBytes) step_.lastRead.erase(step_.lastRead.begin());
  if (b == kRefusal) ++step_.refusals;
  answeredSinceWrite_ = true;
  return true;
}

std::size_t LineWatch::write(const std::uint8_t* data, std::size_t n) {
  // Taken before the device write, so the gap runs from the start of one write to the start of the
  // next. answeredSinceWrite_ survives takeEvidence, which is why the test below also wants an
  // earlier write in this step: the first one of a step is no repeat.
  const std::uint32_t now = clock_.tickCount();
  // Pieces of one request written back to back are not a repeat.
  if (!answeredSinceWrite_ && step_.writes > 0 && now - lastWriteAt_ >= kRepeatGapMs && repeats_ < kMaxRepeatDetails) {
    // Counted before the message is built, so the twentieth report is the one that says no more
    // will follow.
    ++repeats_;
    detail("no answer within " + groupedNumber(now - lastWriteAt_) + " ms at " + std::to_string(baud_) +
           " baud; writing again" + (repeats_ == kMaxRepeatDetails ? " (further repeats in this step not shown)" : ""));
  }
  // Attempts are counted, whatever the device returns for them.
  ++step_.writes;
  if (std::find(step_.bauds.begin(), step_.bauds.end(), baud_) == step_.bauds.end()) step_.bauds.push_back(baud_);
  lastWriteAt_ = now;
  answeredSinceWrite_ = false;
  return line_->write(data, n);
}

FailureCause explainFailure(const LineEvidence& e, bool portPresent, const std::string& port,
                            const std::string& phase, const std::string& known, bool stopped) {
  // With no port name given there is nothing that could have vanished. A vanished port also
  // outranks a stop, so a run stopped after the cable came out still names the cable.
  const bool vanished = !port.empty() && !portPresent;
  if (stopped && !vanished) return {"the run was stopped (Stop or a signal)", ""};
  // This comes before the vanished test, so a failed reopening is reported with the system's own
  // message.
  if (e.openError) {
    const std::string& err = *e.openError;
    // Leaving out the first letter matches "Permission" and "permission" alike.
    if (mentions(err, "ermission denied"))
      return {"the port could not be opened: " + err, "add your user to the dialout group and log in again"};
    if (mentions(err, "busy") || mentions(err, "locked"))
      return {"the port could not be opened: " + err, "another program holds the port (a terminal, ModemManager)"};
    return {"the port could not be opened: " + err, "check the adapter is plugged in (isp --list-ports)"};
  }
  if (vanished)
    return {"the port " + port + " vanished",
            "check the USB cable; name the port by its /dev/serial/by-id path so it is found again"};
  // Nothing was sent, so silence proves nothing and the cause stays empty.
  if (e.writes == 0) return {};
  // A refusal is also a byte read, so this must come before the general "answered, but not as
  // expected" case, which would otherwise hide it.
  if (e.refusals > 0) {
    const std::string refused =
        "the device refused with \"-\"" + (e.refusals > 1 ? " " + std::to_string(e.refusals) + " times" : std::string());
    if (phase == "erase")
      return {refused + ": its memory is not blank after erasing",
              "power the device steadily and try again; a repeated failure points at its memory"};
    return {refused, ""};
  }
  // As something was written, the list of baud rates isn't empty here; 1500 ms at two rates reads
  // "no answer within 1,500 ms at 9600, 19200 baud".
  if (e.bytesRead == 0)
    return {"no answer within " + groupedNumber(e.durationMs) + " ms at " + baudList(e.bauds),
            "check cable and power; try --restart"};
  // The device read its memory back; the step failed on what it held.
  if (phase == "verify")
    return {"the memory read back differs from the image" + (known.empty() ? std::string() : ": " + known),
            "try again; if it repeats, check power and the cable"};
  // Reached only when bytes did arrive, so there is at least one to show, and at most eight.
  return {"the device answered, but not as expected (last bytes " + hexBytes(e.lastRead) + ")", ""};
}

}  // namespace isp
