#pragma once
// Every framing of the frame codec, for the harnesses that pick one by an input byte.
#include <cstddef>

#include "link/frame_codec.h"

namespace isp::fuzzing {

inline constexpr FrameKind kKinds[] = {
    FrameKind::BusFrame16, FrameKind::BusFrame8, FrameKind::SyncFrame,
    FrameKind::Crc32Frame, FrameKind::NullHeadFrame, FrameKind::HexTextFrame,
    FrameKind::TagFrame,   FrameKind::RawFrame,  FrameKind::StuffedFrame};
inline constexpr std::size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

}  // namespace isp::fuzzing
