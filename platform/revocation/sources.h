// The sources a revocation check asks, behind one interface, in one ordered
// list (RevocationService::Check and the refresher walk it), and the one
// budget that shares out a check's time bound between them.
//
// The order, stopping at the first source that decides:
//   1. kCache      the answers kept from earlier: a CRL kept for one of the
//                  certificate's distribution points (in memory, then on
//                  disk), an OCSP response kept on disk for one of its
//                  responders (the answer kept for the certificate itself is
//                  looked up before the list, ahead of reading its sources);
//   2. kStoreFile  CRLs offered with the request (the revocation store
//                  file's, read now if the issuer search has not, or the
//                  chain engine's additional stores');
//   3. kOcsp       the OCSP responders named in the certificate's authority
//                  information access;
//   4. kCrl        CRLs fetched from the certificate's HTTP distribution
//                  points.
// Every answer, kept or fetched, is judged by ocsp_judge.h or crl_judge.h
// each time it is used. A source that decides hands its verdict to the
// lookup's decide, inside the shared fetch's settling, so that the answer is
// kept before concurrent checks waiting for the same fetch go on.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/revocation/answer_cache.h"
#include "platform/revocation/blocking_wait.h"
#include "platform/revocation/disk_cache.h"
#include "platform/revocation/figures.h"
#include "platform/revocation/http_fetch.h"
#include "platform/revocation/single_flight.h"
#include "platform/revocation/verdict.h"

namespace quelor::platform::revocation {

enum class SourceId { kCache, kStoreFile, kOcsp, kCrl };

// The time bound of one check, split so that a responder that hangs cannot
// take the distribution points' turn: the OCSP responders together get at
// most a third of it, counted from the start of the check, each responder an
// equal share of what is left of that third when its turn comes; the CRL
// distribution points get the rest of the bound, each an equal share of what
// is left when its turn comes. A certificate that names responders and no
// HTTP distribution point gives the responders the whole bound. Read-only
// once made.
class TimeBudget {
 public:
  // A bound from start for a certificate whose distribution points are
  // crl_urls (only the http ones follow the responders).
  TimeBudget(FetchDeadline start, std::chrono::milliseconds bound, const std::vector<std::string>& crl_urls);
  FetchDeadline deadline() const { return start_ + bound_; }
  // When source's part of the bound ends.
  FetchDeadline PartEnd(SourceId source) const {
    return source == SourceId::kOcsp && crl_follows_ ? start_ + bound_ / 3 : deadline();
  }
  // The deadline of one request of source made now, with left requests of
  // its part still to come, this one included; nothing when the part is over.
  std::optional<FetchDeadline> Share(SourceId source, size_t left) const;

 private:
  FetchDeadline start_;
  std::chrono::milliseconds bound_;
  bool crl_follows_;
};

// One certificate being looked up: what the sources read and what they
// leave for the answer.
struct Lookup {
  X509* cert = nullptr;
  X509* issuer = nullptr;
  std::vector<X509*>* candidates = nullptr;  // may grow when the store file joins
  std::vector<X509_CRL*>* crls = nullptr;    // local CRLs; may grow likewise
  OSSL_LIB_CTX* libctx = nullptr;
  std::string key;         // the answer cache's key ("" when none could be made)
  std::string issuer_key;  // SHA-256 of the issuer ("" when none could be made)
  time_t now = 0;
  time_t slack = 0;
  std::vector<std::string> ocsp_urls;
  std::vector<std::string> crl_urls;
  const NetworkCanceller* cancel = nullptr;  // watched by this lookup's fetches and waits
  // Reads the revocation store file into candidates and crls, once; null:
  // there is none.
  std::function<void()> join_store_file;
  // Takes a source's verdict (and the text that names the source).
  std::function<void(const Verdict&, std::string source)> decide;

  bool asked = false;        // some source existed for this certificate
  bool kept_failed = false;  // an answer kept on disk no longer verified
  std::string why;           // what each source that gave no answer did, in order

  // Reads cert's OCSP responders and CRL distribution points into
  // ocsp_urls and crl_urls.
  void ReadSources();

  void Note(const std::string& what) {
    if (!why.empty()) why += "; ";
    why += what;
  }
};

// The figures of one service, by source. Thread-safe.
class FigureBook {
 public:
  enum class Result { kGood, kRevoked, kUnknown, kFailure };
  static Result Of(RevocationStatus status) {
    return status == RevocationStatus::kRevoked ? Result::kRevoked : Result::kGood;
  }
  void Count(SourceId source, Result result);
  void CountFetch(SourceId source, double seconds);
  void CountWait(SourceId source);
  void CountRefresh(bool refreshed);
  RevocationFigures Snapshot();

 private:
  static RevocationFigures::Source& Of(RevocationFigures& f, SourceId source);
  std::mutex mu_;
  RevocationFigures figures_;
};

// What the sources of one service share.
struct SourceShared {
  FigureBook* figures = nullptr;
  KeptCrls* kept_crls = nullptr;
  SingleFlight* flights = nullptr;
  std::shared_ptr<RevocationDiskCache> disk;  // null: answers are kept in memory only
  size_t max_response_bytes = 0;
  const ConnectTo* connect_to = nullptr;  // the test seam of http_fetch.h; null: none
  BlockingWaitHook* blocking_wait = nullptr;  // told around each fetch and wait for one; null: nobody
  std::function<void(const std::string&)> log;  // one event-log line; thread-safe
};

class RevocationSource {
 public:
  virtual ~RevocationSource() = default;
  virtual SourceId id() const = 0;
  // True for the sources that ask the network (the refresher's).
  virtual bool network() const = 0;
  // Consults the source about lk's certificate within budget and counts what
  // it did. True when it decided, through lk.decide.
  virtual bool Ask(Lookup& lk, const TimeBudget& budget) = 0;
};

// The sources in the order a check asks them (see above).
std::vector<std::unique_ptr<RevocationSource>> MakeSources(const SourceShared& shared);

bool IsHttpUrl(const std::string& url);
// The certificate's OCSP responders, and the URLs of its distribution points
// that name the full CRL of its own issuer (no separate CRL issuer, no
// reason subsets).
std::vector<std::string> OcspUrls(X509* cert);
std::vector<std::string> CrlUrls(X509* cert);

}  // namespace quelor::platform::revocation
