#pragma once
// AES-128 (from OpenSSL's libcrypto) and the length-preserving chained text cipher
// that the encrypted block exchange runs on: cipher-block chaining started from an
// encrypted zero block, with a short last block masked by one more encryption of
// the chain instead of padding.
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace isp {

using AesKey = std::array<Byte, 16>;
using AesBlock = std::array<Byte, 16>;

// A key given as text: longer texts are cut to 16 bytes, shorter ones padded with 00.
AesKey aesKeyFromText(std::string_view text);

// One AES-128 key, expanded once, for single-block encryption and decryption.
// libcrypto can refuse (a missing provider, a failed operation): the failure is
// kept in status(), sticks, and every block after it comes out as zeros, so the
// caller checks status() once after its work instead of after every block.
class Aes128 {
 public:
  explicit Aes128(const AesKey& key);
  ~Aes128();
  Aes128(Aes128&&) noexcept;
  Aes128& operator=(Aes128&&) noexcept;
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  AesBlock encryptBlock(const AesBlock& plain) const;
  AesBlock decryptBlock(const AesBlock& cipher) const;
  const Status& status() const { return status_; }

 private:
  struct Contexts;
  AesBlock run(bool encrypt, const AesBlock& in) const;

  std::unique_ptr<Contexts> ctx_;
  mutable Status status_;
};

// Text encryption and decryption of any length; the output has the input's length.
// With an Aes128 the caller checks its status(); with a bare key nothing comes back
// when libcrypto failed.
Bytes encryptText(std::span<const Byte> plain, const Aes128& aes);
Bytes decryptText(std::span<const Byte> cipher, const Aes128& aes);
std::optional<Bytes> encryptText(std::span<const Byte> plain, const AesKey& key);
std::optional<Bytes> decryptText(std::span<const Byte> cipher, const AesKey& key);

}  // namespace isp
