/*
 * Checks the AES-128 code at three levels: single blocks against a published vector, the text
 * cipher against a second implementation built on libcrypto's CBC mode, and the framed exchange
 * when its crypto or random source fails. The helpers supply fixed keys and data, so results
 * repeat from run to run. A CryptoOutage object makes libcrypto fail for as long as it is in
 * scope, so where it is declared decides which calls are affected.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>

#include "link/block_cipher.h"
#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "link/encrypted_exchange.h"
#include "crypto_outage.h"

namespace isp {
namespace {

AesKey fipsKey() {
  AesKey k{};
  std::iota(k.begin(), k.end(), Byte{0});
  return k;
}

Bytes pattern(std::size_t n, Byte seed = 7) {
  Bytes b(n);
  // The step 37 is odd, so values modulo 256 do not repeat within 256 bytes: 7, 44, 81 and so on.
  // Swapped or shifted blocks therefore show up.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(seed + i * 37);
  return b;
}

TEST(Aes128, FipsExampleVectorBothWays) {
  const Aes128 aes(fipsKey());
  AesBlock plain{};
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<Byte>(i * 0x11);
  const AesBlock expected = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                             0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(aes.encryptBlock(plain), expected);
  EXPECT_EQ(aes.decryptBlock(expected), plain);
}

TEST(Aes128, KeyFromTextIsCutOrPaddedTo16Bytes) {
  AesKey padded{};
  padded[0] = 'a';
  padded[1] = 'b';
  EXPECT_EQ(aesKeyFromText("ab"), padded);
  // The 19-character text is cut after "F", so both sides give the same key; one character fewer
  // is padded with a zero byte and gives another.
  EXPECT_EQ(aesKeyFromText("0123456789ABCDEFXYZ"), aesKeyFromText("0123456789ABCDEF"));
  EXPECT_NE(aesKeyFromText("0123456789ABCDEF"), aesKeyFromText("0123456789ABCDE"));
}

// Independent reference: full blocks are CBC with the encrypted zero block as IV,
// and the mask of a short tail is the CBC encryption of one more zero block.
Bytes referenceEncrypt(const Bytes& plain, const AesKey& key) {
  const AesBlock iv = Aes128(key).encryptBlock(AesBlock{});
  const std::size_t full = plain.size() / 16 * 16;
  Bytes in(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(full));
  // The extra zero block yields the tail's mask. For 17 bytes, full is 16, the input grows to 32,
  // and out[16] masks plain[16]. For no bytes, the mask goes unused and the result is empty.
  in.resize(full + 16, 0);
  Bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  // The input is whole blocks, so with padding off EncryptUpdate delivers everything and no final
  // call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  Bytes result(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(full));
  for (std::size_t i = full; i < plain.size(); ++i) result.push_back(plain[i] ^ out[i]);
  return result;
}

class TextCipherLengths : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TextCipherLengths, MatchesCbcReferenceAndRoundTrips) {
  const std::size_t n = GetParam();
  const AesKey key = aesKeyFromText(contract::kExchangeKeyText);
  const Bytes plain = pattern(n);
  const Bytes cipher = encryptText(plain, key).value();
  ASSERT_EQ(cipher.size(), n);
  EXPECT_EQ(cipher, referenceEncrypt(plain, key));
  EXPECT_EQ(decryptText(cipher, key), plain);
  if (n >= 4) {  // shorter texts may coincide by chance
    EXPECT_NE(cipher, plain);
    EXPECT_NE(decryptText(cipher, fipsKey()), plain);
  }
}

// The lengths sit on and beside the block limits at 16 and 32, plus the empty text.
INSTANTIATE_TEST_SUITE_P(Lengths, TextCipherLengths,
                         ::testing::Values(0u, 1u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 255u));

TEST(TextCipher, ChainingCarriesEveryEarlierByteIntoLaterBlocks) {
  const AesKey key = fipsKey();
  Bytes a = pattern(40), b = a;
  b[3] ^= 1;  // first block differs
  const Bytes ca = encryptText(a, key).value(), cb = encryptText(b, key).value();
  // Compared from byte 16 on, where the plain texts are equal: any difference there can only have
  // come through the chain.
  EXPECT_FALSE(std::equal(ca.begin() + 16, ca.end(), cb.begin() + 16));
  // a short text alone is masked by the encrypted-zero chain: equal prefixes, equal output
  EXPECT_EQ(Bytes(ca.begin(), ca.begin() + 16), encryptText(Bytes(a.begin(), a.begin() + 16), key));
}

TEST(CryptoFailure, CipherWithoutLibcryptoReportsInsteadOfThrowing) {
  test::CryptoOutage outage;
  const Aes128 aes(fipsKey());
  EXPECT_FALSE(aes.status());
  EXPECT_EQ(aes.status().message(), "AES-128 is not available from libcrypto");
  // A failed cipher returns a zero block, which looks like data; callers have to ask status() to
  // tell the two apart.
  EXPECT_EQ(aes.encryptBlock(AesBlock{1, 2, 3}), AesBlock{});
  EXPECT_FALSE(encryptText(pattern(40), fipsKey()));
  EXPECT_FALSE(decryptText(pattern(40), fipsKey()));
}

TEST(CryptoFailure, ExchangeEndsDeliverNothingAndSayWhy) {
  const AesKey key = DeviceContract{}.exchange.key;
  // Built before the outage begins, since no frame can be made during it. The receiver thus gets
  // valid bytes and fails for want of the cipher alone.
  const Bytes good = *EncryptedSender(key, ExchangeDirection::Reply, [] { return Byte{1}; }).frame(Bytes{1, 2, 3});
  test::CryptoOutage outage;
  const EncryptedSender sender(key, ExchangeDirection::Reply, [] { return Byte{1}; });
  EXPECT_FALSE(sender.frame(Bytes{1, 2, 3}));
  EXPECT_FALSE(sender.status());
  EncryptedReceiver receiver(key, ExchangeDirection::Reply);
  for (Byte b : good) EXPECT_FALSE(receiver.feed(b));
  EXPECT_FALSE(receiver.status());
  // Random bytes come from the kernel, not libcrypto: they outlive its outage.
  EXPECT_TRUE(systemRandomByte());
}

TEST(CryptoFailure, FailedRandomSourceStopsTheFrame) {
  const EncryptedSender sender(DeviceContract{}.exchange.key, ExchangeDirection::Request,
                               [n = 0]() mutable -> std::optional<Byte> {
                                 // Two bytes are delivered and the third request fails, so the
                                 // source runs dry in the middle of a frame rather than at its
                                 // start.
                                 if (++n > 2) return std::nullopt;
                                 return Byte{7};
                               });
  EXPECT_FALSE(sender.frame(Bytes{1}));
  EXPECT_EQ(sender.status().message(), "no random bytes from the system's generator");
}

}  // namespace
}  // namespace isp
