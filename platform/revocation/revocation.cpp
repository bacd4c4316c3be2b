// The revocation service (revocation.h): the trust gate, the answer cache and
// the sources in their order, for a check and for a refresh.
#include "platform/revocation/revocation.h"

#include <openssl/x509.h>

#include <mutex>

#include "platform/openssl/cert_hash.h"
#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/openssl/store_file.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/revocation/disk_cache.h"
#include "platform/revocation/refresher.h"
#include "platform/revocation/single_flight.h"
#include "platform/revocation/sources.h"

namespace quelor::platform::revocation {

namespace {

// The DER of x; "" when it cannot be encoded.
std::string DerOf(X509* x) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::string out;
  if (len > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The objects a check offers its issuer gate and its sources: the request's
// own, and the revocation store file's, read at most once, when first wanted.
class CheckObjects {
 public:
  explicit CheckObjects(const RevocationRequest& req)
      : candidates(req.candidates), crls(req.crls), req_(req), file_certs_(sk_X509_new_null()),
        file_crls_(sk_X509_CRL_new_null()) {}

  // Reads the store file, the first time only; true when that added
  // certificates. A file that is missing or unreadable adds nothing.
  bool JoinStoreFile() {
    if (file_read_) return false;
    file_read_ = true;
    if (!req_.store_path || req_.store_files == nullptr || !file_certs_ || !file_crls_ ||
        req_.store_files->files()->Kind(*req_.store_path) != FileKind::kFile) {
      return false;
    }
    LastErrorPreserver keep;  // an unreadable store file only means fewer sources
    if (!req_.store_files->ReadObjects(*req_.store_path, req_.libctx, req_.store_objects, file_certs_.get(),
                                       file_crls_.get())) {
      return false;
    }
    for (int i = 0; i < sk_X509_num(file_certs_.get()); ++i) candidates.push_back(sk_X509_value(file_certs_.get(), i));
    for (int i = 0; i < sk_X509_CRL_num(file_crls_.get()); ++i) crls.push_back(sk_X509_CRL_value(file_crls_.get(), i));
    return sk_X509_num(file_certs_.get()) > 0;
  }

  std::vector<X509*> candidates;
  std::vector<X509_CRL*> crls;

 private:
  const RevocationRequest& req_;
  ossl::X509StackPtr file_certs_;  // the store file's, owned for the check
  ossl::CrlStackPtr file_crls_;
  bool file_read_ = false;
};

}  // namespace

// What the service shares between checks beside the answer cache.
struct RevocationService::State {
  State(RevocationService* service, const Options& options)
      : log(options.log), gate(options.trust_cache_capacity), kept_crls(options.crl_cache_capacity) {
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
    SourceShared shared;
    shared.figures = &figures;
    shared.kept_crls = &kept_crls;
    shared.flights = &flights;
    shared.disk = disk;
    shared.max_response_bytes = options.max_response_bytes;
    shared.connect_to = &options.connect_to;
    shared.blocking_wait = options.blocking_wait.get();
    shared.log = [this](const std::string& line) { Log(line); };
    sources = MakeSources(shared);
    refresher = std::make_unique<Refresher>(
        [service](const std::string& key, const RevocationCache::Subject& subject, const NetworkCanceller* cancel) {
          service->RefreshOne(key, subject, cancel);
        },
        [service] { return service->Now(); }, options.canceller, options.cache_capacity);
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
  IssuerGate gate;
  KeptCrls kept_crls;
  SingleFlight flights;
  FigureBook figures;
  std::vector<std::unique_ptr<RevocationSource>> sources;  // in the order they are asked
  // Last: destroyed first, so that no refresh runs while the rest goes.
  std::unique_ptr<Refresher> refresher;
};

RevocationService::RevocationService(Options options)
    : options_(std::move(options)), cache_(options_.cache_capacity), state_(std::make_unique<State>(this, options_)) {}

RevocationService::~RevocationService() { state_->refresher.reset(); }

time_t RevocationService::Now() const { return options_.now ? options_.now() : time(nullptr); }

void RevocationService::Keep(const Lookup& lk, const Verdict& v) {
  if (lk.key.empty() || v.expires <= lk.now) return;
  RevocationCache::Entry entry{v.status, v.reason, v.expires, v.issued, nullptr};
  auto subject = std::make_shared<RevocationCache::Subject>();
  subject->cert_der = DerOf(lk.cert);
  subject->issuer_der = DerOf(lk.issuer);
  if (!subject->cert_der.empty() && !subject->issuer_der.empty()) entry.subject = std::move(subject);
  cache_.Put(lk.key, entry);
}

RevocationAnswer RevocationService::Check(const RevocationRequest& req) {
  ossl::ErrorQueueScope quiet;
  RevocationAnswer answer;
  if (req.cert == nullptr) {
    answer.source = "no certificate";
    return answer;
  }
  const time_t now = Now();
  const FetchDeadline start = std::chrono::steady_clock::now();

  // The request's local objects; the store file's join them after a cache
  // miss, or before when the issuer is not found or does not chain without.
  CheckObjects objects(req);
  std::vector<X509*>& candidates = objects.candidates;

  // SHA-256s made once per check: the certificate's (the answer cache's
  // key), the candidates' (for the gate's keys) and the issuer's.
  ossl::EvpMdPtr fetched_sha256;
  const EVP_MD* sha256 = req.sha256;
  if (sha256 == nullptr) {
    fetched_sha256.reset(EVP_MD_fetch(req.libctx, "SHA256", nullptr));
    sha256 = fetched_sha256.get();
  }
  CandidateHashes hashes(sha256, req.libctx);
  if (req.candidate_sha256s.size() == req.candidates.size()) hashes.Adopt(req.candidate_sha256s);

  // The issuer, and whether it chains to a trusted root now. Until it does,
  // neither the cache nor any source is consulted: the verdict on a
  // certificate does not depend on what was asked before, and nothing is
  // fetched for a path that ends at a root nobody trusts.
  IssuerQuery q;
  q.cert = req.cert;
  q.cert_hash = !req.cert_sha256.empty() ? req.cert_sha256 : ossl::CertSha256(req.cert, sha256, req.libctx);
  q.known_issuer = req.issuer;
  q.candidates = &candidates;
  q.candidate_hashes = &hashes;
  q.accepted_path = &req.accepted_path;
  q.trusted = req.trusted;
  q.roots_by_sha256 = req.roots_by_sha256;
  q.trust_id = req.trust_id;
  q.libctx = req.libctx;
  q.sha256 = sha256;
  q.now = now;
  GatedIssuer gated = state_->gate.Judge(q);
  if ((!gated.issuer || !gated.chains.ok()) && objects.JoinStoreFile()) gated = state_->gate.Judge(q);
  if (!gated.issuer) {
    answer.status = RevocationStatus::kNoSource;
    answer.source = "issuer not found";
    return answer;
  }
  if (!gated.chains.ok()) {
    answer.status = RevocationStatus::kUntrusted;
    answer.issuer_failure = gated.chains.reason();
    answer.source = gated.chains.detail();
    return answer;
  }

  Lookup lk;
  lk.cert = req.cert;
  lk.issuer = gated.issuer.get();
  lk.candidates = &candidates;
  lk.crls = &objects.crls;
  lk.libctx = req.libctx;
  lk.key = q.cert_hash;
  lk.issuer_key = gated.issuer_hash;
  lk.now = now;
  lk.slack = static_cast<time_t>(options_.clock_slack.count());
  lk.cancel = options_.canceller.get();
  lk.join_store_file = [&objects] { (void)objects.JoinStoreFile(); };
  lk.decide = [&](const Verdict& v, std::string source) {
    answer.status = v.status;
    answer.reason = v.reason;
    answer.source = std::move(source);
    Keep(lk, v);
  };

  // The answer kept for the certificate itself.
  if (!lk.key.empty()) {
    if (auto hit = cache_.Find(lk.key, now)) {
      state_->figures.Count(SourceId::kCache, FigureBook::Of(hit->status));
      state_->refresher->MaybeRefresh(lk.key, *hit, now);
      answer.status = hit->status;
      answer.reason = hit->reason;
      answer.cached = true;
      answer.source = "cache";
      return answer;
    }
  }
  // The certificate's sources, read from its extensions only now that the
  // answer cache could not answer: every later step goes by them.
  lk.ReadSources();
  const TimeBudget budget(start, req.timeout, lk.crl_urls);
  for (const auto& source : state_->sources) {
    if (source->Ask(lk, budget)) {
      answer.cached = source->id() == SourceId::kCache;
      return answer;
    }
  }
  answer.status = lk.asked ? RevocationStatus::kOffline : RevocationStatus::kNoSource;
  answer.source = lk.asked ? lk.why : "no revocation source";
  return answer;
}

void RevocationService::RefreshOne(const std::string& key, const RevocationCache::Subject& subject,
                                   const NetworkCanceller* cancel) {
  ossl::ErrorQueueScope quiet;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(subject.cert_der.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(subject.cert_der.size())));
  p = reinterpret_cast<const unsigned char*>(subject.issuer_der.data());
  ossl::X509Ptr issuer(d2i_X509(nullptr, &p, static_cast<long>(subject.issuer_der.size())));
  bool refreshed = false;
  if (cert && issuer) {
    std::vector<X509*> no_candidates;
    Lookup lk;
    lk.cert = cert.get();
    lk.issuer = issuer.get();
    lk.candidates = &no_candidates;
    lk.key = key;
    lk.issuer_key = ossl::CertSha256(issuer.get(), nullptr, nullptr);
    lk.now = Now();
    lk.slack = static_cast<time_t>(options_.clock_slack.count());
    lk.ReadSources();
    lk.cancel = cancel;
    lk.decide = [&](const Verdict& v, std::string) { Keep(lk, v); };
    const TimeBudget budget(std::chrono::steady_clock::now(), defaults::kRevocationTimeout, lk.crl_urls);
    for (const auto& source : state_->sources) {
      if (source->network() && source->Ask(lk, budget)) {
        refreshed = true;
        break;
      }
    }
  }
  state_->figures.CountRefresh(refreshed);
}

void RevocationService::ForgetAnswers() {
  cache_.Clear();
  state_->kept_crls.Clear();
}

size_t RevocationService::KeptCrlCount() { return state_->kept_crls.Size(); }

RevocationFigures RevocationService::Figures() { return state_->figures.Snapshot(); }

std::pair<uint64_t, uint64_t> RevocationService::TrustCacheHitsAndMisses() {
  return state_->gate.TrustedPathHitsAndMisses();
}

void RevocationService::ForgetTrustedPaths() { state_->gate.ForgetTrustedPaths(); }

std::pair<uint64_t, uint64_t> RevocationService::IssuerCacheHitsAndMisses() {
  return state_->gate.IssuerHitsAndMisses();
}

void RevocationService::ForgetIssuers() { state_->gate.ForgetIssuers(); }

size_t RevocationService::PathCacheEntries() { return state_->gate.Entries(); }

}  // namespace quelor::platform::revocation
