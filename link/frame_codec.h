#pragma once
// Building the bytes of every framing: requests as the updater sends them, and the
// replies a device sends back (the device simulator builds those with the same code).
// Pure functions; parsing lives in reply_parser.h (updater side) and
// request_parser.h (device side).
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "link/frame_kind.h"
#include "platform/bytes.h"

namespace isp {

// A built frame. Like every byte string exchanged with a device it holds at most
// 255 bytes: a payload too long for its framing loses its tail, checksum included,
// so callers keep payload plus overhead within kFrameMax.
using IspFrame = Bytes;
constexpr std::size_t kFrameMax = 255;

// Where a frame goes: the bus or card address carried by the bus framings, and the
// device type (it picks the code byte of a TagFrame).
struct FrameTarget {
  std::uint16_t targetAddress = 0;
  std::uint16_t deviceType = 0;
};

// 0, 1 or 2: the write mode of the last Crc32Frame data write; 1 and 2 mean the
// request carried an E1 or E2 forwarding prefix and the reply carries it too.
enum class ForwardMode : std::uint8_t { Direct = 0, ViaE1 = 1, ViaE2 = 2 };
constexpr Byte kFfPrefix = 0xFF;
constexpr Byte kForwardPrefixE1 = 0xE1;
constexpr Byte kForwardPrefixE2 = 0xE2;

// Reply payload bytes the updater hands on in place of the short SyncFrame,
// Crc32Frame and NullHeadFrame replies.
constexpr Byte kAccepted = 0x2B;  // "+"
constexpr Byte kRefused = 0x2D;   // "-"

// ---- Requests --------------------------------------------------------------------

IspFrame buildBusFrame16(std::span<const Byte> payload, std::uint16_t targetAddress);
IspFrame buildBusFrame8(std::span<const Byte> payload, std::uint16_t targetAddress);
IspFrame buildSyncFrame(std::span<const Byte> payload, std::uint16_t targetAddress);
IspFrame buildCrc32Frame(std::span<const Byte> payload);
IspFrame buildNullHeadFrame(std::span<const Byte> payload);
IspFrame buildHexTextFrame(std::span<const Byte> payload);
IspFrame buildTagFrame(std::span<const Byte> payload, Byte code);

// The request frame of a kind, as SendFrame writes it. A StuffedFrame is several
// writes and may be scrambled, so it comes from buildStuffedFrame; asked for here,
// the payload is returned as it is, the way each piece of a stuffed block leaves.
// A TagFrame for a type without a tag code carries code 0.
IspFrame buildRequest(FrameKind kind, std::span<const Byte> payload, const FrameTarget& target);

// ---- Stuffed data blocks -----------------------------------------------------------

// Maps each plain byte to the byte on the wire (the stream scrambler); empty = identity.
using ByteScrambler = std::function<Byte(Byte)>;

// The output leaves in pieces: one is cut whenever the data part has grown beyond
// 248 bytes, so a 255-byte block makes two or three writes. Each piece is written as
// a RawFrame; for a block forwarded to a sub-device the caller prefixes the last
// piece with E1 and writes it again as a block. Blocks longer than 255 bytes are cut
// to 255 (their length travels in one byte). scramble is called once per scrambled
// byte in wire order: the data bytes, then the two check bytes.
std::vector<Bytes> buildStuffedFrame(std::span<const Byte> block, const ByteScrambler& scramble = {});

// The same layout in one piece and unscrambled, as HID chains carry it.
Bytes stuffedLayout(std::span<const Byte> block);

constexpr Byte kStuffEscape = 0x55;  // "U": 00 U is a data byte 00
constexpr Byte kStuffEnd = 0x69;     // "i": 00 i ends the frame
constexpr std::size_t kStuffedPieceLimit = 248;

// ---- Replies (the device side) --------------------------------------------------
//
// content is what the updater's parser finds between the framing bytes. What it
// then hands on depends on the kind:
//   BusFrame16    content[1..] (content[0] is skipped); content needs two bytes at least
//   BusFrame8     content[1..] likewise; the frame needs one byte after content[0]
//   SyncFrame     "@" -> "+"; "A"x -> "-"; syncStatusContent(s, d) -> d, "Y": 56 d, "W": d FF
//   Crc32Frame    prefixes checked (crc32ReplyContent); one byte -> "+"; else code, then the rest
//   NullHeadFrame one byte -> "+"; else code, then the rest
//   HexTextFrame  the data itself
// TagFrame, StuffedFrame and RawFrame replies are the content itself. `syncHead` is
// the contract's head byte of SyncFrame replies.
IspFrame buildReply(FrameKind kind, std::span<const Byte> content, std::uint16_t address, Byte syncHead);

// "S", address with bit 7, length, head byte, content, CRC-16 (low byte first).
IspFrame buildSyncReply(std::span<const Byte> content, std::uint16_t address, Byte head);
// NUL "fl" NNN digits checksum "X".
IspFrame buildHexTextReply(std::span<const Byte> data);

// The SyncFrame reply header before a status letter.
constexpr std::array<Byte, 5> kSyncStatusHeader{0x90, 0x00, 0x1B, 0x9C, 0x7F};
constexpr Byte kSyncAcceptContent = '@';
constexpr Byte kSyncRefusalLead = 'A';
Bytes syncStatusContent(Byte status, std::span<const Byte> data);

// The prefixes the updater expects of a Crc32Frame reply, in front of body:
// FF when ffPrefix; then for a forwarded request E1 or E2 and, with ffPrefix, FF again.
Bytes crc32ReplyContent(std::span<const Byte> body, bool ffPrefix, ForwardMode mode);

}  // namespace isp
