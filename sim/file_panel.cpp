#include "sim/file_panel.h"

#include <algorithm>

#include "firmware/file_server_folder.h"
#include "link/frame_codec.h"

namespace isp::sim {

FilePanel::FilePanel(const std::vector<std::string>& names, std::uint32_t chunk)
    : chunk_(std::clamp<std::uint32_t>(chunk, 1, files::kMaxChunk)) {
  for (const std::string& n : names) files_.push_back(PanelFile{n, PanelFile::Outcome::Pending, 0, {}});
}

void FilePanel::ask(std::uint32_t nowMs) {
  const PanelFile& f = files_[current_];
  files::ChunkRequest r;
  r.name = f.name;
  r.offset = static_cast<std::uint32_t>(f.data.size());
  // Until the size is known the first chunk is a full one.
  r.count = f.size == 0 ? chunk_ : std::min(chunk_, f.size - r.offset);
  // The panel's messages travel in the frames its loader answers in.
  // (No SyncFrame reply ever: its head byte does not matter.)
  out_.push(buildReply(FrameKind::Crc32Frame, files::buildRequest(r), 0, 0), nowMs, kLine);
  replyDue_ = nowMs + kReplyTimeoutMs;
  ++requests_;
  if (trace_) trace_("-> " + escapedName(r.name) + " @" + std::to_string(r.offset) + " +" + std::to_string(r.count));
}

void FilePanel::finishFile(PanelFile::Outcome outcome, std::uint32_t nowMs) {
  files_[current_].outcome = outcome;
  if (trace_) trace_("   " + escapedName(files_[current_].name) + ": " + outcomeName(outcome));
  ++current_;
  unanswered_ = 0;
  replyDue_.reset();
  if (!done()) ask(nowMs);
}

void FilePanel::onReply(const files::ChunkReply& reply, std::uint32_t nowMs) {
  if (done() || !replyDue_) return;
  PanelFile& f = files_[current_];
  const auto have = static_cast<std::uint32_t>(f.data.size());
  if (trace_)
    trace_("<- @" + std::to_string(reply.offset) + " size " + std::to_string(reply.fileSize) + " +" +
           std::to_string(reply.data.size()));
  if (reply.offset != have) return;  // a late answer to an earlier request
  everAnswered_ = true;
  replyDue_.reset();
  if (reply.fileSize == 0) {
    finishFile(PanelFile::Outcome::NotServed, nowMs);
    return;
  }
  f.size = reply.fileSize;
  if (reply.data.empty() || reply.data.size() > f.size - have) {
    // Asked for a chunk inside the file and got none: ask again, a few times.
    if (++unanswered_ > kRetriesOnceAnswered) {
      finishFile(PanelFile::Outcome::NoAnswer, nowMs);
    } else {
      ask(nowMs);
    }
    return;
  }
  unanswered_ = 0;
  f.data.insert(f.data.end(), reply.data.begin(), reply.data.end());
  if (f.data.size() >= f.size) {
    finishFile(PanelFile::Outcome::Received, nowMs);
  } else {
    ask(nowMs);
  }
}

void FilePanel::receive(Byte b, std::uint32_t nowMs, bool atLineSettings) {
  if (!atLineSettings) {
    parser_.reset();  // noise ends whatever frame was coming
    return;
  }
  if (auto r = parser_.feed(b))
    if (auto reply = files::parseReply(r->payload)) onReply(*reply, nowMs);
}

void FilePanel::advance(std::uint32_t nowMs) {
  if (!started_) {
    started_ = true;
    if (!done()) ask(nowMs);
    return;
  }
  if (!replyDue_ || static_cast<std::int32_t>(nowMs - *replyDue_) < 0) return;
  replyDue_.reset();
  if (everAnswered_ && ++unanswered_ > kRetriesOnceAnswered) {
    finishFile(PanelFile::Outcome::NoAnswer, nowMs);
    return;
  }
  ask(nowMs);
}

std::vector<WireByte> FilePanel::takeOutput(std::uint32_t nowMs) {
  advance(nowMs);
  return out_.takeDue(nowMs);
}

std::optional<std::uint32_t> FilePanel::nextDue() const {
  if (!started_) return 0;
  if (auto due = out_.nextDue()) return due;
  return replyDue_;
}

const char* outcomeName(PanelFile::Outcome outcome) {
  switch (outcome) {
    case PanelFile::Outcome::Pending: return "pending";
    case PanelFile::Outcome::Received: return "received";
    case PanelFile::Outcome::NotServed: return "not served";
    case PanelFile::Outcome::NoAnswer: return "no answer";
  }
  return "?";
}

}  // namespace isp::sim
