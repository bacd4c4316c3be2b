/*
 * Hashes a certificate's DER form into a raw byte string; the overload taking a context only
 * settles which digest to use, then calls the other.
 */
#include "platform/openssl/cert_hash.h"

#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"

namespace quelor::platform::ossl {

std::string CertSha256(X509* x, const EVP_MD* sha256) {
  ErrorQueueScope quiet;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (x == nullptr || sha256 == nullptr || !X509_digest(x, sha256, md, &len)) return std::string();
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string CertSha256(X509* x, const EVP_MD* sha256, OSSL_LIB_CTX* libctx) {
  ErrorQueueScope quiet;
  EvpMdPtr fetched;
  if (sha256 == nullptr) {
    fetched.reset(EVP_MD_fetch(libctx, "SHA256", nullptr));
    sha256 = fetched.get();
  }
  // If the fetch failed, sha256 is still null here and the result is an empty string.
  return CertSha256(x, sha256);
}

}  // namespace quelor::platform::ossl
