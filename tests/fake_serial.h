#pragma once
// A serial line whose far end plays a script on the virtual clock: "when these
// bytes arrive, answer those bytes after N ms". Device models can also watch every
// write and answer through reply(). Every write is recorded with its time.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "platform/bytes.h"
#include "platform/serial_device.h"

namespace isp::test {

class ScriptedSerial : public SerialDevice {
 public:
  struct Write {
    std::uint32_t at;
    Bytes bytes;
  };

  explicit ScriptedSerial(VirtualClock& clock) : clock_(clock) {
    clock_.onEachMs([this] { deliverDue(); });
  }

  // Every time `trigger` appears in the written stream, `answer` arrives `afterMs` later.
  // times < 0: for ever; otherwise that many times.
  ScriptedSerial& when(Bytes trigger, Bytes answer, std::uint32_t afterMs, int times = -1) {
    rules_.push_back({std::move(trigger), std::move(answer), afterMs, times});
    return *this;
  }
  // Bytes that arrive `afterMs` from now.
  void reply(const Bytes& answer, std::uint32_t afterMs = 0) {
    for (Byte b : answer) scheduled_.push_back({clock_.tickCount() + afterMs, b});
    std::stable_sort(scheduled_.begin(), scheduled_.end(),
                     [](const Pending& a, const Pending& b) { return static_cast<std::int32_t>(a.at - b.at) < 0; });
    if (afterMs == 0) deliverDue();
  }
  // A device model that sees every written chunk.
  void onWrite(std::function<void(const Bytes&)> model) { models_.push_back(std::move(model)); }

  Status open(const std::string&, std::uint32_t, char) override {
    open_ = true;
    return Status::ok();
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  std::size_t bytesWaiting() override { return input.size(); }
  bool readByte(std::uint8_t& b) override {
    if (input.empty()) return false;
    b = input.front();
    input.pop_front();
    ++bytesRead;
    return true;
  }
  std::size_t write(const std::uint8_t* data, std::size_t n) override {
    Bytes chunk(data, data + n);
    writes.push_back({clock_.tickCount(), chunk});
    stream_.insert(stream_.end(), chunk.begin(), chunk.end());
    matchRules();
    for (auto& model : models_) model(chunk);
    return n;
  }
  void setDtr(bool) override {}
  void setRts(bool) override {}
  bool cts() override { return false; }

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

  std::vector<Write> writes;
  std::deque<Byte> input;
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
    while (!scheduled_.empty() && static_cast<std::int32_t>(clock_.tickCount() - scheduled_.front().at) >= 0) {
      input.push_back(scheduled_.front().b);
      scheduled_.pop_front();
    }
  }

  VirtualClock& clock_;
  bool open_ = false;
  std::vector<Rule> rules_;
  std::deque<Pending> scheduled_;
  Bytes stream_;
  std::vector<std::function<void(const Bytes&)>> models_;
};

}  // namespace isp::test
