// The revocation service (revocation.h) and CertVerifyRevocation over it.
#include "platform/crypto/revocation.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <strings.h>

#include "platform/crypto/crypto_openssl.h"
#include "platform/os/files.h"
#include "platform/crypto/http_fetch.h"
#include "platform/os/last_error.h"
#include "platform/crypto/store_file.h"
#include "platform/crypto/openssl_ptr.h"

namespace quelor::platform::ossl {

namespace {

// Ends every path through a check with the thread's OpenSSL error queue as
// it was found empty: failures of sources are expected and reported by
// status, not through the queue.
struct ErrorQueueScope {
  ErrorQueueScope() { ERR_set_mark(); }
  ~ErrorQueueScope() { ERR_pop_to_mark(); }
};

// The time_t of an ASN.1 time, or 0 when it does not convert.
time_t ToTimeT(const ASN1_TIME* t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  if (t == nullptr || !ASN1_TIME_to_tm(t, &tm)) return 0;
  return timegm(&tm);
}

// True when now lies within [this_update - slack, next_update); a missing
// next update leaves the end open.
bool WithinUpdateWindow(const ASN1_TIME* this_update, const ASN1_TIME* next_update, time_t now, time_t slack) {
  if (this_update == nullptr) return false;
  time_t latest_issue = now + slack;
  if (X509_cmp_time(this_update, &latest_issue) != -1) return false;  // issued in the future (or unparsable)
  if (next_update != nullptr && X509_cmp_time(next_update, &now) != 1) return false;  // stale (or unparsable)
  return true;
}

// The cache key of cert: its SHA-256 fingerprint ("" when it cannot be made).
std::string Sha256Key(X509* cert, const EVP_MD* sha256, OSSL_LIB_CTX* libctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EvpMdPtr fetched;
  if (sha256 == nullptr) {
    fetched.reset(EVP_MD_fetch(libctx, "SHA256", nullptr));
    sha256 = fetched.get();
  }
  if (sha256 == nullptr || !X509_digest(cert, sha256, md, &len)) return std::string();
  return std::string(reinterpret_cast<char*>(md), len);
}

// The issuer of cert among candidates and the trusted roots: a certificate
// that X509_check_issued accepts (names, key identifiers, key usage) and
// whose key verifies cert's signature. Returned with a reference of its own.
X509Ptr FindIssuer(X509* cert, const std::vector<X509*>& candidates, X509_STORE* trusted) {
  auto fits = [cert](X509* c) {
    if (c == nullptr || X509_check_issued(c, cert) != X509_V_OK) return false;
    EVP_PKEY* key = X509_get0_pubkey(c);
    return key != nullptr && X509_verify(cert, key) == 1;
  };
  for (X509* c : candidates) {
    if (fits(c) && X509_up_ref(c)) return X509Ptr(c);
  }
  if (trusted != nullptr) {
    X509StackPtr roots(X509_STORE_get1_all_certs(trusted));
    for (int i = 0; roots && i < sk_X509_num(roots.get()); ++i) {
      X509* c = sk_X509_value(roots.get(), i);
      if (fits(c) && X509_up_ref(c)) return X509Ptr(c);
    }
  }
  return nullptr;
}

// Accepts every error of the validation but a certificate that has expired.
int ToleratingExpiry(int ok, X509_STORE_CTX* sctx) {
  return ok || X509_STORE_CTX_get_error(sctx) == X509_V_ERR_CERT_HAS_EXPIRED;
}

// Why issuer does not chain to one of the trusted roots at now, as a
// last-error code (see RevocationService::Check), with OpenSSL's reason in
// *why; 0 when it does.
uint32_t IssuerChainError(X509* issuer, const std::vector<X509*>& candidates, X509_STORE* trusted,
                          OSSL_LIB_CTX* libctx, time_t now, std::string* why) {
  if (trusted == nullptr) {
    *why = "no trusted roots";
    return win32::kCertEUntrustedRoot;
  }
  // The validation below takes the issuer for an end certificate; it must
  // also be allowed to issue certificates, as it would be in the path of
  // the certificate it issued.
  if (X509_check_ca(issuer) == 0) {
    *why = "the issuer is not a CA";
    return win32::kTrustEBasicConstraints;
  }
  X509StackShallowPtr untrusted(sk_X509_new_null());
  X509StoreCtxPtr sctx(X509_STORE_CTX_new_ex(libctx, nullptr));
  bool ready = untrusted && sctx;
  for (size_t i = 0; ready && i < candidates.size(); ++i) ready = sk_X509_push(untrusted.get(), candidates[i]) > 0;
  if (!ready || !X509_STORE_CTX_init(sctx.get(), trusted, issuer, untrusted.get())) {
    *why = "the issuer's path cannot be validated";
    return win32::kCertEUntrustedRoot;  // nothing is asked about what cannot be shown to chain
  }
  X509_STORE_CTX_set_time(sctx.get(), 0, now);
  X509_STORE_CTX_set_verify_cb(sctx.get(), ToleratingExpiry);
  if (X509_verify_cert(sctx.get()) == 1) return 0;
  const int e = X509_STORE_CTX_get_error(sctx.get());
  *why = std::string("the issuer does not chain to a trusted root: ") + X509_verify_cert_error_string(e);
  switch (e) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return win32::kCertEExpired;
    case X509_V_ERR_INVALID_CA:
      return win32::kTrustEBasicConstraints;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return win32::kCertEChaining;
    default:
      return win32::kCertEUntrustedRoot;
  }
}

// The last-error code for an accepted path (see RevocationRequest) at now:
// CERT_E_EXPIRED when one of it starts after now, else 0.
uint32_t AcceptedPathError(const std::vector<X509*>& path, time_t now, std::string* why) {
  for (X509* x : path) {
    if (X509_cmp_time(X509_get0_notBefore(x), &now) != -1) {
      *why = "the issuer does not chain to a trusted root: a certificate of its path is not yet valid";
      return win32::kCertEExpired;
    }
  }
  return 0;
}

bool IsHttpUrl(const char* url, size_t len) {
  return len > 7 && strncasecmp(url, "http://", 7) == 0;
}

std::vector<std::string> OcspUrls(X509* cert) {
  std::vector<std::string> urls;
  OsslPtr<STACK_OF(OPENSSL_STRING), X509_email_free> list(X509_get1_ocsp(cert));
  for (int i = 0; list && i < sk_OPENSSL_STRING_num(list.get()); ++i) {
    const char* u = sk_OPENSSL_STRING_value(list.get(), i);
    if (u != nullptr) urls.emplace_back(u);
  }
  return urls;
}

// The URLs of the cert's distribution points that name the full CRL of the
// cert's own issuer (no separate CRL issuer, no reason subsets).
std::vector<std::string> CrlUrls(X509* cert) {
  std::vector<std::string> urls;
  OsslPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free> dps(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps.get(), i);
    if (dp == nullptr || dp->distpoint == nullptr || dp->distpoint->type != 0 || dp->CRLissuer != nullptr ||
        dp->reasons != nullptr) {
      continue;
    }
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn == nullptr || gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  return urls;
}

// A CRL's verdict on one certificate.
struct CrlVerdict {
  RevocationStatus status = RevocationStatus::kGood;
  int reason = 0;
  time_t expires = 0;  // next update; 0 when the CRL names none
};

// Whether crl is believable for cert, issued by issuer, at now; and if so
// its verdict.
std::optional<CrlVerdict> JudgeByCrl(X509_CRL* crl, X509* cert, X509* issuer, time_t now, time_t slack) {
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0) return std::nullopt;
  if (X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0) return std::nullopt;
  int crit = 0;
  OsslPtr<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free> idp(static_cast<ISSUING_DIST_POINT*>(
      X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &crit, nullptr)));
  if (idp == nullptr && crit != -1) return std::nullopt;  // present but unreadable
  if (idp && (idp->onlyCA > 0 || idp->onlyattr > 0 || idp->onlysomereasons != nullptr || idp->indirectCRL > 0)) {
    return std::nullopt;  // a partial CRL that need not list this cert
  }
  // An issuer whose key usage leaves out CRL signing may not sign CRLs.
  if ((X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr || X509_CRL_verify(crl, key) != 1) return std::nullopt;
  const ASN1_TIME* last = X509_CRL_get0_lastUpdate(crl);
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  if (!WithinUpdateWindow(last, next, now, slack)) return std::nullopt;

  CrlVerdict v;
  v.expires = next ? ToTimeT(next) : 0;
  X509_REVOKED* entry = nullptr;
  if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1 && entry != nullptr) {
    v.status = RevocationStatus::kRevoked;
    OsslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free> reason(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
    if (reason) v.reason = static_cast<int>(ASN1_ENUMERATED_get(reason.get()));
  }
  return v;
}

// Parses a DER CRL under libctx.
CrlPtr ParseCrl(const std::string& der, OSSL_LIB_CTX* libctx) {
  CrlPtr crl(X509_CRL_new_ex(libctx, nullptr));
  X509_CRL* raw = crl.get();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  if (!raw || d2i_X509_CRL(&raw, &p, static_cast<long>(der.size())) == nullptr) {
    crl.release();  // freed by the failed decode
    return nullptr;
  }
  return crl;
}

struct OcspVerdict {
  RevocationStatus status = RevocationStatus::kGood;
  int reason = 0;
  time_t expires = 0;
};

// Asks one responder. Nothing when it gives no believable good/revoked
// answer (down, an error status, a bad signature, stale, "unknown").
std::optional<OcspVerdict> AskResponder(const std::string& url, X509* cert, X509* issuer,
                                        const std::vector<X509*>& candidates, OSSL_LIB_CTX* libctx, time_t now,
                                        time_t slack, FetchDeadline deadline, size_t max_bytes,
                                        const NetworkCanceller* cancel, std::string* why) {
  EvpMdPtr sha1(EVP_MD_fetch(libctx, "SHA1", nullptr));
  if (!sha1) return std::nullopt;
  OsslPtr<OCSP_CERTID, OCSP_CERTID_free> id(OCSP_cert_to_id(sha1.get(), cert, issuer));
  OsslPtr<OCSP_REQUEST, OCSP_REQUEST_free> req(OCSP_REQUEST_new());
  if (!id || !req) return std::nullopt;
  OCSP_CERTID* id_for_req = OCSP_CERTID_dup(id.get());
  if (id_for_req == nullptr) return std::nullopt;
  if (OCSP_request_add0_id(req.get(), id_for_req) == nullptr) {
    OCSP_CERTID_free(id_for_req);
    return std::nullopt;
  }
  if (!OCSP_request_add1_nonce(req.get(), nullptr, -1)) return std::nullopt;

  FetchResult got = HttpPostDer(url, "application/ocsp-request", ASN1_ITEM_rptr(OCSP_REQUEST),
                                reinterpret_cast<const ASN1_VALUE*>(req.get()), "application/ocsp-response",
                                deadline, max_bytes, cancel);
  if (got.status != FetchStatus::kOk) {
    *why = got.error;
    return std::nullopt;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(got.body.data());
  OsslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(got.body.size())));
  if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    *why = "OCSP responder " + url + " gave no successful response";
    return std::nullopt;
  }
  OsslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return std::nullopt;
  if (OCSP_check_nonce(req.get(), basic.get()) == 0) {
    *why = "OCSP response from " + url + " carries another nonce";
    return std::nullopt;
  }

  // The issuer is the one trust anchor: the response must be signed by it or
  // by a responder it certified for OCSP signing.
  X509StorePtr anchor(X509_STORE_new());
  if (!anchor || !X509_STORE_add_cert(anchor.get(), issuer)) return std::nullopt;
  X509_STORE_set_flags(anchor.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(anchor.get()), now);
  X509StackShallowPtr extra(sk_X509_new_null());
  if (!extra) return std::nullopt;
  for (X509* c : candidates) {
    if (!sk_X509_push(extra.get(), c)) return std::nullopt;
  }
  if (OCSP_basic_verify(basic.get(), extra.get(), anchor.get(), 0) != 1) {
    *why = "OCSP response from " + url + " does not verify";
    return std::nullopt;
  }

  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at, &this_update, &next_update) != 1) {
    *why = "OCSP response from " + url + " does not name the certificate";
    return std::nullopt;
  }
  if (!WithinUpdateWindow(this_update, next_update, now, slack)) {
    *why = "OCSP response from " + url + " is outside its update window";
    return std::nullopt;
  }
  OcspVerdict v;
  v.expires = next_update ? ToTimeT(next_update) : 0;
  if (status == V_OCSP_CERTSTATUS_GOOD) return v;
  if (status == V_OCSP_CERTSTATUS_REVOKED) {
    v.status = RevocationStatus::kRevoked;
    v.reason = reason < 0 ? 0 : reason;
    return v;
  }
  *why = "OCSP responder " + url + " does not know the certificate";
  return std::nullopt;
}

}  // namespace

uint32_t RevocationErrorCode(RevocationStatus status) {
  switch (status) {
    case RevocationStatus::kGood: return win32::kSuccess;
    case RevocationStatus::kRevoked: return win32::kCryptERevoked;
    case RevocationStatus::kNoSource: return win32::kCryptENoRevocationCheck;
    case RevocationStatus::kOffline: return win32::kCryptERevocationOffline;
    case RevocationStatus::kUntrusted: return win32::kCertEUntrustedRoot;
  }
  return win32::kCryptERevocationOffline;
}

uint32_t RevocationErrorCode(const RevocationAnswer& answer) {
  if (answer.status == RevocationStatus::kUntrusted && answer.chain_error != 0) return answer.chain_error;
  return RevocationErrorCode(answer.status);
}

// --- RevocationCache ---------------------------------------------------------

RevocationCache::RevocationCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<RevocationCache::Entry> RevocationCache::Find(const std::string& key, time_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  if (it->second.entry.expires <= now) {
    order_.erase(it->second.position);
    slots_.erase(it);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second.position);
  return it->second.entry;
}

void RevocationCache::Put(const std::string& key, const Entry& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    it->second.entry = entry;
    order_.splice(order_.begin(), order_, it->second.position);
    return;
  }
  if (slots_.size() >= capacity_) {
    slots_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  slots_.emplace(key, Slot{entry, order_.begin()});
}

void RevocationCache::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  slots_.clear();
  order_.clear();
}

size_t RevocationCache::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return slots_.size();
}

// --- RevocationService -------------------------------------------------------

RevocationService::RevocationService(Options options)
    : options_(std::move(options)), cache_(options_.cache_capacity) {}

time_t RevocationService::Now() const { return options_.now ? options_.now() : time(nullptr); }

RevocationAnswer RevocationService::Check(const RevocationRequest& req) {
  ErrorQueueScope quiet;
  RevocationAnswer answer;
  if (req.cert == nullptr) {
    answer.source = "no certificate";
    return answer;
  }
  const time_t now = Now();
  const time_t slack = static_cast<time_t>(options_.clock_slack.count());
  const FetchDeadline deadline = std::chrono::steady_clock::now() + req.timeout;

  // The request's local objects; the store file's join them after a cache
  // miss, or before when the issuer is not found or does not chain without.
  std::vector<X509*> candidates = req.candidates;
  std::vector<X509_CRL*> crls = req.crls;
  X509StackPtr file_certs(sk_X509_new_null());
  CrlStackPtr file_crls(sk_X509_CRL_new_null());
  bool file_read = false;
  // Reads the store file once; true when that added certificates.
  auto take_store_file = [&] {
    if (file_read) return false;
    file_read = true;
    if (!req.store_path || req.store_files == nullptr || !file_certs || !file_crls ||
        req.store_files->files()->Kind(*req.store_path) != FileKind::kFile) {
      return false;
    }
    LastErrorPreserver keep;  // an unreadable store file only means fewer sources
    if (!req.store_files->ReadObjects(*req.store_path, req.libctx, file_certs.get(), file_crls.get())) return false;
    for (int i = 0; i < sk_X509_num(file_certs.get()); ++i) candidates.push_back(sk_X509_value(file_certs.get(), i));
    for (int i = 0; i < sk_X509_CRL_num(file_crls.get()); ++i) crls.push_back(sk_X509_CRL_value(file_crls.get(), i));
    return sk_X509_num(file_certs.get()) > 0;
  };

  // The issuer, and whether it chains to a trusted root now. Until it does,
  // neither the cache nor any source is consulted: the verdict on a
  // certificate does not depend on what was asked before, and nothing is
  // fetched for a path that ends at a root nobody trusts.
  X509Ptr issuer;
  uint32_t chain_error = 0;
  std::string chain_why;
  auto judge_issuer = [&] {
    if (req.issuer != nullptr && X509_up_ref(req.issuer)) {
      issuer.reset(req.issuer);
    } else {
      issuer = FindIssuer(req.cert, candidates, req.trusted);
    }
    if (!issuer) {
      chain_error = 0;
    } else if (!req.accepted_path.empty() && req.accepted_path.front() == issuer.get()) {
      chain_error = AcceptedPathError(req.accepted_path, now, &chain_why);
    } else {
      chain_error = IssuerChainError(issuer.get(), candidates, req.trusted, req.libctx, now, &chain_why);
    }
  };
  judge_issuer();
  if ((!issuer || chain_error != 0) && take_store_file()) judge_issuer();
  if (!issuer) {
    answer.status = RevocationStatus::kNoSource;
    answer.source = "issuer not found";
    return answer;
  }
  if (chain_error != 0) {
    answer.status = RevocationStatus::kUntrusted;
    answer.chain_error = chain_error;
    answer.source = chain_why;
    return answer;
  }

  // 1. Earlier answers.
  std::string key = Sha256Key(req.cert, req.sha256, req.libctx);
  if (!key.empty()) {
    if (auto hit = cache_.Find(key, now)) {
      answer.status = hit->status;
      answer.reason = hit->reason;
      answer.cached = true;
      answer.source = "cache";
      return answer;
    }
  }
  auto remember = [&](RevocationStatus status, int reason, time_t expires, std::string source) {
    answer.status = status;
    answer.reason = reason;
    answer.source = std::move(source);
    if (!key.empty() && expires > now) cache_.Put(key, RevocationCache::Entry{status, reason, expires});
    return answer;
  };
  take_store_file();

  bool asked = false;  // some source existed for this certificate
  std::string why;     // what each source that gave no answer did, in order
  auto note = [&why](const std::string& what) {
    if (!why.empty()) why += "; ";
    why += what;
  };

  // 2. Local CRLs of the issuer: the newest believable one decides.
  std::optional<CrlVerdict> best;
  time_t best_issued = 0;
  for (X509_CRL* crl : crls) {
    if (crl == nullptr || X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer.get())) != 0) continue;
    asked = true;
    auto v = JudgeByCrl(crl, req.cert, issuer.get(), now, slack);
    if (!v) continue;
    time_t issued = ToTimeT(X509_CRL_get0_lastUpdate(crl));
    if (!best || issued > best_issued) {
      best = v;
      best_issued = issued;
    }
  }
  if (best) return remember(best->status, best->reason, best->expires, "local CRL");
  if (asked) note("no local CRL of the issuer is current and verifies");

  // 3. OCSP responders.
  for (const std::string& url : OcspUrls(req.cert)) {
    asked = true;
    if (!IsHttpUrl(url.data(), url.size())) {
      note("OCSP responder " + url + " is not http");
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      note("out of time before asking " + url);
      continue;
    }
    std::string failure;
    auto v = AskResponder(url, req.cert, issuer.get(), candidates, req.libctx, now, slack, deadline,
                          options_.max_response_bytes, options_.canceller.get(), &failure);
    if (v) return remember(v->status, v->reason, v->expires, "OCSP " + url);
    note(failure.empty() ? "no answer from OCSP responder " + url : failure);
  }

  // 4. CRLs from the distribution points.
  for (const std::string& url : CrlUrls(req.cert)) {
    asked = true;
    if (!IsHttpUrl(url.data(), url.size())) {
      note("CRL distribution point " + url + " is not http");
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      note("out of time before fetching " + url);
      continue;
    }
    FetchResult got = HttpGetDer(url, deadline, options_.max_response_bytes, options_.canceller.get());
    if (got.status != FetchStatus::kOk) {
      note(got.error);
      continue;
    }
    CrlPtr crl = ParseCrl(got.body, req.libctx);
    auto v = crl ? JudgeByCrl(crl.get(), req.cert, issuer.get(), now, slack) : std::nullopt;
    if (v) return remember(v->status, v->reason, v->expires, "CRL " + url);
    note("the CRL from " + url + " is not current or does not verify");
  }

  answer.status = asked ? RevocationStatus::kOffline : RevocationStatus::kNoSource;
  answer.source = asked ? why : "no revocation source";
  return answer;
}

// --- CertVerifyRevocation ----------------------------------------------------

BOOL OpenSslCryptoApi::CertVerifyRevocation(DWORD, DWORD revType, DWORD contextCount, void* contexts[], DWORD,
                                            void*, CERT_REVOCATION_STATUS* status) {
  // The status record must at least reach dwError.
  constexpr DWORD kMinStatusSize = offsetof(CERT_REVOCATION_STATUS, dwReason);
  if (status == nullptr || status->cbSize < kMinStatusSize) {
    SetLastError(win32::kInvalidParameter);
    return 0;
  }
  auto fail = [status](DWORD index, uint32_t code, int reason) {
    status->dwIndex = index;
    status->dwError = code;
    if (status->cbSize >= offsetof(CERT_REVOCATION_STATUS, fHasFreshnessTime)) {
      status->dwReason = static_cast<DWORD>(reason);
    }
    SetLastError(code);
    return 0;
  };
  if (revType != CERT_CONTEXT_REVOCATION_TYPE || contextCount == 0 || contexts == nullptr) {
    return fail(0, win32::kInvalidParameter, 0);
  }

  LibContextPtr ctx = CurrentLibContext();

  for (DWORD i = 0; i < contextCount; ++i) {
    auto* cert = static_cast<const CERT_CONTEXT*>(contexts[i]);
    if (cert == nullptr || Impl(cert)->x509 == nullptr) return fail(i, win32::kInvalidParameter, 0);
    RevocationRequest req;
    req.cert = Impl(cert)->x509;
    if (auto* msg_store = cert->hCertStore; msg_store != nullptr && msg_store->certs != nullptr) {
      for (int k = 0; k < sk_X509_num(msg_store->certs); ++k) req.candidates.push_back(sk_X509_value(msg_store->certs, k));
    }
    req.trusted = ctx ? ctx->trusted_roots : nullptr;
    req.libctx = ctx ? ctx->libctx : nullptr;
    req.sha256 = ctx ? ctx->sha256 : nullptr;
    req.store_path = env_->revocation_store;
    req.store_files = &env_->store_files;
    RevocationAnswer a = env_->revocation.Check(req);
    if (a.status != RevocationStatus::kGood) return fail(i, RevocationErrorCode(a), a.reason);
  }
  status->dwIndex = 0;
  status->dwError = 0;
  return 1;
}

}  // namespace quelor::platform::ossl
