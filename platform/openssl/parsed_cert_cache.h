// The certificates of signed messages parsed under one library context, by
// their exact bytes, so that a certificate that comes again (the signer's
// CA in every message, a signer that signs again) is not parsed again:
// OpenSSL 3.0 builds a key decoder for every certificate it parses, which
// costs more than the rest of a message's decode together.
//
// A parsed certificate depends on nothing but its bytes and the library
// context, so handing out the one parsed earlier gives the caller what a
// parse of the same bytes would: a certificate is found by the SHA-256 of
// its bytes and then compared byte for byte with them.
//
// Sharing: an object handed out may be used by several verifications at
// once (a library context can serve more than one thread). OpenSSL 3.0
// changes a parsed X509 that is otherwise only read in one way, caching its
// extensions on first use (under the certificate's lock, yet racing with
// readers of what it caches; see store_file.h), so every certificate is
// brought into that settled state when it is parsed, before another thread
// can see it, and so is the SHA-256 of its bytes stored in it then, for
// CertSha256 (cert_hash.h). Callers only read what they are handed: nothing
// may set a field, ex_data or trust settings on it.
//
// Thread-safe: the lock is held to look an entry up or put one in, never
// while a certificate is parsed. Two threads that parse the same bytes at
// once end with the one kept first, so a kept certificate is only freed by
// its eviction, Clear or the cache's end, or by the last of its users.
// (ThreadSanitizer cannot see OpenSSL's reference counts, so a final free
// on another thread than the users' shows to it as a race; the tests keep
// within the capacity.)
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/openssl/bounded_lru.h"

namespace quelor::platform::ossl {

// What the parsed-certificate caches of one API's library contexts have
// done, shared by all of them. generation is raised to make every cache's
// objects go at once, including those of contexts that are lent out now.
struct ParsedCertCounts {
  std::atomic<uint64_t> hits{0};    // certificates handed out again
  std::atomic<uint64_t> misses{0};  // certificates parsed because none was kept
  std::atomic<uint64_t> generation{0};
};

class ParsedCertCache {
 public:
  // libctx is borrowed and must outlive the cache (null: OpenSSL's default
  // context), and so must counts (null: nothing counted). Capacity 0 keeps
  // nothing and counts nothing: every call parses.
  ParsedCertCache(OSSL_LIB_CTX* libctx, ParsedCertCounts* counts, size_t capacity);
  ~ParsedCertCache();
  ParsedCertCache(const ParsedCertCache&) = delete;
  ParsedCertCache& operator=(const ParsedCertCache&) = delete;

  bool enabled() const { return entries_.enabled(); }

  // The certificate whose encoding is der[0, len), with one new reference
  // for the caller: the one kept for the same bytes, else parsed now under
  // the cache's context (X509_new_ex, d2i_X509) with its extensions cached
  // and its SHA-256 stored (KeepCertSha256), and kept. Null, with nothing kept, when the bytes are not exactly one
  // certificate in DER: d2i_X509 refuses them, leaves bytes over, or the
  // certificate's encoding (i2d_X509) is not the bytes given. Leaves the
  // thread's OpenSSL error queue as it was.
  X509* Get(const unsigned char* der, size_t len);

  // Drops the cache's references to every kept certificate.
  void Clear();
  size_t size();  // certificates kept now

 private:
  struct Parsed;
  OSSL_LIB_CTX* const libctx_;
  ParsedCertCounts* const counts_;
  EVP_MD* sha256_ = nullptr;  // fetched under libctx_; null when the cache is off
  std::atomic<uint64_t> generation_{0};
  BoundedLru<std::shared_ptr<const Parsed>> entries_;
};

}  // namespace quelor::platform::ossl
