// The revocation service behind CertVerifyRevocation and the chain engine's
// end-certificate check.
//
// Nothing is asked about a certificate whose issuer does not chain to a
// trusted root: its certificates could name any host and port, internal ones
// included, and a self-made CA would make the service send requests there.
// The issuer's path is validated first, before the cache and every source
// (see RevocationService::Check), and one that fails leaves kUntrusted.
//
// A certificate's status is then looked for in this order, stopping at the
// first source that gives a believable answer:
//   1. the service's earlier answers: the answer kept for the certificate
//      (in memory), a CRL kept for one of its distribution points (in
//      memory, then on disk), an OCSP response kept on disk for one of its
//      responders;
//   2. CRLs offered with the request (the revocation store file's, or the
//      chain engine's additional stores');
//   3. the OCSP responders named in the certificate's authority information
//      access;
//   4. CRLs fetched from the certificate's HTTP distribution points.
// An OCSP response is believed only when OCSP_basic_verify accepts its
// signature by the issuer or by a responder the issuer delegated to (OCSP
// signing usage), its nonce (when echoed) matches the request it answers,
// and now lies between its this-update (5 minutes' slack for clocks) and its
// next update. A CRL is believed only when it is the issuer's (same name),
// the issuer may sign CRLs (key usage), its signature verifies with the
// issuer's key, it is a full CRL that covers end certificates, and now lies
// between its last and its next update. Revocation is judged as of now,
// never at a signing time. Kept answers, in memory or on disk, are judged
// again by these same rules each time they are used.
//
// The time bound of a check (RevocationRequest::timeout, 15 s by default) is
// split between the network sources so that a responder that hangs cannot
// take the distribution points' turn: the OCSP responders together get at
// most a third of it, counted from the start of the check, each responder an
// equal share of what is left of that third when its turn comes; the CRL
// distribution points get the rest of the bound, each an equal share of what
// is left when its turn comes. A certificate that names responders and no
// HTTP distribution point gives the responders the whole bound.
//
// Concurrent checks that need the same fetch share it: one OCSP request per
// responder URL and CertID, one download per CRL URL at a time. The first
// check makes it; the others wait for its result, each until its own
// deadline or the canceller, and judge it for their own certificate. A
// waiter that gives up leaves the fetch to the rest.
//
// Good and revoked answers are kept until their next update (answers without
// one are not kept), in an LRU of bounded size. An answer that checks keep
// using is fetched again ahead of its expiry: a check that finds it in the
// last tenth of its lifetime (from its this update to its next update; for
// a one-minute OCSP answer, its last 6 s) is answered from it at once and
// hands the certificate to the service's one background thread (started on
// the first such hand-over, stopped and joined when the service goes), which
// asks the network sources again (OCSP, then the distribution points, with
// the same split of 15 s) under the default library context, one refresh
// per answer at a time, and replaces the answer with a believable new one.
// A refresh that fails leaves the old answer in use until its own expiry,
// never past it, and is tried again no sooner than a fortieth of the
// answer's lifetime later. Refreshes end at once when the service goes;
// after the options' canceller is cancelled none starts. A CRL fetched from a
// distribution point is kept by its URL until its next update (a bounded
// number of them), parsed, with the issuer it verified against, and judges
// every later certificate of that issuer naming that distribution point
// without a download. A lookup holds a cache's lock only to read or write an
// entry; no lock is held over I/O. A canceller given with the options ends
// network requests and waits at once (the check then ends as kOffline, as
// for responders that do not answer).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crypto/bounded_lru.h"

namespace quelor::platform {
class FileSystem;
class NetworkCanceller;
}

namespace quelor::platform::ossl {

class StoreFileReader;
class StoreObjectCache;

enum class RevocationStatus {
  kGood,      // a source says it is not revoked
  kRevoked,   // a source says it is revoked
  kNoSource,  // there was nothing to ask (no issuer, no CRL, OCSP or CRL DP)
  kOffline,   // there were sources, but none gave a believable answer
  kUntrusted,  // the issuer does not chain to a trusted root: nothing was asked
};

// The last-error code of a status: 0 for kGood, else CRYPT_E_REVOKED,
// CRYPT_E_NO_REVOCATION_CHECK, CRYPT_E_REVOCATION_OFFLINE or (kUntrusted)
// CERT_E_UNTRUSTEDROOT.
uint32_t RevocationErrorCode(RevocationStatus status);

// One service's answers, keyed on the certificate's SHA-256 fingerprint.
// Thread-safe.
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
  BoundedLru<Entry> entries_;  // capacity at least 1: answers are always kept
};

// One question: is cert revoked? The pointers are borrowed for the call.
// The SHA-256 of x's encoding under sha256; "" when it cannot be made.
std::string CertSha256(X509* x, const EVP_MD* sha256);

struct RevocationRequest {
  X509* cert = nullptr;
  // The issuer when the caller already knows it (the chain engine's path);
  // otherwise it is looked for among candidates and trusted.
  X509* issuer = nullptr;
  std::vector<X509*> candidates;  // certificates that may hold the issuer
  // The issuer's path to one of trusted, issuer first, when the caller's own
  // validation of cert's path (the chain engine's, at the time it judged)
  // accepted it whole. The issuer then chains unless one of the path starts
  // after now, and the path is not validated again. Empty: it is.
  std::vector<X509*> accepted_path;
  X509_STORE* trusted = nullptr;  // trusted roots, also searched for the issuer (null: none)
  // Every root of trusted by the SHA-256 of its encoding
  // (LibContext::roots_by_sha256), borrowed for the call. Set: the roots are
  // searched for the issuer through it, and an issuer remembered as a root
  // is found again in it. Null: trusted is searched whole.
  const std::unordered_map<std::string, X509*>* roots_by_sha256 = nullptr;
  // A fingerprint of exactly the roots in trusted (LibContext::trust_id).
  // Set: the issuer found and the issuer's passing path validation are
  // remembered for this trust set (see RevocationService::Check). Empty:
  // neither is remembered.
  std::string trust_id;
  std::vector<X509_CRL*> crls;    // local CRLs (source 2)
  // When both are set, the revocation store file at store_path is read
  // through store_files after a cache miss, or before it when the issuer is
  // not found or does not chain without the file: its certificates join
  // candidates and its CRLs join crls. A file that is missing or unreadable
  // adds nothing.
  std::optional<std::string> store_path;
  StoreFileReader* store_files = nullptr;  // borrowed; null: no file is read
  OSSL_LIB_CTX* libctx = nullptr;  // objects are made under it (null: default)
  // libctx's parsed objects of store files (LibContext::store_objects),
  // borrowed; null, or another context's: the file's objects are parsed for
  // this check alone.
  StoreObjectCache* store_objects = nullptr;
  const EVP_MD* sha256 = nullptr;  // SHA-256 fetched under libctx (null: fetched per call)
  // CertSha256 of cert and of each of candidates (in their order) when the
  // caller has made them already; each is used only when set (cert) or when
  // there is one for every candidate, and made here otherwise.
  std::string cert_sha256;
  std::vector<std::string> candidate_sha256s;
  // Time for all network requests of this check together.
  // 15 s by default, the platform's own limit; the chain engine passes its retrieval timeout instead.
  std::chrono::milliseconds timeout{15000};
};

struct RevocationAnswer {
  RevocationStatus status = RevocationStatus::kNoSource;
  int reason = 0;      // CRL reason code when revoked (0 unspecified)
  bool cached = false;  // came from the cache
  std::string source;  // which source decided, or why none did (diagnostics)
  // kUntrusted: why the issuer does not chain, as a last-error code (see
  // RevocationService::Check); 0 otherwise.
  uint32_t chain_error = 0;
};

// The last-error code of an answer: its chain_error for kUntrusted, else the
// code of its status.
uint32_t RevocationErrorCode(const RevocationAnswer& answer);

// What the revocation service has done since it was made, per source, for
// an operator (a metrics exporter reads a snapshot). A lookup is one
// consultation of a source for one certificate: the cache once per check
// that reaches it, the local CRLs once per check that has one of the issuer,
// each OCSP responder and each CRL distribution point once per check that
// asks it. Its result is one of good, revoked, unknown (the source had no
// answer: a cache miss, an OCSP "unknown", no local CRL that applies) or
// failure (the source had something, but nothing believable: a network
// failure, a bad signature, a stale answer, a kept answer that no longer
// verifies). Fetches are the network requests made (shared ones once), with
// the seconds they took in total; waits are lookups that waited for another
// check's fetch instead of making their own.
struct RevocationFigures {
  struct Source {
    uint64_t lookups = 0;
    uint64_t good = 0;
    uint64_t revoked = 0;
    uint64_t unknown = 0;
    uint64_t failures = 0;
    uint64_t fetches = 0;
    double fetch_seconds = 0;
    uint64_t waits = 0;
  };
  Source cache;       // earlier answers (source 1)
  Source store_file;  // local CRLs: the store file's and the request's (source 2)
  Source ocsp;        // OCSP responders (source 3)
  Source crl;         // CRL distribution points (source 4)
  uint64_t refreshes = 0;          // answers fetched again ahead of their expiry
  uint64_t refresh_failures = 0;   // refreshes that brought no believable answer
};

class RevocationDiskCache;  // revocation_disk_cache.h

class RevocationService {
 public:
  struct Options {
    size_t cache_capacity = 4096;
    std::chrono::seconds clock_slack{300};  // allowed skew on this-update times
    // 16 MiB: room for a large CRL, while no server can make a check hold more.
    size_t max_response_bytes = 16u << 20;
    // The current time; null means the system clock.
    std::function<time_t()> now;
    // Watched by every network request: once it is cancelled, a request in
    // progress ends at once and none is started. Null: requests run until
    // they end or their deadline passes.
    std::shared_ptr<const NetworkCanceller> canceller;
    // How many CRLs fetched from distribution points are kept (by URL).
    size_t crl_cache_capacity = 256;
    // The directory where OCSP responses and CRLs received are kept across
    // restarts (revocation_disk_cache.h: its format, atomic writes, the
    // size bound), and the bound on its bytes; "" or 0 keep answers in
    // memory only. files (borrowed) must be set for it and outlive the
    // service. A kept answer is judged again, as a fetched one, each time it
    // is read; one that no longer verifies is removed with an event-log line.
    std::string cache_directory;
    uint64_t cache_max_bytes = 0;
    FileSystem* files = nullptr;
    // When set, the store used instead of one made from cache_directory, so
    // that services made one after another over one directory (the API a
    // reload makes and the one it replaces) share one store of it.
    std::shared_ptr<RevocationDiskCache> disk_cache;
    // Receives each event-log line of the service (without a line end);
    // called from any thread, one line at a time. Null drops them.
    std::function<void(const std::string&)> log;
    // How many passing validations of issuers' paths, and how many issuers
    // found for certificates, are remembered (two bounded LRUs of this size;
    // see Check); 0 remembers none.
    size_t trust_cache_capacity = 4096;
    // A test seam (http_fetch.h, ConnectTo): a responder's or distribution
    // point's URL whose "host:port" is a key is connected to at the
    // "host:port" the key maps to; URLs, requests and messages are
    // unchanged. Empty, the default: every URL is connected to as it says.
    std::map<std::string, std::string> connect_to;
  };

  // A service with an empty cache. Its owner shares it between threads (an
  // OpenSslCryptoApi holds one for everything made through it).
  explicit RevocationService(Options options);
  RevocationService() : RevocationService(Options{}) {}
  ~RevocationService();
  RevocationService(const RevocationService&) = delete;
  RevocationService& operator=(const RevocationService&) = delete;

  // Answers req; never fails (a source that fails only gives no answer).
  // Thread-safe; may block for up to req.timeout on network requests after a
  // cache miss, less once the options' canceller is cancelled. Leaves the thread's last error and OpenSSL error queue as
  // they were.
  //
  // Before the cache or any source, the issuer (req.issuer, or the one found
  // among the candidates, the store file's certificates and the trusted
  // roots) must be a CA whose path OpenSSL validates (X509_verify_cert,
  // without revocation) to one of req.trusted, with the candidates as
  // intermediates, as of the service's now: the time every answer is judged
  // at. A certificate of that path that has expired by now still counts: it
  // was valid once, and the status of what it issued is asked long after
  // signing, when the chain check has judged the path at the signing time. A
  // certificate not yet valid now does not. (With req.accepted_path only
  // that is checked: the rest was.) When the issuer does not chain, the
  // answer is kUntrusted with chain_error:
  //   CERT_E_EXPIRED            a certificate of the path is not yet valid
  //                             (or its validity does not read);
  //   TRUST_E_BASIC_CONSTRAINTS the issuer is not a CA;
  //   CERT_E_CHAINING           the path breaks off (an issuer not found);
  //   CERT_E_UNTRUSTEDROOT      any other failure, an untrusted root first.
  RevocationAnswer Check(const RevocationRequest& req);

  // The answers of this service; they live as long as it does.
  RevocationCache& cache() { return cache_; }

  // Drops every earlier answer: the answer cache and the CRLs kept by
  // distribution point.
  void ForgetAnswers();

  // How many CRLs are kept by distribution point now.
  size_t KeptCrlCount();

  // A snapshot of the figures so far. Thread-safe.
  RevocationFigures Figures();

  // The remembered issuer-path validations: hits and misses so far, and
  // forgetting them (for tests).
  std::pair<uint64_t, uint64_t> TrustCacheHitsAndMisses();
  void ForgetTrustedPaths();
  // The remembered issuers found for certificates: hits and misses so far,
  // and forgetting them (for tests).
  std::pair<uint64_t, uint64_t> IssuerCacheHitsAndMisses();
  void ForgetIssuers();
  // How many entries the trust gate's and the issuer cache hold now.
  size_t PathCacheEntries();

 private:
  struct State;
  struct Lookup;
  time_t Now() const;
  // Sources 3 and 4 for one certificate; true when one decided (*out set).
  bool AskNetwork(Lookup& lk, RevocationAnswer* out);
  // A kept CRL of one of the certificate's distribution points that decides.
  bool FromKeptCrls(Lookup& lk, RevocationAnswer* out);
  // An OCSP response kept on disk for one of its responders that decides.
  bool FromKeptOcsp(Lookup& lk, RevocationAnswer* out);
  // Sets *out and keeps the answer (when it has a next update).
  void Decide(Lookup& lk, RevocationStatus status, int reason, time_t issued, time_t expires, std::string source,
              RevocationAnswer* out);
  // Hands key's answer to the background thread when it is due.
  void MaybeRefresh(const std::string& key, const RevocationCache::Entry& entry, time_t now);
  void RefreshLoop();
  void RefreshOne(const std::string& key, const RevocationCache::Subject& subject);

  Options options_;
  RevocationCache cache_;
  std::unique_ptr<State> state_;
};

}  // namespace quelor::platform::ossl
