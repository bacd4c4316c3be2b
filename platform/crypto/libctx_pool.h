// The pool of OpenSSL library contexts behind one OpenSslCryptoApi's
// provider contexts.
//
// OpenSSL 3.0 serialises work done on one library context (its method and
// name stores take locks on every fetch and parse), so each verification
// borrows a context of its own. Making a context is costly (it parses the
// trusted roots), so released contexts are kept for reuse, up to a bound;
// beyond it they are freed once no object made under them remains.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/crypto/crypto_openssl.h"

namespace quelor::platform::ossl {

// Makes a context of env: a new OSSL_LIB_CTX, SHA-256 fetched under it and an
// X509_STORE of env's trusted roots (its trust file, and the files with
// hashed names in its trust directories), every root parsed now. Null on
// failure with the last error set.
LibContextPtr MakeLibContext(std::shared_ptr<CryptoEnvironment> env);

// Thread-safe; its lock is never held while a context is made or freed.
class LibContextPool {
 public:
  // A pool of contexts of env that keeps up to max_idle released ones.
  LibContextPool(std::shared_ptr<CryptoEnvironment> env, size_t max_idle);
  LibContextPool(const LibContextPool&) = delete;
  LibContextPool& operator=(const LibContextPool&) = delete;

  // An idle context (the one this thread returned last when that is idle),
  // or a new one when none is idle. The caller holds it until Return. Null on
  // failure with the last error set.
  LibContextPtr Borrow();
  // Takes a borrowed context back: kept idle while fewer than max_idle are,
  // otherwise let go (it is freed with the last object made under it).
  void Return(LibContextPtr ctx);

  size_t IdleCount();
  size_t max_idle() const { return max_idle_; }

 private:
  const std::shared_ptr<CryptoEnvironment> env_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<LibContextPtr> idle_;
};

}  // namespace quelor::platform::ossl
