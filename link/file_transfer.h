#pragma once
// The file transfer a second-generation panel runs with the updater to fetch its
// expanders' firmware files: the panel asks for a chunk of a file by name, the
// updater answers with the file's size and the chunk. Both sides build and read
// these messages here, so the panel simulator and the updater cannot drift apart.
// Pure functions: the updater's reading of a request takes whatever bytes the line
// delivered.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace isp::files {

// First byte of every request and reply.
constexpr Byte kMarker = 0xFD;
// A request is exactly this long: marker, offset, count, name field.
constexpr std::size_t kRequestBytes = 21;
constexpr std::size_t kNameField = 12;
// Marker, offset and file size in front of the data of a reply.
constexpr std::size_t kReplyHeader = 9;
// The most file bytes one reply carries (the reply stays within a frame).
constexpr std::uint32_t kMaxChunk = 224;
// The largest file the updater hands out.
constexpr std::uint32_t kMaxFileBytes = 16u * 1024 * 1024;
// The panels that fetch files frame their messages as this type does.
constexpr std::uint16_t kServingPanelType = 166;
// Silence on the line (ms) after which the updater gives up a request that stopped
// short (a byte lost on the way). At the panels' 115,200 baud a whole request frame
// (27 bytes) takes 2.3 ms and leaves the panel in one piece, so a gap inside one
// comes only from a USB serial adapter holding bytes back (up to 16 ms) or a busy
// machine's scheduler; 200 ms is far beyond both. It is also well inside the second
// a panel waits for its answer before asking again, so the repeated request finds
// the updater waiting for a frame start.
constexpr std::uint32_t kRequestSilenceMs = 200;

struct ChunkRequest {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  // The name field without its zero bytes (they are padding wherever they stand).
  std::string name;
  friend bool operator==(const ChunkRequest&, const ChunkRequest&) = default;
};

// Nothing unless payload is exactly a request.
std::optional<ChunkRequest> parseRequest(std::span<const Byte> payload);
// Names longer than the field lose their tail; shorter ones are padded with zeros.
Bytes buildRequest(const ChunkRequest& request);

struct ChunkReply {
  std::uint32_t offset = 0;
  std::uint32_t fileSize = 0;  // 0: not served (missing, refused, too large, no room)
  Bytes data;
  friend bool operator==(const ChunkReply&, const ChunkReply&) = default;
};

// Nothing unless payload starts with the marker and holds the whole header.
std::optional<ChunkReply> parseReply(std::span<const Byte> payload);
Bytes buildReply(std::uint32_t offset, std::uint32_t fileSize, std::span<const Byte> data);

// Whether a chunk of a file of fileSize bytes is handed out: 1..kMaxChunk bytes
// that lie wholly inside the file.
constexpr bool chunkServed(std::uint32_t offset, std::uint32_t count, std::uint32_t fileSize) {
  return fileSize > offset && count >= 1 && count <= kMaxChunk && count <= fileSize - offset;
}

}  // namespace isp::files
