#pragma once
// The step-by-step report as tests read it: every line with the status and the
// attribute it was given last, the most recent status whichever line it went to, and
// every progress call.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/status_sink.h"

namespace isp::test {

struct StatusLine {
  std::string text;
  std::string status;
  int attr = 0;
};

class FakeStatus : public StatusSink {
 public:
  void clear() override { lines.clear(); }
  void addLine(const std::string& text) override { lines.push_back({text, "", 0}); }
  void replaceLine(const std::string& text) override { current().text = text; }
  void insertLine(const std::string& text) override { lines.push_back({text, "", 0}); }
  void setStatus(const std::string& text, std::int32_t, std::uint8_t attr) override {
    current().status = text;
    current().attr = attr;
    last = text;
  }
  void setProgress(std::int32_t position, std::int32_t total, std::int32_t) override {
    progress.push_back({position, total});
  }
  // The status of the line being written, as the panel shows it.
  std::string LastStatus() const override { return lines.empty() ? "" : lines.back().status; }
  void explain(const std::string& cause) override { causes.push_back(cause); }

  const StatusLine* find(const std::string& text) const {
    for (const StatusLine& l : lines)
      if (l.text == text) return &l;
    return nullptr;
  }
  const StatusLine* withStatus(const std::string& status) const {
    for (const StatusLine& l : lines)
      if (l.status == status) return &l;
    return nullptr;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const StatusLine& l : lines) t.push_back(l.text);
    return t;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const StatusLine& l : lines) n += l.text == text;
    return n;
  }

  std::vector<StatusLine> lines;
  std::vector<std::string> causes;  // what the engine told of failures, in order
  std::string last;
  std::vector<std::pair<std::int32_t, std::int32_t>> progress;

 private:
  // A status or a replacement before any line goes to a line of its own.
  StatusLine& current() {
    if (lines.empty()) lines.emplace_back();
    return lines.back();
  }
};

}  // namespace isp::test
