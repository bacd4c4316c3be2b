// The process-wide pool of OpenSSL library contexts behind provider contexts.
//
// OpenSSL 3.0 serialises work done on one library context (its method and
// name stores take locks on every fetch and parse), so each verification
// borrows a context of its own. Making a context is costly (it parses the
// system's trusted roots), so released contexts are kept for reuse, up to a
// bound; beyond it they are freed once no object made under them remains.
#pragma once

#include <cstddef>

#include "platform/crypto/crypto_openssl.h"

namespace quelor::platform::ossl {

// Makes a context: a new OSSL_LIB_CTX, SHA-256 fetched under it and an
// X509_STORE of the system's trusted roots (OpenSSL's default certificate
// file and directory, or SSL_CERT_FILE and SSL_CERT_DIR when set), every
// root parsed now. The context starts with one reference. Null on failure
// with the last error set.
LibContext* MakeLibContext();

class LibContextPool {
 public:
  // The process-wide pool; it lives until the process ends.
  static LibContextPool& Instance();

  explicit LibContextPool(size_t max_idle);
  ~LibContextPool();
  LibContextPool(const LibContextPool&) = delete;
  LibContextPool& operator=(const LibContextPool&) = delete;

  // An idle context (the one this thread returned last when that is idle),
  // or a new one when none is idle. The caller holds the
  // pool's reference until Return. Null on failure with the last error set.
  LibContext* Borrow();
  // Takes a borrowed context back: kept idle while fewer than max_idle are,
  // otherwise its reference is dropped.
  void Return(LibContext* ctx);

  size_t IdleCount();
  size_t max_idle() const { return max_idle_; }

 private:
  struct State;
  State* state_;
  size_t max_idle_;
};

}  // namespace quelor::platform::ossl
