/*
 * Decides how bytes are framed for a device type by looking its number up in constant tables.
 * Request and reply share one row lookup, and a number found in no row falls back to RawFrame. The
 * code byte of a tagged request sits in a second table, so a type added to the TagFrame rows needs
 * an entry there too.
 */
#include "link/frame_kind.h"

namespace isp {
namespace {

// Both ends of the range belong to the row. No two rows overlap, so their order does not affect
// the result; keep it so, because the first match wins.
struct KindRow {
  std::uint16_t first;
  std::uint16_t last;
  FrameKind request;
  FrameKind reply;
  bool rawWhenDirect;  // the "&Direct connection" box turns the request raw
};

// Types absent from every row use RawFrame both ways.
constexpr KindRow kKindRows[] = {
    {189, 189, FrameKind::BusFrame16, FrameKind::RawFrame, false},
    {193, 207, FrameKind::BusFrame16, FrameKind::BusFrame16, false},
    {159, 159, FrameKind::BusFrame8, FrameKind::BusFrame8, false},
    {190, 190, FrameKind::SyncFrame, FrameKind::SyncFrame, false},
    {217, 217, FrameKind::SyncFrame, FrameKind::SyncFrame, false},
    {225, 226, FrameKind::SyncFrame, FrameKind::SyncFrame, false},
    {166, 168, FrameKind::Crc32Frame, FrameKind::Crc32Frame, false},
    {208, 208, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame, false},
    {210, 214, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame, false},
    {228, 228, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame, false},
    {233, 238, FrameKind::NullHeadFrame, FrameKind::NullHeadFrame, false},
    {24, 24, FrameKind::HexTextFrame, FrameKind::HexTextFrame, false},
    {86, 86, FrameKind::HexTextFrame, FrameKind::HexTextFrame, false},
    {94, 95, FrameKind::TagFrame, FrameKind::RawFrame, true},
    {129, 129, FrameKind::TagFrame, FrameKind::RawFrame, true},
};

struct TagRow {
  std::uint16_t type;
  Byte code;
};
constexpr TagRow kTagCodes[] = {{94, 0x01}, {95, 0x03}, {129, 0x03}};

// The result points into the constant table and stays valid for the whole run. Type 209 falls
// between the 208 row and the 210 to 214 row, so it gives null.
const KindRow* findRow(std::uint16_t type) {
  for (const KindRow& row : kKindRows) {
    if (type >= row.first && type <= row.last) return &row;
  }
  return nullptr;
}

}  // namespace

std::string_view frameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::BusFrame16: return "BusFrame16";
    case FrameKind::BusFrame8: return "BusFrame8";
    case FrameKind::SyncFrame: return "SyncFrame";
    case FrameKind::Crc32Frame: return "Crc32Frame";
    case FrameKind::NullHeadFrame: return "NullHeadFrame";
    case FrameKind::HexTextFrame: return "HexTextFrame";
    case FrameKind::TagFrame: return "TagFrame";
    case FrameKind::RawFrame: return "RawFrame";
    case FrameKind::StuffedFrame: return "StuffedFrame";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

bool isBinaryFramed(FrameKind kind) {
  return kind == FrameKind::BusFrame16 || kind == FrameKind::BusFrame8 || kind == FrameKind::SyncFrame ||
         kind == FrameKind::Crc32Frame || kind == FrameKind::NullHeadFrame;
}

FrameKind requestFrameKind(std::uint16_t mappedType, bool directRs) {
  const KindRow* row = findRow(mappedType);
  // Types 94, 95 and 129 turn raw when directRs is set; for the other rows the flag changes
  // nothing.
  if (row == nullptr || (row->rawWhenDirect && directRs)) return FrameKind::RawFrame;
  return row->request;
}

FrameKind replyFrameKind(std::uint16_t mappedType) {
  const KindRow* row = findRow(mappedType);
  return row == nullptr ? FrameKind::RawFrame : row->reply;
}

std::optional<Byte> tagFrameCode(std::uint16_t type) {
  for (const TagRow& row : kTagCodes) {
    if (row.type == type) return row.code;
  }
  return std::nullopt;
}

}  // namespace isp
