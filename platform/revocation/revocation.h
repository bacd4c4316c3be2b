// The revocation service: is this certificate revoked, as of now, within
// this deadline? The face of the revocation room; the cryptography room
// (CertVerifyRevocation and the chain engine's end-certificate check) asks
// it, and nothing else of the room.
//
// A check finds the certificate's issuer and lets nothing be asked unless
// the issuer chains to a trusted root (issuer.h); then it looks for the
// certificate's status in the answers kept for it (answer_cache.h) and, when
// none is kept, asks its sources in their order within the check's time
// bound (sources.h): the answers kept from earlier (in memory and on disk,
// disk_cache.h), the CRLs offered with the request, the OCSP responders and
// the CRL distribution points (http_fetch.h), sharing fetches with
// concurrent checks (single_flight.h). Every answer is judged by the OCSP or
// the CRL judge (ocsp_judge.h, crl_judge.h) each time it is used, as of now,
// never at a signing time. Good and revoked answers are kept until their next
// update (answers without one are not kept), and those in use are fetched
// again ahead of their expiry (refresher.h). A canceller given with the
// options ends network requests and waits at once; the check then ends as
// kOffline, as for responders that do not answer. No lock is held over I/O,
// and a hook given with the options is told of each network wait.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/defaults.h"
#include "platform/revocation/answer_cache.h"
#include "platform/revocation/blocking_wait.h"
#include "platform/revocation/figures.h"
#include "platform/revocation/http_fetch.h"
#include "platform/revocation/issuer.h"
#include "platform/revocation/verdict.h"

namespace quelor::platform {
class FileSystem;
class NetworkCanceller;
}  // namespace quelor::platform

namespace quelor::platform::ossl {
class StoreFileReader;
class StoreObjectCache;
}  // namespace quelor::platform::ossl

namespace quelor::platform::revocation {

class RevocationDiskCache;  // disk_cache.h
struct Lookup;              // sources.h

// One question: is cert revoked? The pointers are borrowed for the call.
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
  // Every root of trusted by the SHA-256 of its encoding, borrowed for the
  // call. Set: the roots are searched for the issuer through it, and an
  // issuer remembered as a root is found again in it. Null: trusted is
  // searched whole.
  const RootsBySha256* roots_by_sha256 = nullptr;
  // A fingerprint of exactly the roots in trusted. Set: the issuer found and
  // the issuer's passing path validation are remembered for this trust set
  // (issuer.h). Empty: neither is remembered.
  std::string trust_id;
  std::vector<X509_CRL*> crls;  // local CRLs (the kStoreFile source)
  // When both are set, the revocation store file at store_path is read
  // through store_files after a cache miss, or before it when the issuer is
  // not found or does not chain without the file: its certificates join
  // candidates and its CRLs join crls. A file that is missing or unreadable
  // adds nothing.
  std::optional<std::string> store_path;
  ossl::StoreFileReader* store_files = nullptr;  // borrowed; null: no file is read
  OSSL_LIB_CTX* libctx = nullptr;  // objects are made under it (null: default)
  // libctx's parsed objects of store files, borrowed; null, or another
  // context's: the file's objects are parsed for this check alone.
  ossl::StoreObjectCache* store_objects = nullptr;
  const EVP_MD* sha256 = nullptr;  // SHA-256 fetched under libctx (null: fetched per call)
  // CertSha256 of cert and of each of candidates (in their order) when the
  // caller has made them already; each is used only when set (cert) or when
  // there is one for every candidate, and made here otherwise.
  std::string cert_sha256;
  std::vector<std::string> candidate_sha256s;
  // Time for all network requests of this check together (sources.h splits
  // it); the chain engine passes its retrieval timeout instead.
  std::chrono::milliseconds timeout = defaults::kRevocationTimeout;
};

struct RevocationAnswer {
  RevocationStatus status = RevocationStatus::kNoSource;
  int reason = 0;       // CRL reason code when revoked (0 unspecified)
  bool cached = false;  // came from the cache
  std::string source;   // which source decided, or why none did (diagnostics)
  // kUntrusted: why the issuer does not chain.
  IssuerFailure issuer_failure = IssuerFailure::kUntrustedRoot;
};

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
    size_t trust_cache_capacity = defaults::kChainCacheEntries;
    // A test seam (http_fetch.h, ConnectTo): a responder's or distribution
    // point's URL whose "host:port" is a key is connected to at the
    // "host:port" the key maps to; URLs, requests and messages are
    // unchanged. Empty, the default: every URL is connected to as it says.
    ConnectTo connect_to;
    // Told, on the thread of a check or of the refresher, when it begins and
    // ends each blocking network wait: a fetch of its own, or its wait for
    // another check's fetch of the same answer (blocking_wait.h). The crypto
    // room lends the waiting thread's library context's place out meanwhile.
    // Null: nobody is told.
    std::shared_ptr<BlockingWaitHook> blocking_wait;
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
  // cache miss, less once the options' canceller is cancelled. Leaves the
  // thread's OpenSSL error queue as it was. An issuer that is not found
  // gives kNoSource; one that does not chain (issuer.h) gives kUntrusted
  // with issuer_failure, judged as of the service's now, the time every
  // answer is judged at.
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
  time_t Now() const;
  // Keeps a decided verdict as the answer for the lookup's certificate
  // (when it has a next update still ahead).
  void Keep(const Lookup& lk, const Verdict& v);
  void RefreshOne(const std::string& key, const RevocationCache::Subject& subject, const NetworkCanceller* cancel);

  Options options_;
  RevocationCache cache_;
  std::unique_ptr<State> state_;
};

}  // namespace quelor::platform::revocation
