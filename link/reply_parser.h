#pragma once
// The updater's receive side of the framings: every byte read from the serial port
// goes through feed(), which returns the reply payload bytes it completed (to be
// appended to the receive ring). One object per link; all state lives in it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "link/frame_codec.h"
#include "link/frame_kind.h"
#include "platform/bytes.h"

namespace isp {

// Up to 255 bytes in which a binary framed reply is assembled; a byte arriving
// while it is full is lost. Positions are counted from 1, as the framings count them.
class RxAccumulator {
 public:
  static constexpr std::size_t kCapacity = 255;

  void push(Byte b) {
    if (size_ < kCapacity) bytes_[size_++] = b;
  }
  void dropFirst();
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Byte operator[](std::size_t pos) const { return bytes_[pos - 1]; }
  std::span<const Byte> bytes() const { return {bytes_.data(), size_}; }
  // Positions from..to inclusive, clipped to what is held (empty when to < from).
  std::span<const Byte> range(std::size_t from, std::size_t to) const;

 private:
  std::array<Byte, kCapacity> bytes_{};
  std::size_t size_ = 0;
};

// Collects a HexTextFrame reply: a received 00 restarts the count, and bytes are
// stored at positions 1..1024 while there is room.
class TextRx {
 public:
  static constexpr std::size_t kCapacity = 1024;

  void feed(Byte b) {
    if (b == 0x00) count_ = 0;
    if (count_ < kCapacity) text_[count_++] = b;
  }
  void restart() { count_ = 0; }
  std::uint16_t count() const { return count_; }
  Byte at(std::size_t pos) const { return text_[pos - 1]; }
  // Positions from..to inclusive; the caller keeps them within 1..count().
  std::string_view text(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(text_.data()) + from - 1, to + 1 - from};
  }

 private:
  std::array<Byte, kCapacity> text_{};
  std::uint16_t count_ = 0;
};

class ReplyParser {
 public:
  // Hands one received byte to the parser of kind and returns the payload bytes that
  // byte completed; damaged frames are dropped silently (an empty result).
  Bytes feed(FrameKind kind, Byte b);

  // Every binary framed request empties the accumulator first, so a reply is always
  // assembled from bytes that arrived after its request.
  void startRequest();
  // The input flush also restarts the hex-text collection.
  void flushInput();

  // First payload byte of the last valid Crc32Frame or NullHeadFrame reply.
  Byte lastReplyCode() const { return lastReplyCode_; }
  // Bytes received since the last request while a binary framed kind was in use (saturates at 255).
  Byte rxByteCount() const { return rxByteCount_; }

  ForwardMode forwardMode() const { return forwardMode_; }
  void setForwardMode(ForwardMode mode) { forwardMode_ = mode; }
  bool ffPrefixMode() const { return ffPrefixMode_; }
  void setFfPrefixMode(bool on) { ffPrefixMode_ = on; }
  // The "meridan2expanders" box, visible and checked: Crc32Frame replies are handed
  // on whole, reply code included.
  void setWholeCrc32Content(bool on) { wholeCrc32Content_ = on; }
  // Frames that arrive unasked (the panel's requests to the file server): no request
  // of ours empties the accumulator before them, so the parser finds their starts
  // itself. A frame start that cannot lead to a frame (a length beyond what the
  // accumulator holds) or a frame that completes damaged gives up only its first
  // byte, and the bytes after it are looked at again, since a frame may begin among them.
  void setUnsolicited(bool on) { unsolicited_ = on; }
  // The line fell silent while a frame was being assembled: it will not complete.
  // Its first byte is given up and the rest looked at again, until nothing is held;
  // returns the payload bytes of any frame found among them. Only for unsolicited frames.
  Bytes lineSilent(FrameKind kind);

  const RxAccumulator& accumulator() const { return acc_; }
  const TextRx& textRx() const { return textRx_; }

 private:
  Bytes assembleUnsolicited(FrameKind kind, std::span<const Byte> bytes);
  void resynchronise(FrameKind kind);
  bool complete(FrameKind kind) const;
  // The frame start held announces more than the accumulator can hold.
  bool cannotComplete(FrameKind kind) const;
  // A complete frame's checksum, length and marker bytes are right.
  bool intact(FrameKind kind) const;
  Bytes unpack(FrameKind kind);
  Bytes unpackBusFrame16() const;
  Bytes unpackBusFrame8() const;
  Bytes unpackSyncFrame() const;
  Bytes unpackCrc32Frame();
  Bytes unpackNullHeadFrame();
  Bytes feedHexText(Byte b);

  RxAccumulator acc_;
  Byte rxByteCount_ = 0;
  TextRx textRx_;
  Byte lastReplyCode_ = 0;
  ForwardMode forwardMode_ = ForwardMode::Direct;
  bool ffPrefixMode_ = false;
  bool wholeCrc32Content_ = false;
  bool unsolicited_ = false;
};

}  // namespace isp
