/*
 * Recovers requests from a stream of received bytes. RequestParser gathers bytes until the framing
 * in kind_ is complete and reports a request only when length, markers and check value agree; raw
 * and stuffed kinds pass each byte through as a request of its own. StuffedFrameParser is a
 * separate state machine that finds the opening zeros, undoes the zero escapes and checks the body
 * at the end mark. Positions here count from 0, and a rejected frame yields the same empty result
 * as an unfinished one.
 */
#include "link/request_parser.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "link/checksums.h"
#include "link/hex_text.h"

namespace isp {
namespace {

constexpr std::size_t kHexTextMax = 1024;  // the updater's own text buffer for these frames
constexpr std::array<Byte, 5> kSyncRequestHeader{0x04, 0x80, 0x00, 0x1B, 0x9C};

std::uint16_t word(Byte high, Byte low) { return static_cast<std::uint16_t>(high << 8 | low); }

std::span<const Byte> slice(const Bytes& a, std::size_t from, std::size_t end) {
  if (end <= from) return {};
  return std::span<const Byte>(a).subspan(from, end - from);
}

// Unlike slice this does no range check, so end must be neither below from nor past the content.
// Changing a can invalidate the view.
std::string_view chars(const Bytes& a, std::size_t from, std::size_t end) {
  return {reinterpret_cast<const char*>(a.data()) + from, end - from};
}

Bytes copyOf(std::span<const Byte> s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::optional<ReceivedRequest> RequestParser::feed(Byte b) {
  switch (kind_) {
    case FrameKind::RawFrame:
    case FrameKind::StuffedFrame: return ReceivedRequest{{b}, 0, 0};
    case FrameKind::HexTextFrame: {
      if (b == 0x00) acc_.clear();
      if (acc_.size() < kHexTextMax) acc_.push_back(b);
      if (b != 'X') return std::nullopt;
      auto request = unpackHexText();
      if (request) acc_.clear();
      return request;
    }
    default: break;
  }
  acc_.push_back(b);
  resynchronise();
  if (!complete()) return std::nullopt;
  auto request = unpack();
  acc_.clear();
  return request;
}

void RequestParser::resynchronise() {
  const auto misplaced = [&]() {
    const std::size_t n = acc_.size();
    switch (kind_) {
      case FrameKind::BusFrame16:
      case FrameKind::BusFrame8:
        return (n >= 1 && acc_[0] != 0xFF) || (n >= 2 && acc_[1] != 0xFF) ||
               (n >= 3 && acc_[2] == 0xFF);  // FF FF FF: the frame starts one later
      case FrameKind::SyncFrame: return (n >= 1 && acc_[0] != 0xFF) || (n >= 2 && acc_[1] != 'S');
      case FrameKind::Crc32Frame: return n >= 1 && acc_[0] != 0x00;
      case FrameKind::NullHeadFrame: return n >= 1 && acc_[0] == 0xFF;
      case FrameKind::TagFrame: return (n >= 1 && acc_[0] != 'Q') || (n >= 2 && acc_[1] != 'X');
      default: return false;
    }
  };
  while (misplaced()) acc_.erase(acc_.begin());
}

// The size the frame announces, once its length field has arrived. A size beyond
// what a frame can hold completes at once and fails, so noise never blocks the parser.
bool RequestParser::complete() const {
  const std::size_t n = acc_.size();
  std::size_t expected = 0;
  switch (kind_) {
    case FrameKind::BusFrame16:
      if (n < 5) return false;
      expected = acc_[4] + 7u;
      break;
    case FrameKind::BusFrame8:
      if (n < 4) return false;
      expected = acc_[3] + 4u;
      break;
    case FrameKind::SyncFrame:
      if (n < 5) return false;
      // Low byte first. The floor of 12 makes the parser wait for at least 13 bytes, the smallest
      // frame unpack accepts.
      expected = std::max<std::size_t>(word(acc_[4], acc_[3]), 12) + 1;  // plus the FF before "S"
      break;
    case FrameKind::Crc32Frame:
      if (n < 2) return false;
      expected = acc_[1] + 6u;
      break;
    case FrameKind::NullHeadFrame:
      if (n < 3) return false;
      expected = acc_[2] + 5u;
      break;
    case FrameKind::TagFrame:
      if (n < 4) return false;
      expected = word(acc_[2], acc_[3]) + 4u;
      break;
    default: return false;
  }
  return n >= expected || expected > kFrameMax;
}

std::optional<ReceivedRequest> RequestParser::unpack() const {
  const Bytes& a = acc_;
  const std::size_t n = a.size();
  // Called last in each condition, after the length tests have ensured that the two bytes exist.
  const auto sumWord = [&] { return word(a[n - 2], a[n - 1]); };
  switch (kind_) {
    case FrameKind::BusFrame16:
      // A length of 4 makes 11 bytes: FF at 5, payload at 6 to 8, sum in the last two. The exact
      // size is tested first because an oversized announcement arrives here with only a few bytes.
      if (n != a[4] + 7u || a[4] < 1 || a[5] != 0xFF || RolSum16(slice(a, 2, n - 2), kBusSumStart) != sumWord()) break;
      return ReceivedRequest{copyOf(slice(a, 6, n - 2)), word(a[2], a[3]), 0};
    case FrameKind::BusFrame8:
      // The length counts the 81 marker and the sum byte, so 2 means an empty payload.
      if (n != a[3] + 4u || a[3] < 2 || a[4] != 0x81 || Sum8(slice(a, 0, n - 1)) != a[n - 1]) break;
      return ReceivedRequest{copyOf(slice(a, 5, n - 1)), a[2], 0};
    case FrameKind::SyncFrame: {
      const std::uint16_t crc = crc16AugCcitt(slice(a, 1, n - 2));
      if (n != word(a[4], a[3]) + 1u || n < 13 || word(a[n - 1], a[n - 2]) != crc ||
          !std::equal(kSyncRequestHeader.begin(), kSyncRequestHeader.end(), a.begin() + 5)) {
        break;
      }
      return ReceivedRequest{copyOf(slice(a, 11, n - 2)), a[2], 0, a[10] == 0xFF};
    }
    case FrameKind::Crc32Frame: {
      // A length beyond a frame completes at two bytes: no check bytes to read yet.
      if (n != a[1] + 6u) break;
      // Only the top byte needs the cast: shifted by 24 as an int, a value of 0x80 or more would
      // reach the sign bit.
      const std::uint32_t sent =
          static_cast<std::uint32_t>(a[n - 4]) << 24 | a[n - 3] << 16 | a[n - 2] << 8 | a[n - 1];
      if (crc32Mpeg2(slice(a, 0, n - 4)) != sent) break;
      return ReceivedRequest{copyOf(slice(a, 2, n - 4)), 0, 0};
    }
    case FrameKind::NullHeadFrame:
      if (n != a[2] + 5u || a[0] != 0x00 || a[1] != 0x00 || a[2] < 1 || a[3] != 0xFF ||
          RolSum16(slice(a, 0, n - 2), kBusSumStart) != sumWord()) {
        break;
      }
      return ReceivedRequest{copyOf(slice(a, 4, n - 2)), 0, 0};
    case FrameKind::TagFrame:
      // The complement is taken as an int, so the cast back to 16 bits is needed for the
      // comparison. The smallest frame has 7 bytes: 'Q', 'X', two length bytes, the code byte and
      // two sum bytes.
      if (n != word(a[2], a[3]) + 4u || n < 7 || static_cast<std::uint16_t>(~RolSum16(slice(a, 4, n - 2), 0)) != sumWord()) {
        break;
      }
      return ReceivedRequest{copyOf(slice(a, 5, n - 2)), 0, a[4]};
    default: break;
  }
  return std::nullopt;
}

// NUL "FLW" NNN, 2N digits, two checksum digits, "X": 2N + 10 characters.
std::optional<ReceivedRequest> RequestParser::unpackHexText() const {
  const Bytes& a = acc_;
  const std::size_t n = a.size();
  if (n < 10 || a[0] != 0x00 || chars(a, 1, 4) != "FLW") return std::nullopt;
  const std::optional<std::uint16_t> count = ParseHex16(chars(a, 4, 7));
  if (!count || n != 2u * *count + 10) return std::nullopt;
  Bytes payload;
  for (std::size_t i = 0; i < *count; ++i) {
    const std::optional<std::uint16_t> value = ParseHex16(chars(a, 7 + 2 * i, 9 + 2 * i));
    if (!value) return std::nullopt;
    payload.push_back(static_cast<Byte>(*value));
  }
  if (HexByte(RolSum8(slice(a, 4, n - 3), kHexTextSumStart)) != chars(a, n - 3, n - 1)) return std::nullopt;
  return ReceivedRequest{std::move(payload), 0, 0};
}

void StuffedFrameParser::reset() {
  body_.clear();
  zeroRun_ = 0;
  inFrame_ = false;
  escape_ = false;
}

std::optional<Bytes> StuffedFrameParser::feed(Byte b) {
  if (!inFrame_) {
    zeroRun_ = b == 0x00 ? zeroRun_ + 1 : 0;
    if (zeroRun_ == 3) {
      // Clears what an earlier frame left in body_, and must come before inFrame_ is set because
      // reset turns it off.
      reset();
      inFrame_ = true;
    }
    return std::nullopt;
  }
  // A 00 in a frame is held back until the byte after it tells whether it was a data zero, the end
  // mark or a new opening.
  if (escape_) {
    escape_ = false;
    if (b == kStuffEscape) {
      body_.push_back(0x00);
    } else if (b == kStuffEnd) {
      return finish();
    } else {
      // 00 00 inside a frame can only be the opening of the next one.
      inFrame_ = false;
      zeroRun_ = b == 0x00 ? 2 : 0;
    }
    return std::nullopt;
  }
  if (b == 0x00) {
    escape_ = true;
  } else {
    body_.push_back(b);
  }
  // Length byte, up to 255 data bytes and two check bytes; anything longer is noise.
  if (body_.size() > 258) reset();
  return std::nullopt;
}

std::optional<Bytes> StuffedFrameParser::finish() {
  inFrame_ = false;
  zeroRun_ = 0;
  if (body_.empty()) return std::nullopt;
  if (unscramble_) {
    // The length byte at 0 is used as it came; the bytes after it are unscrambled before the
    // check, which therefore covers plain values.
    for (std::size_t i = 1; i < body_.size(); ++i) body_[i] = unscramble_(body_[i]);
  }
  const std::size_t m = body_[0];
  // An exact size match makes m + 1 and m + 2 valid indexes below. With m = 0 the result is an
  // empty payload, which is distinct from no frame.
  if (body_.size() != m + 3) return std::nullopt;
  const CheckPair check = checkPairOver(slice(body_, 0, m + 1), kStuffedCheckStart);
  if (check != CheckPair{body_[m + 1], body_[m + 2]}) return std::nullopt;
  return Bytes(body_.begin() + 1, body_.begin() + 1 + static_cast<std::ptrdiff_t>(m));
}

}  // namespace isp
