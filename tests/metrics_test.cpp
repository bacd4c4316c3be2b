// The service's metrics object: which counter a failure's result text lands
// on, and the revocation families read from their figures at each scrape.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace quelor::service
