#pragma once
// LineWatch: stands between the session and the real serial line and keeps what a
// failed step needs to say why it failed: the speeds the line ran at, what was
// written, whether anything came back and what, and whether the port could be opened.
// It never changes a byte. With -v it also reports each time-out that led to a
// repeated write, and each (re)opening of the port.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/serial_device.h"

namespace isp {

// What crossed the line during one status line's step.
struct LineEvidence {
  std::uint32_t durationMs = 0;          // from the step's start to now
  std::size_t writes = 0;
  std::size_t bytesRead = 0;
  std::vector<std::uint32_t> bauds;      // every speed written at, in order of first use
  Bytes lastRead;                        // the last bytes read (at most 8)
  std::size_t refusals = 0;              // "-" bytes read
  // The last failed opening, if the step had one and no opening succeeded after it.
  std::optional<std::string> openError;
};

class LineWatch : public SerialDevice {
 public:
  LineWatch(std::unique_ptr<SerialDevice> line, Clock& clock);

  // The step ended: its evidence, and a new step starts now.
  LineEvidence takeEvidence();
  // Time-outs followed by a repeated write, and port openings (for -v).
  std::function<void(const std::string&)> onDetail;

  Status open(const std::string& path, std::uint32_t baud, char parity) override;
  void close() override { line_->close(); }
  bool isOpen() const override { return line_->isOpen(); }
  std::size_t bytesWaiting() override { return line_->bytesWaiting(); }
  bool readByte(std::uint8_t& b) override;
  std::size_t write(const std::uint8_t* data, std::size_t n) override;
  void setDtr(bool on) override { line_->setDtr(on); }
  void setRts(bool on) override { line_->setRts(on); }
  bool cts() override { return line_->cts(); }
  int waitHandle() const override { return line_->waitHandle(); }

 private:
  void detail(const std::string& text);

  std::unique_ptr<SerialDevice> line_;
  Clock& clock_;
  LineEvidence step_;
  std::uint32_t stepStart_;
  std::uint32_t baud_ = 0;
  std::uint32_t lastWriteAt_ = 0;
  bool answeredSinceWrite_ = true;
  std::size_t repeats_ = 0;   // unanswered writes reported in this step
  std::string path_;
};

// Why a step failed and what usually helps, from the line's evidence.
struct FailureCause {
  std::string cause;
  std::string hint;  // empty when there is no common remedy
};
// `portPresent`: the selected port still exists; `port`: its name for the text; `phase`:
// the step's phase as the record names it ("erase", "verify", ...), which tells what an
// answer that was not the expected one means.
// `known`: what the engine itself told about the failure (the block a verification
// stopped at), which the line's evidence cannot show.
// `stopped`: the run was cut short by Stop or a signal; a port that vanished is still
// the cause then, whatever the step looked like. A run that a "No" ended (the automatic
// one to the write's retry question) is not stopped: its evidence tells the cause.
FailureCause explainFailure(const LineEvidence& evidence, bool portPresent, const std::string& port,
                            const std::string& phase = {}, const std::string& known = {}, bool stopped = false);

// 6012 -> "6,012"
std::string groupedNumber(std::uint32_t n);

}  // namespace isp
