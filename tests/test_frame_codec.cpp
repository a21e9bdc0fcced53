/*
 * Checks the link framings in both directions, first against literal bytes and then builder
 * against parser. On the host side buildRequest makes the wire bytes and a ReplyParser takes the
 * answer one byte at a time; on the device side buildReply answers and a RequestParser reads the
 * requests. Parsers keep state between bytes, such as a half-collected frame, the last reply code
 * and a one-shot forward mode, so many cases start with a new one, and others show what
 * startRequest, flushInput or lineSilent does to that state. Damaged input must yield nothing, and
 * a good frame after it must still come through.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/checksums.h"
#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "link/frame_codec.h"
#include "link/frame_kind.h"
#include "link/hex_text.h"
#include "link/reply_parser.h"
#include "link/request_parser.h"

namespace isp {
namespace {

// Feeds every byte and collects everything the parser hands on.
Bytes feedAll(ReplyParser& parser, FrameKind kind, const Bytes& wire) {
  Bytes delivered;
  for (Byte b : wire) {
    // Joining the results hides which byte released what, so the tests of timing call feed
    // directly.
    const Bytes out = parser.feed(kind, b);
    delivered.insert(delivered.end(), out.begin(), out.end());
  }
  return delivered;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<ReceivedRequest> feedRequests(RequestParser& parser, const Bytes& wire) {
  std::vector<ReceivedRequest> got;
  for (Byte b : wire) {
    // The optional is set once per finished request, so a request with an empty payload is counted
    // too.
    if (auto r = parser.feed(b)) got.push_back(*r);
  }
  return got;
}

// A stateful byte scrambler and its inverse, standing in for the stream scrambler.
struct TestScrambler {
  // The next state depends on the plain byte, which both directions know, so two ends stay in step
  // only while they handle the same bytes in the same order. From 0x5A, plain 0x10 goes out as
  // 0x4A and the state becomes 0xD3.
  Byte state = 0x5A;
  // Keeps the order of calls, so a test can tell which bytes were scrambled and which were not.
  std::vector<Byte> plainSeen;
  Byte scramble(Byte p) {
    plainSeen.push_back(p);
    const Byte c = p ^ state;
    state = static_cast<Byte>(state * 5 + p + 1);
    return c;
  }
  Byte unscramble(Byte c) {
    const Byte p = c ^ state;
    // Must follow the recovery of p and match the update in scramble, or later bytes come out
    // wrong.
    state = static_cast<Byte>(state * 5 + p + 1);
    return p;
  }
};

// ---- Which framing a device type speaks ------------------------------------------------

TEST(FrameKindTable, RequestAndReplyKindPerType) {
  struct Case {
    std::uint16_t type;
    bool directRs;
    FrameKind request;
    FrameKind reply;
  };
  // directRs reaches only the request side: replyFrameKind takes no such flag, and the tagged
  // types 94, 95 and 129 are answered raw. Neighbours such as 165, 169 and 227 pin where each
  // group of types ends.
  const Case cases[] = {
      {189, false, FrameKind::BusFrame16, FrameKind::RawFrame},
      {192, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {193, false, FrameKind::BusFrame16, FrameKind::BusFrame16},
      {199, false, FrameKind::BusFrame16, FrameKind::BusFrame16},
      {207, false, FrameKind::BusFrame16, FrameKind::BusFrame16},
      {30199, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {159, false, FrameKind::BusFrame8, FrameKind::BusFrame8},
      {190, false, FrameKind::SyncFrame, FrameKind::SyncFrame},
      {191, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {217, false, FrameKind::SyncFrame, FrameKind::SyncFrame},
      {225, false, FrameKind::SyncFrame, FrameKind::SyncFrame},
      {226, false, FrameKind::SyncFrame, FrameKind::SyncFrame},
      {227, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {165, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {166, false, FrameKind::Crc32Frame, FrameKind::Crc32Frame},
      {168, false, FrameKind::Crc32Frame, FrameKind::Crc32Frame},
      {169, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {208, false, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame},
      {209, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {210, false, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame},
      {214, false, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame},
      {215, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {228, false, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame},
      {232, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {233, false, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame},
      {238, false, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame},
      {239, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {24, false, FrameKind::HexTextFrame, FrameKind::HexTextFrame},
      {86, false, FrameKind::HexTextFrame, FrameKind::HexTextFrame},
      {94, false, FrameKind::TagFrame, FrameKind::RawFrame},
      {95, false, FrameKind::TagFrame, FrameKind::RawFrame},
      {129, false, FrameKind::TagFrame, FrameKind::RawFrame},
      {94, true, FrameKind::RawFrame, FrameKind::RawFrame},
      {129, true, FrameKind::RawFrame, FrameKind::RawFrame},
      {166, true, FrameKind::Crc32Frame, FrameKind::Crc32Frame},  // the box only concerns tagged types
      {96, false, FrameKind::RawFrame, FrameKind::RawFrame},
      {0, false, FrameKind::RawFrame, FrameKind::RawFrame},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestFrameKind(c.type, c.directRs), c.request) << c.type << " direct=" << c.directRs;
    EXPECT_EQ(replyFrameKind(c.type), c.reply) << c.type;
  }
  EXPECT_EQ(tagFrameCode(94), Byte{0x01});
  EXPECT_EQ(tagFrameCode(95), Byte{0x03});
  EXPECT_EQ(tagFrameCode(129), Byte{0x03});
  EXPECT_EQ(tagFrameCode(96), std::nullopt);
}

// ---- Requests: the bytes on the wire -------------------------------------------------------

TEST(RequestLayout, EveryFramingByteForByte) {
  struct Case {
    const char* name;
    FrameKind kind;
    Bytes payload;
    FrameTarget target;
    Bytes wire;
  };
  // The lengths differ in what they count. BusFrame16 counts its FF marker and the payload, 1 + 2
  // = 03. BusFrame8 counts 81, payload and checksum, 1 + 1 + 1 = 03. SyncFrame sends the low
  // length byte first and leaves out the leading FF, so 14 bytes announce 0D 00. TagFrame counts
  // everything after the length field, 4 for one payload byte. NullHeadFrame carries no address,
  // so the target 0x0123 does not show up.
  const Case cases[] = {
      {"BusFrame16", FrameKind::BusFrame16, {0x10, 0x20}, {0x0123, 199},
       {0xFF, 0xFF, 0x01, 0x23, 0x03, 0xFF, 0x10, 0x20, 0xE3, 0x0C}},
      {"BusFrame8 to 0x12", FrameKind::BusFrame8, {0x7A}, {0x12, 159}, {0xFF, 0xFF, 0x12, 0x03, 0x81, 0x7A, 0x0E}},
      {"BusFrame8 beyond 255 goes to 0", FrameKind::BusFrame8, {0x01, 0x02}, {300, 159},
       {0xFF, 0xFF, 0x00, 0x04, 0x81, 0x01, 0x02, 0x86}},
      {"SyncFrame to 127", FrameKind::SyncFrame, {0xAA}, {127, 190},
       {0xFF, 0x53, 0x7F, 0x0D, 0x00, 0x04, 0x80, 0x00, 0x1B, 0x9C, 0xFF, 0xAA, 0x44, 0x9C}},
      {"SyncFrame to 126", FrameKind::SyncFrame, {0xAA}, {126, 190},
       {0xFF, 0x53, 0x7E, 0x0D, 0x00, 0x04, 0x80, 0x00, 0x1B, 0x9C, 0x7F, 0xAA, 0x99, 0xE8}},
      {"Crc32Frame", FrameKind::Crc32Frame, {0x59}, {0, 166}, {0x00, 0x01, 0x59, 0x3F, 0x23, 0xE7, 0xD4}},
      {"NullHeadFrame", FrameKind::NullHeadFrame, {0x59}, {0x0123, 208},
       {0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFF, 0x59, 0x6F, 0xA0}},
      {"HexTextFrame", FrameKind::HexTextFrame, {0x41}, {0, 24},
       {0x00, 0x46, 0x4C, 0x57, 0x30, 0x30, 0x31, 0x34, 0x31, 0x41, 0x32, 0x58}},
      {"TagFrame type 94", FrameKind::TagFrame, {0x59}, {0, 94}, {0x51, 0x58, 0x00, 0x04, 0x01, 0x59, 0xFF, 0x49}},
      {"TagFrame type 95", FrameKind::TagFrame, {0x59}, {0, 95}, {0x51, 0x58, 0x00, 0x04, 0x03, 0x59, 0xFF, 0x41}},
      {"RawFrame", FrameKind::RawFrame, {0x00, 0x59, 0xFF}, {7, 1}, {0x00, 0x59, 0xFF}},
  };
  for (const Case& c : cases) EXPECT_EQ(buildRequest(c.kind, c.payload, c.target), c.wire) << c.name;
}

TEST(RequestLayout, EmptyPayloadsStillCarryTheirFraming) {
  // The checksum covers the length digits only, not the NUL or FLW. The explicit 7 is needed
  // because a plain literal would end at its leading NUL.
  EXPECT_EQ(buildHexTextFrame({}), toBytes(std::string("\0FLW000", 7) + HexByte(RolSum8(toBytes("000"), 7)) + "X"));
  const Bytes crc = buildCrc32Frame({});
  // Start byte, length and four CRC bytes. The fatal form stops the test before crc[1] is read
  // from a shorter frame.
  ASSERT_EQ(crc.size(), 6u);
  EXPECT_EQ(crc[1], 0x00);
  // Two start bytes, two length bytes, the code, FF and the checksum remain when there is no
  // payload.
  EXPECT_EQ(buildTagFrame({}, 1).size(), 7u);
}

TEST(RequestLayout, FramesAreCutAt255Bytes) {
  // Six bytes of head, 250 of payload and 2 of checksum make 258, so the cut takes the last
  // payload byte along with the checksum.
  const Bytes payload(250, 0x33);
  const IspFrame f = buildBusFrame16(payload, 1);
  ASSERT_EQ(f.size(), kFrameMax);
  EXPECT_EQ(f.back(), 0x33);  // the checksum fell off
  // 249 bytes is the most a Crc32Frame carries whole: 2 + 249 + 4.
  const IspFrame whole = buildCrc32Frame(Bytes(249, 1));
  ASSERT_EQ(whole.size(), kFrameMax);
  // The CRC covers start byte, length and payload, 2 + 249 = 251 bytes, and goes out high byte
  // first, so the last byte of the frame is its lowest.
  EXPECT_EQ(whole.back(), static_cast<Byte>(crc32Mpeg2(std::span<const Byte>(whole).first(251))));
}

// ---- Stuffed blocks -----------------------------------------------------------------

TEST(StuffedFrame, LayoutOfASmallBlockWithAZero) {
  // Check pair from (31, F7) over 02 00 41 is (11, 26).
  const Bytes expected{0x00, 0x00, 0x00, 0x02, 0x00, 0x55, 0x41, 0x11, 0x26, 0x00, 0x69};
  // Three 00 bytes open the block and 00 69 closes it. A 00 inside is sent as 00 55 so that it
  // cannot pass for either, which turns the two data bytes into three on the wire.
  const auto pieces = buildStuffedFrame(Bytes{0x00, 0x41});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], expected);
  EXPECT_EQ(stuffedLayout(Bytes{0x00, 0x41}), expected);
  EXPECT_EQ(stuffedLayout({}), (Bytes{0x00, 0x00, 0x00, 0x00, 0x55, 0x6B, 0xA4, 0x00, 0x69}))
      << "empty block: length 00 stuffed, check pair of the single byte 00";
}

TEST(StuffedFrame, ScramblesDataAndCheckBytesButNotTheLength) {
  const Bytes block{0x10, 0x00, 0x20};
  TestScrambler scr;
  const auto pieces = buildStuffedFrame(block, [&](Byte b) { return scr.scramble(b); });
  ASSERT_EQ(pieces.size(), 1u);
  // The check pair is taken over the length and the plain data, so a receiver has to unscramble
  // before it can verify.
  const CheckPair check = checkPairOver(Bytes{0x03, 0x10, 0x00, 0x20}, kStuffedCheckStart);
  // The scrambler sees the plain data bytes, then the check bytes, in wire order.
  EXPECT_EQ(scr.plainSeen, (Bytes{0x10, 0x00, 0x20, check.c1, check.c2}));
  EXPECT_EQ(pieces[0][3], 0x03);
  // The same block from the same state gives the same bytes.
  TestScrambler again;
  EXPECT_EQ(buildStuffedFrame(block, [&](Byte b) { return again.scramble(b); }), pieces);
}

TEST(StuffedFrame, LongBlocksLeaveInPiecesThatJoinToTheWholeLayout) {
  struct Case {
    Bytes block;
    std::size_t pieces;
  };
  // The limit is tested on the data part, not on the two check bytes and 00 69 that follow. 244
  // bytes give 248 there and leave as one piece of 252; one byte more gives 249 and is cut.
  const Case cases[] = {
      {Bytes(255, 0x41), 2},  // 259 + 4 bytes: one cut
      {Bytes(255, 0x00), 3},  // every byte doubles: two cuts
      {Bytes(244, 0x41), 1},  // 3 + 1 + 244 = 248 bytes of data part: not beyond the limit
      {Bytes(245, 0x41), 2},
  };
  for (const Case& c : cases) {
    const auto pieces = buildStuffedFrame(c.block);
    EXPECT_EQ(pieces.size(), c.pieces) << c.block.size();
    Bytes joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        // A cut comes after the limit has been passed, so a piece that is not the last is longer
        // than the limit, not equal to it.
        EXPECT_GT(pieces[i].size(), kStuffedPieceLimit);
      }
      joined = concat(joined, pieces[i]);
    }
    // stuffedLayout gives the uncut block, so this shows that cutting adds, drops and reorders
    // nothing.
    EXPECT_EQ(joined, stuffedLayout(c.block));
  }
}

// ---- Replies: good frames delivered, damaged ones dropped ------------------------------------

struct ReplyCase {
  const char* name;
  FrameKind kind;
  Bytes wire;
  Bytes delivered;
  Bytes noise;  // bytes before the frame that resynchronisation must discard
};

std::vector<ReplyCase> replyCases() {
  // The bus framings, Crc32Frame and NullHeadFrame drop the byte ahead of 4F 4B, while status Y in
  // a SyncFrame is replaced by 56. Some of the noise resembles a start: 12 FF 34 FF ends in FF, so
  // the BusFrame16 parser meets three FF in a row and must drop just the first, and 53 05 lacks
  // the top address bit that a SyncFrame reply has.
  return {
      {"BusFrame16", FrameKind::BusFrame16, {0xFF, 0xFF, 0x00, 0x05, 0x04, 0xFF, 0x06, 0x4F, 0x4B, 0xBF, 0x3B},
       {0x4F, 0x4B}, {0x12, 0xFF, 0x34, 0xFF}},
      {"BusFrame8", FrameKind::BusFrame8, {0xFF, 0xFF, 0x07, 0x05, 0x81, 0x06, 0x4F, 0x4B, 0x2B}, {0x4F, 0x4B},
       {0xFF, 0x12}},
      {"SyncFrame status Y", FrameKind::SyncFrame,
       {0x53, 0x85, 0x0E, 0x00, 0x04, 0x90, 0x00, 0x1B, 0x9C, 0x7F, 0x59, 0x31, 0x3E, 0xEB}, {0x56, 0x31},
       {0x53, 0x05, 0x11}},
      {"Crc32Frame", FrameKind::Crc32Frame, {0x00, 0x03, 0x05, 0x4F, 0x4B, 0xC2, 0xD1, 0xFD, 0x1B}, {0x4F, 0x4B},
       {0x12, 0x34}},
      {"NullHeadFrame", FrameKind::NullHeadFrame, {0x00, 0x00, 0x04, 0xFF, 0x05, 0x4F, 0x4B, 0xBD, 0xF3},
       {0x4F, 0x4B}, {0xFF, 0xFF}},
      {"HexTextFrame", FrameKind::HexTextFrame, toBytes(std::string("\0fl0024F4BA4X", 13)), {0x4F, 0x4B},
       toBytes("Xfl01")},
  };
}

TEST(ReplyParsing, GoodFramesAreDeliveredEvenAfterNoise) {
  for (const ReplyCase& c : replyCases()) {
    ReplyParser parser;
    EXPECT_EQ(feedAll(parser, c.kind, c.wire), c.delivered) << c.name;
    ReplyParser afterNoise;
    EXPECT_EQ(feedAll(afterNoise, c.kind, concat(c.noise, c.wire)), c.delivered) << c.name << " after noise";
  }
}

TEST(ReplyParsing, ThePayloadArrivesWithTheLastByteOfTheFrame) {
  for (const ReplyCase& c : replyCases()) {
    ReplyParser parser;
    // Feeding stops one byte short, so a payload released before the frame is complete fails here.
    for (std::size_t i = 0; i + 1 < c.wire.size(); ++i) EXPECT_TRUE(parser.feed(c.kind, c.wire[i]).empty()) << c.name;
    EXPECT_EQ(parser.feed(c.kind, c.wire.back()), c.delivered) << c.name;
    // A finished binary frame is taken out of the accumulator. Hex text has a buffer of its own,
    // which keeps the finished frame until the next NUL.
    if (isBinaryFramed(c.kind)) {
      EXPECT_TRUE(parser.accumulator().empty()) << c.name;
    }
  }
}

TEST(ReplyParsing, EverySingleBitErrorIsDropped) {
  for (const ReplyCase& c : replyCases()) {
    for (std::size_t pos = 0; pos < c.wire.size(); ++pos) {
      for (int bit = 0; bit < 8; ++bit) {
        // Exactly one bit differs per run. Start bytes and lengths are hit as well as data, so a
        // flip may leave the parser waiting for more bytes instead of failing a checksum.
        Bytes damaged = c.wire;
        damaged[pos] ^= static_cast<Byte>(1 << bit);
        ReplyParser parser;
        EXPECT_TRUE(feedAll(parser, c.kind, damaged).empty()) << c.name << " byte " << pos << " bit " << bit;
        // The next request empties whatever the damaged frame left; its reply gets through.
        parser.flushInput();
        EXPECT_EQ(feedAll(parser, c.kind, c.wire), c.delivered) << c.name << " after damage at " << pos;
      }
    }
  }
}

TEST(ReplyParsing, RepliesBuiltByTheDeviceSideAreUnderstood) {
  struct Case {
    FrameKind kind;
    Bytes content;
    Bytes delivered;
  };
  const Bytes data{0x00, 0x11, 0xFF, 0x22};
  // The content is what the device puts into the frame. The leading 06 or 2B is dropped on
  // delivery, and so is the status header; hex text, raw and tagged replies have no such lead and
  // arrive whole.
  const Case cases[] = {
      {FrameKind::BusFrame16, concat({0x06}, data), data},
      {FrameKind::BusFrame8, concat({0x06}, data), data},
      {FrameKind::SyncFrame, syncStatusContent('Q', data), data},
      {FrameKind::Crc32Frame, concat({0x2B}, data), data},
      {FrameKind::NullHeadFrame, concat({0x2B}, data), data},
      {FrameKind::HexTextFrame, data, data},
      {FrameKind::RawFrame, data, data},
      {FrameKind::TagFrame, data, data},
  };
  for (const Case& c : cases) {
    ReplyParser parser;
    EXPECT_EQ(feedAll(parser, c.kind, buildReply(c.kind, c.content, 0x0105, DeviceContract{}.syncReplyHead)), c.delivered) << frameKindName(c.kind);
  }
  // Byte 4 comes from the contract passed in. Byte 1 is the address with its top bit set, the mark
  // of a reply, so 3 becomes 83.
  EXPECT_EQ(buildSyncReply(Bytes{'@'}, 3, DeviceContract{}.syncReplyHead)[4], contract::kSyncReplyHeadByte);
  EXPECT_EQ(buildSyncReply(Bytes{'@'}, 3, DeviceContract{}.syncReplyHead)[1], 0x83);
}

// ---- Reply edge cases, kind by kind -----------------------------------------------------------

TEST(SyncReply, ShortContentsAndStatusLetters) {
  struct Case {
    const char* name;
    Bytes content;
    Bytes delivered;
  };
  // A lone @ becomes 2B, and A with exactly one more byte becomes 2D; with other lengths these
  // letters yield nothing. Data needs the five header bytes 90 00 1B 9C 7F and a status letter in
  // front: Y puts 56 before the data, W puts FF after it even if there is none, and other letters
  // change nothing. The wrong header differs in its fifth byte only.
  const Case cases[] = {
      {"@ is acceptance", {'@'}, {0x2B}},
      {"A plus one byte is refusal", {'A', 0x07}, {0x2D}},
      {"A alone is nothing", {'A'}, {}},
      {"A plus two bytes is nothing", {'A', 0x07, 0x08}, {}},
      {"status Y prefixes 56", syncStatusContent('Y', Bytes{0x01, 0x02}), {0x56, 0x01, 0x02}},
      {"status W appends FF", syncStatusContent('W', Bytes{0x01, 0x02}), {0x01, 0x02, 0xFF}},
      {"other status hands the data on", syncStatusContent('Z', Bytes{0x01}), {0x01}},
      {"status with no data", syncStatusContent('Z', {}), {}},
      {"status W with no data", syncStatusContent('W', {}), {0xFF}},
      {"wrong header is nothing", {0x90, 0x00, 0x1B, 0x9C, 0x7E, 'Z', 0x01}, {}},
      {"@ with more is nothing", {'@', 0x01}, {}},
  };
  for (const Case& c : cases) {
    ReplyParser parser;
    EXPECT_EQ(feedAll(parser, FrameKind::SyncFrame, buildSyncReply(c.content, 1, DeviceContract{}.syncReplyHead)), c.delivered) << c.name;
  }
}

TEST(SyncReply, ReplyWithoutTheAddressTopBitIsNotAFrameStart) {
  Bytes wire = buildSyncReply(Bytes{'@'}, 1, DeviceContract{}.syncReplyHead);
  wire[1] &= 0x7F;  // the request's address form
  ReplyParser parser;
  EXPECT_TRUE(feedAll(parser, FrameKind::SyncFrame, wire).empty());
}

TEST(Crc32Reply, PrefixModesAndReplyCode) {
  struct Case {
    const char* name;
    bool ffPrefix;
    ForwardMode forward;
    bool whole;
    Bytes content;
    Bytes delivered;
    std::optional<Byte> code;  // LastReplyCode afterwards, when set by this reply
  };
  // Layers come off from the front: FF in prefix mode, then E1 or E2 in a forward mode, then a
  // second FF if prefix mode is on, then the code. So FF E1 FF 49 07 gives data 07 and code 49. A
  // missing layer drops the reply. When a single byte is left after the layers, it is delivered as
  // 2B and the code is not set.
  const Case cases[] = {
      {"one byte is acceptance whatever it is", false, ForwardMode::Direct, false, {0x2D}, {0x2B}, {}},
      {"empty content delivers nothing", false, ForwardMode::Direct, false, {}, {}, {}},
      {"code then data", false, ForwardMode::Direct, false, {0x49, 0x01, 0x02}, {0x01, 0x02}, 0x49},
      {"code FE then one byte", false, ForwardMode::Direct, false, {0xFE, 0x01}, {0x01}, 0xFE},
      {"FF prefix removed", true, ForwardMode::Direct, false, {0xFF, 0x49, 0x01}, {0x01}, 0x49},
      {"FF prefix then one byte", true, ForwardMode::Direct, false, {0xFF, 0x00}, {0x2B}, {}},
      {"missing FF prefix drops even one byte", true, ForwardMode::Direct, false, {0x41}, {}, {}},
      {"missing FF prefix drops data", true, ForwardMode::Direct, false, {0x49, 0x01, 0x02}, {}, {}},
      {"forwarded via E1", true, ForwardMode::ViaE1, false, {0xFF, 0xE1, 0xFF, 0x49, 0x07}, {0x07}, 0x49},
      {"forwarded via E2 without FF mode", false, ForwardMode::ViaE2, false, {0xE2, 0x49, 0x07}, {0x07}, 0x49},
      {"forwarded reply lacking E1", true, ForwardMode::ViaE1, false, {0xFF, 0xE2, 0xFF, 0x49, 0x07}, {}, {}},
      {"forwarded reply lacking the inner FF", true, ForwardMode::ViaE1, false, {0xFF, 0xE1, 0x49, 0x07}, {}, {}},
      {"whole content", false, ForwardMode::Direct, true, {0x49, 0x01, 0x02}, {0x49, 0x01, 0x02}, 0x49},
      {"whole content still answers one byte with +", false, ForwardMode::Direct, true, {0x49}, {0x2B}, {}},
  };
  for (const Case& c : cases) {
    ReplyParser parser;
    parser.setFfPrefixMode(c.ffPrefix);
    parser.setForwardMode(c.forward);
    // Whole content leaves the code in front of the data, so 49 01 02 stays three bytes long, and
    // still records 49 as the code.
    parser.setWholeCrc32Content(c.whole);
    const Bytes wire = buildCrc32Frame(c.content);
    // An empty content is six bytes, one short of what the parser waits for.
    EXPECT_EQ(feedAll(parser, FrameKind::Crc32Frame, wire), c.delivered) << c.name;
    // A new parser has code 0, so 0 here means that the reply did not set it.
    EXPECT_EQ(parser.lastReplyCode(), c.code.value_or(0)) << c.name;
    // Empty content never completes as a reply, so it says nothing about the mode. A completed one
    // ends the forward mode even if a layer was missing and nothing was delivered.
    if (!c.content.empty()) {
      EXPECT_EQ(parser.forwardMode(), ForwardMode::Direct) << c.name;
    }
  }
}

TEST(Crc32Reply, ForwardModeWaitsForAValidReply) {
  ReplyParser parser;
  parser.setForwardMode(ForwardMode::ViaE1);
  Bytes damaged = buildCrc32Frame(Bytes{0xE1, 0x49, 0x01});
  // Index 3 is the content byte 49, so start and length stay right and only the CRC fails. That
  // must not use up the forward mode.
  damaged[3] ^= 1;
  EXPECT_TRUE(feedAll(parser, FrameKind::Crc32Frame, damaged).empty());
  EXPECT_EQ(parser.forwardMode(), ForwardMode::ViaE1);
  EXPECT_EQ(feedAll(parser, FrameKind::Crc32Frame, buildCrc32Frame(Bytes{0xE1, 0x49, 0x01})), Bytes{0x01});
  EXPECT_EQ(parser.forwardMode(), ForwardMode::Direct);
  // The next reply is direct again: an E1 is now ordinary content.
  EXPECT_EQ(feedAll(parser, FrameKind::Crc32Frame, buildCrc32Frame(Bytes{0xE1, 0x49, 0x01})), (Bytes{0x49, 0x01}));
  // In direct mode E1 stands where the code belongs, so it is taken as the code and 49 stays in
  // the data.
  EXPECT_EQ(parser.lastReplyCode(), 0xE1);
}

TEST(Crc32Reply, LengthAbove249NeverCompletesUntilTheNextRequest) {
  ReplyParser parser;
  // FA announces 250 bytes, and 250 + 6 is 256, one more than the 255 that are taken in, so this
  // frame cannot become complete.
  Bytes wire{0x00, 0xFA};
  wire.resize(260, 0x11);
  EXPECT_TRUE(feedAll(parser, FrameKind::Crc32Frame, wire).empty());
  EXPECT_EQ(parser.accumulator().size(), RxAccumulator::kCapacity);  // full: the rest was lost
  EXPECT_EQ(parser.rxByteCount(), 255);
  // Without this the accumulator would stay full and the good reply below would be lost.
  parser.startRequest();
  EXPECT_EQ(parser.rxByteCount(), 0);
  EXPECT_EQ(feedAll(parser, FrameKind::Crc32Frame, buildCrc32Frame(Bytes{0x49, 0x05})), Bytes{0x05});
}

// Frames that arrive unasked (the file server's requests) are found without a request
// of ours emptying the accumulator: a start that cannot be one gives up its first
// byte at once, and a start left waiting when the line falls silent does so then.
// The same line read as a device's reply yields nothing: there the next request
// empties the accumulator.
TEST(Crc32Reply, UnsolicitedFramesAreFoundBehindNoiseAndBrokenFrames) {
  const Bytes content{0xFD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const Bytes frame = buildCrc32Frame(content);
  Bytes longer = frame;
  // The content is 21 bytes, length 15 hex, and flipping every bit gives EA. The parser then waits
  // for 234 + 6 = 240 bytes, while both frames together bring only 54.
  longer[1] ^= 0xFF;  // announces 234 bytes
  struct Case {
    const char* what;
    Bytes before;
    bool foundAtOnce;  // else only once the line has fallen silent
  };
  // 00 FA gives way at once because 250 is above the 249 a frame can carry. 00 F0 is a possible
  // start, so it holds out for 246 bytes until the line falls silent.
  const Case cases[] = {
      {"noise 00 FA", {0x00, 0xFA}, true},
      {"a stray 00", {0x00}, true},
      {"a start that waits for more than follows", {0x00, 0xF0}, false},
      {"a frame whose length byte was flipped", longer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes wire = concat(c.before, frame);
    ReplyParser parser;
    parser.setUnsolicited(true);
    // Keeps the leading FD, which would otherwise be removed as the reply code.
    parser.setWholeCrc32Content(true);
    Bytes got = feedAll(parser, FrameKind::Crc32Frame, wire);
    EXPECT_EQ(got.empty(), !c.foundAtOnce);
    const Bytes afterSilence = parser.lineSilent(FrameKind::Crc32Frame);
    got.insert(got.end(), afterSilence.begin(), afterSilence.end());
    // Where the frame was found at once, silence must add nothing; a second delivery would double
    // the content.
    EXPECT_EQ(got, content);
    EXPECT_TRUE(parser.accumulator().empty());

    ReplyParser device;
    device.setWholeCrc32Content(true);
    device.startRequest();
    EXPECT_TRUE(feedAll(device, FrameKind::Crc32Frame, wire).empty());
  }
}

TEST(NullHeadReply, OneByteIsAcceptanceAndTheCodeIsKept) {
  ReplyParser parser;
  // The FF FF that the builder puts in front is skipped, as a reply starts at 00 00. The single
  // content byte 2D is reported as 2B and leaves the code at 0.
  EXPECT_EQ(feedAll(parser, FrameKind::NullHeadFrame, buildNullHeadFrame(Bytes{0x2D})), Bytes{0x2B});
  EXPECT_EQ(parser.lastReplyCode(), 0);
  EXPECT_EQ(feedAll(parser, FrameKind::NullHeadFrame, buildNullHeadFrame(Bytes{'I', 0x01, 0x02})),
            (Bytes{0x01, 0x02}));
  EXPECT_EQ(parser.lastReplyCode(), 'I');
  Bytes noMarker = {0x00, 0x00, 0x03, 0xFE, 'I', 0x01};
  // Summing the altered bytes keeps the checksum right, so the FE in place of FF is what decides.
  const std::uint16_t sum = RolSum16(noMarker, kBusSumStart);
  noMarker.push_back(static_cast<Byte>(sum >> 8));
  noMarker.push_back(static_cast<Byte>(sum));
  EXPECT_TRUE(feedAll(parser, FrameKind::NullHeadFrame, noMarker).empty()) << "the byte after the length must be FF";
}

// Adds the sum over everything after FF FF, high byte first, to its own copy of the frame. With a
// valid sum, a bad length or marker is the only ground left for dropping it. The frame must hold
// at least two bytes, or subspan(2) is undefined.
Bytes withBusSum(Bytes frame) {
  const std::uint16_t sum = RolSum16(std::span<const Byte>(frame).subspan(2), kBusSumStart);
  frame.push_back(static_cast<Byte>(sum >> 8));
  frame.push_back(static_cast<Byte>(sum));
  return frame;
}

TEST(BusFrame16Reply, LengthBelowThreeOrMissingMarkerIsDropped) {
  struct Case {
    const char* name;
    Bytes wire;
    Bytes delivered;
  };
  // The length counts the marker, the leading byte and the data, so 3 is the least that leaves a
  // data byte; with 2 there is only FF 06.
  const Case cases[] = {
      {"length 3", withBusSum({0xFF, 0xFF, 0x00, 0x05, 0x03, 0xFF, 0x06, 0x4F}), {0x4F}},
      {"length 2", withBusSum({0xFF, 0xFF, 0x00, 0x05, 0x02, 0xFF, 0x06}), {}},
      {"sixth byte FE", withBusSum({0xFF, 0xFF, 0x00, 0x05, 0x03, 0xFE, 0x06, 0x4F}), {}},
  };
  for (const Case& c : cases) {
    ReplyParser parser;
    EXPECT_EQ(feedAll(parser, FrameKind::BusFrame16, c.wire), c.delivered) << c.name;
  }
}

TEST(BusFrame16Reply, AWrappedLengthCompletesAtSevenBytesAndIsDropped) {
  // 249 + 7 wraps to 0: the frame is judged at seven bytes, where no checksum fits.
  ReplyParser parser;
  const Bytes wire = buildBusFrame16(Bytes(248, 0x41), 5);
  ASSERT_EQ(wire[4], 0xF9);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(parser.feed(FrameKind::BusFrame16, wire[i]).empty());
  EXPECT_TRUE(parser.feed(FrameKind::BusFrame16, wire[6]).empty());
  // An empty accumulator shows that the frame was judged and removed. With a total of 256 instead
  // of the wrapped 0, these seven bytes would still be waiting.
  EXPECT_TRUE(parser.accumulator().empty()) << "used up at seven bytes";
}

TEST(BusFrame8Reply, TooShortFramesAreDropped) {
  ReplyParser parser;
  // Seven bytes: one payload byte, which the reply form never hands on.
  EXPECT_TRUE(feedAll(parser, FrameKind::BusFrame8, buildBusFrame8(Bytes{0x06}, 7)).empty());
  // The leading 06 is dropped here as well, so two payload bytes are the least that deliver
  // anything.
  EXPECT_EQ(feedAll(parser, FrameKind::BusFrame8, buildBusFrame8(Bytes{0x06, 0x2B}, 7)), Bytes{0x2B});
}

// A HexTextFrame reply from its length and data digits; the checksum digits are
// computed over exactly these characters unless given.
Bytes hexReply(const std::string& lengthDigits, const std::string& dataDigits, std::string checkDigits = "") {
  const std::string summed = lengthDigits + dataDigits;
  // The sum follows the digits as given, so a wrong count or a lower-case digit still comes with a
  // matching checksum.
  if (checkDigits.empty()) checkDigits = HexByte(RolSum8(toBytes(summed), kHexTextSumStart));
  // The explicit 3 keeps the leading NUL, at which a plain literal would end.
  return toBytes(std::string("\0fl", 3) + summed + checkDigits + "X");
}

TEST(HexTextReply, LowerCaseDigitsAreRefusedEverywhere) {
  struct Case {
    const char* name;
    Bytes wire;
    Bytes delivered;
  };
  const std::string good = HexByte(RolSum8(toBytes("0012A"), kHexTextSumStart));
  ASSERT_EQ(good, "BA");  // has a letter, so a lower-case form exists
  // 00a and 00A stand before the same twenty zeros, so the case of one letter decides between
  // nothing and ten bytes. 002 announces two bytes where one follows.
  const Case cases[] = {
      {"upper case", hexReply("001", "2A"), {0x2A}},
      {"lower-case data digit", hexReply("001", "2a"), {}},
      {"lower-case length digit", hexReply("00a", "00000000000000000000"), {}},
      {"upper-case length digit", hexReply("00A", "00000000000000000000"), Bytes(10, 0)},
      {"lower-case checksum digit", hexReply("001", "2A", "bA"), {}},
      {"wrong count", hexReply("002", "2A"), {}},
      {"no data", hexReply("000", ""), {}},
  };
  for (const Case& c : cases) {
    ReplyParser parser;
    EXPECT_EQ(feedAll(parser, FrameKind::HexTextFrame, c.wire), c.delivered) << c.name;
  }
}

TEST(HexTextReply, CollectionRestartsOnlyOnNul) {
  ReplyParser parser;
  const Bytes one = hexReply("001", "2A");
  // The second NUL drops the first reply from the buffer, so both are delivered while the count
  // below is that of one.
  EXPECT_EQ(feedAll(parser, FrameKind::HexTextFrame, concat(one, one)), (Bytes{0x2A, 0x2A}));
  EXPECT_EQ(parser.textRx().count(), one.size());  // not reset by success
  EXPECT_TRUE(feedAll(parser, FrameKind::HexTextFrame, toBytes("X")).empty()) << "a trailing X is no new frame";
  // Text flushed mid-frame: the rest cannot form a frame until the next NUL.
  parser.flushInput();
  // Starting at offset 3 leaves out the NUL, f and l, so digits and X arrive with no start before
  // them.
  EXPECT_TRUE(feedAll(parser, FrameKind::HexTextFrame, Bytes(one.begin() + 3, one.end())).empty());
  EXPECT_EQ(parser.rxByteCount(), 0) << "hex text is not counted";
}

TEST(HexTextReply, TextBeyond1024CharactersNeverValidates) {
  ReplyParser parser;
  std::string data;
  for (int i = 0; i < 255; ++i) data += "41";
  // 255 data bytes fit; the longest possible reply (N = 507) does not.
  EXPECT_EQ(feedAll(parser, FrameKind::HexTextFrame, hexReply("0FF", data)), Bytes(255, 0x41));
  std::string longData;
  for (int i = 0; i < 508; ++i) longData += "41";
  // 1FC is 508, and 1016 data digits with the 9 other characters make 1025, one more than the
  // buffer takes, so the closing X is not kept.
  EXPECT_TRUE(feedAll(parser, FrameKind::HexTextFrame, hexReply("1FC", longData)).empty());
  EXPECT_EQ(parser.textRx().count(), TextRx::kCapacity);
}

TEST(RawReplies, EveryByteIsHandedOnAtOnce) {
  for (FrameKind kind : {FrameKind::RawFrame, FrameKind::TagFrame, FrameKind::StuffedFrame}) {
    ReplyParser parser;
    // A 00 opens several other framings, but here it is data like the rest: nothing is held back
    // and nothing is counted.
    EXPECT_EQ(parser.feed(kind, 0x00), Bytes{0x00});
    EXPECT_EQ(parser.feed(kind, 0x2B), Bytes{0x2B});
    EXPECT_EQ(parser.rxByteCount(), 0);
  }
}

TEST(ReplyParsing, ByteCountRunsOnlyForBinaryKindsAndRestartsWithEachRequest) {
  ReplyParser parser;
  // The first byte is not the 00 that opens a Crc32Frame, yet all three count: the number is of
  // bytes received, not of frames found.
  feedAll(parser, FrameKind::Crc32Frame, {0x11, 0x22, 0x33});
  EXPECT_EQ(parser.rxByteCount(), 3);
  feedAll(parser, FrameKind::RawFrame, {0x11});
  EXPECT_EQ(parser.rxByteCount(), 3);
  parser.startRequest();
  EXPECT_EQ(parser.rxByteCount(), 0);
  EXPECT_TRUE(parser.accumulator().empty());
}

TEST(ReplyParsing, TwoParsersKeepSeparateState) {
  ReplyParser a;
  ReplyParser b;
  a.setFfPrefixMode(true);
  const Bytes wire = buildCrc32Frame(Bytes{0x49, 0x01});
  // Only a expects an FF in front, so the same wire yields nothing there and its data in b.
  EXPECT_TRUE(feedAll(a, FrameKind::Crc32Frame, wire).empty());
  EXPECT_EQ(feedAll(b, FrameKind::Crc32Frame, wire), Bytes{0x01});
}

// ---- The device side: requests parsed back ----------------------------------------------------

TEST(RequestParsing, EveryFramingRoundTripsAndDropsDamage) {
  struct Case {
    FrameKind kind;
    FrameTarget target;
    ReceivedRequest expected;
    Bytes noise;
  };
  const Bytes payload{0x00, 0x59, 0xFF, 0x0D};
  // What comes back is what the framing carries: BusFrame16 a two-byte address, BusFrame8 one
  // byte, SyncFrame seven bits, so 85 returns as 05, and TagFrame the code 3 of type 95. The rest
  // report 0 for both. The payload holds 00 and FF, which also occur in start marks and must not
  // restart a frame.
  const Case cases[] = {
      {FrameKind::BusFrame16, {0x0123, 199}, {payload, 0x0123, 0}, {0x12, 0xFF}},
      {FrameKind::BusFrame8, {0x42, 159}, {payload, 0x42, 0}, {0xFF, 0x00}},
      {FrameKind::SyncFrame, {0x85, 190}, {payload, 0x05, 0, true}, {0x53, 0xFF, 0x00}},
      {FrameKind::Crc32Frame, {0, 166}, {payload, 0, 0}, {0x12, 0x34}},
      {FrameKind::NullHeadFrame, {0, 208}, {payload, 0, 0}, {0xFF}},
      {FrameKind::HexTextFrame, {0, 24}, {payload, 0, 0}, toBytes("FLX")},
      {FrameKind::TagFrame, {0, 95}, {payload, 0, 3}, toBytes("XQ")},
  };
  for (const Case& c : cases) {
    const Bytes wire = buildRequest(c.kind, payload, c.target);
    RequestParser parser(c.kind);
    // Two copies back to back show that the first is used up exactly, with no byte left over or
    // taken from the second.
    const auto got = feedRequests(parser, concat(c.noise, concat(wire, wire)));
    ASSERT_EQ(got.size(), 2u) << frameKindName(c.kind);
    EXPECT_EQ(got[0], c.expected) << frameKindName(c.kind);
    EXPECT_EQ(got[1], c.expected) << frameKindName(c.kind);
    for (std::size_t pos = 0; pos < wire.size(); ++pos) {
      Bytes damaged = wire;
      damaged[pos] ^= 0x04;
      RequestParser fresh(c.kind);
      EXPECT_TRUE(feedRequests(fresh, damaged).empty()) << frameKindName(c.kind) << " byte " << pos;
    }
  }
}

// Noise whose length field announces more than any frame holds is complete at once
// and fails, reading nothing beyond the bytes it has; the next request still comes
// through.
TEST(RequestParsing, LengthsBeyondAFrameFailAtOnceAndTheNextRequestComesThrough) {
  struct Case {
    FrameKind kind;
    Bytes header;  // up to the length field, which announces too much
  };
  // FF in a BusFrame16 would mean 255 + 7 = 262 bytes. A parser that waited for them would swallow
  // the real request that follows, and the count below would be 0.
  const Case cases[] = {
      {FrameKind::BusFrame16, {0xFF, 0xFF, 0x00, 0x05, 0xFF}},
      {FrameKind::BusFrame8, {0xFF, 0xFF, 0x05, 0xFF}},
      {FrameKind::SyncFrame, {0xFF, 'S', 0x05, 0xFF, 0xFF}},
      {FrameKind::Crc32Frame, {0x00, 0xFF}},
      {FrameKind::NullHeadFrame, {0x00, 0x00, 0xFF}},
      {FrameKind::TagFrame, {'Q', 'X', 0xFF, 0xFF}},
  };
  const Bytes payload{0x4C, 0x00, 0x01};
  for (const Case& c : cases) {
    RequestParser parser(c.kind);
    const auto got = feedRequests(parser, concat(c.header, buildRequest(c.kind, payload, {5, 95})));
    ASSERT_EQ(got.size(), 1u) << frameKindName(c.kind);
    EXPECT_EQ(got[0].payload, payload) << frameKindName(c.kind);
  }
}

TEST(RequestParsing, EmptyPayloads) {
  for (FrameKind kind : {FrameKind::BusFrame16, FrameKind::BusFrame8, FrameKind::SyncFrame, FrameKind::Crc32Frame,
                         FrameKind::NullHeadFrame, FrameKind::HexTextFrame, FrameKind::TagFrame}) {
    RequestParser parser(kind);
    const auto got = feedRequests(parser, buildRequest(kind, {}, {9, 94}));
    // An empty payload is still a request. The reply side differs: a Crc32Frame without content is
    // never completed there.
    ASSERT_EQ(got.size(), 1u) << frameKindName(kind);
    EXPECT_TRUE(got[0].payload.empty()) << frameKindName(kind);
  }
}

TEST(StuffedParsing, ScrambledBlocksComeBackWhole) {
  // The blocks hold 00, 55 and 69, the bytes that stuffing and the end mark use, and run from
  // nothing to 255 bytes, the most a one-byte length can state.
  const Bytes blocks[] = {{}, {0x00}, {0x41, 0x00, 0x00, 0x55, 0x69}, Bytes(255, 0x00), Bytes(255, 0x69)};
  for (const Bytes& block : blocks) {
    TestScrambler sender;
    TestScrambler receiver;
    // The parser must call this once for each data and check byte in wire order, and not for
    // noise, the length or stuffing; one call too many puts the receiver out of step.
    StuffedFrameParser parser([&](Byte c) { return receiver.unscramble(c); });
    Bytes wire;
    for (const Bytes& piece : buildStuffedFrame(block, [&](Byte p) { return sender.scramble(p); })) {
      wire = concat(wire, piece);
    }
    std::vector<Bytes> got;
    // The 00 in the noise is followed by 37, so it does not join the three that open the block.
    for (Byte b : concat({0x13, 0x00, 0x37}, wire)) {
      if (auto r = parser.feed(b)) got.push_back(*r);
    }
    ASSERT_EQ(got.size(), 1u) << block.size();
    EXPECT_EQ(got[0], block);
    EXPECT_EQ(receiver.state, sender.state) << "both ends advanced in step";
  }
}

TEST(StuffedParsing, DamagedBlocksAreDropped) {
  const Bytes wire = stuffedLayout(Bytes{0x10, 0x00, 0x20, 0x30});
  for (std::size_t pos = 0; pos < wire.size(); ++pos) {
    Bytes damaged = wire;
    // Across the runs this also hits the opening 00 bytes, the length, the 55 after the stuffed 00
    // and the closing 00 69. No scrambler is involved, so the wire holds the plain bytes.
    damaged[pos] ^= 0x01;
    StuffedFrameParser parser;
    for (Byte b : damaged) EXPECT_EQ(parser.feed(b), std::nullopt) << "byte " << pos;
  }
}

}  // namespace
}  // namespace isp
