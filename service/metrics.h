// The service's figures for Prometheus: counters, gauges and a histogram of
// the verifications, sessions, reports and transfers, and the revocation
// service's lookups and fetches, served as GET /metrics in the text format.
//
// Names:
//   quelor_verifications_total{outcome="ok"|"error"}          counter
//   quelor_verifications_total{outcome="fail",code}            counter; code is
//       the result text's leading eight-digit code (89802010, 89802015 to
//       89802019) or "none" for any other text, so the label values stay few
//   quelor_verification_duration_seconds                       histogram, 1 ms to 30 s
//   quelor_sessions_active                                     gauge
//   quelor_sessions_total                                      counter
//   quelor_sessions_refused_total{reason="turned_away"|"evicted"}  counter; read
//       from the session refusal figures
//   quelor_reports_written_total, quelor_report_failures_total counters
//   quelor_transfer_bytes_total                                counter
//   quelor_transfers_ended_total                               counter
//   quelor_build_info{version,checksum}                        gauge, 1
//   quelor_revocation_lookups_total{source,result}             counter  } read from the
//   quelor_revocation_fetch_duration_seconds{source}           summary  } revocation
//   quelor_revocation_waits_total{source}                      counter  } figures
//   quelor_revocation_refreshes_total{result}                  counter  }
//   quelor_chain_cache_lookups_total{cache,result}             counter  } read from the
//   quelor_chain_cache_entries                                 gauge    } chain cache figures
// The revocation families are present only when revocation figures are
// given, the chain cache families only when chain cache figures are, the
// refused sessions only when session refusal figures are; all of them are
// read when a scrape asks, never on a session's path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/observer.h"

namespace prometheus {
class Counter;
class Exposer;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace quelor::service {

// The revocation service's figures at one moment: lookups by where their
// answer came from and what it was, the fetches' number and total time by
// source, the lookups that waited for another check's fetch instead of
// making their own by source, and the answers fetched again ahead of their
// expiry by outcome. Counts only grow while the process runs.
struct RevocationSnapshot {
  struct Lookups {
    std::string source;  // "cache", "ocsp", "crl", "store" ...
    std::string result;  // "good", "revoked", "unknown", "offline" ...
    uint64_t count = 0;
  };
  struct Fetches {
    std::string source;
    uint64_t count = 0;
    double seconds = 0;  // all of them together
  };
  struct Waits {
    std::string source;
    uint64_t count = 0;
  };
  struct Refreshes {
    std::string result;  // "refreshed", or "failed": no believable answer came
    uint64_t count = 0;
  };
  std::vector<Lookups> lookups;
  std::vector<Fetches> fetches;
  std::vector<Waits> waits;
  std::vector<Refreshes> refreshes;
};

// Takes a snapshot; called on the metrics endpoint's threads, concurrently
// with the sessions, so it must be thread-safe.
using RevocationFigures = std::function<RevocationSnapshot()>;

// The certificate-level caches' figures at one moment: hits and misses per
// cache ("trust_gate", "issuer", "chain", "store_file",
// "message_certificate" ...), which only grow while the process runs, and
// the entries the path caches hold now.
struct ChainCacheSnapshot {
  struct Cache {
    std::string name;
    uint64_t hits = 0;
    uint64_t misses = 0;
  };
  std::vector<Cache> caches;
  uint64_t entries = 0;
};

// Takes a snapshot; thread-safe, as RevocationFigures.
using ChainCacheFigures = std::function<ChainCacheSnapshot()>;

// The connections the TCP server refused at its session bound, at one
// moment, by reason: "turned_away" (closed at accept, no session begun) and
// "evicted" (an open session that waited longest on its client, closed to
// make room for a new one). Counts only grow while the process runs.
struct SessionRefusalSnapshot {
  struct Refusals {
    std::string reason;
    uint64_t count = 0;
  };
  std::vector<Refusals> refusals;
};

// Takes a snapshot; thread-safe, as RevocationFigures.
using SessionRefusalFigures = std::function<SessionRefusalSnapshot()>;

class ServiceMetrics final : public protocol::SessionObserver {
 public:
  // Registers every family and resolves every label set now, so that the
  // session calls touch only atomics. version and checksum label
  // quelor_build_info; revocation, chain_caches and refusals may be null
  // (their families are left out).
  ServiceMetrics(const std::string& version, const std::string& checksum, RevocationFigures revocation,
                 ChainCacheFigures chain_caches = nullptr, SessionRefusalFigures refusals = nullptr);
  ~ServiceMetrics() override;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Serves GET /metrics at address (host:port as the settings hold it) on
  // threads of its own (defaults::kMetricsThreads), closing each connection
  // after its reply and any that has not sent its request within
  // defaults::kMetricsRequestTimeout. Throws std::exception, with nothing
  // listening, when the address cannot be bound.
  void Serve(const std::string& address);
  // Stops serving, waiting for any scrape under way to end, so that what
  // the figures read may go; the counters stay, and Text() still works.
  // Does nothing when nothing is served. An idle endpoint stops at once: the
  // stop connects to its own listener (on loopback for an any-address) to
  // wake the HTTP server's listening thread. The destructor stops serving.
  void StopServing();

  // Everything a scrape would get now, in the text format.
  std::string Text() const;

  void SessionStarted();
  void SessionEnded();

  void TransferRead(uint64_t bytes) override;
  void TransferEnded() override;
  void ReportWritten(bool written) override;
  void VerificationDone(protocol::VerificationOutcome outcome, std::string_view result_text,
                        std::chrono::nanoseconds duration) override;

  // The eight-digit codes that get a label value of their own.
  static const std::vector<std::string>& KnownCodes();

 private:
  class RevocationCollectable;
  class ChainCacheCollectable;
  class SessionRefusalCollectable;

  prometheus::Counter& FailCounter(std::string_view result_text) const;

  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<RevocationCollectable> revocation_;
  std::shared_ptr<ChainCacheCollectable> chain_caches_;
  std::shared_ptr<SessionRefusalCollectable> refusals_;
  prometheus::Counter* ok_ = nullptr;
  prometheus::Counter* error_ = nullptr;
  prometheus::Counter* fail_uncoded_ = nullptr;
  std::vector<prometheus::Counter*> fail_coded_;  // as KnownCodes()
  prometheus::Histogram* duration_ = nullptr;
  prometheus::Gauge* sessions_active_ = nullptr;
  prometheus::Counter* sessions_total_ = nullptr;
  prometheus::Counter* reports_written_ = nullptr;
  prometheus::Counter* report_failures_ = nullptr;
  prometheus::Counter* transfer_bytes_ = nullptr;
  prometheus::Counter* transfers_ended_ = nullptr;
  // The host part of the address served (for the stop's connections).
  std::string listen_host_;
  // Last: it stops serving before the figures it reads go.
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace quelor::service
