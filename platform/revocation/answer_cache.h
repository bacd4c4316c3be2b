// The revocation service's answers kept in memory: the answer for each
// certificate (by its SHA-256), and the CRLs fetched from distribution
// points (by URL). Both are judged again by their users before they decide;
// the caches only hold them. Thread-safe; a lock is held only to read or
// write an entry.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/openssl/bounded_lru.h"
#include "platform/revocation/verdict.h"

namespace quelor::platform::revocation {

// One service's answers, keyed on the certificate's SHA-256 fingerprint.
class RevocationCache {
 public:
  // What a refresh needs to ask again: the certificate and its issuer, DER.
  struct Subject {
    std::string cert_der;
    std::string issuer_der;
  };
  struct Entry {
    RevocationStatus status = RevocationStatus::kGood;  // kGood or kRevoked
    int reason = 0;                                       // CRL reason code when revoked
    time_t expires = 0;                                   // the answer's next update
    time_t issued = 0;  // its this (or last) update; 0: unknown, never refreshed
    std::shared_ptr<const Subject> subject;  // null: never refreshed
  };

  explicit RevocationCache(size_t capacity);
  RevocationCache(const RevocationCache&) = delete;
  RevocationCache& operator=(const RevocationCache&) = delete;

  // The entry for key while now is before its expiry; an expired entry is
  // dropped. A hit becomes the most recently used entry.
  std::optional<Entry> Find(const std::string& key, time_t now);
  // Adds or replaces key's entry; the least recently used entry goes when
  // the cache is full.
  void Put(const std::string& key, const Entry& entry);
  // Drops every entry.
  void Clear();
  // How many entries it holds, expired ones not yet dropped included.
  size_t Size();
  size_t capacity() const { return entries_.capacity(); }

 private:
  ossl::BoundedLru<Entry> entries_;  // capacity at least 1: answers are always kept
};

// CRLs fetched from distribution points, kept by URL until their next
// update, each with the SHA-256 of the issuer it verified against; when full,
// the one that expires first goes.
class KeptCrls {
 public:
  explicit KeptCrls(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  KeptCrls(const KeptCrls&) = delete;
  KeptCrls& operator=(const KeptCrls&) = delete;

  // The CRL kept for url when it verified against issuer_key and has not
  // reached its next update; an expired one is dropped.
  std::shared_ptr<X509_CRL> Find(const std::string& url, const std::string& issuer_key, time_t now);
  void Keep(const std::string& url, std::shared_ptr<X509_CRL> crl, const std::string& issuer_key,
            time_t next_update);
  void Clear();
  size_t Size();

 private:
  struct Kept {
    std::shared_ptr<X509_CRL> crl;  // parsed under the default library context
    std::string issuer_key;
    time_t next_update = 0;
  };
  const size_t capacity_;
  std::mutex mu_;
  std::map<std::string, Kept> crls_;
};

}  // namespace quelor::platform::revocation
