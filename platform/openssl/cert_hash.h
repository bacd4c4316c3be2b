// The SHA-256 of a certificate's encoding: the name the caches, the chain
// engine and the revocation service give a certificate, so that one made
// under another library context is found again by it.
//
// A certificate that is parsed once and then shared (a kept message
// certificate, a trusted root, a store-file certificate) is named several
// times in every verification; its owner stores the digest in it once
// (KeepCertSha256), before another thread can see it, and CertSha256 then
// returns the stored digest instead of encoding and hashing the certificate
// again. The digest depends on nothing but the certificate's encoding, which
// a parsed certificate never changes while it is shared.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace quelor::platform::ossl {

// The SHA-256 of x's encoding under sha256 (32 raw bytes); "" when either is
// null or the digest cannot be made. The digest KeepCertSha256 stored in x
// when there is one and sha256 is SHA-256, computed otherwise. Thread-safe;
// leaves the thread's OpenSSL error queue as it was.
std::string CertSha256(X509* x, const EVP_MD* sha256);

// The same with SHA-256 fetched under libctx (null: OpenSSL's default) when
// sha256 is null and x holds no stored digest.
std::string CertSha256(X509* x, const EVP_MD* sha256, OSSL_LIB_CTX* libctx);

// Stores in x the SHA-256 of its encoding: digest when given (the caller's
// own SHA-256 of exactly the bytes i2d_X509 gives for x), else computed
// under sha256 (X509_digest). Only for the code that made x, while it holds
// x alone: before any other thread can see x, since setting a certificate's
// ex_data races with every reader of it. False, with nothing stored, when x
// is null, digest is not 32 bytes, sha256 is not SHA-256 or memory runs out.
// The stored digest goes with x (and a copy with an X509 duplicated from x's
// ex_data). Leaves the thread's OpenSSL error queue as it was.
bool KeepCertSha256(X509* x, std::string_view digest);
bool KeepCertSha256(X509* x, const EVP_MD* sha256);

// Whether x holds a digest KeepCertSha256 stored.
bool HasKeptCertSha256(const X509* x);

}  // namespace quelor::platform::ossl
