#pragma once
// A second-generation panel fetching its expanders' firmware files from the
// updater's file server: it asks for each file of its list by name, pulls it in
// chunks from the first byte to the last, and keeps what it received. A reply of
// size 0 means the server has no such file for it (missing, refused, too large,
// or no room); the panel then turns to the next name. A request left unanswered is
// sent again: for ever while the server has never answered (it may not run yet),
// a few times once it has.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/file_transfer.h"
#include "link/request_parser.h"
#include "sim/line_device.h"
#include "sim/outgoing_bytes.h"

namespace isp::sim {

struct PanelFile {
  enum class Outcome { Pending, Received, NotServed, NoAnswer };
  std::string name;
  Outcome outcome = Outcome::Pending;
  std::uint32_t size = 0;  // as the server reported it
  Bytes data;              // what arrived, in order
};

class FilePanel final : public LineDevice {
 public:
  // The panel's line to the updater.
  static constexpr LineSettings kLine{115'200, 'N'};
  // How long the panel waits for a reply before it asks again (ms).
  static constexpr std::uint32_t kReplyTimeoutMs = 1000;
  // Unanswered requests in a row, once the server has answered, before a file is given up.
  static constexpr int kRetriesOnceAnswered = 10;

  explicit FilePanel(const std::vector<std::string>& names, std::uint32_t chunk = files::kMaxChunk);

  void receive(Byte b, std::uint32_t nowMs, bool atLineSettings = true) override;
  void advance(std::uint32_t nowMs) override;
  std::vector<WireByte> takeOutput(std::uint32_t nowMs) override;
  std::optional<std::uint32_t> nextDue() const override;
  LineSettings line() const override { return kLine; }
  bool present(std::uint32_t) const override { return true; }
  void setModemLines(bool, bool) override {}

  // Every name has its outcome.
  bool done() const { return current_ >= files_.size(); }
  const std::vector<PanelFile>& files() const { return files_; }
  // Requests sent, repeats included.
  int requests() const { return requests_; }
  // A readable line per request and reply.
  void setTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

 private:
  void ask(std::uint32_t nowMs);
  void onReply(const files::ChunkReply& reply, std::uint32_t nowMs);
  void finishFile(PanelFile::Outcome outcome, std::uint32_t nowMs);

  std::vector<PanelFile> files_;
  std::uint32_t chunk_;
  std::size_t current_ = 0;
  RequestParser parser_{FrameKind::Crc32Frame};
  OutgoingBytes out_;
  std::optional<std::uint32_t> replyDue_;  // the wait for the reply to the last request
  bool started_ = false;
  bool everAnswered_ = false;
  int unanswered_ = 0;
  int requests_ = 0;
  std::function<void(const std::string&)> trace_;
};

// The outcome as a word for logs: "received", "not served", "no answer", "pending".
const char* outcomeName(PanelFile::Outcome outcome);

}  // namespace isp::sim
