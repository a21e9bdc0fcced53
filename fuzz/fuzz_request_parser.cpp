// The device side of every framing, as the simulated boot loaders hear the updater:
// arbitrary line bytes into the request parser of a kind and into the stuffed-block
// parser, then the same bytes as a payload the updater frames, which must come out
// again whole.
//
// Input: byte 0 picks the framing (and the target address bits), the rest is the line.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/frame_kinds.h"
#include "link/frame_codec.h"
#include "link/request_parser.h"

namespace {

using isp::fuzzing::kKindCount;
using isp::fuzzing::kKinds;
// Small enough for every framing's overhead, hex text's doubled digits included.
constexpr std::size_t kRoundTripPayload = 100;

void roundTrip(isp::FrameKind kind, std::span<const isp::Byte> payload) {
  if (kind == isp::FrameKind::RawFrame || kind == isp::FrameKind::StuffedFrame) return;
  if (payload.empty() || payload.size() > kRoundTripPayload) return;
  const isp::IspFrame frame = isp::buildRequest(kind, payload, isp::FrameTarget{5, 0});
  isp::RequestParser parser(kind);
  int whole = 0;
  for (isp::Byte b : frame) {
    const auto r = parser.feed(b);
    if (!r) continue;
    ++whole;
    if (!std::equal(r->payload.begin(), r->payload.end(), payload.begin(), payload.end())) __builtin_trap();
  }
  if (whole != 1) __builtin_trap();
}

void stuffedRoundTrip(std::span<const isp::Byte> block) {
  if (block.size() > 255) return;
  isp::StuffedFrameParser parser;
  int whole = 0;
  for (const isp::Bytes& piece : isp::buildStuffedFrame(block))
    for (isp::Byte b : piece)
      if (const auto r = parser.feed(b)) {
        ++whole;
        if (!std::equal(r->begin(), r->end(), block.begin(), block.end())) __builtin_trap();
      }
  if (whole != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const isp::FrameKind kind = kKinds[data[0] % kKindCount];
  const std::span<const isp::Byte> line(data + 1, size - 1);
  isp::RequestParser parser(kind);
  isp::StuffedFrameParser stuffed;
  for (isp::Byte b : line) {
    parser.feed(b);
    stuffed.feed(b);
  }
  roundTrip(kind, line);
  stuffedRoundTrip(line);
  return 0;
}
