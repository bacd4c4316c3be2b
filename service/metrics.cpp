#include "service/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os/defaults.h"

namespace quelor::service {

namespace {

// The result text's code: its first eight bytes when they are digits and the
// text ends there or goes on with '^'; empty otherwise.
std::string_view LeadingCode(std::string_view text) {
  if (text.size() < 8) return {};
  for (size_t i = 0; i < 8; ++i) {
    if (text[i] < '0' || text[i] > '9') return {};
  }
  // "89802015" and "89802015^text" both give "89802015", while "898020157" gives nothing, so a
  // longer number is not mistaken for a code by its first eight digits.
  if (text.size() > 8 && text[8] != '^') return {};
  return text.substr(0, 8);
}

prometheus::MetricFamily CounterFamily(const char* name, const char* help) {
  return {name, help, prometheus::MetricType::Counter, {}};
}

// Adds the series of labels (sorted by name, as the text format writes
// them) with count to a counter family.
void AddCount(prometheus::MetricFamily& family, std::vector<prometheus::ClientMetric::Label> labels,
              uint64_t count) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  // The library keeps values as double, so a count is exact up to 2^53 and rounded beyond that.
  m.counter.value = static_cast<double>(count);
  family.metric.push_back(std::move(m));
}

// How often the stop's waker connects to the listener, and how long it waits
// for one connection to be made.
constexpr std::chrono::milliseconds kWakeInterval{10};
constexpr int kWakeConnectMs = 50;

// The address a connection to the listener at host (as the metrics address
// holds it: numeric IPv4, or IPv6 in brackets) and port goes to: the host
// itself, or loopback when it is the any-address. False when host is neither
// form.
bool ListenerAddress(const std::string& host, int port, sockaddr_storage& out, socklen_t& length) {
  std::memset(&out, 0, sizeof out);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) != 1) return false;
    if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) in6.sin6_addr = in6addr_loopback;
    length = sizeof in6;
    return true;
  }
  auto& in4 = reinterpret_cast<sockaddr_in&>(out);
  in4.sin_family = AF_INET;
  in4.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &in4.sin_addr) != 1) return false;
  if (in4.sin_addr.s_addr == htonl(INADDR_ANY)) in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  length = sizeof in4;
  return true;
}

// Makes one connection to address and closes it at once; waits at most
// kWakeConnectMs for it to be made. Failures are ignored: a listener that
// is already closed needs no waking.
void ConnectOnce(const sockaddr_storage& address, socklen_t length) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, kWakeConnectMs);
  }
  ::close(fd);
}

}  // namespace

// The revocation families, built from a snapshot each time a scrape asks.
class ServiceMetrics::RevocationCollectable : public prometheus::Collectable {
 public:
  explicit RevocationCollectable(RevocationFigures figures) : figures_(std::move(figures)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // Taken once for the whole scrape, so the four families below describe the same snapshot. The
    // exposer calls this from its own threads, so the callback must be fit to run there, alongside
    // whatever updates the figures.
    const RevocationSnapshot snapshot = figures_();
    prometheus::MetricFamily lookups =
        CounterFamily("quelor_revocation_lookups_total", "Revocation lookups by the source of their answer and its result");
    for (const auto& l : snapshot.lookups) AddCount(lookups, {{"result", l.result}, {"source", l.source}}, l.count);
    prometheus::MetricFamily fetches{"quelor_revocation_fetch_duration_seconds",
                                     "Time of the revocation fetches (OCSP requests, CRL downloads) by source",
                                     prometheus::MetricType::Summary,
                                     {}};
    for (const auto& f : snapshot.fetches) {
      prometheus::ClientMetric m;
      m.label = {{"source", f.source}};
      // A summary without quantiles writes just its _count and _sum series; dividing the growth of
      // the sum by that of the count gives the mean fetch time over an interval.
      m.summary.sample_count = f.count;
      m.summary.sample_sum = f.seconds;
      fetches.metric.push_back(std::move(m));
    }
    prometheus::MetricFamily waits = CounterFamily(
        "quelor_revocation_waits_total",
        "Revocation lookups that waited for another check's fetch instead of making their own, by source");
    for (const auto& w : snapshot.waits) AddCount(waits, {{"source", w.source}}, w.count);
    prometheus::MetricFamily refreshes =
        CounterFamily("quelor_revocation_refreshes_total",
                      "Revocation answers fetched again ahead of their expiry (refreshed) and refreshes that brought "
                      "no believable answer (failed)");
    for (const auto& r : snapshot.refreshes) AddCount(refreshes, {{"result", r.result}}, r.count);
    return {std::move(lookups), std::move(fetches), std::move(waits), std::move(refreshes)};
  }

 private:
  RevocationFigures figures_;
};

// The chain cache families, built from a snapshot each time a scrape asks.
class ServiceMetrics::ChainCacheCollectable : public prometheus::Collectable {
 public:
  explicit ChainCacheCollectable(ChainCacheFigures figures) : figures_(std::move(figures)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    const ChainCacheSnapshot snapshot = figures_();
    prometheus::MetricFamily lookups = CounterFamily("quelor_chain_cache_lookups_total",
                                                     "Lookups of the certificate-level caches by cache, hits (work "
                                                     "not done again) and misses (the work done)");
    // Each cache yields two series, so four caches give eight, and a cache's hit rate is its hit
    // series over the sum of both.
    for (const auto& c : snapshot.caches) {
      AddCount(lookups, {{"cache", c.name}, {"result", "hit"}}, c.hits);
      AddCount(lookups, {{"cache", c.name}, {"result", "miss"}}, c.misses);
    }
    // A gauge rather than a counter, because the number of entries held can fall as well as rise.
    // It has one series, without labels, for all caches together.
    prometheus::MetricFamily entries{"quelor_chain_cache_entries",
                                     "Entries the path caches of the cryptography in use hold now",
                                     prometheus::MetricType::Gauge,
                                     {}};
    prometheus::ClientMetric m;
    m.gauge.value = static_cast<double>(snapshot.entries);
    entries.metric.push_back(std::move(m));
    return {std::move(lookups), std::move(entries)};
  }

 private:
  ChainCacheFigures figures_;
};

// The refused sessions, built from a snapshot each time a scrape asks.
class ServiceMetrics::SessionRefusalCollectable : public prometheus::Collectable {
 public:
  explicit SessionRefusalCollectable(SessionRefusalFigures figures) : figures_(std::move(figures)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    const SessionRefusalSnapshot snapshot = figures_();
    prometheus::MetricFamily refused =
        CounterFamily("quelor_sessions_refused_total",
                      "Connections refused at the session bound: closed at accept (turned_away) or open sessions "
                      "closed to make room for a new one (evicted)");
    for (const auto& r : snapshot.refusals) AddCount(refused, {{"reason", r.reason}}, r.count);
    return {std::move(refused)};
  }

 private:
  SessionRefusalFigures figures_;
};

// The order of this list matters: the constructor fills fail_coded_ from it and FailCounter uses a
// position found here as an index there. The static is built on first use, which the language
// makes thread-safe, and is not changed afterwards.
const std::vector<std::string>& ServiceMetrics::KnownCodes() {
  static const std::vector<std::string> codes = {"89802010", "89802015", "89802016",
                                                 "89802017", "89802018", "89802019"};
  return codes;
}

ServiceMetrics::ServiceMetrics(const std::string& version, const std::string& checksum,
                               RevocationFigures revocation, ChainCacheFigures chain_caches,
                               SessionRefusalFigures refusals)
    : registry_(std::make_shared<prometheus::Registry>()) {
  auto& verifications = prometheus::BuildCounter()
                            .Name("quelor_verifications_total")
                            .Help("Verification replies by outcome: OK (ok), -1^ (fail, by code), -2^ (error)")
                            .Register(*registry_);
  ok_ = &verifications.Add({{"outcome", "ok"}});
  error_ = &verifications.Add({{"outcome", "error"}});
  fail_uncoded_ = &verifications.Add({{"outcome", "fail"}, {"code", "none"}});
  for (const std::string& code : KnownCodes()) {
    fail_coded_.push_back(&verifications.Add({{"outcome", "fail"}, {"code", code}}));
  }
  duration_ = &prometheus::BuildHistogram()
                   .Name("quelor_verification_duration_seconds")
                   .Help("Time from a verification request's transfer to its reply")
                   .Register(*registry_)
                   .Add({}, prometheus::Histogram::BucketBoundaries{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                    0.25, 0.5, 1, 2.5, 5, 10, 30});
  sessions_active_ =
      &prometheus::BuildGauge().Name("quelor_sessions_active").Help("Sessions open now").Register(*registry_).Add({});
  sessions_total_ = &prometheus::BuildCounter()
                         .Name("quelor_sessions_total")
                         .Help("Sessions begun since the start")
                         .Register(*registry_)
                         .Add({});
  reports_written_ = &prometheus::BuildCounter()
                          .Name("quelor_reports_written_total")
                          .Help("Error reports written for failed verifications")
                          .Register(*registry_)
                          .Add({});
  report_failures_ = &prometheus::BuildCounter()
                          .Name("quelor_report_failures_total")
                          .Help("Error reports that could not be written")
                          .Register(*registry_)
                          .Add({});
  transfer_bytes_ = &prometheus::BuildCounter()
                         .Name("quelor_transfer_bytes_total")
                         .Help("Bytes of the field transfers that verification requests read")
                         .Register(*registry_)
                         .Add({});
  transfers_ended_ = &prometheus::BuildCounter()
                          .Name("quelor_transfers_ended_total")
                          .Help("Stalled field transfers ended to make room on the overall transfer budget")
                          .Register(*registry_)
                          .Add({});
  prometheus::BuildGauge()
      .Name("quelor_build_info")
      .Help("The service's version and executable checksum (the greeting's server CRC)")
      .Register(*registry_)
      .Add({{"version", version}, {"checksum", checksum}})
      .Set(1);
  if (revocation) revocation_ = std::make_shared<RevocationCollectable>(std::move(revocation));
  if (chain_caches) chain_caches_ = std::make_shared<ChainCacheCollectable>(std::move(chain_caches));
  if (refusals) refusals_ = std::make_shared<SessionRefusalCollectable>(std::move(refusals));
}

ServiceMetrics::~ServiceMetrics() { StopServing(); }

void ServiceMetrics::Serve(const std::string& address) {
  // civetweb's options, as name and value.
  std::vector<std::string> options = {
      "listening_ports",    address,
      "num_threads",        std::to_string(platform::defaults::kMetricsThreads),
      "request_timeout_ms", std::to_string(platform::defaults::kMetricsRequestTimeout.count()),
      "enable_keep_alive",  "no",
  };
  auto exposer = std::make_unique<prometheus::Exposer>(std::move(options));
  exposer->RegisterCollectable(registry_);
  if (revocation_) exposer->RegisterCollectable(revocation_);
  if (chain_caches_) exposer->RegisterCollectable(chain_caches_);
  if (refusals_) exposer->RegisterCollectable(refusals_);
  exposer_ = std::move(exposer);
  // The host part, for the stop's waker; the port is asked of the listener
  // (an address may name port 0).
  const size_t colon = address.rfind(':');
  listen_host_ = colon == std::string::npos ? std::string() : address.substr(0, colon);
}

void ServiceMetrics::StopServing() {
  if (!exposer_) return;
  // civetweb's stop sets a flag and waits for its master thread, which looks
  // at the flag only when its poll of the listener returns: at a connection,
  // else after its poll period of 2 s. So while the endpoint is destroyed a
  // thread of its own connects to the listener again and again, each
  // connection ending one poll at once, until the destruction has returned.
  // It keeps on because a connection that comes before the flag is set only
  // starts the next poll; the connections are closed unanswered, and civetweb
  // drops them with the rest at its stop.
  const std::vector<int> ports = exposer_->GetListeningPorts();
  sockaddr_storage address{};
  socklen_t length = 0;
  std::atomic<bool> stopped{false};
  std::thread waker;
  if (ports.size() == 1 && ListenerAddress(listen_host_, ports.front(), address, length)) {
    try {
      waker = std::thread([&stopped, &address, length] {
        while (!stopped.load(std::memory_order_acquire)) {
          ConnectOnce(address, length);
          std::this_thread::sleep_for(kWakeInterval);
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the stop takes the poll period instead.
    }
  }
  exposer_.reset();
  stopped.store(true, std::memory_order_release);
  if (waker.joinable()) waker.join();
}

std::string ServiceMetrics::Text() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  if (revocation_) {
    for (auto& f : revocation_->Collect()) families.push_back(std::move(f));
  }
  if (chain_caches_) {
    for (auto& f : chain_caches_->Collect()) families.push_back(std::move(f));
  }
  if (refusals_) {
    for (auto& f : refusals_->Collect()) families.push_back(std::move(f));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// Each call must be matched by one SessionEnded, or the active gauge drifts; the total only grows.
void ServiceMetrics::SessionStarted() {
  sessions_total_->Increment();
  sessions_active_->Increment();
}

void ServiceMetrics::SessionEnded() { sessions_active_->Decrement(); }

void ServiceMetrics::TransferRead(uint64_t bytes) { transfer_bytes_->Increment(static_cast<double>(bytes)); }

void ServiceMetrics::TransferEnded() { transfers_ended_->Increment(); }

void ServiceMetrics::ReportWritten(bool written) { (written ? reports_written_ : report_failures_)->Increment(); }

// Gives a series of its own only to the codes in KnownCodes, so result texts cannot create new
// label values. "89802016^text" finds index 2 and returns fail_coded_[2], while "12345678^text"
// has a well-formed code that is not listed and is counted as "none".
prometheus::Counter& ServiceMetrics::FailCounter(std::string_view result_text) const {
  const std::string_view code = LeadingCode(result_text);
  if (!code.empty()) {
    const std::vector<std::string>& codes = KnownCodes();
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == code) return *fail_coded_[i];
    }
  }
  return *fail_uncoded_;
}

// The result text matters only for kFail, where it selects the code's series; the other outcomes
// ignore it.
void ServiceMetrics::VerificationDone(protocol::VerificationOutcome outcome, std::string_view result_text,
                                      std::chrono::nanoseconds duration) {
  switch (outcome) {
    case protocol::VerificationOutcome::kOk:
      ok_->Increment();
      break;
    case protocol::VerificationOutcome::kFail:
      FailCounter(result_text).Increment();
      break;
    case protocol::VerificationOutcome::kError:
      error_->Increment();
      break;
  }
  // Observed for every outcome, failures and errors included. The conversion to double seconds
  // keeps the fraction: 250,000,000 ns becomes 0.25 and falls in the 0.25 bucket.
  duration_->Observe(std::chrono::duration<double>(duration).count());
}

}  // namespace quelor::service
