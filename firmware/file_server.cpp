#include "firmware/file_server.h"

#include <algorithm>
#include <span>

#include "firmware/identification.h"
#include "link/channel.h"

namespace isp {
namespace {

constexpr char kNoSpace[] = "no space in buffer";
constexpr char kNotFound[] = "not found";
constexpr char kTooLarge[] = "too large";

// A file this long carries its identification record at kRecordAt.
constexpr std::uint32_t kRecordAt = 64;
constexpr std::uint32_t kRecordBearingSize = 384;
// The name column of a line that shows a file's version.
constexpr std::size_t kNameColumn = 15;
// Requests are read from a buffer this long: a longer burst is not one request.
constexpr std::size_t kRequestBuffer = 255;
// The countdown is set this high before every request so that it never runs out
// while the server waits for the panel (ms).
constexpr std::uint32_t kIdleDeadline = 10000;

std::string bytesText(std::uint32_t n) { return std::to_string(n) + " bytes"; }

// The version text of a file's record, as the line shows it: control characters
// become "?", trailing blanks go.
ShortString shownVersion(const ServedFile& f) {
  const std::string_view record(reinterpret_cast<const char*>(f.data.data()) + kRecordAt, kIdentificationRecordBytes);
  ShortString v = ParseIdentification(record).versionText;
  if (classOf(v) != IdentificationClass::FromRecord || v.size() < 2) return {};
  v.erase(0, 2);
  for (char& c : v)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

}  // namespace

void HandedOutParts::add(std::uint32_t from, std::uint32_t to) {
  if (from >= to) return;
  // The first range that ends at or after `from` is the first one the new part may join.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), from,
                             [](const auto& r, std::uint32_t at) { return r.second < at; });
  auto last = it;
  while (last != ranges_.end() && last->first <= to) {
    from = std::min(from, last->first);
    to = std::max(to, last->second);
    ++last;
  }
  it = ranges_.erase(it, last);
  ranges_.insert(it, {from, to});
}

std::uint32_t HandedOutParts::bytes() const {
  std::uint32_t n = 0;
  for (const auto& [from, to] : ranges_) n += to - from;
  return n;
}

ServedFile* FileServer::find(const std::string& name) {
  for (ServedFile& f : files_)
    if (f.used && f.name == name) return &f;
  return nullptr;
}

ServedFile* FileServer::freeSlot() {
  for (ServedFile& f : files_)
    if (!f.used) return &f;
  return nullptr;
}

bool FileServer::load(ServedFile& f) {
  FetchedFile got = folder_.fetch(f.name);
  switch (got.outcome) {
    case FetchedFile::Outcome::Loaded:
      f.data = std::move(got.data);
      f.size = static_cast<std::uint32_t>(f.data.size());
      return true;
    case FetchedFile::Outcome::TooLarge:
      f.state = ServedState::TooLarge;
      status_.setStatus(kTooLarge, 0, kAttrPlain);
      return false;
    case FetchedFile::Outcome::Missing:
      f.state = ServedState::NotFound;
      status_.setStatus(kNotFound, 0, kAttrPlain);
      return false;
    case FetchedFile::Outcome::Refused:
    case FetchedFile::Outcome::Unreadable: break;
  }
  // The panel hears "not found"; the record says what was refused, once per run.
  f.state = ServedState::NotFound;
  f.refused = got.outcome == FetchedFile::Outcome::Refused;
  status_.setStatus(kNotFound, 0, kAttrPlain);
  status_.addLine((f.refused ? "Refused \"" : "Not read \"") + escapedName(f.name) + "\": " + got.reason);
  status_.setStatus(f.refused ? "refused" : "error", 0, kAttrError);
  return false;
}

void FileServer::showNewName(const ServedFile& f) {
  if (f.state == ServedState::Loaded && f.size >= kRecordBearingSize) {
    if (const ShortString v = shownVersion(f); !v.empty()) {
      std::string name = escapedName(f.name);
      if (name.size() < kNameColumn) name.resize(kNameColumn, ' ');
      status_.replaceLine(name + "v" + v);
    }
  }
  switch (f.state) {
    case ServedState::TooLarge: status_.setStatus(kTooLarge, 0, kAttrPlain); break;
    case ServedState::NotFound: status_.setStatus(kNotFound, 0, kAttrPlain); break;
    case ServedState::Loaded: status_.setStatus(bytesText(f.size), 0, kAttrPlain); break;
  }
}

Bytes FileServer::answer(const files::ChunkRequest& request) {
  bool newName = false;
  if (!lastName_ || *lastName_ != request.name) {
    lastName_ = request.name;
    status_.addLine(escapedName(request.name));
    newName = true;
  }
  ServedFile* f = find(request.name);
  if (f != nullptr && newName) f->progress = 0;
  if (f == nullptr) {
    f = freeSlot();
    if (f == nullptr) {
      ++noRoomRequests_;
      status_.setStatus(kNoSpace, 0, kAttrPlain);
      return files::buildReply(0, 0, {});
    }
    *f = ServedFile{};
    f->used = true;
    f->name = request.name;
    // What could not be loaded has said so already.
    if (!load(*f)) newName = false;
  }
  if (newName) showNewName(*f);

  const bool served = f->state == ServedState::Loaded && files::chunkServed(request.offset, request.count, f->size);
  const std::span<const Byte> chunk =
      served ? std::span<const Byte>(f->data).subspan(request.offset, request.count) : std::span<const Byte>{};
  Bytes reply = files::buildReply(request.offset, f->size, chunk);
  if (served) {
    f->progress = std::min(f->size, f->progress + request.count);
    f->sent += request.count;
    f->handedOut.add(request.offset, request.offset + request.count);
    const auto percent = static_cast<std::uint32_t>(std::uint64_t{f->progress} * 100 / f->size);
    status_.setStatus(std::to_string(percent) + "% of " + bytesText(f->size), 0, kAttrPlain);
  }
  return reply;
}

void FileServer::serve(Link& link) {
  RunFlags& flags = link.flags();
  // The panel's messages carry no FF prefix and are handed on whole, marker included.
  // They come unasked: the parser finds their starts itself.
  const bool ffPrefix = link.replies().ffPrefixMode();
  link.setFfPrefixMode(false);
  link.listenForRequests(true);
  Bytes buffer;
  while (!flags.AbortRequested) {
    flags.Deadline = kIdleDeadline;
    buffer.clear();
    Byte b = 0;
    while (buffer.size() < kRequestBuffer && link.ReceiveByte(b)) buffer.push_back(b);
    if (const auto request = files::parseRequest(buffer)) link.SendFrame(answer(*request), 0);
    // A request the line left unfinished would wait for ever: nothing of ours clears
    // the parser before the panel asks again.
    if (!link.replies().accumulator().empty() && link.msSinceInput() >= files::kRequestSilenceMs)
      link.giveUpPartialFrame();
    link.Tick();
  }
  link.listenForRequests(false);
  link.setFfPrefixMode(ffPrefix);
}

std::string FileServer::summary() const {
  std::string served, missing, refused, tooLarge;
  std::uint64_t sent = 0;
  int servedCount = 0;
  const auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
  for (const ServedFile& f : files_) {
    if (!f.used) continue;
    const std::string name = escapedName(f.name);
    if (f.state == ServedState::TooLarge) {
      add(tooLarge, name);
    } else if (f.state == ServedState::NotFound) {
      add(f.refused ? refused : missing, name);
    } else {
      ++servedCount;
      sent += f.sent;
      const std::uint32_t percent =
          f.size == 0 ? 100 : static_cast<std::uint32_t>(std::uint64_t{f.handedOut.bytes()} * 100 / f.size);
      add(served, name + " " + std::to_string(percent) + "%");
    }
  }
  std::string line = "Files served: " + std::to_string(servedCount);
  if (!served.empty()) line += " (" + served + ")";
  line += ", " + std::to_string(sent) + " bytes";
  if (!missing.empty()) line += "; not found: " + missing;
  if (!refused.empty()) line += "; refused: " + refused;
  if (!tooLarge.empty()) line += "; too large: " + tooLarge;
  if (noRoomRequests_ > 0) line += "; no space in buffer: " + std::to_string(noRoomRequests_) + " requests";
  return line;
}

}  // namespace isp
