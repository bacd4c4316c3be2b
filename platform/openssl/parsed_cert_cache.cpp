#include "platform/openssl/parsed_cert_cache.h"

#include <openssl/x509v3.h>

#include <cstring>
#include <limits>
#include <utility>

#include "platform/openssl/cert_hash.h"
#include "platform/openssl/error_queue.h"

namespace quelor::platform::ossl {

// One kept certificate with the bytes it was parsed from (for the byte
// compare after the hash has found it).
struct ParsedCertCache::Parsed {
  Parsed(std::string bytes, X509* cert) : der(std::move(bytes)), x509(cert) {}
  ~Parsed() { X509_free(x509); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  const std::string der;
  X509* const x509;  // one reference, the entry's
};

namespace {

// The certificate of exactly der[0, len) in DER, parsed under libctx with
// its extensions cached; null otherwise.
X509* ParseExactly(OSSL_LIB_CTX* libctx, const unsigned char* der, size_t len) {
  if (len == 0 || len > static_cast<size_t>(std::numeric_limits<long>::max())) return nullptr;
  X509* x = X509_new_ex(libctx, nullptr);
  if (x == nullptr) return nullptr;
  const unsigned char* p = der;
  // d2i frees x itself when the bytes do not parse.
  if (d2i_X509(&x, &p, static_cast<long>(len)) == nullptr) {
    X509_free(x);  // OpenSSL 3.0 keeps x when only its extensions fail
    return nullptr;
  }
  bool exact = p == der + len;
  if (exact) {
    // Re-encoding gives the bytes back only when they were DER: a message
    // certificate handed out from here is then the same, byte for byte, as
    // the one the message's own decode would give.
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    exact = n > 0 && static_cast<size_t>(n) == len && std::memcmp(out, der, len) == 0;
    OPENSSL_free(out);
  }
  // The settled state (extensions cached) before any other thread sees it.
  if (!exact || X509_check_purpose(x, -1, 0) != 1) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

}  // namespace

ParsedCertCache::ParsedCertCache(OSSL_LIB_CTX* libctx, ParsedCertCounts* counts, size_t capacity)
    : libctx_(libctx), counts_(counts), entries_(capacity) {
  if (capacity > 0) {
    ErrorQueueScope quiet;
    sha256_ = EVP_MD_fetch(libctx, "SHA256", nullptr);
  }
  if (counts_ != nullptr) generation_ = counts_->generation.load();
}

ParsedCertCache::~ParsedCertCache() {
  entries_.Clear();  // the certificates go before the digest and the context
  EVP_MD_free(sha256_);
}

X509* ParsedCertCache::Get(const unsigned char* der, size_t len) {
  ErrorQueueScope quiet;
  if (der == nullptr) return nullptr;
  if (!entries_.enabled() || sha256_ == nullptr) return ParseExactly(libctx_, der, len);
  if (counts_ != nullptr) {
    const uint64_t now = counts_->generation.load();
    if (generation_.exchange(now) != now) entries_.Clear();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (!EVP_Digest(der, len, md, &md_len, sha256_, nullptr)) return ParseExactly(libctx_, der, len);
  const std::string key(reinterpret_cast<const char*>(md), md_len);
  const auto same_bytes = [der, len](const std::shared_ptr<const Parsed>& p) {
    return p->der.size() == len && std::memcmp(p->der.data(), der, len) == 0;
  };
  if (std::optional<std::shared_ptr<const Parsed>> kept = entries_.Find(key, same_bytes)) {
    if (counts_ != nullptr) ++counts_->hits;
    X509_up_ref((*kept)->x509);
    return (*kept)->x509;
  }
  if (counts_ != nullptr) ++counts_->misses;
  X509* x = ParseExactly(libctx_, der, len);  // outside the lock
  if (x == nullptr) return nullptr;
  // The key is the SHA-256 of der, which is x's encoding: the name callers
  // give x (CertSha256) is stored in it while no other thread can see it.
  KeepCertSha256(x, std::string_view(key));
  // Another thread may have kept the same bytes meanwhile: then that one is
  // handed out and this one, seen by no other thread, goes.
  const std::shared_ptr<const Parsed> kept = entries_.Keep(
      key, std::make_shared<const Parsed>(std::string(reinterpret_cast<const char*>(der), len), x), same_bytes);
  X509_up_ref(kept->x509);  // the caller's reference
  return kept->x509;
}

void ParsedCertCache::Clear() { entries_.Clear(); }

size_t ParsedCertCache::size() { return entries_.Size(); }

}  // namespace quelor::platform::ossl
