/*
 * Converts chunk requests and replies between structs and payload bytes. Each parser checks length
 * and marker before it reads at fixed positions, and the builders write the same layout in the
 * same order, so a change to one side needs the matching change to the other.
 */
#include "link/file_transfer.h"

#include <algorithm>

namespace isp::files {
namespace {

// Numbers travel big-endian.
std::uint32_t readBig32(std::span<const Byte> b, std::size_t at) {
  // Does no range check: the caller must have made sure that four bytes exist from at.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void appendBig32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<Byte>(v >> shift));
}

constexpr std::size_t kOffsetAt = 1;
constexpr std::size_t kCountAt = 5;
constexpr std::size_t kNameAt = 9;
constexpr std::size_t kSizeAt = 5;

}  // namespace

std::optional<ChunkRequest> parseRequest(std::span<const Byte> payload) {
  if (payload.size() != kRequestBytes || payload[0] != kMarker) return std::nullopt;
  ChunkRequest r;
  r.offset = readBig32(payload, kOffsetAt);
  r.count = readBig32(payload, kCountAt);
  // Zeros are skipped, not taken as an end, so 41 00 42 reads as "AB".
  for (Byte c : payload.subspan(kNameAt, kNameField))
    if (c != 0) r.name.push_back(static_cast<char>(c));
  return r;
}

Bytes buildRequest(const ChunkRequest& request) {
  Bytes out{kMarker};
  appendBig32(out, request.offset);
  appendBig32(out, request.count);
  const std::size_t n = std::min(request.name.size(), kNameField);
  out.insert(out.end(), request.name.begin(), request.name.begin() + static_cast<std::ptrdiff_t>(n));
  // Pads the name field: a 5-character name gets 7 zeros.
  out.resize(kRequestBytes, 0);
  return out;
}

std::optional<ChunkReply> parseReply(std::span<const Byte> payload) {
  if (payload.size() < kReplyHeader || payload[0] != kMarker) return std::nullopt;
  ChunkReply r;
  r.offset = readBig32(payload, kOffsetAt);
  r.fileSize = readBig32(payload, kSizeAt);
  // A reply of just the 9 header bytes is valid and gives empty data.
  r.data.assign(payload.begin() + kReplyHeader, payload.end());
  return r;
}

Bytes buildReply(std::uint32_t offset, std::uint32_t fileSize, std::span<const Byte> data) {
  Bytes out{kMarker};
  appendBig32(out, offset);
  appendBig32(out, fileSize);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace isp::files
