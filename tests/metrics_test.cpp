// The service's metrics object: which counter a failure's result text lands
// on, and the families read from their figures at each scrape.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "service/exported_figures.h"
#include "service/metrics.h"

namespace quelor::service {
namespace {

using protocol::VerificationOutcome;

std::optional<double> Sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// A code is the text's first eight bytes when they are digits ending the text
// or followed by '^', and one of the few the verifier writes; every other
// text counts as "none", so no text can make a new series.
TEST(ServiceMetrics, FailureCountsUnderItsCodeOrNone) {
  struct Case {
    std::string result_text, code;
  };
  const Case cases[] = {
      {"89802017^Certificate Revoked", "89802017"},
      {"89802015^Digital signature corrupted.", "89802015"},
      {"89802010", "89802010"},
      {"89802010^Contact TRAXO: Crypto error: x.", "89802010"},
      {"Certificate Chain Error: The certificate ...", "none"},
      {"Network can\x92t validate certificate: Try in 5 min", "none"},
      {"", "none"},
      {"8980201^x", "none"},
      {"898020170^x", "none"},
      {"8980201x^x", "none"},
      {"89802017 Certificate Revoked", "none"},
      {"12345678^not a code of ours", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result_text);
    ServiceMetrics metrics("1.2.3", "352441C2", nullptr);
    metrics.VerificationDone(VerificationOutcome::kFail, c.result_text, std::chrono::milliseconds(3));
    const std::string text = metrics.Text();
    EXPECT_EQ(Sample(text, R"(quelor_verifications_total{code=")" + c.code + R"(",outcome="fail"})"), 1.0) << text;
    double fails = 0;
    for (const std::string& code : ServiceMetrics::KnownCodes()) {
      fails += Sample(text, R"(quelor_verifications_total{code=")" + code + R"(",outcome="fail"})").value_or(-100);
    }
    fails += Sample(text, R"(quelor_verifications_total{code="none",outcome="fail"})").value_or(-100);
    EXPECT_EQ(fails, 1.0);
    EXPECT_EQ(Sample(text, R"(quelor_verifications_total{outcome="ok"})"), 0.0);
    EXPECT_EQ(Sample(text, R"(quelor_verification_duration_seconds_bucket{le="0.0025"})"), 0.0);
    EXPECT_EQ(Sample(text, R"(quelor_verification_duration_seconds_bucket{le="0.005"})"), 1.0);
  }
}

// The revocation families are the figures of the moment each scrape takes
// them, and absent without figures.
TEST(ServiceMetrics, RevocationFamiliesAreReadAtEachScrape) {
  EXPECT_EQ(ServiceMetrics("1.2.3", "352441C2", nullptr).Text().find("quelor_revocation_"), std::string::npos);

  RevocationSnapshot now;
  now.lookups = {{"cache", "good", 5}, {"ocsp", "revoked", 1}};
  now.fetches = {{"ocsp", 2, 0.25}};
  ServiceMetrics metrics("1.2.3", "352441C2", [&now] { return now; });
  std::string text = metrics.Text();
  EXPECT_NE(text.find("# TYPE quelor_revocation_lookups_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE quelor_revocation_fetch_duration_seconds summary\n"), std::string::npos) << text;
  EXPECT_EQ(Sample(text, R"(quelor_revocation_lookups_total{result="good",source="cache"})"), 5.0) << text;
  EXPECT_EQ(Sample(text, R"(quelor_revocation_lookups_total{result="revoked",source="ocsp"})"), 1.0);
  EXPECT_EQ(Sample(text, R"(quelor_revocation_fetch_duration_seconds_count{source="ocsp"})"), 2.0) << text;
  EXPECT_EQ(Sample(text, R"(quelor_revocation_fetch_duration_seconds_sum{source="ocsp"})"), 0.25);

  now.lookups[0].count = 9;
  now.fetches.push_back({"crl", 1, 0.5});
  text = metrics.Text();
  EXPECT_EQ(Sample(text, R"(quelor_revocation_lookups_total{result="good",source="cache"})"), 9.0);
  EXPECT_EQ(Sample(text, R"(quelor_revocation_fetch_duration_seconds_count{source="crl"})"), 1.0);
  EXPECT_EQ(Sample(text, R"(quelor_build_info{checksum="352441C2",version="1.2.3"})"), 1.0);
}

// The chain cache families are the figures of the moment each scrape takes
// them: a hit and a miss series for every cache the snapshot names, whatever
// its counts, and the entries gauge; absent without figures.
TEST(ServiceMetrics, ChainCacheFamiliesAreReadAtEachScrape) {
  EXPECT_EQ(ServiceMetrics("1.2.3", "352441C2", nullptr).Text().find("quelor_chain_cache_"), std::string::npos);

  ChainCacheSnapshot now;
  now.caches = {{"trust_gate", 7, 2}, {"issuer", 0, 0}, {"chain", 3, 0}, {"store_file", 0, 5}};
  now.entries = 4;
  ServiceMetrics metrics("1.2.3", "352441C2", nullptr, [&now] { return now; });
  const auto series = [](const std::string& cache, const char* result) {
    return R"(quelor_chain_cache_lookups_total{cache=")" + cache + R"(",result=")" + result + R"("})";
  };
  for (int scrape = 0; scrape < 2; ++scrape) {
    SCOPED_TRACE(scrape);
    const std::string text = metrics.Text();
    EXPECT_NE(text.find("# TYPE quelor_chain_cache_lookups_total counter\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE quelor_chain_cache_entries gauge\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("quelor_revocation_"), std::string::npos);
    for (const ChainCacheSnapshot::Cache& c : now.caches) {
      EXPECT_EQ(Sample(text, series(c.name, "hit")), static_cast<double>(c.hits)) << c.name << "\n" << text;
      EXPECT_EQ(Sample(text, series(c.name, "miss")), static_cast<double>(c.misses)) << c.name << "\n" << text;
    }
    EXPECT_EQ(Sample(text, "quelor_chain_cache_entries"), static_cast<double>(now.entries)) << text;
    now.caches[0].hits = 11;
    now.caches[1].misses = 1;
    now.entries = 0;
  }
}

// A server whose refusal counts the test sets; nothing else of it is called.
class CountingServer : public platform::ForwardingTcpServer {
 public:
  CountingServer() : platform::ForwardingTcpServer(nullptr) {}
  uint64_t TurnedAwayCount() const override { return turned_away; }
  uint64_t EvictedCount() const override { return evicted; }
  uint64_t turned_away = 0, evicted = 0;
};

// The refused sessions are the server's counts at the moment each scrape
// takes them, each under its own reason; absent without figures.
TEST(ServiceMetrics, RefusedSessionsAreTheServersCountsAtEachScrape) {
  EXPECT_EQ(ServiceMetrics("1.2.3", "352441C2", nullptr).Text().find("quelor_sessions_refused_total"),
            std::string::npos);

  CountingServer server;
  server.turned_away = 3;
  server.evicted = 7;
  ServiceMetrics metrics("1.2.3", "352441C2", nullptr, nullptr, [&server] { return SessionRefusalsOf(server); });
  const char kTurnedAway[] = R"(quelor_sessions_refused_total{reason="turned_away"})";
  const char kEvicted[] = R"(quelor_sessions_refused_total{reason="evicted"})";
  std::string text = metrics.Text();
  EXPECT_NE(text.find("# TYPE quelor_sessions_refused_total counter\n"), std::string::npos) << text;
  EXPECT_EQ(Sample(text, kTurnedAway), 3.0) << text;
  EXPECT_EQ(Sample(text, kEvicted), 7.0) << text;

  server.turned_away = 4;
  server.evicted = 12;
  text = metrics.Text();
  EXPECT_EQ(Sample(text, kTurnedAway), 4.0) << text;
  EXPECT_EQ(Sample(text, kEvicted), 12.0) << text;
}

// Figures with base + 1, base + 2 ... in their fields, in declaration order;
// a source's lookups are the sum of its results, as the platform counts them.
struct NumberedFigures {
  PlatformRevocationFigures revocation;
  platform::ChainCacheFigures chain_caches;
};
NumberedFigures Numbered(uint64_t base) {
  NumberedFigures f;
  uint64_t n = base;
  PlatformRevocationFigures& r = f.revocation;
  for (PlatformRevocationFigures::Source* s : {&r.cache, &r.store_file, &r.ocsp, &r.crl}) {
    s->good = ++n;
    s->revoked = ++n;
    s->unknown = ++n;
    s->failures = ++n;
    s->lookups = s->good + s->revoked + s->unknown + s->failures;
    s->fetches = ++n;
    s->fetch_seconds = static_cast<double>(++n) / 4;
    s->waits = ++n;
  }
  r.refreshes = ++n;
  r.refresh_failures = ++n;
  platform::ChainCacheFigures& c = f.chain_caches;
  for (uint64_t* field : {&c.trust_gate_hits, &c.trust_gate_misses, &c.issuer_hits, &c.issuer_misses, &c.chain_hits,
                          &c.chain_misses, &c.store_file_hits, &c.store_file_misses, &c.message_cert_hits,
                          &c.message_cert_misses, &c.entries}) {
    *field = ++n;
  }
  return f;
}

// Every field of the platform's figures reaches its series, added up as a
// reload adds the replaced API's figures to the current one's: with a
// distinct number in every field, a field that is left out, added to the
// wrong one or exported under the wrong labels shows. Entries are what the
// caches hold now and are not added.
TEST(ServiceMetrics, EveryFigureReachesItsSeriesAddedUpAcrossAReload) {
  const NumberedFigures retired = Numbered(0), current = Numbered(1000);
  NumberedFigures total = retired;
  Accumulate(total.revocation, current.revocation);
  Accumulate(total.chain_caches, current.chain_caches);
  ServiceMetrics metrics(
      "1.2.3", "352441C2", [&total] { return SnapshotOf(total.revocation); },
      [&total] { return SnapshotOf(total.chain_caches); });
  const std::string text = metrics.Text();

  // field: the field's number in Numbered; a counter reads the sum of the
  // two figures' fields, 2 * field + 1000.
  const struct {
    std::string series;
    int field;
  } added[] = {
      {R"(quelor_revocation_lookups_total{result="good",source="cache"})", 1},
      {R"(quelor_revocation_lookups_total{result="revoked",source="cache"})", 2},
      {R"(quelor_revocation_lookups_total{result="unknown",source="cache"})", 3},
      {R"(quelor_revocation_lookups_total{result="failure",source="cache"})", 4},
      {R"(quelor_revocation_waits_total{source="cache"})", 7},
      {R"(quelor_revocation_lookups_total{result="good",source="store_file"})", 8},
      {R"(quelor_revocation_lookups_total{result="revoked",source="store_file"})", 9},
      {R"(quelor_revocation_lookups_total{result="unknown",source="store_file"})", 10},
      {R"(quelor_revocation_lookups_total{result="failure",source="store_file"})", 11},
      {R"(quelor_revocation_waits_total{source="store_file"})", 14},
      {R"(quelor_revocation_lookups_total{result="good",source="ocsp"})", 15},
      {R"(quelor_revocation_lookups_total{result="revoked",source="ocsp"})", 16},
      {R"(quelor_revocation_lookups_total{result="unknown",source="ocsp"})", 17},
      {R"(quelor_revocation_lookups_total{result="failure",source="ocsp"})", 18},
      {R"(quelor_revocation_fetch_duration_seconds_count{source="ocsp"})", 19},
      {R"(quelor_revocation_waits_total{source="ocsp"})", 21},
      {R"(quelor_revocation_lookups_total{result="good",source="crl"})", 22},
      {R"(quelor_revocation_lookups_total{result="revoked",source="crl"})", 23},
      {R"(quelor_revocation_lookups_total{result="unknown",source="crl"})", 24},
      {R"(quelor_revocation_lookups_total{result="failure",source="crl"})", 25},
      {R"(quelor_revocation_fetch_duration_seconds_count{source="crl"})", 26},
      {R"(quelor_revocation_waits_total{source="crl"})", 28},
      {R"(quelor_revocation_refreshes_total{result="refreshed"})", 29},
      {R"(quelor_revocation_refreshes_total{result="failed"})", 30},
      {R"(quelor_chain_cache_lookups_total{cache="trust_gate",result="hit"})", 31},
      {R"(quelor_chain_cache_lookups_total{cache="trust_gate",result="miss"})", 32},
      {R"(quelor_chain_cache_lookups_total{cache="issuer",result="hit"})", 33},
      {R"(quelor_chain_cache_lookups_total{cache="issuer",result="miss"})", 34},
      {R"(quelor_chain_cache_lookups_total{cache="chain",result="hit"})", 35},
      {R"(quelor_chain_cache_lookups_total{cache="chain",result="miss"})", 36},
      {R"(quelor_chain_cache_lookups_total{cache="store_file",result="hit"})", 37},
      {R"(quelor_chain_cache_lookups_total{cache="store_file",result="miss"})", 38},
      {R"(quelor_chain_cache_lookups_total{cache="message_certificate",result="hit"})", 39},
      {R"(quelor_chain_cache_lookups_total{cache="message_certificate",result="miss"})", 40},
  };
  for (const auto& e : added) {
    EXPECT_EQ(Sample(text, e.series), 2.0 * e.field + 1000) << e.series << "\n" << text;
  }
  // The fetch times (fields 20 and 27) are quarters: 2 * field + 1000 of
  // them. The cache and the store file fetch nothing and have no fetch series.
  EXPECT_EQ(Sample(text, R"(quelor_revocation_fetch_duration_seconds_sum{source="ocsp"})"), (2.0 * 20 + 1000) / 4);
  EXPECT_EQ(Sample(text, R"(quelor_revocation_fetch_duration_seconds_sum{source="crl"})"), (2.0 * 27 + 1000) / 4);
  EXPECT_EQ(text.find(R"(quelor_revocation_fetch_duration_seconds_count{source="cache"})"), std::string::npos);
  EXPECT_EQ(Sample(text, "quelor_chain_cache_entries"), 41.0) << text;
  for (const char* family : {"quelor_revocation_waits_total counter", "quelor_revocation_refreshes_total counter"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family << "\n" << text;
  }
}

}  // namespace
}  // namespace quelor::service
