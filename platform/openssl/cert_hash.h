// The SHA-256 of a certificate's encoding: the name the caches, the chain
// engine and the revocation service give a certificate, so that one made
// under another library context is found again by it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace quelor::platform::ossl {

// The SHA-256 of x's encoding under sha256 (32 raw bytes); "" when either is
// null or the digest cannot be made. Thread-safe; leaves the thread's
// OpenSSL error queue as it was.
std::string CertSha256(X509* x, const EVP_MD* sha256);

// The same with SHA-256 fetched under libctx (null: OpenSSL's default) when
// sha256 is null.
std::string CertSha256(X509* x, const EVP_MD* sha256, OSSL_LIB_CTX* libctx);

}  // namespace quelor::platform::ossl
