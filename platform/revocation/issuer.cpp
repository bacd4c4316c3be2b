#include "platform/revocation/issuer.h"

#include <algorithm>

#include "platform/openssl/cert_hash.h"
#include "platform/revocation/verdict.h"

namespace quelor::platform::revocation {

namespace {

using ossl::X509Ptr;

// Accepts every error of the validation but a certificate that has expired.
int ToleratingExpiry(int ok, X509_STORE_CTX* sctx) {
  return ok || X509_STORE_CTX_get_error(sctx) == X509_V_ERR_CERT_HAS_EXPIRED;
}

// Whether issuer chains to one of the trusted roots at now; on a pass the
// latest start of validity of the path's certificates (the issuer's
// included), else why not with OpenSSL's reason as the detail.
Result<time_t, IssuerFailure> IssuerChains(X509* issuer, const std::vector<X509*>& candidates, X509_STORE* trusted,
                                           OSSL_LIB_CTX* libctx, time_t now) {
  if (trusted == nullptr) return Fail(IssuerFailure::kUntrustedRoot, "no trusted roots");
  // The validation below takes the issuer for an end certificate; it must
  // also be allowed to issue certificates, as it would be in the path of
  // the certificate it issued.
  if (X509_check_ca(issuer) == 0) return Fail(IssuerFailure::kNotCa, "the issuer is not a CA");
  ossl::X509StackShallowPtr untrusted(sk_X509_new_null());
  ossl::X509StoreCtxPtr sctx(X509_STORE_CTX_new_ex(libctx, nullptr));
  bool ready = untrusted && sctx;
  for (size_t i = 0; ready && i < candidates.size(); ++i) ready = sk_X509_push(untrusted.get(), candidates[i]) > 0;
  if (!ready || !X509_STORE_CTX_init(sctx.get(), trusted, issuer, untrusted.get())) {
    // Nothing is asked about what cannot be shown to chain.
    return Fail(IssuerFailure::kUntrustedRoot, "the issuer's path cannot be validated");
  }
  X509_STORE_CTX_set_time(sctx.get(), 0, now);
  X509_STORE_CTX_set_verify_cb(sctx.get(), ToleratingExpiry);
  if (X509_verify_cert(sctx.get()) == 1) {
    time_t latest_start = 0;
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(sctx.get());
    for (int i = 0; path != nullptr && i < sk_X509_num(path); ++i) {
      latest_start = std::max(latest_start, ToTimeT(X509_get0_notBefore(sk_X509_value(path, i))));
    }
    return latest_start;
  }
  const int e = X509_STORE_CTX_get_error(sctx.get());
  std::string why = std::string("the issuer does not chain to a trusted root: ") + X509_verify_cert_error_string(e);
  switch (e) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return Fail(IssuerFailure::kNotYetValid, std::move(why));
    case X509_V_ERR_INVALID_CA:
      return Fail(IssuerFailure::kNotCa, std::move(why));
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Fail(IssuerFailure::kChainBroken, std::move(why));
    default:
      return Fail(IssuerFailure::kUntrustedRoot, std::move(why));
  }
}

// An accepted path (see IssuerQuery) at now: not yet valid when one of it
// starts after now.
Status<IssuerFailure> AcceptedPathValid(const std::vector<X509*>& path, time_t now) {
  for (X509* x : path) {
    if (X509_cmp_time(X509_get0_notBefore(x), &now) != -1) {
      return Fail(IssuerFailure::kNotYetValid,
                  "the issuer does not chain to a trusted root: a certificate of its path is not yet valid");
    }
  }
  return {};
}

// SHA-256 over the trust set's fingerprint (its length first), then the
// given SHA-256s in the order given: the key of a remembered issuer or
// issuer path. "" when a part is missing or the digest cannot be made.
std::string CacheKey(const std::string& trust_id, const std::string& subject_hash,
                     const std::vector<std::string>& candidate_hashes, const EVP_MD* sha256) {
  if (sha256 == nullptr || subject_hash.empty()) return std::string();
  std::string input = std::to_string(trust_id.size());
  input += ':';
  input += trust_id;
  input += subject_hash;
  for (const std::string& h : candidate_hashes) {
    if (h.empty()) return std::string();
    input += h;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(input.data(), input.size(), md, &len, sha256, nullptr)) return std::string();
  return std::string(reinterpret_cast<char*>(md), len);
}

// The key of an issuer-path validation: over the trust set, the issuer's
// SHA-256 and the SHA-256s of every candidate offered in the order offered,
// so that a request offering other certificates (one intermediate fewer, one
// more, or the same in another order, which could make another path) never
// meets an entry made without them.
std::string TrustedPathKey(const std::string& trust_id, const std::string& issuer_hash,
                           const std::vector<std::string>& candidate_hashes, const EVP_MD* sha256) {
  return CacheKey(trust_id, issuer_hash, candidate_hashes, sha256);
}

// The key of an issuer found for a certificate: over the trust set, the
// certificate's SHA-256 and the candidates' SHA-256s in the order offered
// (FindIssuer takes the first that fits, so the order decides).
std::string IssuerKey(const std::string& trust_id, const std::string& cert_hash,
                      const std::vector<std::string>& candidate_hashes, const EVP_MD* sha256) {
  return CacheKey(trust_id, cert_hash, candidate_hashes, sha256);
}

}  // namespace

bool CandidateHashes::Cover(const std::vector<X509*>& candidates) {
  for (size_t i = hashes_.size(); ok_ && i < candidates.size(); ++i) {
    X509* c = candidates[i];
    std::string h = c != nullptr ? ossl::CertSha256(c, sha256_, libctx_) : std::string(32, '\0');
    ok_ = !h.empty();
    hashes_.push_back(std::move(h));
  }
  return ok_;
}

X509Ptr FindIssuer(X509* cert, const std::vector<X509*>& candidates, X509_STORE* trusted,
                   const RootsBySha256* roots) {
  auto fits = [cert](X509* c) {
    if (c == nullptr || X509_check_issued(c, cert) != X509_V_OK) return false;
    EVP_PKEY* key = X509_get0_pubkey(c);
    return key != nullptr && X509_verify(cert, key) == 1;
  };
  for (X509* c : candidates) {
    if (fits(c) && X509_up_ref(c)) return X509Ptr(c);
  }
  if (trusted == nullptr) return nullptr;
  if (roots != nullptr) {
    const X509_NAME* issuer_name = X509_get_issuer_name(cert);
    std::vector<const std::pair<const std::string, X509*>*> named;
    for (const auto& root : *roots) {
      if (root.second != nullptr && X509_NAME_cmp(X509_get_subject_name(root.second), issuer_name) == 0) {
        named.push_back(&root);
      }
    }
    std::sort(named.begin(), named.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* root : named) {
      if (fits(root->second) && X509_up_ref(root->second)) return X509Ptr(root->second);
    }
    return nullptr;
  }
  ossl::X509StackPtr all(X509_STORE_get1_all_certs(trusted));
  for (int i = 0; all && i < sk_X509_num(all.get()); ++i) {
    X509* c = sk_X509_value(all.get(), i);
    if (fits(c) && X509_up_ref(c)) return X509Ptr(c);
  }
  return nullptr;
}

GatedIssuer IssuerGate::Judge(const IssuerQuery& q) {
  GatedIssuer out;
  const std::vector<X509*>& candidates = *q.candidates;
  const bool remember = !q.trust_id.empty() && q.trusted != nullptr;
  if (q.known_issuer != nullptr && X509_up_ref(q.known_issuer)) {
    out.issuer.reset(q.known_issuer);
  } else {
    // The key names the candidates as they are now: after the store file's
    // certificates joined, another list and so another key.
    std::string key;
    if (remember && issuers_.enabled() && q.candidate_hashes->Cover(candidates)) {
      key = IssuerKey(q.trust_id, q.cert_hash, q.candidate_hashes->hashes(), q.sha256);
    }
    if (!key.empty()) {
      // The issuer remembered, as the candidate or root of this request with
      // that hash; none when it is neither.
      X509* found = nullptr;
      auto hit = issuers_.Find(key, [&](const std::string& h) {
        const std::vector<std::string>& hashes = q.candidate_hashes->hashes();
        for (size_t i = 0; found == nullptr && i < candidates.size(); ++i) {
          if (candidates[i] != nullptr && hashes[i] == h) found = candidates[i];
        }
        if (found == nullptr && q.roots_by_sha256 != nullptr) {
          auto root = q.roots_by_sha256->find(h);
          if (root != q.roots_by_sha256->end()) found = root->second;
        }
        return found != nullptr;
      });
      if (hit && X509_up_ref(found)) {
        out.issuer.reset(found);
        out.issuer_hash = *hit;
      }
    }
    if (!out.issuer) {
      out.issuer = FindIssuer(q.cert, candidates, q.trusted, q.roots_by_sha256);
      if (out.issuer && !key.empty()) {
        out.issuer_hash = ossl::CertSha256(out.issuer.get(), q.sha256, q.libctx);
        if (!out.issuer_hash.empty()) issuers_.Put(key, out.issuer_hash);
      }
    }
  }
  if (!out.issuer) return out;
  if (out.issuer_hash.empty()) out.issuer_hash = ossl::CertSha256(out.issuer.get(), q.sha256, q.libctx);
  if (q.accepted_path != nullptr && !q.accepted_path->empty() && q.accepted_path->front() == out.issuer.get()) {
    out.chains = AcceptedPathValid(*q.accepted_path, q.now);
    return out;
  }
  std::string key;
  if (remember && trusted_paths_.enabled() && q.candidate_hashes->Cover(candidates)) {
    key = TrustedPathKey(q.trust_id, out.issuer_hash, q.candidate_hashes->hashes(), q.sha256);
  }
  const time_t now = q.now;
  if (!key.empty() && trusted_paths_.Find(key, [now](time_t latest_start) { return latest_start < now; })) {
    return out;
  }
  auto chains = IssuerChains(out.issuer.get(), candidates, q.trusted, q.libctx, q.now);
  if (chains.ok()) {
    if (!key.empty()) trusted_paths_.Put(key, *chains);
  } else {
    out.chains = chains.failure();
  }
  return out;
}

}  // namespace quelor::platform::revocation
