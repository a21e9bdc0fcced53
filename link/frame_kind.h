#pragma once
// The nine serial framings and which device types speak which.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bytes.h"

namespace isp {

enum class FrameKind : std::uint8_t {
  BusFrame16,
  BusFrame8,
  SyncFrame,
  Crc32Frame,
  NullHeadFrame,
  HexTextFrame,
  TagFrame,
  RawFrame,
  StuffedFrame,
};

std::string_view frameKindName(FrameKind kind);

// Replies of these kinds are assembled in the accumulator and counted in RxByteCount.
bool isBinaryFramed(FrameKind kind);

// The framing of a request to a device type. The type is taken after the RS-485
// mapping (199 may have become 30199, which belongs to no set). directRs is the
// "&Direct connection" box: checked, the tagged types are spoken to raw.
FrameKind requestFrameKind(std::uint16_t mappedType, bool directRs);

// The framing expected of a reply from that type. Tagged, stuffed and type-189
// replies arrive raw.
FrameKind replyFrameKind(std::uint16_t mappedType);

// Code byte of a TagFrame for the tagged types; nothing for any other type.
std::optional<Byte> tagFrameCode(std::uint16_t type);

}  // namespace isp
