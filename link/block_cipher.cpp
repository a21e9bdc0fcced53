/*
 * Encrypts and decrypts text of any length by chaining single AES blocks. Both directions start
 * the chain from the encryption of a zero block, run whole blocks through it and leave a shorter
 * rest to maskTail. Failures do not interrupt the loops: they settle in the status of the Aes128
 * object, which has to be read before the output is used. The overloads taking a bare key do that
 * check themselves.
 */
#include "link/block_cipher.h"

#include <openssl/evp.h>

#include <algorithm>

namespace isp {

AesKey aesKeyFromText(std::string_view text) {
  AesKey key{};
  std::copy_n(text.begin(), std::min(text.size(), key.size()), key.begin());
  return key;
}

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// ECB over exactly one block with padding off is the bare AES block function.
// Empty when libcrypto cannot set it up.
CtxPtr makeContext(const AesKey& key, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // Padding has to be off: with it on, libcrypto would hold back the last block when decrypting,
  // and runBlock would not get its 16 bytes.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return nullptr;
  return ctx;
}

bool runBlock(EVP_CIPHER_CTX* ctx, const AesBlock& in, AesBlock& out) {
  int written = 0;
  return EVP_CipherUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
         written == static_cast<int>(out.size());
}

AesBlock xorBlock(AesBlock a, const AesBlock& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

AesBlock blockAt(std::span<const Byte> data, std::size_t offset) {
  AesBlock b{};
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), b.size(), b.begin());
  return b;
}

// The short last block (fewer than 16 bytes) is masked, never encrypted: both
// directions do the same thing with the chain.
void maskTail(std::span<const Byte> in, std::size_t offset, const AesBlock& chain, const Aes128& aes,
              Bytes& out) {
  // A length that is a multiple of 16 has no tail and costs no further encryption.
  if (offset == in.size()) return;
  // The mask comes from encryptBlock in both directions, because XOR with the same mask undoes
  // itself. A 20-byte text has its last 4 bytes masked with the first 4 bytes of the encrypted
  // chain.
  const AesBlock mask = aes.encryptBlock(chain);
  for (std::size_t i = 0; offset + i < in.size(); ++i) out.push_back(in[offset + i] ^ mask[i]);
}

}  // namespace

struct Aes128::Contexts {
  CtxPtr enc, dec;
};

Aes128::Aes128(const AesKey& key)
    : ctx_(new Contexts{makeContext(key, true), makeContext(key, false)}) {
  // The constructor reports failure through the status alone, so an object without usable contexts
  // can exist; run() tests the status before it touches them.
  if (!ctx_->enc || !ctx_->dec) status_ = Status(ErrorKind::Invalid, "AES-128 is not available from libcrypto");
}
Aes128::~Aes128() = default;
Aes128::Aes128(Aes128&&) noexcept = default;
Aes128& Aes128::operator=(Aes128&&) noexcept = default;

AesBlock Aes128::run(bool encrypt, const AesBlock& in) const {
  AesBlock out{};
  if (!status_) return out;
  if (!runBlock(encrypt ? ctx_->enc.get() : ctx_->dec.get(), in, out)) {
    // Recorded from a const method, which is why the status is mutable. The output is cleared so
    // that no partly written block gets out.
    status_ = Status(ErrorKind::Invalid, "AES-128 block operation failed");
    out = AesBlock{};
  }
  return out;
}

AesBlock Aes128::encryptBlock(const AesBlock& plain) const { return run(true, plain); }
AesBlock Aes128::decryptBlock(const AesBlock& cipher) const { return run(false, cipher); }

Bytes encryptText(std::span<const Byte> plain, const Aes128& aes) {
  Bytes out;
  out.reserve(plain.size());
  AesBlock chain = aes.encryptBlock(AesBlock{});
  std::size_t offset = 0;
  for (; offset + 16 <= plain.size(); offset += 16) {
    // The cipher block just made becomes the chain for the next one, so equal plain blocks at
    // different places normally encrypt differently.
    chain = aes.encryptBlock(xorBlock(blockAt(plain, offset), chain));
    out.insert(out.end(), chain.begin(), chain.end());
  }
  maskTail(plain, offset, chain, aes, out);
  return out;
}

Bytes decryptText(std::span<const Byte> cipher, const Aes128& aes) {
  Bytes out;
  out.reserve(cipher.size());
  AesBlock chain = aes.encryptBlock(AesBlock{});
  std::size_t offset = 0;
  for (; offset + 16 <= cipher.size(); offset += 16) {
    const AesBlock x = blockAt(cipher, offset);
    const AesBlock p = xorBlock(aes.decryptBlock(x), chain);
    out.insert(out.end(), p.begin(), p.end());
    // The chain continues with the cipher block, not the plain one, to match what encryptText
    // chained on.
    chain = x;
  }
  maskTail(cipher, offset, chain, aes, out);
  return out;
}

std::optional<Bytes> encryptText(std::span<const Byte> plain, const AesKey& key) {
  const Aes128 aes(key);
  Bytes out = encryptText(plain, aes);
  // Checked after the whole text: a failure at any block makes the complete output worthless.
  if (!aes.status()) return std::nullopt;
  return out;
}

std::optional<Bytes> decryptText(std::span<const Byte> cipher, const AesKey& key) {
  const Aes128 aes(key);
  Bytes out = decryptText(cipher, aes);
  if (!aes.status()) return std::nullopt;
  return out;
}

}  // namespace isp
