#pragma once
#include <cstdint>
#include <string>

namespace isp {

// Attribute bytes of status text: bit 0 red, bit 1 green, bit 2 blue, bit 3 bold.
enum StatusAttr : std::uint8_t {
  kAttrPlain = 0,
  kAttrRed = 1,
  kAttrBold = 8,
  kAttrError = 9,    // bold red: errors and conflicts
  kAttrSuccess = 10, // bold green: the final success line
  kAttrBoldBlue = 12,
};

// The step-by-step report every long procedure writes to: one line per step,
// a right-hand status column, and an in-place progress percentage.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void clear() = 0;
  virtual void addLine(const std::string& text) = 0;
  virtual void replaceLine(const std::string& text) = 0;
  virtual void insertLine(const std::string& text) = 0;
  virtual void setStatus(const std::string& text, std::int32_t width, std::uint8_t attr) = 0;
  virtual void setProgress(std::int32_t position, std::int32_t total, std::int32_t minStep) = 0;
  virtual std::string LastStatus() const = 0;
  // What the program knows about why the step at hand is failing (the block a
  // verification stopped at), for the run's record; the panel shows only its status.
  virtual void explain(const std::string& cause) { (void)cause; }
};

// Reports nowhere: for programs and benchmarks that have no one to show steps to.
class NullStatusSink final : public StatusSink {
 public:
  void clear() override {}
  void addLine(const std::string&) override {}
  void replaceLine(const std::string&) override {}
  void insertLine(const std::string&) override {}
  void setStatus(const std::string&, std::int32_t, std::uint8_t) override {}
  void setProgress(std::int32_t, std::int32_t, std::int32_t) override {}
  std::string LastStatus() const override { return {}; }
};

}  // namespace isp
