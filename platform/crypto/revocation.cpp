// The revocation service (revocation.h) and CertVerifyRevocation over it.
#include "platform/crypto/revocation.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <strings.h>

#include "platform/crypto/crypto_openssl.h"
#include "platform/os/files.h"
#include "platform/crypto/http_fetch.h"
#include "platform/crypto/revocation_disk_cache.h"
#include "platform/os/last_error.h"
#include "platform/crypto/store_file.h"
#include "platform/crypto/openssl_ptr.h"
#include "platform/crypto/path_cache.h"

namespace quelor::platform::ossl {

std::string CertSha256(X509* x, const EVP_MD* sha256) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (x == nullptr || sha256 == nullptr || !X509_digest(x, sha256, md, &len)) return std::string();
  return std::string(reinterpret_cast<char*>(md), len);
}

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

// The cache key of cert: its SHA-256 fingerprint ("" when it cannot be
// made), with SHA-256 fetched under libctx when sha256 is null.
std::string Sha256Key(X509* cert, const EVP_MD* sha256, OSSL_LIB_CTX* libctx) {
  EvpMdPtr fetched;
  if (sha256 == nullptr) {
    fetched.reset(EVP_MD_fetch(libctx, "SHA256", nullptr));
    sha256 = fetched.get();
  }
  return CertSha256(cert, sha256);
}

using RootsBySha256 = std::unordered_map<std::string, X509*>;

// The issuer of cert among candidates and the trusted roots: a certificate
// that X509_check_issued accepts (names, key identifiers, key usage) and
// whose key verifies cert's signature; the first candidate that does, in
// the candidates' order, else the first root that does. The roots are
// tried, with roots (every root of trusted by its SHA-256), in the order of
// their SHA-256 among those whose subject is cert's issuer name (no other
// can be accepted); without it, in the order of X509_STORE_get1_all_certs.
// Returned with a reference of its own.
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
  X509StackPtr all(X509_STORE_get1_all_certs(trusted));
  for (int i = 0; all && i < sk_X509_num(all.get()); ++i) {
    X509* c = sk_X509_value(all.get(), i);
    if (fits(c) && X509_up_ref(c)) return X509Ptr(c);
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
// On a pass, *latest_start is the latest start of validity of the path's
// certificates (the issuer's included).
uint32_t IssuerChainError(X509* issuer, const std::vector<X509*>& candidates, X509_STORE* trusted,
                          OSSL_LIB_CTX* libctx, time_t now, std::string* why, time_t* latest_start) {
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
  if (X509_verify_cert(sctx.get()) == 1) {
    *latest_start = 0;
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(sctx.get());
    for (int i = 0; path != nullptr && i < sk_X509_num(path); ++i) {
      *latest_start = std::max(*latest_start, ToTimeT(X509_get0_notBefore(sk_X509_value(path, i))));
    }
    return 0;
  }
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
  time_t issued = 0;   // last update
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
  v.issued = ToTimeT(last);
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

struct OcspVerdict {
  RevocationStatus status = RevocationStatus::kGood;
  int reason = 0;
  time_t issued = 0;   // this update
  time_t expires = 0;  // next update; 0 when the response names none
};

using CertIdPtr = OsslPtr<OCSP_CERTID, OCSP_CERTID_free>;

// The CertID that asks about cert (SHA-1 of the issuer's name and key, as
// responders expect), and its DER in *der.
CertIdPtr MakeCertId(X509* cert, X509* issuer, OSSL_LIB_CTX* libctx, std::string* der) {
  EvpMdPtr sha1(EVP_MD_fetch(libctx, "SHA1", nullptr));
  if (!sha1) return nullptr;
  CertIdPtr id(OCSP_cert_to_id(sha1.get(), cert, issuer));
  if (!id) return nullptr;
  unsigned char* out = nullptr;
  const int len = i2d_OCSP_CERTID(id.get(), &out);
  if (len <= 0) return nullptr;
  der->assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return id;
}

// A request for id with a fresh nonce.
std::shared_ptr<OCSP_REQUEST> MakeOcspRequest(OCSP_CERTID* id) {
  std::shared_ptr<OCSP_REQUEST> req(OCSP_REQUEST_new(), OCSP_REQUEST_free);
  if (!req) return nullptr;
  OCSP_CERTID* id_for_req = OCSP_CERTID_dup(id);
  if (id_for_req == nullptr) return nullptr;
  if (OCSP_request_add0_id(req.get(), id_for_req) == nullptr) {
    OCSP_CERTID_free(id_for_req);
    return nullptr;
  }
  if (!OCSP_request_add1_nonce(req.get(), nullptr, -1)) return nullptr;
  return req;
}

// Judges one OCSP response (its DER, as received) about id, issued by
// issuer, at now. sent is the request it answers, whose nonce it must echo
// when it echoes one; null for a response kept from earlier, whose request
// is gone. Nothing when it gives no believable good/revoked answer (an error
// status, a bad signature, stale, "unknown": then *unknown).
std::optional<OcspVerdict> JudgeOcspResponse(const std::string& der, OCSP_REQUEST* sent, OCSP_CERTID* id,
                                             X509* issuer, const std::vector<X509*>& candidates, time_t now,
                                             time_t slack, const std::string& url, std::string* why,
                                             bool* unknown) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OsslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    *why = "OCSP responder " + url + " gave no successful response";
    return std::nullopt;
  }
  OsslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) {
    *why = "OCSP response from " + url + " carries no basic response";
    return std::nullopt;
  }
  if (sent != nullptr && OCSP_check_nonce(sent, basic.get()) == 0) {
    *why = "OCSP response from " + url + " carries another nonce";
    return std::nullopt;
  }

  // The issuer is the one trust anchor: the response must be signed by it or
  // by a responder it certified for OCSP signing.
  *why = "OCSP response from " + url + " cannot be verified";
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
  if (OCSP_resp_find_status(basic.get(), id, &status, &reason, &revoked_at, &this_update, &next_update) != 1) {
    *why = "OCSP response from " + url + " does not name the certificate";
    return std::nullopt;
  }
  if (!WithinUpdateWindow(this_update, next_update, now, slack)) {
    *why = "OCSP response from " + url + " is outside its update window";
    return std::nullopt;
  }
  OcspVerdict v;
  v.issued = ToTimeT(this_update);
  v.expires = next_update ? ToTimeT(next_update) : 0;
  if (status == V_OCSP_CERTSTATUS_GOOD) return v;
  if (status == V_OCSP_CERTSTATUS_REVOKED) {
    v.status = RevocationStatus::kRevoked;
    v.reason = reason < 0 ? 0 : reason;
    return v;
  }
  *why = "OCSP responder " + url + " does not know the certificate";
  *unknown = true;
  return std::nullopt;
}

// What one shared fetch brought.
struct FlightResult {
  FetchResult got;
  std::shared_ptr<OCSP_REQUEST> request;  // OCSP: the request sent, for its nonce
  std::shared_ptr<X509_CRL> crl;          // CRL: the body parsed (default library context)
};

// Fetches that concurrent checks share: one per key at a time. The first
// caller of a key fetches and settles (judges and keeps what it got) before
// the others are released to settle with the same result; a caller that
// comes after that makes a fetch of its own.
class SingleFlight {
 public:
  // Runs fetch once for all concurrent callers of key and settle for each
  // of them with its result. A waiter gives up at deadline, or at once when
  // cancel is cancelled, and settles with a failure that names url. True
  // when this caller waited for another's fetch.
  // settle's second argument is true for the caller that fetched.
  bool Run(const std::string& key, const std::string& url, FetchDeadline deadline, const NetworkCanceller* cancel,
           const std::function<FlightResult()>& fetch,
           const std::function<void(const FlightResult&, bool)>& settle) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      flight = slot;
    }
    if (leader) {
      FlightResult result;
      try {
        result = fetch();
        settle(result, true);
      } catch (...) {
        Finish(key, flight, FlightResult{});
        throw;
      }
      Finish(key, flight, std::move(result));
      return false;
    }
    std::unique_lock<std::mutex> lock(flight->mu);
    while (!flight->done) {
      if (cancel != nullptr && cancel->cancelled()) {
        lock.unlock();
        settle(FlightResult{{FetchStatus::kCancelled, {}, "cancelled while waiting for " + url}, nullptr, nullptr}, false);
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        lock.unlock();
        settle(FlightResult{{FetchStatus::kTimedOut, {}, "timed out waiting for " + url}, nullptr, nullptr}, false);
        return true;
      }
      // The canceller has no callback: it is looked at every few
      // milliseconds.
      flight->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
    FlightResult result = flight->result;
    lock.unlock();
    settle(result, false);
    return true;
  }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    FlightResult result;
  };

  void Finish(const std::string& key, const std::shared_ptr<Flight>& flight, FlightResult result) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      flights_.erase(key);
    }
    std::lock_guard<std::mutex> lock(flight->mu);
    flight->result = std::move(result);
    flight->done = true;
    flight->cv.notify_all();
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

// Parses a CRL under the default library context, for keeping beyond the
// check that fetched it, with its entries sorted so that lookups from
// several threads only read it.
std::shared_ptr<X509_CRL> ParseKeptCrl(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::shared_ptr<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), X509_CRL_free);
  if (!crl) return nullptr;
  OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
  X509_REVOKED* ignored = nullptr;
  if (serial && ASN1_INTEGER_set(serial.get(), 0)) X509_CRL_get0_by_serial(crl.get(), &ignored, serial.get());
  return crl;
}

// The seconds since begin.
double SecondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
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

RevocationCache::RevocationCache(size_t capacity) : entries_(capacity == 0 ? 1 : capacity) {}

std::optional<RevocationCache::Entry> RevocationCache::Find(const std::string& key, time_t now) {
  using Use = BoundedLru<Entry>::Use;
  return entries_.Lookup(key, [now](const Entry& e) { return e.expires <= now ? Use::kDrop : Use::kUse; });
}

void RevocationCache::Put(const std::string& key, const Entry& entry) { entries_.Put(key, entry); }

void RevocationCache::Clear() { entries_.Clear(); }

size_t RevocationCache::Size() { return entries_.Size(); }

// --- RevocationService -------------------------------------------------------

// A CRL kept by distribution point URL.
struct KeptCrl {
  std::shared_ptr<X509_CRL> crl;  // parsed under the default library context
  std::string issuer_key;         // SHA-256 of the issuer it verified against
  time_t next_update = 0;
};

// What the service shares between checks beside the answer cache.
struct RevocationService::State {
  explicit State(const RevocationService::Options& options)
      : log(options.log), issuers(options.trust_cache_capacity), trusted_paths(options.trust_cache_capacity) {
    if (options.disk_cache != nullptr) {
      if (options.disk_cache->enabled()) disk = options.disk_cache;
    } else if (options.files != nullptr && !options.cache_directory.empty() && options.cache_max_bytes > 0) {
      RevocationDiskCache::Options o;
      o.files = options.files;
      o.directory = options.cache_directory;
      o.max_bytes = options.cache_max_bytes;
      o.log = [this](const std::string& line) { Log(line); };
      auto store = std::make_shared<RevocationDiskCache>(std::move(o));
      if (store->enabled()) disk = std::move(store);
    }
  }

  // One event-log line at a time, from any thread.
  void Log(const std::string& line) {
    if (!log) return;
    std::lock_guard<std::mutex> lock(log_mu);
    log(line);
  }

  const std::function<void(const std::string&)> log;
  std::mutex log_mu;
  std::shared_ptr<RevocationDiskCache> disk;  // null: answers are kept in memory only

  SingleFlight flights;

  // Issuers found for certificates by FindIssuer, by IssuerKey, as the
  // issuer's SHA-256. FindIssuer's answer depends on nothing but the
  // certificate, the candidates in their order and the trusted roots (all
  // named by the key; time plays no part), so an entry stands as long as
  // the trust set. Only finds are kept: a certificate whose issuer is not
  // found is searched for again. A hit is used only when its hash is one of
  // the current request's candidates or roots (never an object of another
  // library context); otherwise the search runs as without it.
  PathCache<std::string> issuers;

  // Issuer paths that passed the trust gate, by TrustedPathKey, with the
  // latest start of validity of the path's certificates.
  //
  // Only passes are kept, and they are sound to keep for as long as the
  // trust set lasts (the key names it; a reload makes a new API and a new
  // service): the gate judges the path as of now and tolerates expiry, so
  // the only part of its judgement that time changes is "not yet valid".
  // That can turn a failure into a pass later, never a pass into a failure
  // while time runs forward; so failures are validated again each time, and
  // a kept pass is used only while now is past the start of every
  // certificate of the path that passed (a clock set back is judged anew).
  // Everything else the gate checks (signatures, names, CA and path-length
  // constraints, the roots) is fixed by the certificates in the key.
  PathCache<time_t> trusted_paths;

  // The background refreshes: keys waiting or running, and when each key's
  // last refresh ended (the service's time).
  struct RefreshJob {
    std::string key;
    std::shared_ptr<const RevocationCache::Subject> subject;
  };
  std::mutex refresh_mu;
  std::condition_variable refresh_cv;
  std::deque<RefreshJob> refresh_queue;
  std::set<std::string> refresh_pending;
  std::map<std::string, time_t> refresh_ended;
  bool refresh_stop = false;
  std::thread refresher;
  NetworkCanceller refresh_cancel;  // cancelled when the service goes

  std::mutex crls_mu;
  std::map<std::string, KeptCrl> crls;  // by URL

  std::mutex figures_mu;
  RevocationFigures figures;

  enum class Result { kGood, kRevoked, kUnknown, kFailure };
  void Count(RevocationFigures::Source RevocationFigures::*source, Result result) {
    std::lock_guard<std::mutex> lock(figures_mu);
    RevocationFigures::Source& s = figures.*source;
    ++s.lookups;
    switch (result) {
      case Result::kGood: ++s.good; break;
      case Result::kRevoked: ++s.revoked; break;
      case Result::kUnknown: ++s.unknown; break;
      case Result::kFailure: ++s.failures; break;
    }
  }
  void CountFetch(RevocationFigures::Source RevocationFigures::*source, double seconds) {
    std::lock_guard<std::mutex> lock(figures_mu);
    ++(figures.*source).fetches;
    (figures.*source).fetch_seconds += seconds;
  }
  void CountWait(RevocationFigures::Source RevocationFigures::*source) {
    std::lock_guard<std::mutex> lock(figures_mu);
    ++(figures.*source).waits;
  }
  static Result Of(RevocationStatus status) {
    return status == RevocationStatus::kRevoked ? Result::kRevoked : Result::kGood;
  }

  // The CRL kept for url when it verified against issuer_key and has not
  // reached its next update.
  std::shared_ptr<X509_CRL> FindCrl(const std::string& url, const std::string& issuer_key, time_t now) {
    std::lock_guard<std::mutex> lock(crls_mu);
    auto it = crls.find(url);
    if (it == crls.end()) return nullptr;
    if (it->second.next_update <= now) {
      crls.erase(it);
      return nullptr;
    }
    if (it->second.issuer_key != issuer_key) return nullptr;
    return it->second.crl;
  }
  // Keeps crl for url; when full, the one that expires first goes.
  void KeepCrl(const std::string& url, KeptCrl kept, size_t capacity) {
    std::lock_guard<std::mutex> lock(crls_mu);
    if (crls.find(url) == crls.end() && crls.size() >= std::max<size_t>(capacity, 1)) {
      auto first = std::min_element(crls.begin(), crls.end(), [](const auto& a, const auto& b) {
        return a.second.next_update < b.second.next_update;
      });
      crls.erase(first);
    }
    crls[url] = std::move(kept);
  }
};

// One certificate being looked up.
struct RevocationService::Lookup {
  X509* cert = nullptr;
  X509* issuer = nullptr;
  const std::vector<X509*>* candidates = nullptr;
  OSSL_LIB_CTX* libctx = nullptr;
  std::string key;         // the answer cache's key ("" when none could be made)
  std::string issuer_key;  // SHA-256 of the issuer ("" when none could be made)
  time_t now = 0;
  time_t slack = 0;
  FetchDeadline start;
  std::chrono::milliseconds timeout{0};
  std::vector<std::string> ocsp_urls;
  std::vector<std::string> crl_urls;
  bool asked = false;  // some source existed for this certificate
  bool kept_failed = false;  // an answer kept on disk no longer verified
  const NetworkCanceller* cancel = nullptr;  // watched by this lookup's fetches and waits
  std::string why;     // what each source that gave no answer did, in order

  void Note(const std::string& what) {
    if (!why.empty()) why += "; ";
    why += what;
  }
  FetchDeadline deadline() const { return start + timeout; }
};

RevocationService::RevocationService(Options options)
    : options_(std::move(options)), cache_(options_.cache_capacity), state_(std::make_unique<State>(options_)) {}

RevocationService::~RevocationService() {
  {
    std::lock_guard<std::mutex> lock(state_->refresh_mu);
    state_->refresh_stop = true;
  }
  state_->refresh_cancel.Cancel();
  state_->refresh_cv.notify_all();
  if (state_->refresher.joinable()) state_->refresher.join();
}

void RevocationService::Decide(Lookup& lk, RevocationStatus status, int reason, time_t issued, time_t expires,
                               std::string source, RevocationAnswer* out) {
  out->status = status;
  out->reason = reason;
  out->source = std::move(source);
  if (lk.key.empty() || expires <= lk.now) return;
  RevocationCache::Entry entry{status, reason, expires, issued, nullptr};
  auto subject = std::make_shared<RevocationCache::Subject>();
  unsigned char* der = nullptr;
  int len = i2d_X509(lk.cert, &der);
  if (len > 0) subject->cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  der = nullptr;
  len = i2d_X509(lk.issuer, &der);
  if (len > 0) subject->issuer_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  if (!subject->cert_der.empty() && !subject->issuer_der.empty()) entry.subject = std::move(subject);
  cache_.Put(lk.key, entry);
}

void RevocationService::MaybeRefresh(const std::string& key, const RevocationCache::Entry& entry, time_t now) {
  if (!entry.subject || entry.issued <= 0 || entry.expires <= entry.issued) return;
  const time_t lifetime = entry.expires - entry.issued;
  if (now < entry.expires - lifetime / 10) return;
  if (options_.canceller && options_.canceller->cancelled()) return;
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.refresh_mu);
  if (st.refresh_stop || st.refresh_pending.count(key) != 0) return;
  if (auto it = st.refresh_ended.find(key); it != st.refresh_ended.end() && now < it->second + lifetime / 40) return;
  st.refresh_pending.insert(key);
  st.refresh_queue.push_back({key, entry.subject});
  if (!st.refresher.joinable()) st.refresher = std::thread([this] { RefreshLoop(); });
  st.refresh_cv.notify_one();
}

void RevocationService::RefreshLoop() {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.refresh_mu);
  for (;;) {
    st.refresh_cv.wait(lock, [&] { return st.refresh_stop || !st.refresh_queue.empty(); });
    if (st.refresh_stop) return;
    State::RefreshJob job = std::move(st.refresh_queue.front());
    st.refresh_queue.pop_front();
    lock.unlock();
    if (!(options_.canceller && options_.canceller->cancelled())) RefreshOne(job.key, *job.subject);
    lock.lock();
    st.refresh_pending.erase(job.key);
    if (st.refresh_ended.size() >= std::max<size_t>(options_.cache_capacity, 1)) st.refresh_ended.clear();
    st.refresh_ended[job.key] = Now();
  }
}

void RevocationService::RefreshOne(const std::string& key, const RevocationCache::Subject& subject) {
  ErrorQueueScope quiet;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(subject.cert_der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(subject.cert_der.size())));
  p = reinterpret_cast<const unsigned char*>(subject.issuer_der.data());
  X509Ptr issuer(d2i_X509(nullptr, &p, static_cast<long>(subject.issuer_der.size())));
  bool refreshed = false;
  if (cert && issuer) {
    const std::vector<X509*> no_candidates;
    Lookup lk;
    lk.cert = cert.get();
    lk.issuer = issuer.get();
    lk.candidates = &no_candidates;
    lk.libctx = nullptr;
    lk.key = key;
    lk.issuer_key = Sha256Key(issuer.get(), nullptr, nullptr);
    lk.now = Now();
    lk.slack = static_cast<time_t>(options_.clock_slack.count());
    lk.start = std::chrono::steady_clock::now();
    lk.timeout = std::chrono::milliseconds(15000);
    lk.ocsp_urls = OcspUrls(cert.get());
    lk.crl_urls = CrlUrls(cert.get());
    lk.cancel = &state_->refresh_cancel;
    RevocationAnswer answer;
    refreshed = AskNetwork(lk, &answer);
  }
  std::lock_guard<std::mutex> lock(state_->figures_mu);
  ++(refreshed ? state_->figures.refreshes : state_->figures.refresh_failures);
}

time_t RevocationService::Now() const { return options_.now ? options_.now() : time(nullptr); }

void RevocationService::ForgetAnswers() {
  cache_.Clear();
  std::lock_guard<std::mutex> lock(state_->crls_mu);
  state_->crls.clear();
}

size_t RevocationService::KeptCrlCount() {
  std::lock_guard<std::mutex> lock(state_->crls_mu);
  return state_->crls.size();
}

RevocationFigures RevocationService::Figures() {
  std::lock_guard<std::mutex> lock(state_->figures_mu);
  return state_->figures;
}

std::pair<uint64_t, uint64_t> RevocationService::TrustCacheHitsAndMisses() {
  return state_->trusted_paths.HitsAndMisses();
}

void RevocationService::ForgetTrustedPaths() { state_->trusted_paths.Clear(); }

std::pair<uint64_t, uint64_t> RevocationService::IssuerCacheHitsAndMisses() {
  return state_->issuers.HitsAndMisses();
}

void RevocationService::ForgetIssuers() { state_->issuers.Clear(); }

size_t RevocationService::PathCacheEntries() { return state_->trusted_paths.Size() + state_->issuers.Size(); }

namespace {


std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What an OCSP response is kept on disk under: the responder and the CertID
// it answers.
std::string OcspDiskKey(const std::string& url, const std::string& id_der) { return url + "\n" + Hex(id_der); }

size_t CountHttp(const std::vector<std::string>& urls) {
  return static_cast<size_t>(
      std::count_if(urls.begin(), urls.end(), [](const std::string& u) { return IsHttpUrl(u.data(), u.size()); }));
}

}  // namespace

bool RevocationService::FromKeptCrls(Lookup& lk, RevocationAnswer* out) {
  if (lk.issuer_key.empty()) return false;
  for (const std::string& url : lk.crl_urls) {
    if (!IsHttpUrl(url.data(), url.size())) continue;
    std::shared_ptr<X509_CRL> crl = state_->FindCrl(url, lk.issuer_key, lk.now);
    std::optional<CrlVerdict> v;
    if (crl) v = JudgeByCrl(crl.get(), lk.cert, lk.issuer, lk.now, lk.slack);
    if (!v && state_->disk) {
      if (auto kept = state_->disk->Get(AnswerKind::kCrl, url)) {
        crl = ParseKeptCrl(kept->der);
        if (crl) v = JudgeByCrl(crl.get(), lk.cert, lk.issuer, lk.now, lk.slack);
        if (v && v->expires > lk.now) {
          state_->KeepCrl(url, KeptCrl{crl, lk.issuer_key, v->expires}, options_.crl_cache_capacity);
        } else {
          v.reset();
          lk.kept_failed = true;
          state_->disk->Remove(AnswerKind::kCrl, url);
          state_->Log("Revocation cache: the CRL kept for " + url +
                      " is not current or does not verify with its issuer; it was removed");
        }
      }
    }
    if (!v) continue;
    Decide(lk, v->status, v->reason, v->issued, v->expires, "kept CRL " + url, out);
    return true;
  }
  return false;
}

bool RevocationService::FromKeptOcsp(Lookup& lk, RevocationAnswer* out) {
  if (!state_->disk) return false;
  for (const std::string& url : lk.ocsp_urls) {
    if (!IsHttpUrl(url.data(), url.size())) continue;
    std::string id_der;
    CertIdPtr id = MakeCertId(lk.cert, lk.issuer, lk.libctx, &id_der);
    if (!id) continue;
    const std::string key = OcspDiskKey(url, id_der);
    auto kept = state_->disk->Get(AnswerKind::kOcsp, key);
    if (!kept) continue;
    std::string why;
    bool unknown = false;
    auto v = JudgeOcspResponse(kept->der, nullptr, id.get(), lk.issuer, *lk.candidates, lk.now, lk.slack, url, &why,
                               &unknown);
    if (!v) {
      lk.kept_failed = true;
      state_->disk->Remove(AnswerKind::kOcsp, key);
      state_->Log("Revocation cache: the OCSP response kept from " + url + " is not believed (" + why +
                  "); it was removed");
      continue;
    }
    Decide(lk, v->status, v->reason, v->issued, v->expires, "kept OCSP " + url, out);
    return true;
  }
  return false;
}

bool RevocationService::AskNetwork(Lookup& lk, RevocationAnswer* out) {
  using std::chrono::steady_clock;
  const NetworkCanceller* cancel = lk.cancel;
  const FetchDeadline deadline = lk.deadline();
  const size_t ocsp_http = CountHttp(lk.ocsp_urls);
  const size_t crl_http = CountHttp(lk.crl_urls);
  // The responders' part of the bound: a third, or all of it when no
  // distribution point could follow.
  const FetchDeadline ocsp_end = crl_http > 0 ? lk.start + lk.timeout / 3 : deadline;

  // 3. OCSP responders.
  size_t ocsp_left = ocsp_http;
  for (const std::string& url : lk.ocsp_urls) {
    lk.asked = true;
    if (!IsHttpUrl(url.data(), url.size())) {
      lk.Note("OCSP responder " + url + " is not http");
      continue;
    }
    const size_t share_of = ocsp_left--;
    const auto begin = steady_clock::now();
    if (begin >= ocsp_end) {
      lk.Note("out of time before asking " + url);
      state_->Count(&RevocationFigures::ocsp, State::Result::kFailure);
      continue;
    }
    const FetchDeadline mine = begin + (ocsp_end - begin) / static_cast<long>(share_of);
    std::string id_der;
    CertIdPtr id = MakeCertId(lk.cert, lk.issuer, lk.libctx, &id_der);
    if (!id) {
      lk.Note("no OCSP request could be made for " + url);
      state_->Count(&RevocationFigures::ocsp, State::Result::kFailure);
      continue;
    }
    std::optional<OcspVerdict> verdict;
    bool unknown = false;
    std::string failure;
    auto fetch = [&] {
      FlightResult r;
      r.request = MakeOcspRequest(id.get());
      if (!r.request) {
        r.got.error = "no OCSP request could be made for " + url;
        return r;
      }
      const auto t0 = steady_clock::now();
      r.got = HttpPostDer(url, "application/ocsp-request", ASN1_ITEM_rptr(OCSP_REQUEST),
                          reinterpret_cast<const ASN1_VALUE*>(r.request.get()), "application/ocsp-response", mine,
                          options_.max_response_bytes, cancel, &options_.connect_to);
      state_->CountFetch(&RevocationFigures::ocsp, SecondsSince(t0));
      return r;
    };
    auto settle = [&](const FlightResult& r, bool fetched) {
      if (r.got.status != FetchStatus::kOk) {
        failure = r.got.error;
        return;
      }
      verdict = JudgeOcspResponse(r.got.body, r.request.get(), id.get(), lk.issuer, *lk.candidates, lk.now,
                                  lk.slack, url, &failure, &unknown);
      if (verdict) {
        Decide(lk, verdict->status, verdict->reason, verdict->issued, verdict->expires, "OCSP " + url, out);
        if (fetched && state_->disk && verdict->expires > lk.now) {
          state_->disk->Put(AnswerKind::kOcsp, OcspDiskKey(url, id_der), url, r.got.body);
        }
      }
    };
    if (state_->flights.Run("ocsp\n" + url + "\n" + id_der, url, mine, cancel, fetch, settle)) {
      state_->CountWait(&RevocationFigures::ocsp);
    }
    if (verdict) {
      state_->Count(&RevocationFigures::ocsp, State::Of(verdict->status));
      return true;
    }
    state_->Count(&RevocationFigures::ocsp, unknown ? State::Result::kUnknown : State::Result::kFailure);
    lk.Note(failure.empty() ? "no answer from OCSP responder " + url : failure);
  }

  // 4. CRLs from the distribution points.
  size_t crl_left = crl_http;
  for (const std::string& url : lk.crl_urls) {
    lk.asked = true;
    if (!IsHttpUrl(url.data(), url.size())) {
      lk.Note("CRL distribution point " + url + " is not http");
      continue;
    }
    const size_t share_of = crl_left--;
    const auto begin = steady_clock::now();
    if (begin >= deadline) {
      lk.Note("out of time before fetching " + url);
      state_->Count(&RevocationFigures::crl, State::Result::kFailure);
      continue;
    }
    const FetchDeadline mine = begin + (deadline - begin) / static_cast<long>(share_of);
    std::optional<CrlVerdict> verdict;
    std::string failure;
    auto fetch = [&] {
      FlightResult r;
      const auto t0 = steady_clock::now();
      r.got = HttpGetDer(url, mine, options_.max_response_bytes, cancel, &options_.connect_to);
      state_->CountFetch(&RevocationFigures::crl, SecondsSince(t0));
      if (r.got.status == FetchStatus::kOk) r.crl = ParseKeptCrl(r.got.body);
      return r;
    };
    auto settle = [&](const FlightResult& r, bool fetched) {
      if (r.got.status != FetchStatus::kOk) {
        failure = r.got.error;
        return;
      }
      if (r.crl) verdict = JudgeByCrl(r.crl.get(), lk.cert, lk.issuer, lk.now, lk.slack);
      if (!verdict) {
        failure = "the CRL from " + url + " is not current or does not verify";
        return;
      }
      if (!lk.issuer_key.empty() && verdict->expires > lk.now) {
        state_->KeepCrl(url, KeptCrl{r.crl, lk.issuer_key, verdict->expires}, options_.crl_cache_capacity);
        if (fetched && state_->disk) state_->disk->Put(AnswerKind::kCrl, url, url, r.got.body);
      }
      Decide(lk, verdict->status, verdict->reason, verdict->issued, verdict->expires, "CRL " + url, out);
    };
    if (state_->flights.Run("crl\n" + url, url, mine, cancel, fetch, settle)) {
      state_->CountWait(&RevocationFigures::crl);
    }
    if (verdict) {
      state_->Count(&RevocationFigures::crl, State::Of(verdict->status));
      return true;
    }
    state_->Count(&RevocationFigures::crl, State::Result::kFailure);
    lk.Note(failure);
  }
  return false;
}

RevocationAnswer RevocationService::Check(const RevocationRequest& req) {
  ErrorQueueScope quiet;
  RevocationAnswer answer;
  if (req.cert == nullptr) {
    answer.source = "no certificate";
    return answer;
  }
  const time_t now = Now();
  const time_t slack = static_cast<time_t>(options_.clock_slack.count());
  const FetchDeadline start = std::chrono::steady_clock::now();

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
    if (!req.store_files->ReadObjects(*req.store_path, req.libctx, req.store_objects, file_certs.get(),
                                      file_crls.get())) {
      return false;
    }
    for (int i = 0; i < sk_X509_num(file_certs.get()); ++i) candidates.push_back(sk_X509_value(file_certs.get(), i));
    for (int i = 0; i < sk_X509_CRL_num(file_crls.get()); ++i) crls.push_back(sk_X509_CRL_value(file_crls.get(), i));
    return sk_X509_num(file_certs.get()) > 0;
  };

  // SHA-256s made once per check: the certificate's (the answer cache's
  // key), each candidate's (by index, for the issuer and trust gate keys,
  // made when first needed and for the store file's certificates when they
  // join) and the issuer's.
  EvpMdPtr fetched_sha256;
  const EVP_MD* sha256 = req.sha256;
  if (sha256 == nullptr) {
    fetched_sha256.reset(EVP_MD_fetch(req.libctx, "SHA256", nullptr));
    sha256 = fetched_sha256.get();
  }
  const std::string cert_hash = !req.cert_sha256.empty() ? req.cert_sha256 : Sha256Key(req.cert, sha256, req.libctx);
  std::vector<std::string> candidate_hashes;
  if (req.candidate_sha256s.size() == req.candidates.size()) candidate_hashes = req.candidate_sha256s;
  bool candidates_hashed = true;  // false once one could not be made
  auto hash_candidates = [&] {
    for (size_t i = candidate_hashes.size(); candidates_hashed && i < candidates.size(); ++i) {
      X509* c = candidates[i];
      std::string h = c != nullptr ? Sha256Key(c, sha256, req.libctx) : std::string(32, '\0');
      candidates_hashed = !h.empty();
      candidate_hashes.push_back(std::move(h));
    }
    return candidates_hashed;
  };
  const bool remember = !req.trust_id.empty() && req.trusted != nullptr;

  // The issuer, and whether it chains to a trusted root now. Until it does,
  // neither the cache nor any source is consulted: the verdict on a
  // certificate does not depend on what was asked before, and nothing is
  // fetched for a path that ends at a root nobody trusts.
  X509Ptr issuer;
  std::string issuer_hash;  // its SHA-256 ("" until made)
  uint32_t chain_error = 0;
  std::string chain_why;
  // The issuer remembered for this certificate and these candidates, as the
  // candidate or root of this request with that hash; null when none is.
  auto remembered_issuer = [&](const std::string& key) -> X509Ptr {
    X509* found = nullptr;
    auto hit = state_->issuers.Find(key, [&](const std::string& h) {
      for (size_t i = 0; found == nullptr && i < candidates.size(); ++i) {
        if (candidates[i] != nullptr && candidate_hashes[i] == h) found = candidates[i];
      }
      if (found == nullptr && req.roots_by_sha256 != nullptr) {
        auto root = req.roots_by_sha256->find(h);
        if (root != req.roots_by_sha256->end()) found = root->second;
      }
      return found != nullptr;
    });
    if (!hit || !X509_up_ref(found)) return nullptr;
    issuer_hash = *hit;
    return X509Ptr(found);
  };
  auto judge_issuer = [&] {
    issuer.reset();
    issuer_hash.clear();
    if (req.issuer != nullptr && X509_up_ref(req.issuer)) {
      issuer.reset(req.issuer);
    } else {
      // The key names the candidates as they are now: after the store
      // file's certificates joined, another list and so another key.
      std::string key;
      if (remember && state_->issuers.enabled() && hash_candidates()) {
        key = IssuerKey(req.trust_id, cert_hash, candidate_hashes, sha256);
      }
      if (!key.empty()) issuer = remembered_issuer(key);
      if (!issuer) {
        issuer = FindIssuer(req.cert, candidates, req.trusted, req.roots_by_sha256);
        if (issuer && !key.empty()) {
          issuer_hash = Sha256Key(issuer.get(), sha256, req.libctx);
          if (!issuer_hash.empty()) state_->issuers.Put(key, issuer_hash);
        }
      }
    }
    if (issuer && issuer_hash.empty()) issuer_hash = Sha256Key(issuer.get(), sha256, req.libctx);
    if (!issuer) {
      chain_error = 0;
    } else if (!req.accepted_path.empty() && req.accepted_path.front() == issuer.get()) {
      chain_error = AcceptedPathError(req.accepted_path, now, &chain_why);
    } else {
      // A pass remembered for this issuer, these candidates and this trust
      // set stands while now is past the start of every certificate of the
      // path it found (see State::trusted_paths).
      std::string key;
      if (remember && state_->trusted_paths.enabled() && hash_candidates()) {
        key = TrustedPathKey(req.trust_id, issuer_hash, candidate_hashes, sha256);
      }
      if (!key.empty()) {
        if (state_->trusted_paths.Find(key, [now](time_t latest_start) { return latest_start < now; })) {
          chain_error = 0;
          return;
        }
      }
      time_t latest_start = 0;
      chain_error =
          IssuerChainError(issuer.get(), candidates, req.trusted, req.libctx, now, &chain_why, &latest_start);
      if (chain_error == 0 && !key.empty()) state_->trusted_paths.Put(key, latest_start);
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

  Lookup lk;
  lk.cert = req.cert;
  lk.issuer = issuer.get();
  lk.candidates = &candidates;
  lk.libctx = req.libctx;
  lk.key = cert_hash;
  lk.issuer_key = issuer_hash;
  lk.now = now;
  lk.slack = slack;
  lk.start = start;
  lk.timeout = req.timeout;
  lk.cancel = options_.canceller.get();

  // 1. Earlier answers: the certificate's own, then a CRL kept for one of
  // its distribution points.
  if (!lk.key.empty()) {
    if (auto hit = cache_.Find(lk.key, now)) {
      state_->Count(&RevocationFigures::cache, State::Of(hit->status));
      MaybeRefresh(lk.key, *hit, now);
      answer.status = hit->status;
      answer.reason = hit->reason;
      answer.cached = true;
      answer.source = "cache";
      return answer;
    }
  }
  // The certificate's sources, read from its extensions only now that the
  // answer cache could not answer: every later step goes by them.
  lk.ocsp_urls = OcspUrls(req.cert);
  lk.crl_urls = CrlUrls(req.cert);
  if (FromKeptCrls(lk, &answer) || FromKeptOcsp(lk, &answer)) {
    state_->Count(&RevocationFigures::cache, State::Of(answer.status));
    answer.cached = true;
    return answer;
  }
  state_->Count(&RevocationFigures::cache, lk.kept_failed ? State::Result::kFailure : State::Result::kUnknown);
  take_store_file();

  // 2. Local CRLs of the issuer: the newest believable one decides.
  std::optional<CrlVerdict> best;
  time_t best_issued = 0;
  bool local = false;
  for (X509_CRL* crl : crls) {
    if (crl == nullptr || X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer.get())) != 0) continue;
    local = true;
    auto v = JudgeByCrl(crl, req.cert, issuer.get(), now, slack);
    if (!v) continue;
    time_t issued = ToTimeT(X509_CRL_get0_lastUpdate(crl));
    if (!best || issued > best_issued) {
      best = v;
      best_issued = issued;
    }
  }
  if (best) {
    state_->Count(&RevocationFigures::store_file, State::Of(best->status));
    Decide(lk, best->status, best->reason, best->issued, best->expires, "local CRL", &answer);
    return answer;
  }
  if (local) {
    lk.asked = true;
    state_->Count(&RevocationFigures::store_file, State::Result::kFailure);
    lk.Note("no local CRL of the issuer is current and verifies");
  }

  // 3. and 4.
  if (AskNetwork(lk, &answer)) return answer;

  answer.status = lk.asked ? RevocationStatus::kOffline : RevocationStatus::kNoSource;
  answer.source = lk.asked ? lk.why : "no revocation source";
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
    req.roots_by_sha256 = ctx ? &ctx->roots_by_sha256 : nullptr;
    if (ctx) req.trust_id = ctx->trust_id;
    req.libctx = ctx ? ctx->libctx : nullptr;
    req.sha256 = ctx ? ctx->sha256 : nullptr;
    req.store_path = env_->revocation_store;
    req.store_files = &env_->store_files;
    req.store_objects = ctx ? ctx->store_objects.get() : nullptr;
    RevocationAnswer a = env_->revocation.Check(req);
    if (a.status != RevocationStatus::kGood) return fail(i, RevocationErrorCode(a), a.reason);
  }
  status->dwIndex = 0;
  status->dwError = 0;
  return 1;
}

}  // namespace quelor::platform::ossl
