#pragma once
// The device's receive side of the framings, for the device simulator: requests
// arrive byte by byte and come out whole, with their payload and addressing.
// Damaged requests are dropped silently, as a boot loader does.
#include <cstdint>
#include <optional>
#include <utility>

#include "link/frame_codec.h"
#include "link/frame_kind.h"
#include "platform/bytes.h"

namespace isp {

struct ReceivedRequest {
  Bytes payload;
  std::uint16_t address = 0;  // BusFrame16, BusFrame8, SyncFrame (its 7 low bits)
  Byte tagCode = 0;           // TagFrame
  // SyncFrame: the header byte said the address is 127 or more, beyond its 7-bit
  // field (a bus of access-control modules takes that as a frame for every module).
  bool wideAddress = false;
  friend bool operator==(const ReceivedRequest&, const ReceivedRequest&) = default;
};

class RequestParser {
 public:
  explicit RequestParser(FrameKind kind) : kind_(kind) {}

  // A RawFrame request has no bounds: every byte comes out as a one-byte payload.
  // StuffedFrame blocks are read with StuffedFrameParser.
  std::optional<ReceivedRequest> feed(Byte b);
  void reset() { acc_.clear(); }
  FrameKind kind() const { return kind_; }

 private:
  void resynchronise();
  bool complete() const;
  std::optional<ReceivedRequest> unpack() const;
  std::optional<ReceivedRequest> unpackHexText() const;

  FrameKind kind_;
  Bytes acc_;
};

// Reads the blocks of StuffedFrames: 00 00 00 opens a frame, 00 "U" is a data 00,
// 00 "i" closes it. unscramble undoes the updater's stream scrambler (identity when
// empty); it is called once per scrambled byte in wire order, for complete frames only.
class StuffedFrameParser {
 public:
  explicit StuffedFrameParser(ByteScrambler unscramble = {}) : unscramble_(std::move(unscramble)) {}

  std::optional<Bytes> feed(Byte b);
  void reset();

 private:
  std::optional<Bytes> finish();

  ByteScrambler unscramble_;
  Bytes body_;
  int zeroRun_ = 0;  // zeros seen while waiting for an opening
  bool inFrame_ = false;
  bool escape_ = false;  // the last byte in the frame was 00
};

}  // namespace isp
