/*
 * Checks the encrypted framing between the program and a device, from the bytes a sender puts on
 * the wire to the message a receiver gets back. Tests build a frame with an EncryptedSender,
 * inspect or damage it, and pass it byte by byte to an EncryptedReceiver. Both ends need the same
 * key and the same direction, or nothing is delivered. The CRC is worked out a second time here,
 * so a mistake in the codec's own CRC cannot confirm itself.
 */
#include <gtest/gtest.h>

#include "link/device_contract.h"
#include "link/block_cipher.h"
#include "link/encrypted_exchange.h"

namespace isp {
namespace {

// Counting "random" source so frames are reproducible.
RandomByte counter(Byte start = 0xA0) {
  // The count lives in the returned function, so each call to counter() starts over at its first
  // byte: A0, A1, A2 and so on.
  return [n = start]() mutable { return n++; };
}

// Reference CRC-32/MPEG-2 for the checks below.
std::uint32_t refCrc(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (Byte b : data)
    for (int bit = 7; bit >= 0; --bit) {
      // Bits enter highest first and nothing is inverted at the end, so empty input leaves
      // FFFFFFFF.
      const bool top = ((crc >> 31) ^ ((b >> bit) & 1u)) != 0;
      crc = (crc << 1) ^ (top ? 0x04C11DB7u : 0u);
    }
  return crc;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // 13 is odd, so the first 256 bytes all differ (1, 14, 27, ...) and a shifted or swapped byte
  // shows up.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(i * 13 + 1);
  return b;
}

// Returns the last message completed, or nothing. The receiver keeps its state between calls, so a
// test can send a wire in pieces or follow a bad frame with a good one.
std::optional<Bytes> feedAll(EncryptedReceiver& rx, const Bytes& wire) {
  std::optional<Bytes> got;
  for (Byte b : wire)
    if (auto m = rx.feed(b)) got = m;
  return got;
}

TEST(EncryptedExchange, ReferenceCrcMatchesItsCheckValue) {
  EXPECT_EQ(refCrc(toBytes("123456789")), 0x0376E6E7u);
}

TEST(EncryptedExchange, EmptyRequestIsA22ByteFrameWithPrefixPaddingAndCrc) {
  const AesKey key = DeviceContract{}.exchange.key;
  const auto frame = EncryptedSender(key, ExchangeDirection::Request, counter()).frame({});
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 22u);
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00}));
  const Bytes body = decryptText(Bytes(frame->begin() + 6, frame->end()), key).value();
  Bytes expected;
  for (Byte b = 0xA0; b < 0xAC; ++b) expected.push_back(b);  // 4 prefix + 8 padding bytes
  // The CRC covers the two length bytes and the plain body, but not the four FF bytes ahead of
  // them; it goes in high byte first and is encrypted with the rest.
  Bytes crcInput = {0x80, 0x00};
  crcInput.insert(crcInput.end(), expected.begin(), expected.end());
  const std::uint32_t crc = refCrc(crcInput);
  for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<Byte>(crc >> s));
  EXPECT_EQ(body, expected);
}

TEST(EncryptedExchange, BodyLengthFollowsMessageLength) {
  struct Case {
    std::size_t message, body;
  };
  // Prefix and CRC add 8 bytes, and a body is never shorter than 16: 5 bytes are padded to 16, 8
  // fit exactly, 9 give 17. Longer bodies are not rounded up to whole cipher blocks.
  for (const Case c : {Case{0, 16}, Case{5, 16}, Case{8, 16}, Case{9, 17}, Case{16, 24}, Case{241, 249}}) {
    const auto frame = EncryptedSender(DeviceContract{}.exchange.key, ExchangeDirection::Request, counter())
                           .frame(pattern(c.message));
    ASSERT_TRUE(frame) << c.message;
    EXPECT_EQ(frame->size(), 6 + c.body) << c.message;
    EXPECT_EQ((*frame)[4], 0x80);
    // The length sent is that of the message, not of the padded body.
    EXPECT_EQ((*frame)[5], c.message);
  }
}

TEST(EncryptedExchange, OversizedMessagesAreRefusedNotCut) {
  const AesKey key = DeviceContract{}.exchange.key;
  // The limit depends on the direction: a request may hold 241 bytes, a reply 247.
  EXPECT_FALSE(EncryptedSender(key, ExchangeDirection::Request, counter()).frame(pattern(242)));
  EXPECT_TRUE(EncryptedSender(key, ExchangeDirection::Reply, counter()).frame(pattern(247)));
  EXPECT_FALSE(EncryptedSender(key, ExchangeDirection::Reply, counter()).frame(pattern(248)));
}

TEST(EncryptedExchange, RequestsAndRepliesRoundTripBetweenBothEnds) {
  const AesKey key = DeviceContract{}.exchange.key;
  // 0, 1 and 5 share the padded 16-byte body; from 11 on the body grows with the message.
  for (std::size_t n : {0u, 1u, 5u, 11u, 12u, 15u, 16u, 17u, 31u, 32u, 241u}) {
    const Bytes message = pattern(n);
    EncryptedReceiver device(key, ExchangeDirection::Request);
    EXPECT_EQ(feedAll(device, *EncryptedSender(key, ExchangeDirection::Request, systemRandomByte).frame(message)),
              message)
        << n;
    EncryptedReceiver host(key, ExchangeDirection::Reply);
    EXPECT_EQ(feedAll(host, *EncryptedSender(key, ExchangeDirection::Reply, systemRandomByte).frame(message)),
              message)
        << n;
  }
  const Bytes longest = pattern(247);
  EncryptedReceiver host(key, ExchangeDirection::Reply);
  EXPECT_EQ(feedAll(host, *EncryptedSender(key, ExchangeDirection::Reply, counter()).frame(longest)), longest);
}

TEST(EncryptedExchange, MessageIsDeliveredOnTheLastByteOnly) {
  const AesKey key = DeviceContract{}.exchange.key;
  const Bytes frame = *EncryptedSender(key, ExchangeDirection::Reply, counter()).frame(pattern(5));
  EncryptedReceiver rx(key, ExchangeDirection::Reply);
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) ASSERT_FALSE(rx.feed(frame[i])) << i;
  EXPECT_EQ(rx.feed(frame.back()), pattern(5));
}

TEST(EncryptedExchange, EqualMessagesGiveDifferentCiphertexts) {
  const EncryptedSender tx(DeviceContract{}.exchange.key, ExchangeDirection::Request, systemRandomByte);
  // Only the random bytes drawn for each frame can make these differ. Two refused frames would
  // compare equal and fail the test.
  EXPECT_NE(tx.frame(pattern(5)), tx.frame(pattern(5)));
}

TEST(EncryptedExchange, ReceiverFindsBlocksAmongNoise) {
  const AesKey key = DeviceContract{}.exchange.key;
  const Bytes message = {0x49, 0x53, 0x50, 0x21, 0x00};
  const Bytes frame = *EncryptedSender(key, ExchangeDirection::Reply, counter()).frame(message);
  // The sender's own FF bytes are cut off, so each case below must supply the sync itself; three
  // FF are enough and further ones are skipped.
  const Bytes body(frame.begin() + 4, frame.end());  // length bytes onwards

  struct Case {
    const char* name;
    Bytes before;
  };
  const Case cases[] = {
      {"five FF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"three FF", {0xFF, 0xFF, 0xFF}},
      {"noise and a broken sync", {0x12, 0xFF, 0xFF, 0x00, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF}},
      // a length above 247 drops the block and the search starts over
      {"oversized length", {0xFF, 0xFF, 0xFF, 0x00, 0xF8, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes wire = c.before;
    wire.insert(wire.end(), body.begin(), body.end());
    EncryptedReceiver rx(key, ExchangeDirection::Reply);
    EXPECT_EQ(feedAll(rx, wire), message) << c.name;
  }
}

TEST(EncryptedExchange, CorruptedOrForeignBlocksAreIgnoredAndListeningGoesOn) {
  const AesKey key = DeviceContract{}.exchange.key;
  const Bytes message = pattern(9);
  const Bytes good = *EncryptedSender(key, ExchangeDirection::Reply, counter()).frame(message);
  // (a corrupted high length byte exceeds 247; body bytes fail the check)
  for (std::size_t at : {std::size_t{4}, std::size_t{6}, std::size_t{12}, good.size() - 1}) {
    Bytes bad = good;
    // At byte 4 the length 00 09 becomes 40 09, which is 16,393.
    bad[at] ^= 0x40;
    EncryptedReceiver rx(key, ExchangeDirection::Reply);
    EXPECT_FALSE(feedAll(rx, bad)) << at;
    // The same receiver goes on without a reset, so it must have returned to its search by itself.
    EXPECT_EQ(feedAll(rx, good), message) << at;
  }
  // a block under another key, and a request fed to the program's receiver
  EncryptedReceiver rx(key, ExchangeDirection::Reply);
  EXPECT_FALSE(feedAll(rx, *EncryptedSender(aesKeyFromText("other"), ExchangeDirection::Reply, counter())
                                .frame(message)));
  EXPECT_FALSE(feedAll(rx, *EncryptedSender(key, ExchangeDirection::Request, counter()).frame(message)));
  EXPECT_EQ(feedAll(rx, good), message);
  // and a reply fed to the device's receiver
  EncryptedReceiver device(key, ExchangeDirection::Request);
  EXPECT_FALSE(feedAll(device, good));
}

TEST(EncryptedExchange, ResetForgetsAPartialBlock) {
  const AesKey key = DeviceContract{}.exchange.key;
  const Bytes frame = *EncryptedSender(key, ExchangeDirection::Reply, counter()).frame(pattern(3));
  EncryptedReceiver rx(key, ExchangeDirection::Reply);
  for (std::size_t i = 0; i < 10; ++i) rx.feed(frame[i]);
  // Ten bytes are the sync, the length and four body bytes of a 22-byte frame. Without the reset
  // the remaining twelve would complete the message.
  rx.reset();
  EXPECT_FALSE(feedAll(rx, Bytes(frame.begin() + 10, frame.end())));
  EXPECT_EQ(feedAll(rx, frame), pattern(3));
}

}  // namespace
}  // namespace isp
