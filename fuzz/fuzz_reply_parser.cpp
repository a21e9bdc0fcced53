// The updater's receive side of every framing: arbitrary line bytes into the reply
// parser, with the parser's modes (FF prefix, forwarding, whole Crc32 content,
// unsolicited frames with the line falling silent now and then) and a new request
// now and then; then the same bytes as the content of a device's reply,
// built by the frame codec, which the parser must hand on as the codec promises.
//
// Input: byte 0 the framing, byte 1 the modes, byte 2 how often a request restarts
// the accumulator (0: never); the rest is the line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/frame_kinds.h"
#include "link/device_contract.h"
#include "link/frame_codec.h"
#include "link/reply_parser.h"

namespace {

using isp::fuzzing::kKindCount;
using isp::fuzzing::kKinds;
constexpr std::size_t kRoundTripContent = 100;

isp::Bytes feedAll(isp::ReplyParser& parser, isp::FrameKind kind, std::span<const isp::Byte> line) {
  isp::Bytes out;
  parser.startRequest();
  for (isp::Byte b : line) {
    const isp::Bytes got = parser.feed(kind, b);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

// What the updater must hand on of a reply whose content the codec framed
// (see buildReply); the kinds with conditions of their own are left out.
void roundTrip(isp::FrameKind kind, std::span<const isp::Byte> content) {
  if (content.size() < 2 || content.size() > kRoundTripContent) return;
  isp::ReplyParser parser;
  const isp::Bytes got = feedAll(parser, kind, isp::buildReply(kind, content, 5, isp::DeviceContract{}.syncReplyHead));
  const auto tail = content.subspan(1);
  switch (kind) {
    case isp::FrameKind::BusFrame16:
    case isp::FrameKind::Crc32Frame:
    case isp::FrameKind::NullHeadFrame:
      if (!std::equal(got.begin(), got.end(), tail.begin(), tail.end())) __builtin_trap();
      break;
    case isp::FrameKind::HexTextFrame:
    case isp::FrameKind::RawFrame:
    case isp::FrameKind::StuffedFrame:
    case isp::FrameKind::TagFrame:
      if (!std::equal(got.begin(), got.end(), content.begin(), content.end())) __builtin_trap();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const isp::FrameKind kind = kKinds[data[0] % kKindCount];
  const isp::Byte modes = data[1];
  const std::size_t requestEvery = data[2];
  const std::span<const isp::Byte> line(data + 3, size - 3);

  isp::ReplyParser parser;
  parser.setFfPrefixMode(modes & 1);
  parser.setWholeCrc32Content(modes & 2);
  parser.setForwardMode(static_cast<isp::ForwardMode>((modes >> 2) % 3));
  const bool unsolicited = (modes & 32) != 0;
  parser.setUnsolicited(unsolicited);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (requestEvery != 0 && i % requestEvery == 0) {
      if (unsolicited) {
        parser.lineSilent(kind);
        if (!parser.accumulator().empty()) __builtin_trap();  // silence leaves nothing held
      } else {
        (modes & 16) ? parser.flushInput() : parser.startRequest();
      }
    }
    parser.feed(kind, line[i]);
    parser.accumulator().range(1, parser.accumulator().size());
  }
  // An unsolicited frame start always completes within what the accumulator holds.
  if (unsolicited && parser.accumulator().size() >= isp::RxAccumulator::kCapacity) __builtin_trap();
  roundTrip(kind, line);
  return 0;
}
