#include "link/block_cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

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
CtxPtr makeContext(const AesKey& key, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw std::runtime_error("AES-128 is not available from libcrypto");
  return ctx;
}

AesBlock runBlock(EVP_CIPHER_CTX* ctx, const AesBlock& in) {
  AesBlock out{};
  int written = 0;
  if (EVP_CipherUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      written != static_cast<int>(out.size()))
    throw std::runtime_error("AES-128 block operation failed");
  return out;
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
  if (offset == in.size()) return;
  const AesBlock mask = aes.encryptBlock(chain);
  for (std::size_t i = 0; offset + i < in.size(); ++i) out.push_back(in[offset + i] ^ mask[i]);
}

}  // namespace

struct Aes128::Contexts {
  CtxPtr enc, dec;
};

Aes128::Aes128(const AesKey& key)
    : ctx_(new Contexts{makeContext(key, true), makeContext(key, false)}) {}
Aes128::~Aes128() = default;
Aes128::Aes128(Aes128&&) noexcept = default;
Aes128& Aes128::operator=(Aes128&&) noexcept = default;

AesBlock Aes128::encryptBlock(const AesBlock& plain) const { return runBlock(ctx_->enc.get(), plain); }
AesBlock Aes128::decryptBlock(const AesBlock& cipher) const { return runBlock(ctx_->dec.get(), cipher); }

Bytes encryptText(std::span<const Byte> plain, const Aes128& aes) {
  Bytes out;
  out.reserve(plain.size());
  AesBlock chain = aes.encryptBlock(AesBlock{});
  std::size_t offset = 0;
  for (; offset + 16 <= plain.size(); offset += 16) {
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
    chain = x;
  }
  maskTail(cipher, offset, chain, aes, out);
  return out;
}

Bytes encryptText(std::span<const Byte> plain, const AesKey& key) { return encryptText(plain, Aes128(key)); }
Bytes decryptText(std::span<const Byte> cipher, const AesKey& key) { return decryptText(cipher, Aes128(key)); }

}  // namespace isp
