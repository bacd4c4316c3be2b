#include "platform/openssl/cert_hash.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cassert>
#include <cstring>

#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"

namespace quelor::platform::ossl {
namespace {

constexpr size_t kSha256Size = 32;

// The ex_data slot's callbacks: the stored digest is an OPENSSL_malloc'd
// copy of 32 bytes, owned by the certificate.
void FreeDigest(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  OPENSSL_free(ptr);  // null for every certificate without a stored digest
}

// A duplicate gets its own copy, so that each frees its own.
int DupDigest(CRYPTO_EX_DATA* /*to*/, const CRYPTO_EX_DATA* /*from*/, void** from_d, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  if (*from_d == nullptr) return 1;
  *from_d = OPENSSL_memdup(*from_d, kSha256Size);
  return *from_d != nullptr ? 1 : 0;
}

// The slot, registered once per process; -1 when it could not be.
int DigestSlot() {
  static const int slot = [] {
    ErrorQueueScope quiet;
    return X509_get_ex_new_index(0, nullptr, nullptr, DupDigest, FreeDigest);
  }();
  return slot;
}

bool IsSha256(const EVP_MD* md) { return md != nullptr && EVP_MD_get_type(md) == NID_sha256; }

// The stored digest of x, or null.
const char* Kept(const X509* x) {
  const int slot = DigestSlot();
  return slot < 0 ? nullptr : static_cast<const char*>(X509_get_ex_data(x, slot));
}

std::string Computed(X509* x, const EVP_MD* sha256) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(x, sha256, md, &len)) return std::string();
  return std::string(reinterpret_cast<char*>(md), len);
}

// The stored digest as a string; in a build with assertions, checked
// against the digest computed now.
std::string FromKept([[maybe_unused]] X509* x, const char* kept, [[maybe_unused]] const EVP_MD* sha256) {
  std::string digest(kept, kSha256Size);
#ifndef NDEBUG
  ErrorQueueScope quiet;
  if (sha256 != nullptr) assert(Computed(x, sha256) == digest);
#endif
  return digest;
}

}  // namespace

// Reading a stored digest puts nothing on the error queue: only computing
// one takes the queue's scope.
std::string CertSha256(X509* x, const EVP_MD* sha256) {
  if (x == nullptr || sha256 == nullptr) return std::string();
  if (IsSha256(sha256)) {
    if (const char* kept = Kept(x)) return FromKept(x, kept, sha256);
  }
  ErrorQueueScope quiet;
  return Computed(x, sha256);
}

std::string CertSha256(X509* x, const EVP_MD* sha256, OSSL_LIB_CTX* libctx) {
  if (sha256 != nullptr) return CertSha256(x, sha256);
  if (x == nullptr) return std::string();
  ErrorQueueScope quiet;
  if (const char* kept = Kept(x)) {
#ifndef NDEBUG
    const EvpMdPtr check(EVP_MD_fetch(libctx, "SHA256", nullptr));
    return FromKept(x, kept, check.get());
#else
    return FromKept(x, kept, nullptr);
#endif
  }
  const EvpMdPtr fetched(EVP_MD_fetch(libctx, "SHA256", nullptr));
  return fetched ? Computed(x, fetched.get()) : std::string();
}

bool KeepCertSha256(X509* x, std::string_view digest) {
  ErrorQueueScope quiet;
  const int slot = DigestSlot();
  if (x == nullptr || slot < 0 || digest.size() != kSha256Size) return false;
  void* copy = OPENSSL_memdup(digest.data(), kSha256Size);
  if (copy == nullptr) return false;
  void* before = X509_get_ex_data(x, slot);
  if (!X509_set_ex_data(x, slot, copy)) {
    OPENSSL_free(copy);
    return false;
  }
  OPENSSL_free(before);  // a digest stored earlier (the same bytes)
  return true;
}

bool KeepCertSha256(X509* x, const EVP_MD* sha256) {
  ErrorQueueScope quiet;
  if (x == nullptr || !IsSha256(sha256)) return false;
  const std::string digest = Computed(x, sha256);
  return !digest.empty() && KeepCertSha256(x, std::string_view(digest));
}

bool HasKeptCertSha256(const X509* x) { return x != nullptr && Kept(x) != nullptr; }

}  // namespace quelor::platform::ossl
