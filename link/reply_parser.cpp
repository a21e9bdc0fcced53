/*
 * Turns received serial bytes into reply payloads, one byte at a time. Hex text gathers in its own
 * buffer and the unframed kinds pass straight through; binary kinds collect in the accumulator,
 * where noise is dropped from the front, the announced length is awaited, the checks are made and
 * the payload is cut out. Unsolicited frames take a second path that looks again at the bytes of a
 * failed frame. The forward and prefix modes persist between calls and change how a Crc32Frame is
 * unpacked, so they must be set before its last byte arrives.
 */
#include "link/reply_parser.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "link/checksums.h"
#include "link/hex_text.h"

namespace isp {
namespace {

Bytes toVector(std::span<const Byte> s) { return Bytes(s.begin(), s.end()); }

std::uint16_t wordAt(const RxAccumulator& acc, std::size_t pos) {
  return static_cast<std::uint16_t>(acc[pos] << 8 | acc[pos + 1]);
}

// Removes an expected leading byte; a content without it loses everything.
void expectPrefix(Bytes& r, Byte prefix) {
  if (!r.empty() && r.front() == prefix) {
    r.erase(r.begin());
  } else {
    r.clear();
  }
}

}  // namespace

void RxAccumulator::dropFirst() {
  if (size_ == 0) return;
  std::copy(bytes_.begin() + 1, bytes_.begin() + static_cast<std::ptrdiff_t>(size_), bytes_.begin());
  --size_;
}

std::span<const Byte> RxAccumulator::range(std::size_t from, std::size_t to) const {
  // Clipping comes first, so a from past the end gives an empty span: with one byte held, range(2,
  // 1) is empty.
  to = std::min(to, size_);
  if (from < 1 || to < from) return {};
  return bytes().subspan(from - 1, to + 1 - from);
}

void ReplyParser::startRequest() {
  acc_.clear();
  rxByteCount_ = 0;
}

void ReplyParser::flushInput() {
  startRequest();
  textRx_.restart();
}

Bytes ReplyParser::feed(FrameKind kind, Byte b) {
  if (kind == FrameKind::HexTextFrame) return feedHexText(b);
  if (!isBinaryFramed(kind)) return {b};

  if (rxByteCount_ < 255) ++rxByteCount_;
  if (unsolicited_) return assembleUnsolicited(kind, std::span(&b, 1));
  acc_.push(b);
  // Length and marker bytes are read at fixed positions, so noise must be gone before complete
  // looks at them.
  resynchronise(kind);
  if (!complete(kind)) return {};
  Bytes delivered = intact(kind) ? unpack(kind) : Bytes{};
  acc_.clear();  // valid or not, a complete frame is used up
  return delivered;
}

// Each failed start loses its first byte for good, which keeps the loop finite, and the others
// return to the front of pending in their old order.
Bytes ReplyParser::assembleUnsolicited(FrameKind kind, std::span<const Byte> bytes) {
  Bytes delivered;
  std::deque<Byte> pending(bytes.begin(), bytes.end());
  while (!pending.empty()) {
    acc_.push(pending.front());
    pending.pop_front();
    resynchronise(kind);
    const bool hopeless = cannotComplete(kind);
    if (!hopeless && !complete(kind)) continue;
    if (!hopeless && intact(kind)) {
      const Bytes payload = unpack(kind);
      delivered.insert(delivered.end(), payload.begin(), payload.end());
      acc_.clear();
      continue;
    }
    // Its first byte was no frame start after all; a frame may begin at any later one.
    const std::span<const Byte> rest = acc_.range(2, acc_.size());
    pending.insert(pending.begin(), rest.begin(), rest.end());
    acc_.clear();
  }
  return delivered;
}

Bytes ReplyParser::lineSilent(FrameKind kind) {
  Bytes delivered;
  while (!acc_.empty()) {
    // A copy is needed because assembleUnsolicited refills the same accumulator. It may leave a
    // new partial frame there, at least one byte shorter, which the next round gives up in turn.
    const Bytes rest = toVector(acc_.range(2, acc_.size()));
    acc_.clear();
    const Bytes found = assembleUnsolicited(kind, rest);
    delivered.insert(delivered.end(), found.begin(), found.end());
  }
  return delivered;
}

void ReplyParser::resynchronise(FrameKind kind) {
  // One byte alone, or none, still counts as a possible start. FF FF FF loses its first byte, so
  // the last two FF become the opening.
  const auto busStart = [&] {
    const std::size_t len = acc_.size();
    const bool notFfFf = len >= 2 && !(acc_[1] == 0xFF && acc_[2] == 0xFF);
    const bool threeFf = len >= 3 && acc_[1] == 0xFF && acc_[2] == 0xFF && acc_[3] == 0xFF;
    return !(notFfFf || threeFf);
  };
  switch (kind) {
    case FrameKind::BusFrame16:
    case FrameKind::BusFrame8:
      while (!busStart()) acc_.dropFirst();
      break;
    case FrameKind::SyncFrame:
      // A reply opens with "S" and the address with bit 7 set; judged only once seven
      // bytes are in, so a short frame start is never taken for noise.
      while (acc_.size() >= 7 && !(acc_[1] == 'S' && (acc_[2] & 0x80) != 0)) acc_.dropFirst();
      break;
    case FrameKind::Crc32Frame:
      while (!acc_.empty() && acc_[1] != 0x00) acc_.dropFirst();
      break;
    case FrameKind::NullHeadFrame:
      while (!acc_.empty() && acc_[1] == 0xFF) acc_.dropFirst();
      break;
    default:
      break;
  }
}

bool ReplyParser::complete(FrameKind kind) const {
  const std::size_t len = acc_.size();
  if (len < 6) return false;
  switch (kind) {
    case FrameKind::BusFrame16:
      // The length byte wraps: a frame announcing 249 or more completes at once and fails.
      return len >= 7 && len >= static_cast<std::size_t>((acc_[5] + 7) % 256);
    case FrameKind::BusFrame8:
      // Wraps like the 16-bit form: 252 gives 0, so the frame completes at six bytes and fails the
      // eight-byte minimum in intact.
      return len >= static_cast<std::size_t>((acc_[4] + 4) % 256);
    case FrameKind::SyncFrame: {
      // Low byte first. A longer announcement is cut to 255, the most the accumulator holds, so it
      // still completes.
      const std::size_t frameLength = std::min<std::size_t>(255, acc_[4] * 256u + acc_[3]);
      return len >= 7 && len >= frameLength;
    }
    case FrameKind::Crc32Frame:
      // A length byte above 249 never completes; the next request empties the accumulator.
      return len >= 7 && len >= acc_[2] + 6u;
    case FrameKind::NullHeadFrame:
      return len >= 7 && len >= acc_[3] + 5u;
    default:
      return false;
  }
}

bool ReplyParser::cannotComplete(FrameKind kind) const {
  const std::size_t len = acc_.size();
  switch (kind) {
    // 249 + 6 is 255 and still fits; 250 + 6 is 256 and never will.
    case FrameKind::Crc32Frame: return len >= 2 && acc_[2] + 6u > RxAccumulator::kCapacity;
    case FrameKind::NullHeadFrame: return len >= 3 && acc_[3] + 5u > RxAccumulator::kCapacity;
    default: return false;  // the other lengths wrap or are limited: every start completes
  }
}

bool ReplyParser::intact(FrameKind kind) const {
  const std::size_t len = acc_.size();
  switch (kind) {
    case FrameKind::BusFrame16:
      // The sum skips the two opening FF. A length of 3 is the smallest that leaves a payload
      // byte: FF, the byte not handed on, then one at position 8.
      return RolSum16(acc_.range(3, len - 2), kBusSumStart) == wordAt(acc_, len - 1) && acc_[5] >= 3 &&
             acc_[6] == 0xFF;
    case FrameKind::BusFrame8: return len >= 8 && Sum8(acc_.range(1, len - 1)) == acc_[len];
    case FrameKind::SyncFrame: {
      const std::uint16_t crc = crc16AugCcitt(acc_.range(1, len - 2));
      return len >= 8 && acc_[len - 1] == static_cast<Byte>(crc) && acc_[len] == static_cast<Byte>(crc >> 8);
    }
    case FrameKind::Crc32Frame: {
      std::uint32_t sent = 0;
      for (std::size_t pos = len - 3; pos <= len; ++pos) sent = sent << 8 | acc_[pos];
      return crc32Mpeg2(acc_.range(1, len - 4)) == sent;
    }
    case FrameKind::NullHeadFrame:
      return RolSum16(acc_.range(1, len - 2), kBusSumStart) == wordAt(acc_, len - 1) && acc_[4] == 0xFF;
    default: return false;
  }
}

Bytes ReplyParser::unpack(FrameKind kind) {
  switch (kind) {
    case FrameKind::BusFrame16: return unpackBusFrame16();
    case FrameKind::BusFrame8: return unpackBusFrame8();
    case FrameKind::SyncFrame: return unpackSyncFrame();
    case FrameKind::Crc32Frame: return unpackCrc32Frame();
    case FrameKind::NullHeadFrame: return unpackNullHeadFrame();
    default: return {};
  }
}

// The unpackers take an intact frame.
Bytes ReplyParser::unpackBusFrame16() const {
  return toVector(acc_.range(8, acc_[5] + 5u));  // the first byte after FF is not handed on
}

Bytes ReplyParser::unpackBusFrame8() const {
  return toVector(acc_.range(7, acc_.size() - 1));  // the 81 marker and the byte after it stay behind
}

Bytes ReplyParser::unpackSyncFrame() const {
  const std::size_t len = acc_.size();
  const Bytes r = toVector(acc_.range(6, len - 2));  // after "S", address, length and head byte
  if (r.size() == 1 && r[0] == kSyncAcceptContent) return {kAccepted};
  if (r.size() == 2 && r[0] == kSyncRefusalLead) return {kRefused};
  // The size test guarantees that r[5] exists. Status 'Y' puts 0x56 before the data and 'W' adds
  // FF after it; with other values the data stays as sent.
  if (r.size() >= 6 && std::equal(kSyncStatusHeader.begin(), kSyncStatusHeader.end(), r.begin())) {
    const Byte status = r[5];
    Bytes data(r.begin() + 6, r.end());
    if (status == 'Y') data.insert(data.begin(), 0x56);
    if (status == 'W') data.push_back(0xFF);
    return data;
  }
  return {};
}

Bytes ReplyParser::unpackCrc32Frame() {
  const std::size_t len = acc_.size();
  Bytes r = toVector(acc_.range(3, len - 4));
  // Prefixes come off outermost first: kFfPrefix, the forward prefix, then a second kFfPrefix. One
  // mismatch empties r and the later steps leave it empty, though the forward mode is still reset
  // below.
  if (ffPrefixMode_) expectPrefix(r, kFfPrefix);
  if (forwardMode_ != ForwardMode::Direct) {
    expectPrefix(r, forwardMode_ == ForwardMode::ViaE1 ? kForwardPrefixE1 : kForwardPrefixE2);
    if (ffPrefixMode_) expectPrefix(r, kFfPrefix);
  }
  forwardMode_ = ForwardMode::Direct;  // a valid reply answers the forwarded request

  if (r.empty()) return {};
  if (r.size() == 1) return {kAccepted};
  lastReplyCode_ = r[0];
  if (wholeCrc32Content_) return r;
  return Bytes(r.begin() + 1, r.end());
}

Bytes ReplyParser::unpackNullHeadFrame() {
  const std::size_t len = acc_.size();
  // With 3 in the length byte the frame has 8 bytes and the content is positions 5 and 6: the
  // reply code and one payload byte.
  const Bytes r = toVector(acc_.range(5, len - 2));
  if (r.empty()) return {};
  if (r.size() == 1) return {kAccepted};
  lastReplyCode_ = r[0];
  return Bytes(r.begin() + 1, r.end());
}

Bytes ReplyParser::feedHexText(Byte b) {
  textRx_.feed(b);
  const std::size_t count = textRx_.count();
  if (count < 9 || textRx_.at(1) != 0x00 || textRx_.at(2) != 'f' || textRx_.at(3) != 'l' ||
      textRx_.at(count) != 'X') {
    return {};
  }
  const std::optional<std::uint16_t> n = ParseHex16(textRx_.text(4, 6));
  // N = 2 needs 13 characters: three in front, three count digits, four data digits, two check
  // digits and 'X'. An early 'X' fails here and collection goes on.
  if (!n || count != 2u * *n + 9) return {};
  Bytes data;
  for (std::size_t i = 1; i <= *n; ++i) {
    const std::optional<std::uint16_t> digit = ParseHex16(textRx_.text(2 * i + 5, 2 * i + 6));
    if (!digit) return {};
    if (data.size() < kFrameMax) data.push_back(static_cast<Byte>(*digit));
  }
  // The sum runs over the count and data digits as characters, not over the decoded bytes.
  const std::string_view digits = textRx_.text(4, 2u * *n + 6);
  const Byte sum = RolSum8(std::span(reinterpret_cast<const Byte*>(digits.data()), digits.size()), kHexTextSumStart);
  if (HexByte(sum) != textRx_.text(count - 2, count - 1)) return {};
  return data;
}

}  // namespace isp
