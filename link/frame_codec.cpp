/*
 * Wraps payloads in the header, length and checksum of each framing, for requests and for device
 * replies. buildRequest and buildReply pick the builder by kind, and kinds without a builder there
 * pass the payload through unchanged. The framings differ in what the length counts, where the
 * checksum starts and which of its bytes goes first, so these details cannot be carried from one
 * builder to another. The single-frame builders end in capped, while stuffed blocks limit their
 * data first and may leave in several pieces.
 */
#include "link/frame_codec.h"

#include <algorithm>

#include "link/checksums.h"
#include "link/hex_text.h"

namespace isp {
namespace {

Byte hi(std::uint16_t v) { return static_cast<Byte>(v >> 8); }
Byte lo(std::uint16_t v) { return static_cast<Byte>(v); }

void append(Bytes& out, std::span<const Byte> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

IspFrame capped(Bytes frame) {
  if (frame.size() > kFrameMax) frame.resize(kFrameMax);
  return frame;
}

// FF FF, two header bytes, n + 1, FF, payload, RolSum16 over everything after FF FF.
IspFrame wordSumFrame(Byte head1, Byte head2, std::span<const Byte> payload) {
  // The length byte counts the FF after it as well: a 5-byte payload gives 6.
  Bytes f{0xFF, 0xFF, head1, head2, static_cast<Byte>(payload.size() + 1), 0xFF};
  append(f, payload);
  const std::uint16_t sum = RolSum16(std::span<const Byte>(f).subspan(2), kBusSumStart);
  f.push_back(hi(sum));
  f.push_back(lo(sum));
  return capped(std::move(f));
}

// NUL, tag, "0" NN, data digits, checksum digits over length and data digits, "X".
IspFrame hexTextFrame(std::string_view tag, std::span<const Byte> data) {
  Bytes f{0x00};
  appendText(f, tag);
  // The sum starts here, so NUL and the tag stay outside it and the length digits are inside.
  const std::size_t sumFrom = f.size();
  appendText(f, "0" + HexByte(static_cast<Byte>(data.size())));
  for (Byte b : data) appendText(f, HexByte(b));
  const Byte sum = RolSum8(std::span<const Byte>(f).subspan(sumFrom), kHexTextSumStart);
  appendText(f, HexByte(sum));
  f.push_back('X');
  return capped(std::move(f));
}

// Appends a byte and, when it is 00, the "U" that marks it as data.
void appendStuffed(Bytes& out, Byte b) {
  out.push_back(b);
  // Without the mark, data 00 69 would read as the end of the frame; it travels as 00 55 69.
  if (b == 0x00) out.push_back(kStuffEscape);
}

std::vector<Bytes> stuffed(std::span<const Byte> block, const ByteScrambler& scramble, bool split) {
  // Cut before the length byte and the check are made, so both describe the bytes that really
  // travel.
  const std::span<const Byte> data = block.first(std::min(block.size(), kFrameMax));
  const auto scr = [&](Byte b) { return scramble ? scramble(b) : b; };
  std::vector<Bytes> pieces;
  Bytes out{0x00, 0x00, 0x00};
  CheckPair check = kStuffedCheckStart;
  const Byte length = static_cast<Byte>(data.size());
  appendStuffed(out, length);  // the length byte is never scrambled
  check.add(length);
  for (Byte b : data) {
    // Stuffing looks at the scrambled byte: a plain 41 that scrambles to 00 gets the mark, a plain
    // 00 that scrambles to something else does not. The mark itself is not scrambled.
    appendStuffed(out, scr(b));
    check.add(b);  // the check covers the plain bytes
    // Tested after a whole byte with its mark, so 00 55 is never split between pieces and a cut
    // piece holds 249 or 250 bytes. With 255 data bytes and no 00 on the wire, the first cut comes
    // after 245 of them (4 bytes stand in front), leaving 10 for the last piece.
    if (split && out.size() > kStuffedPieceLimit) {
      pieces.push_back(std::move(out));
      out.clear();
    }
  }
  // The check bytes can be 00 too, so they are stuffed like data. c1 must go first, as a scrambler
  // may change with each call.
  appendStuffed(out, scr(check.c1));
  appendStuffed(out, scr(check.c2));
  // The end pair is neither scrambled nor stuffed; a mark after this 00 would turn it into data.
  out.push_back(0x00);
  out.push_back(kStuffEnd);
  pieces.push_back(std::move(out));
  return pieces;
}

}  // namespace

IspFrame buildBusFrame16(std::span<const Byte> payload, std::uint16_t targetAddress) {
  return wordSumFrame(hi(targetAddress), lo(targetAddress), payload);
}

IspFrame buildNullHeadFrame(std::span<const Byte> payload) { return wordSumFrame(0x00, 0x00, payload); }

IspFrame buildBusFrame8(std::span<const Byte> payload, std::uint16_t targetAddress) {
  // Single-byte bus: addresses beyond its range go to 0.
  const Byte address = targetAddress < 256 ? static_cast<Byte>(targetAddress) : 0;
  // The length counts the payload, the 81 and the checksum: 3 payload bytes give 5.
  Bytes f{0xFF, 0xFF, address, static_cast<Byte>(payload.size() + 2), 0x81};
  append(f, payload);
  // The sum is taken over the whole frame so far, including the FF FF that wordSumFrame leaves
  // out.
  f.push_back(Sum8(f));
  return capped(std::move(f));
}

IspFrame buildSyncFrame(std::span<const Byte> payload, std::uint16_t targetAddress) {
  // L counts "S" through the CRC; frames stay below 256 bytes, so its high byte is 0.
  const Byte length = static_cast<Byte>(payload.size() + 12);
  // Only seven address bits fit, and the last header byte tells the ranges apart: address 5 goes
  // out as 05 with 7F, address 130 as 02 with FF.
  Bytes f{0xFF, 'S', static_cast<Byte>(targetAddress & 0x7F), length, 0x00, 0x04, 0x80, 0x00, 0x1B, 0x9C,
          static_cast<Byte>(targetAddress < 127 ? 0x7F : 0xFF)};
  append(f, payload);
  const std::uint16_t crc = crc16AugCcitt(std::span<const Byte>(f).subspan(1));
  f.push_back(lo(crc));
  f.push_back(hi(crc));
  return capped(std::move(f));
}

IspFrame buildCrc32Frame(std::span<const Byte> payload) {
  Bytes f{0x00, static_cast<Byte>(payload.size())};
  append(f, payload);
  const std::uint32_t crc = crc32Mpeg2(f);
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<Byte>(crc >> shift));
  return capped(std::move(f));
}

IspFrame buildHexTextFrame(std::span<const Byte> payload) { return hexTextFrame("FLW", payload); }

IspFrame buildTagFrame(std::span<const Byte> payload, Byte code) {
  // Counts the code, the payload and the two sum bytes: a 4-byte payload gives 7.
  const auto length = static_cast<std::uint16_t>(payload.size() + 3);
  Bytes f{'Q', 'X', hi(length), lo(length), code};
  append(f, payload);
  // The sum starts at the code, leaving out "QX" and the length, and is sent with all its bits
  // inverted.
  const std::uint16_t sum = static_cast<std::uint16_t>(RolSum16(std::span<const Byte>(f).subspan(4), 0) ^ 0xFFFF);
  f.push_back(hi(sum));
  f.push_back(lo(sum));
  return capped(std::move(f));
}

IspFrame buildRequest(FrameKind kind, std::span<const Byte> payload, const FrameTarget& target) {
  switch (kind) {
    case FrameKind::BusFrame16: return buildBusFrame16(payload, target.targetAddress);
    case FrameKind::BusFrame8: return buildBusFrame8(payload, target.targetAddress);
    case FrameKind::SyncFrame: return buildSyncFrame(payload, target.targetAddress);
    case FrameKind::Crc32Frame: return buildCrc32Frame(payload);
    case FrameKind::NullHeadFrame: return buildNullHeadFrame(payload);
    case FrameKind::HexTextFrame: return buildHexTextFrame(payload);
    case FrameKind::TagFrame: return buildTagFrame(payload, tagFrameCode(target.deviceType).value_or(0));
    case FrameKind::RawFrame:
    case FrameKind::StuffedFrame: break;
  }
  return capped(Bytes(payload.begin(), payload.end()));
}

std::vector<Bytes> buildStuffedFrame(std::span<const Byte> block, const ByteScrambler& scramble) {
  return stuffed(block, scramble, true);
}

// Without splitting there is exactly one piece, even for an empty block, so front() is the whole
// layout. It is not capped and can exceed kFrameMax.
Bytes stuffedLayout(std::span<const Byte> block) { return stuffed(block, {}, false).front(); }

IspFrame buildSyncReply(std::span<const Byte> content, std::uint16_t address, Byte head) {
  // The 7 are "S", the address, two length bytes, the head and two CRC bytes.
  const auto length = static_cast<std::uint16_t>(content.size() + 7);
  Bytes f{'S', static_cast<Byte>(address | 0x80), lo(length), hi(length), head};
  append(f, content);
  // No FF leads a reply, so the CRC takes the buffer from its first byte, which is "S" as in a
  // request.
  const std::uint16_t crc = crc16AugCcitt(f);
  f.push_back(lo(crc));
  f.push_back(hi(crc));
  return capped(std::move(f));
}

IspFrame buildHexTextReply(std::span<const Byte> data) { return hexTextFrame("fl", data); }

IspFrame buildReply(FrameKind kind, std::span<const Byte> content, std::uint16_t address, Byte syncHead) {
  switch (kind) {
    case FrameKind::SyncFrame: return buildSyncReply(content, address, syncHead);
    case FrameKind::HexTextFrame: return buildHexTextReply(content);
    case FrameKind::BusFrame16:
    case FrameKind::BusFrame8:
    case FrameKind::Crc32Frame:
    // These kinds are framed alike in both directions. The device type matters only to a TagFrame,
    // so 0 will do.
    case FrameKind::NullHeadFrame: return buildRequest(kind, content, FrameTarget{address, 0});
    case FrameKind::TagFrame:
    case FrameKind::RawFrame:
    case FrameKind::StuffedFrame: break;
  }
  return capped(Bytes(content.begin(), content.end()));
}

Bytes syncStatusContent(Byte status, std::span<const Byte> data) {
  Bytes r(kSyncStatusHeader.begin(), kSyncStatusHeader.end());
  r.push_back(status);
  append(r, data);
  return r;
}

Bytes crc32ReplyContent(std::span<const Byte> body, bool ffPrefix, ForwardMode mode) {
  Bytes r;
  if (ffPrefix) r.push_back(kFfPrefix);
  // With ffPrefix, a ViaE1 reply starts FF E1 FF and a direct one just FF; without it they start
  // with E1 and with the body.
  if (mode != ForwardMode::Direct) {
    r.push_back(mode == ForwardMode::ViaE1 ? kForwardPrefixE1 : kForwardPrefixE2);
    if (ffPrefix) r.push_back(kFfPrefix);
  }
  append(r, body);
  return r;
}

}  // namespace isp
