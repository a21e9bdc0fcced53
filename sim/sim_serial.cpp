/*
 * Carries bytes between the updater and a line device in two queues, each byte stamped with its
 * arrival time and the settings it was sent with. run() moves both directions on to the clock's
 * time, and opening, closing, reading and writing call it first. A byte is converted only when it
 * is taken at the far end, by the settings in force there at that moment.
 */
#include "sim/sim_serial.h"

namespace isp::sim {

SimSerial::SimSerial(LineDevice& model, Clock& clock, std::string path)
    : model_(model), clock_(clock), path_(std::move(path)) {}

Status SimSerial::open(const std::string& path, std::uint32_t baud, char parity) {
  run();
  if ((!path_.empty() && path != path_) || !model_.present(clock_.tickCount()))
    return Status(ErrorKind::NotFound, path + ": No such file or directory");
  open_ = true;
  // A parity letter other than E or O, in either case, counts as N.
  host_ = {baud, parity == 'E' || parity == 'e' ? 'E' : parity == 'O' || parity == 'o' ? 'O' : 'N'};
  toHost_.clear();
  up_.reset();
  down_.reset();
  return Status::ok();
}

void SimSerial::close() {
  run();
  open_ = false;
  host_ = {};
  toHost_.clear();
}

void SimSerial::run() {
  const std::uint32_t now = clock_.tickCount();
  const std::uint64_t nowNs = static_cast<std::uint64_t>(now) * 1'000'000;
  while (!toDevice_.empty() && toDevice_.front().atNs <= nowNs) {
    const InFlight f = toDevice_.front();
    toDevice_.pop_front();
    const auto atMs = static_cast<std::uint32_t>(f.atNs / 1'000'000);
    // The model must reach the byte's time first, since its line settings may change on the way.
    // With pacing, a byte arriving at 2,083,333 ns is taken when the clock shows 3 ms but handed
    // over as of 2 ms.
    model_.advance(atMs);
    if (auto b = acrossLine(f.value, f.line, model_.line())) model_.receive(*b, atMs, f.line == model_.line());
  }
  for (const WireByte& w : model_.takeOutput(now)) {
    // Output sent while the port is closed has already been taken from the model and is lost.
    if (!open_) continue;
    const std::uint64_t dueNs = static_cast<std::uint64_t>(w.dueMs) * 1'000'000;
    const std::uint64_t at = pacing_ ? down_.arrival(dueNs, w.line) : dueNs;
    toHost_.push_back({w.value, at, w.line});
  }
  if (open_ && !model_.present(now)) {
    // The port vanished under the updater: what was on its way is lost.
    toHost_.clear();
  }
}

std::size_t SimSerial::bytesWaiting() {
  run();
  if (!open_) return 0;
  const std::uint64_t nowNs = static_cast<std::uint64_t>(clock_.tickCount()) * 1'000'000;
  std::size_t n = 0;
  for (const InFlight& f : toHost_) {
    if (f.atNs > nowNs) break;
    // Bytes that would be lost on the line are not counted, as readByte() skips them too.
    if (acrossLine(f.value, f.line, host_)) ++n;
  }
  return n;
}

bool SimSerial::readByte(std::uint8_t& b) {
  run();
  const std::uint64_t nowNs = static_cast<std::uint64_t>(clock_.tickCount()) * 1'000'000;
  while (open_ && !toHost_.empty() && toHost_.front().atNs <= nowNs) {
    const InFlight f = toHost_.front();
    toHost_.pop_front();
    if (auto heard = acrossLine(f.value, f.line, host_)) {
      b = *heard;
      return true;
    }
  }
  return false;
}

std::size_t SimSerial::write(const std::uint8_t* data, std::size_t n) {
  run();
  if (!open_ || !model_.present(clock_.tickCount())) return 0;
  const std::uint64_t nowNs = static_cast<std::uint64_t>(clock_.tickCount()) * 1'000'000;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = pacing_ ? up_.arrival(nowNs, host_) : nowNs;
    toDevice_.push_back({data[i], at, host_});
    written_.push_back(data[i]);
  }
  // Without pacing the bytes are due now, so the model receives them before write() returns.
  run();
  return n;
}

void SimSerial::setDtr(bool on) {
  dtr_ = on;
  model_.setModemLines(dtr_, rts_);
}

void SimSerial::setRts(bool on) {
  rts_ = on;
  model_.setModemLines(dtr_, rts_);
}

}  // namespace isp::sim
