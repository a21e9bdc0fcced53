#pragma once
// libcrypto with nothing behind it: while one of these lives, the calling thread's
// default library context holds only the provider that offers no algorithms, so
// every cipher set-up and every random byte fails the way a broken installation would.
#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace isp::test {

class CryptoOutage {
 public:
  CryptoOutage() : ctx_(OSSL_LIB_CTX_new()), provider_(OSSL_PROVIDER_load(ctx_, "null")) {
    previous_ = OSSL_LIB_CTX_set0_default(ctx_);
  }
  ~CryptoOutage() {
    OSSL_LIB_CTX_set0_default(previous_);
    OSSL_PROVIDER_unload(provider_);
    OSSL_LIB_CTX_free(ctx_);
  }
  CryptoOutage(const CryptoOutage&) = delete;
  CryptoOutage& operator=(const CryptoOutage&) = delete;

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* provider_;
  OSSL_LIB_CTX* previous_ = nullptr;
};

}  // namespace isp::test
