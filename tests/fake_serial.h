#pragma once
// A serial line in memory that records what the updater does with it, in one of
// three shapes:
//   FakeSerial()            nobody at the far end: the test queues `input` itself;
//   FakeSerial(clock)       the far end plays a script on the virtual clock ("when
//                           these bytes arrive, answer those bytes after N ms"), and
//                           device models can watch every write and answer by reply();
//   FakeSerial(farEnd)      in front of another line (a simulated device's, or a real
//                           one), to which everything is passed; `input` then holds
//                           bytes the device says besides, read first while it is open.
// Every write is kept with its time; opening, closing and the modem lines are logged.
// openResult makes opening fail.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "platform/bytes.h"
#include "platform/serial_device.h"

namespace isp::test {

class FakeSerial : public SerialDevice {
 public:
  struct Write {
    std::uint32_t at;
    Bytes bytes;
  };

  FakeSerial() = default;
  explicit FakeSerial(VirtualClock& clock) : clock_(&clock) {
    clock_->onEachMs([this] { deliverDue(); });
  }
  explicit FakeSerial(std::unique_ptr<SerialDevice> farEnd) : farEnd_(std::move(farEnd)) {}

  // Every time `trigger` appears in the written stream, `answer` arrives `afterMs` later.
  // times < 0: for ever; otherwise that many times.
  FakeSerial& when(Bytes trigger, Bytes answer, std::uint32_t afterMs, int times = -1) {
    rules_.push_back({std::move(trigger), std::move(answer), afterMs, times});
    return *this;
  }
  // Bytes that arrive `afterMs` from now.
  void reply(const Bytes& answer, std::uint32_t afterMs = 0) {
    for (Byte b : answer) scheduled_.push_back({now() + afterMs, b});
    std::stable_sort(scheduled_.begin(), scheduled_.end(),
                     [](const Pending& a, const Pending& b) { return static_cast<std::int32_t>(a.at - b.at) < 0; });
    if (afterMs == 0) deliverDue();
  }
  // A device model that sees every written chunk.
  void onWrite(std::function<void(const Bytes&)> model) { models_.push_back(std::move(model)); }

  Status open(const std::string& path, std::uint32_t baud, char parity) override {
    log.push_back("open " + path + " " + std::to_string(baud) + " " + parity);
    opened.push_back(path);
    if (!openResult.isOk()) {
      open_ = false;
      return openResult;
    }
    if (farEnd_) return farEnd_->open(path, baud, parity);
    open_ = true;
    return Status::ok();
  }
  void close() override {
    if (isOpen()) log.push_back("close");
    open_ = false;
    if (farEnd_) farEnd_->close();
  }
  bool isOpen() const override { return farEnd_ ? farEnd_->isOpen() : open_; }
  std::size_t bytesWaiting() override { return input.size() + (farEnd_ ? farEnd_->bytesWaiting() : 0); }
  bool readByte(std::uint8_t& b) override {
    if (!input.empty() && (!farEnd_ || farEnd_->isOpen())) {
      b = input.front();
      input.pop_front();
    } else if (!farEnd_ || !farEnd_->readByte(b)) {
      return false;
    }
    ++bytesRead;
    if (onRead) onRead();
    return true;
  }
  std::size_t write(const std::uint8_t* data, std::size_t n) override {
    Bytes chunk(data, data + n);
    writes.push_back({now(), chunk});
    stream_.insert(stream_.end(), chunk.begin(), chunk.end());
    matchRules();
    for (auto& model : models_) model(chunk);
    return farEnd_ ? farEnd_->write(data, n) : n;
  }
  void setDtr(bool on) override {
    log.push_back(on ? "dtr 1" : "dtr 0");
    if (farEnd_) farEnd_->setDtr(on);
  }
  void setRts(bool on) override {
    log.push_back(on ? "rts 1" : "rts 0");
    if (farEnd_) farEnd_->setRts(on);
  }
  bool cts() override { return farEnd_ ? farEnd_->cts() : ctsLine; }
  int waitHandle() const override { return farEnd_ ? farEnd_->waitHandle() : -1; }

  // Everything written, in one piece.
  Bytes written() const {
    Bytes all;
    for (const Write& w : writes) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
  }
  // How many times `pattern` was written as a chunk of its own.
  int writesOf(const Bytes& pattern) const {
    return static_cast<int>(std::count_if(writes.begin(), writes.end(), [&](const Write& w) { return w.bytes == pattern; }));
  }

  Status openResult;
  bool ctsLine = false;
  std::deque<Byte> input;
  std::function<void()> onRead;  // after each byte read

  std::vector<Write> writes;
  std::vector<std::string> log;     // "open PATH BAUD PARITY", "close", "dtr 1", "rts 0"
  std::vector<std::string> opened;  // every path asked for
  int bytesRead = 0;

 private:
  struct Rule {
    Bytes trigger;
    Bytes answer;
    std::uint32_t afterMs;
    int times;
  };
  struct Pending {
    std::uint32_t at;
    Byte b;
  };

  std::uint32_t now() const { return clock_ ? clock_->tickCount() : 0; }
  void matchRules() {
    bool matched = true;
    while (matched) {
      matched = false;
      for (Rule& rule : rules_) {
        if (rule.times == 0 || rule.trigger.empty()) continue;
        auto it = std::search(stream_.begin(), stream_.end(), rule.trigger.begin(), rule.trigger.end());
        if (it == stream_.end()) continue;
        stream_.erase(stream_.begin(), it + static_cast<std::ptrdiff_t>(rule.trigger.size()));
        if (rule.times > 0) --rule.times;
        reply(rule.answer, rule.afterMs);
        matched = true;
        break;
      }
    }
  }
  void deliverDue() {
    while (!scheduled_.empty() && static_cast<std::int32_t>(now() - scheduled_.front().at) >= 0) {
      input.push_back(scheduled_.front().b);
      scheduled_.pop_front();
    }
  }

  VirtualClock* clock_ = nullptr;
  std::unique_ptr<SerialDevice> farEnd_;
  bool open_ = false;
  std::vector<Rule> rules_;
  std::deque<Pending> scheduled_;
  Bytes stream_;
  std::vector<std::function<void(const Bytes&)>> models_;
};

}  // namespace isp::test
