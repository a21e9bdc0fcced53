/*
 * Turns a message into one encrypted frame and finds messages again in a stream of bytes. The CRC
 * travels inside the encryption, so the receiver can judge a block only after decrypting all of
 * it. The sender fills the body, makes sure the random bytes arrived, then adds the CRC and
 * encrypts. The receiver's state runs from the FF bytes through the two length bytes to the body,
 * and returns to the start after a block, good or bad.
 */
#include "link/encrypted_exchange.h"

#include "link/checksums.h"
#include "platform/system_random.h"

namespace isp {

namespace {

// The block check covers the length bytes exactly as they travel.
std::uint32_t blockCrc(Byte high, Byte low, std::span<const Byte> body) {
  const Byte len[2] = {high, low};
  // The CRC of the length bytes is the start value for the body's, which gives one CRC over both
  // because CRC-32/MPEG-2 has no final inversion.
  return crc32Mpeg2(body, crc32Mpeg2(len, 0xFFFFFFFFu));
}

constexpr std::size_t kRandomPrefix = 4;
constexpr std::size_t kMinPlainBody = 12;  // before the 4 CRC bytes: 16 in all
constexpr unsigned kFirstBodyState = 6;

}  // namespace

std::optional<Byte> systemRandomByte() {
  Byte b = 0;
  if (!systemRandom(std::span(&b, 1))) return std::nullopt;
  return b;
}


EncryptedSender::EncryptedSender(const AesKey& key, ExchangeDirection direction, RandomByte random)
    : aes_(key), direction_(direction), random_(std::move(random)), status_(aes_.status()) {}

std::optional<Bytes> EncryptedSender::frame(std::span<const Byte> message) const {
  const std::size_t length = message.size();
  if (length > maxMessage(direction_)) return std::nullopt;
  const Byte high = static_cast<Byte>(length / 256 + (direction_ == ExchangeDirection::Request ? 0x80 : 0));
  const Byte low = static_cast<Byte>(length % 256);

  if (!status_) return std::nullopt;
  Bytes body;
  body.reserve(encryptedBodyLength(length));
  const auto addRandom = [&] {
    const std::optional<Byte> b = random_();
    if (!b) status_ = Status(ErrorKind::Io, "no random bytes from the system's generator");
    // A failed read still adds a 0, or the padding loop below might never end; the frame is
    // dropped before it is encrypted.
    body.push_back(b.value_or(0));
  };
  for (std::size_t i = 0; i < kRandomPrefix; ++i) addRandom();
  // A 3-byte message makes 7 bytes with the prefix, so 5 random bytes follow to reach 12 and the
  // CRC brings the body to 16.
  body.insert(body.end(), message.begin(), message.end());
  while (body.size() < kMinPlainBody) addRandom();
  // status_ is not set back, so one failure also stops later calls.
  if (!status_) return std::nullopt;
  const std::uint32_t crc = blockCrc(high, low, body);
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<Byte>(crc >> shift));

  Bytes frame = {0xFF, 0xFF, 0xFF, 0xFF, high, low};
  const Bytes cipher = encryptText(body, aes_);
  if (!aes_.status()) {
    status_ = aes_.status();
    return std::nullopt;
  }
  frame.insert(frame.end(), cipher.begin(), cipher.end());
  return frame;
}

EncryptedReceiver::EncryptedReceiver(const AesKey& key, ExchangeDirection direction)
    : aes_(key), direction_(direction) {}

void EncryptedReceiver::reset() {
  state_ = 0;
  collected_.clear();
}

std::optional<Bytes> EncryptedReceiver::feed(Byte b) {
  if (!aes_.status()) return std::nullopt;
  if (state_ < 4) {
    collected_.clear();
    state_ = b == 0xFF ? state_ + 1 : 0;
    // three FF bytes are enough; a fourth (or more) is skipped as a length byte below
    if (state_ == 3) state_ = 4;
    return std::nullopt;
  }
  if (state_ == 4) {
    // No acceptable length starts with FF: both limits are below 256, so the high byte is 80 in a
    // request and 00 in a reply.
    if (b == 0xFF) return std::nullopt;
    high_ = b;
    state_ = 5;
    return std::nullopt;
  }
  if (state_ == 5) {
    low_ = b;
    state_ = kFirstBodyState;
    std::size_t high = high_;
    if (direction_ == ExchangeDirection::Request) {
      // a request without its marker bit is not one: look for the next block
      if (high < 0x80) {
        reset();
        return std::nullopt;
      }
      high -= 0x80;
    }
    length_ = high * 256 + low_;
    // Bounds what collected_ can grow to: a reply's 00 F8 means 248, over the limit of 247.
    if (length_ > maxMessage(direction_)) reset();
    return std::nullopt;
  }
  collected_.push_back(b);
  ++state_;
  if (collected_.size() < encryptedBodyLength(length_)) return std::nullopt;
  // The search restarts whatever check() finds; collected_ stays for check() and is cleared by the
  // next byte fed.
  state_ = 0;
  return check();
}

std::optional<Bytes> EncryptedReceiver::check() const {
  const Bytes plain = decryptText(collected_, aes_);
  if (!aes_.status()) return std::nullopt;
  const std::size_t crcAt = plain.size() - 4;
  const std::uint32_t crc = blockCrc(high_, low_, std::span<const Byte>(plain).first(crcAt));
  const std::uint32_t carried = static_cast<std::uint32_t>(plain[crcAt]) << 24 |
                                static_cast<std::uint32_t>(plain[crcAt + 1]) << 16 |
                                static_cast<std::uint32_t>(plain[crcAt + 2]) << 8 | plain[crcAt + 3];
  if (crc != carried) return std::nullopt;
  return Bytes(plain.begin() + kRandomPrefix, plain.begin() + static_cast<std::ptrdiff_t>(kRandomPrefix + length_));
}

}  // namespace isp
