/*
 * Keeps revocation answers and fetched CRLs in memory. RevocationCache leaves storage and eviction
 * to a BoundedLru and supplies the expiry test; KeptCrls keeps a map by URL under its own mutex.
 * The caller passes the time, and expiry is noticed on lookup: an entry whose end is at or before
 * that time is dropped then.
 */
#include "platform/revocation/answer_cache.h"

#include <algorithm>

namespace quelor::platform::revocation {

RevocationCache::RevocationCache(size_t capacity) : entries_(capacity == 0 ? 1 : capacity) {}

std::optional<RevocationCache::Entry> RevocationCache::Find(const std::string& key, time_t now) {
  using Use = ossl::BoundedLru<Entry>::Use;
  return entries_.Lookup(key, [now](const Entry& e) { return e.expires <= now ? Use::kDrop : Use::kUse; });
}

void RevocationCache::Put(const std::string& key, const Entry& entry) { entries_.Put(key, entry); }

void RevocationCache::Clear() { entries_.Clear(); }

size_t RevocationCache::Size() { return entries_.Size(); }

std::shared_ptr<X509_CRL> KeptCrls::Find(const std::string& url, const std::string& issuer_key, time_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = crls_.find(url);
  if (it == crls_.end()) return nullptr;
  if (it->second.next_update <= now) {
    crls_.erase(it);
    return nullptr;
  }
  // Another issuer's key is a miss but leaves the CRL kept, so a lookup with the right issuer
  // still finds it.
  if (it->second.issuer_key != issuer_key) return nullptr;
  return it->second.crl;
}

void KeptCrls::Keep(const std::string& url, std::shared_ptr<X509_CRL> crl, const std::string& issuer_key,
                    time_t next_update) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replacing a URL already kept needs no room; only a new URL can push another out.
  if (crls_.find(url) == crls_.end() && crls_.size() >= capacity_) {
    auto first = std::min_element(crls_.begin(), crls_.end(), [](const auto& a, const auto& b) {
      return a.second.next_update < b.second.next_update;
    });
    crls_.erase(first);
  }
  crls_[url] = Kept{std::move(crl), issuer_key, next_update};
}

void KeptCrls::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  crls_.clear();
}

size_t KeptCrls::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return crls_.size();
}

}  // namespace quelor::platform::revocation
