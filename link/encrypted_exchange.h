#pragma once
// The encrypted block exchange of the encrypted-start families, without any I/O:
// the sender turns a message into the bytes of one frame, the receiver takes reply
// bytes one at a time and hands back a message once a whole block checks out.
//
// Block on the wire: FF FF FF FF, two length bytes (L, high byte first; requests
// carry 0x80 added to the high byte), then max(L + 8, 16) encrypted body bytes:
// four random bytes, the message, random padding up to 12 bytes, and the
// CRC-32/MPEG-2 of the two length bytes and the body before it, high byte first.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "link/block_cipher.h"
#include "platform/bytes.h"

namespace isp {

// Which way a block travels: the program's requests mark their length with 0x80,
// the loader's replies do not.
enum class ExchangeDirection { Request, Reply };

// Longest message a block can carry: a request frame must fit in 255 bytes; a
// reply's length is limited by the receiver.
constexpr std::size_t kMaxRequestMessage = 241;
constexpr std::size_t kMaxReplyMessage = 247;
constexpr std::size_t maxMessage(ExchangeDirection d) {
  return d == ExchangeDirection::Request ? kMaxRequestMessage : kMaxReplyMessage;
}

// Source of the random prefix and padding bytes; nothing when the source failed.
using RandomByte = std::function<std::optional<Byte>()>;
// Bytes from the operating system's random generator (through libcrypto).
std::optional<Byte> systemRandomByte();


// `SendEncrypted` without the sending: builds the frame for one message.
class EncryptedSender {
 public:
  EncryptedSender(const AesKey& key, ExchangeDirection direction, RandomByte random);
  // The whole frame (header and encrypted body); nothing when the message is longer
  // than the direction allows (the frame would not fit or not be accepted), or when
  // libcrypto failed, which status() then tells.
  std::optional<Bytes> frame(std::span<const Byte> message) const;
  const Status& status() const { return status_; }

 private:
  Aes128 aes_;
  ExchangeDirection direction_;
  RandomByte random_;
  mutable Status status_;
};

// The byte-at-a-time state machine of `ReceiveEncrypted`: three or more FF, the
// length, then the body; blocks that fail their check are dropped and the search
// for the next one starts over.
class EncryptedReceiver {
 public:
  EncryptedReceiver(const AesKey& key, ExchangeDirection direction);
  // The message once the byte completes a valid block.
  std::optional<Bytes> feed(Byte b);
  // Set once libcrypto failed; no message is delivered after that.
  const Status& status() const { return aes_.status(); }
  // Forget a partly received block (a new wait starts from scratch).
  void reset();

 private:
  std::optional<Bytes> check() const;

  Aes128 aes_;
  ExchangeDirection direction_;
  unsigned state_ = 0;
  Byte high_ = 0, low_ = 0;
  std::size_t length_ = 0;
  Bytes collected_;
};

// The body length a message of `length` bytes travels in.
constexpr std::size_t encryptedBodyLength(std::size_t length) { return length + 8 < 16 ? 16 : length + 8; }

}  // namespace isp
