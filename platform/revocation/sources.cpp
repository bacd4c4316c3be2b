/*
 * Asks for a certificate's revocation status at the places that may know it, and keeps the time
 * shares and counts this needs. MakeSources builds the sources in the order a check walks them:
 * kept answers, local CRLs, OCSP responders, CRL distribution points. Each works from the Lookup,
 * whose URLs ReadSources must have filled first, hands a believed verdict to lk.decide and returns
 * true, which ends the walk; false sends the caller on to the next. The source objects serve
 * concurrent checks, so what belongs to one check stays in the Lookup or in locals.
 */
#include "platform/revocation/sources.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <strings.h>

#include "platform/openssl/openssl_ptr.h"
#include "platform/revocation/crl_judge.h"
#include "platform/revocation/ocsp_judge.h"

namespace quelor::platform::revocation {

using Result = FigureBook::Result;
using std::chrono::steady_clock;

// crl_follows_ is set when at least one CRL URL is http, since the others are never fetched and
// need no time.
TimeBudget::TimeBudget(FetchDeadline start, std::chrono::milliseconds bound, const std::vector<std::string>& crl_urls)
    : start_(start), bound_(bound), crl_follows_(std::any_of(crl_urls.begin(), crl_urls.end(), IsHttpUrl)) {}

// The deadline for the next of left URLs of source, or nullopt once the source's part of the
// budget is over. It divides what remains now, so time an earlier URL did not use passes to the
// later ones: with 4 s and two URLs the first gets 2 s, and if it fails after 1 s the second gets
// the remaining 3 s.
std::optional<FetchDeadline> TimeBudget::Share(SourceId source, size_t left) const {
  const FetchDeadline end = PartEnd(source);
  const auto begin = steady_clock::now();
  if (begin >= end) return std::nullopt;
  // The max keeps a left of 0 from dividing by zero.
  return begin + (end - begin) / static_cast<long>(std::max<size_t>(left, 1));
}

// Returns a reference into f, so a caller passing figures_ must hold mu_ for as long as it uses
// the result.
RevocationFigures::Source& FigureBook::Of(RevocationFigures& f, SourceId source) {
  switch (source) {
    case SourceId::kCache: return f.cache;
    case SourceId::kStoreFile: return f.store_file;
    case SourceId::kOcsp: return f.ocsp;
    case SourceId::kCrl: return f.crl;
  }
  // Reached only by a value outside the enumeration; the cases above each return.
  return f.cache;
}

void FigureBook::Count(SourceId source, Result result) {
  std::lock_guard<std::mutex> lock(mu_);
  RevocationFigures::Source& s = Of(figures_, source);
  ++s.lookups;
  switch (result) {
    case Result::kGood: ++s.good; break;
    case Result::kRevoked: ++s.revoked; break;
    case Result::kUnknown: ++s.unknown; break;
    case Result::kFailure: ++s.failures; break;
  }
}

void FigureBook::CountFetch(SourceId source, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  ++Of(figures_, source).fetches;
  Of(figures_, source).fetch_seconds += seconds;
}

void FigureBook::CountWait(SourceId source) {
  std::lock_guard<std::mutex> lock(mu_);
  ++Of(figures_, source).waits;
}

void FigureBook::CountRefresh(bool refreshed) {
  std::lock_guard<std::mutex> lock(mu_);
  ++(refreshed ? figures_.refreshes : figures_.refresh_failures);
}

RevocationFigures FigureBook::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return figures_;
}

bool IsHttpUrl(const std::string& url) { return url.size() > 7 && strncasecmp(url.data(), "http://", 7) == 0; }

std::vector<std::string> OcspUrls(X509* cert) {
  std::vector<std::string> urls;
  // The list is a copy that X509_email_free releases, and it is null when the certificate names no
  // responder, hence the test in the loop.
  ossl::OsslPtr<STACK_OF(OPENSSL_STRING), X509_email_free> list(X509_get1_ocsp(cert));
  for (int i = 0; list && i < sk_OPENSSL_STRING_num(list.get()); ++i) {
    const char* u = sk_OPENSSL_STRING_value(list.get(), i);
    if (u != nullptr) urls.emplace_back(u);
  }
  return urls;
}

// Collects URLs of every scheme; the sources pass over those that are not http, and the network
// source leaves a note about them.
std::vector<std::string> CrlUrls(X509* cert) {
  std::vector<std::string> urls;
  ossl::OsslPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free> dps(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps.get(), i);
    // Only points with a full name (type 0) are used. One with a CRLissuer has its CRL signed by
    // someone other than the certificate's issuer, and one with reasons covers only some
    // revocation reasons, so a certificate absent from that CRL could still be revoked for another
    // reason.
    if (dp == nullptr || dp->distpoint == nullptr || dp->distpoint->type != 0 || dp->CRLissuer != nullptr ||
        dp->reasons != nullptr) {
      continue;
    }
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn == nullptr || gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      // Built from the string's length, so nothing here depends on a terminating zero.
      urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  return urls;
}

void Lookup::ReadSources() {
  ocsp_urls = OcspUrls(cert);
  crl_urls = CrlUrls(cert);
}

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15: byte 0xAF gives indexes 10 and 15, "af". A
  // negative char would index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What an OCSP response is kept on disk under: the responder and the CertID
// it answers.
std::string OcspDiskKey(const std::string& url, const std::string& id_der) { return url + "\n" + Hex(id_der); }

double SecondsSince(steady_clock::time_point begin) {
  return std::chrono::duration<double>(steady_clock::now() - begin).count();
}

// 1. The answers kept from earlier: CRLs by distribution point, in memory
// and on disk, then OCSP responses on disk.
class KeptAnswers : public RevocationSource {
 public:
  explicit KeptAnswers(SourceShared shared) : s_(std::move(shared)) {}
  SourceId id() const override { return SourceId::kCache; }
  bool network() const override { return false; }
  // Counts one lookup per call: Decide counts a hit, and this counts a miss, as a failure when
  // something kept on disk had to be rejected and as unknown when nothing usable was kept.
  bool Ask(Lookup& lk, const TimeBudget&) override {
    if (FromKeptCrls(lk) || FromKeptOcsp(lk)) return true;
    s_.figures->Count(SourceId::kCache, lk.kept_failed ? Result::kFailure : Result::kUnknown);
    return false;
  }

 private:
  bool Decide(Lookup& lk, const Verdict& v, std::string source) {
    s_.figures->Count(SourceId::kCache, FigureBook::Of(v.status));
    lk.decide(v, std::move(source));
    return true;
  }

  bool FromKeptCrls(Lookup& lk) {
    // Kept CRLs are looked up by URL and issuer together; without the issuer's hash neither memory
    // nor disk is tried.
    if (lk.issuer_key.empty()) return false;
    for (const std::string& url : lk.crl_urls) {
      if (!IsHttpUrl(url)) continue;
      std::shared_ptr<X509_CRL> crl = s_.kept_crls->Find(url, lk.issuer_key, lk.now);
      std::optional<Verdict> v;
      if (crl) {
        if (auto judged = CheckCrl(crl.get(), lk.cert, lk.issuer, lk.now, lk.slack)) v = *judged;
      }
      // Disk is read only when memory gave no verdict. A CRL that passes is put in memory, so
      // later checks can find it there without reading and parsing the file again.
      if (!v && s_.disk) {
        if (auto kept = s_.disk->Get(AnswerKind::kCrl, url)) {
          crl = ParseSharedCrl(kept->der);
          if (crl) {
            if (auto judged = CheckCrl(crl.get(), lk.cert, lk.issuer, lk.now, lk.slack)) v = *judged;
          }
          // The verdict must also still have time to run: with now at 1000, one that expires at
          // 1000 is dropped and one at 1001 is kept. A body that did not parse lands in the else
          // branch too.
          if (v && v->expires > lk.now) {
            s_.kept_crls->Keep(url, crl, lk.issuer_key, v->expires);
          } else {
            // Without the reset, a verdict just rejected for its expiry would still decide below.
            v.reset();
            lk.kept_failed = true;
            (void)s_.disk->Forget(AnswerKind::kCrl, url);  // a failure is the store's to log
            s_.log("Revocation cache: the CRL kept for " + url +
                   " is not current or does not verify with its issuer; it was removed");
          }
        }
      }
      if (v) return Decide(lk, *v, "kept CRL " + url);
    }
    return false;
  }

  bool FromKeptOcsp(Lookup& lk) {
    if (!s_.disk) return false;
    for (const std::string& url : lk.ocsp_urls) {
      if (!IsHttpUrl(url)) continue;
      std::string id_der;
      CertIdPtr id = MakeCertId(lk.cert, lk.issuer, lk.libctx, &id_der);
      if (!id) continue;
      const std::string key = OcspDiskKey(url, id_der);
      auto kept = s_.disk->Get(AnswerKind::kOcsp, key);
      if (!kept) continue;
      // No request is passed, because the response belongs to an earlier exchange and there is no
      // nonce of this check to compare it with.
      auto v = CheckOcsp(kept->der, nullptr, id.get(), lk.issuer, *lk.candidates, lk.now, lk.slack);
      if (!v) {
        lk.kept_failed = true;
        (void)s_.disk->Forget(AnswerKind::kOcsp, key);  // a failure is the store's to log
        s_.log("Revocation cache: the OCSP response kept from " + url + " is not believed (" +
               OcspFailureText(v.reason(), url) + "); it was removed");
        // One rejected response does not end the search; another responder's may still be good.
        continue;
      }
      return Decide(lk, *v, "kept OCSP " + url);
    }
    return false;
  }

  SourceShared s_;
};

// 2. Local CRLs of the issuer: the newest believable one decides.
class LocalCrls : public RevocationSource {
 public:
  explicit LocalCrls(SourceShared shared) : s_(std::move(shared)) {}
  SourceId id() const override { return SourceId::kStoreFile; }
  bool network() const override { return false; }
  bool Ask(Lookup& lk, const TimeBudget&) override {
    // Must come before the loop: it may append to the very vector lk.crls points to, which would
    // invalidate the loop's iterators. A refresh leaves it unset.
    if (lk.join_store_file) lk.join_store_file();
    if (lk.crls == nullptr) return false;
    std::optional<Verdict> best;
    bool local = false;
    for (X509_CRL* crl : *lk.crls) {
      if (crl == nullptr || X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(lk.issuer)) != 0) continue;
      local = true;
      auto v = CheckCrl(crl, lk.cert, lk.issuer, lk.now, lk.slack);
      if (!v) continue;
      // A newer CRL overrides an older one whatever their statuses. With issue times 100, 300 and
      // 300 the second is chosen, since a tie keeps the earlier in the list.
      if (!best || v->issued > best->issued) best = *v;
    }
    if (best) {
      s_.figures->Count(SourceId::kStoreFile, FigureBook::Of(best->status));
      lk.decide(*best, "local CRL");
      return true;
    }
    // A CRL of the issuer was there but none was believable. Setting asked makes a check that ends
    // without a verdict kOffline rather than kNoSource; with no CRL of the issuer, nothing is
    // noted or counted.
    if (local) {
      lk.asked = true;
      s_.figures->Count(SourceId::kStoreFile, Result::kFailure);
      lk.Note("no local CRL of the issuer is current and verifies");
    }
    return false;
  }

 private:
  SourceShared s_;
};

// What the two network sources share: the walk over a certificate's URLs,
// each http one given its share of the source's part of the budget.
class NetworkSource : public RevocationSource {
 public:
  bool network() const override { return true; }
  bool Ask(Lookup& lk, const TimeBudget& budget) override {
    const std::vector<std::string>& urls = Urls(lk);
    // Only http URLs take a share of the time. For one ldap and two http URLs left starts at 2, so
    // the http ones are given shares with 2 and then 1 left.
    size_t left = static_cast<size_t>(std::count_if(urls.begin(), urls.end(), IsHttpUrl));
    for (const std::string& url : urls) {
      // Set even for a URL that cannot be fetched: the certificate does name a source, so the
      // check must not end as kNoSource.
      lk.asked = true;
      if (!IsHttpUrl(url)) {
        lk.Note(std::string(What()) + " " + url + " is not http");
        continue;
      }
      const std::optional<FetchDeadline> mine = budget.Share(id(), left--);
      if (!mine) {
        lk.Note(std::string("out of time before ") + Doing() + " " + url);
        s_.figures->Count(id(), Result::kFailure);
        continue;
      }
      if (AskOne(lk, url, *mine)) return true;
    }
    return false;
  }

 protected:
  explicit NetworkSource(SourceShared shared) : s_(std::move(shared)) {}
  virtual const std::vector<std::string>& Urls(const Lookup& lk) const = 0;
  virtual const char* What() const = 0;   // what a URL names, for notes
  virtual const char* Doing() const = 0;  // what is done with it, for notes
  // Asks url by deadline; true when it decided. Counts its lookup.
  virtual bool AskOne(Lookup& lk, const std::string& url, FetchDeadline deadline) = 0;

  // Runs a fetch shared with concurrent checks under key, counting a wait.
  void Shared(const std::string& key, const std::string& url, FetchDeadline deadline, Lookup& lk,
              const std::function<FlightResult()>& fetch,
              const std::function<void(const FlightResult&, bool)>& settle) {
    // Run calls fetch and settle on this thread before it returns, which is why the callers'
    // lambdas may capture their locals by reference.
    if (s_.flights->Run(key, url, deadline, lk.cancel, s_.blocking_wait, fetch, settle)) s_.figures->CountWait(id());
  }

  SourceShared s_;
};

// 3. OCSP responders.
class OcspResponders : public NetworkSource {
 public:
  explicit OcspResponders(SourceShared shared) : NetworkSource(std::move(shared)) {}
  SourceId id() const override { return SourceId::kOcsp; }

 protected:
  const std::vector<std::string>& Urls(const Lookup& lk) const override { return lk.ocsp_urls; }
  const char* What() const override { return "OCSP responder"; }
  const char* Doing() const override { return "asking"; }

  // The fetch runs for one of the concurrent callers, but settle runs for each, so every check
  // judges the response itself and fills its own verdict or failure.
  bool AskOne(Lookup& lk, const std::string& url, FetchDeadline deadline) override {
    std::string id_der;
    CertIdPtr cert_id = MakeCertId(lk.cert, lk.issuer, lk.libctx, &id_der);
    if (!cert_id) {
      lk.Note("no OCSP request could be made for " + url);
      s_.figures->Count(id(), Result::kFailure);
      return false;
    }
    std::optional<Verdict> verdict;
    bool unknown = false;
    std::string failure;
    auto fetch = [&] {
      FlightResult r;
      r.request = MakeOcspRequest(cert_id.get());
      if (!r.request) {
        r.got = Fail(FetchFailure::kFailed, "no OCSP request could be made for " + url);
        return r;
      }
      const auto t0 = steady_clock::now();
      {
        // The scope ends with the request, so the hook is not held through the counting and
        // judging that follow.
        BlockingWaitScope waiting(s_.blocking_wait);
        r.got = HttpPostDer(url, "application/ocsp-request", ASN1_ITEM_rptr(OCSP_REQUEST),
                            reinterpret_cast<const ASN1_VALUE*>(r.request.get()), "application/ocsp-response",
                            deadline, s_.max_response_bytes, lk.cancel, s_.connect_to);
      }
      s_.figures->CountFetch(id(), SecondsSince(t0));
      return r;
    };
    auto settle = [&](const FlightResult& r, bool fetched) {
      if (!r.got.ok()) {
        failure = r.got.detail();
        return;
      }
      // Uses the request that came with the result, not one made here: for a caller that waited,
      // the response answers the fetcher's request and carries that one's nonce.
      auto judged = CheckOcsp(*r.got, r.request.get(), cert_id.get(), lk.issuer, *lk.candidates, lk.now, lk.slack);
      if (!judged) {
        failure = OcspFailureText(judged.reason(), url);
        unknown = judged.reason() == OcspFailure::kUnknown;
        return;
      }
      verdict = *judged;
      lk.decide(*verdict, "OCSP " + url);
      // Only the fetcher writes, so a shared response goes to disk once.
      if (fetched && s_.disk && verdict->expires > lk.now) {
        (void)s_.disk->Keep(AnswerKind::kOcsp, OcspDiskKey(url, id_der), url, *r.got);  // logged by the store
      }
    };
    // The CertID is part of the key, so checks share a response only when they ask about the same
    // certificate. The prefix keeps these flights apart from CRL flights for the same URL.
    Shared("ocsp\n" + url + "\n" + id_der, url, deadline, lk, fetch, settle);
    if (verdict) {
      s_.figures->Count(id(), FigureBook::Of(verdict->status));
      return true;
    }
    s_.figures->Count(id(), unknown ? Result::kUnknown : Result::kFailure);
    lk.Note(failure.empty() ? "no answer from OCSP responder " + url : failure);
    return false;
  }
};

// 4. CRLs from the distribution points.
class CrlDistributionPoints : public NetworkSource {
 public:
  explicit CrlDistributionPoints(SourceShared shared) : NetworkSource(std::move(shared)) {}
  SourceId id() const override { return SourceId::kCrl; }

 protected:
  const std::vector<std::string>& Urls(const Lookup& lk) const override { return lk.crl_urls; }
  const char* What() const override { return "CRL distribution point"; }
  const char* Doing() const override { return "fetching"; }

  bool AskOne(Lookup& lk, const std::string& url, FetchDeadline deadline) override {
    std::optional<Verdict> verdict;
    std::string failure;
    auto fetch = [&] {
      FlightResult r;
      const auto t0 = steady_clock::now();
      {
        BlockingWaitScope waiting(s_.blocking_wait);
        r.got = HttpGetDer(url, deadline, s_.max_response_bytes, lk.cancel, s_.connect_to);
      }
      s_.figures->CountFetch(id(), SecondsSince(t0));
      // Parsed once here and shared by all who waited. A body that does not parse leaves crl null,
      // which settle reports as a CRL that does not verify.
      if (r.got.ok()) r.crl = ParseSharedCrl(*r.got);
      return r;
    };
    auto settle = [&](const FlightResult& r, bool fetched) {
      if (!r.got.ok()) {
        failure = r.got.detail();
        return;
      }
      if (r.crl) {
        if (auto judged = CheckCrl(r.crl.get(), lk.cert, lk.issuer, lk.now, lk.slack)) verdict = *judged;
      }
      if (!verdict) {
        failure = "the CRL from " + url + " is not current or does not verify";
        return;
      }
      // A verdict that is not kept still decides. Waiters also store the CRL in memory, because
      // flights are keyed by URL alone and a waiter's issuer_key may differ from the fetcher's.
      if (!lk.issuer_key.empty() && verdict->expires > lk.now) {
        s_.kept_crls->Keep(url, r.crl, lk.issuer_key, verdict->expires);
        if (fetched && s_.disk) (void)s_.disk->Keep(AnswerKind::kCrl, url, url, *r.got);  // logged by the store
      }
      lk.decide(*verdict, "CRL " + url);
    };
    // The URL is enough as key, since one CRL serves every certificate that names it.
    Shared("crl\n" + url, url, deadline, lk, fetch, settle);
    if (verdict) {
      s_.figures->Count(id(), FigureBook::Of(verdict->status));
      return true;
    }
    s_.figures->Count(id(), Result::kFailure);
    lk.Note(failure);
    return false;
  }
};

}  // namespace

// The order matters: local sources come before the network ones, so a check that they can answer
// makes no request. Each source gets its own copy of shared, but the pointers in it lead to the
// same objects, which must outlive the sources.
std::vector<std::unique_ptr<RevocationSource>> MakeSources(const SourceShared& shared) {
  std::vector<std::unique_ptr<RevocationSource>> sources;
  sources.push_back(std::make_unique<KeptAnswers>(shared));
  sources.push_back(std::make_unique<LocalCrls>(shared));
  sources.push_back(std::make_unique<OcspResponders>(shared));
  sources.push_back(std::make_unique<CrlDistributionPoints>(shared));
  return sources;
}

}  // namespace quelor::platform::revocation
