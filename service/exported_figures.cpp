#include "service/exported_figures.h"

#include <cstdint>
#include <iterator>

namespace quelor::service {

namespace {

// The tables of the exported figures.
//
// Each figures struct is counted on the platform side and exported only
// through these tables: a field no table names is neither exported nor added
// up across reloads, and a scrape would never show it. So beside each table
// a static_assert checks that the struct's size is that of the fields its
// tables (and the fields listed beside them) name: a field added to a struct
// fails the build here until it is given a series. Every field is 8 bytes
// (uint64_t or double), so the sizes add up without padding.

using RevocationSource = PlatformRevocationFigures::Source;

// A count of a Struct under the label value its series carries.
template <typename Struct>
struct CountField {
  const char* label;
  uint64_t Struct::*count;
};

// The revocation figures' sources under the name their series carry
// (source=...), and whether they fetch over the network (those alone have
// quelor_revocation_fetch_duration_seconds series).
struct RevocationSourceField {
  const char* name;
  RevocationSource PlatformRevocationFigures::*source;
  bool fetches;
};
constexpr RevocationSourceField kRevocationSources[] = {
    {"cache", &PlatformRevocationFigures::cache, false},
    {"store_file", &PlatformRevocationFigures::store_file, false},
    {"ocsp", &PlatformRevocationFigures::ocsp, true},
    {"crl", &PlatformRevocationFigures::crl, true},
};
// The refreshes by outcome: quelor_revocation_refreshes_total{result=...}.
constexpr CountField<PlatformRevocationFigures> kRefreshResults[] = {
    {"refreshed", &PlatformRevocationFigures::refreshes},
    {"failed", &PlatformRevocationFigures::refresh_failures},
};
static_assert(sizeof(PlatformRevocationFigures) ==
              std::size(kRevocationSources) * sizeof(RevocationSource) + std::size(kRefreshResults) * sizeof(uint64_t));

// A source's lookups by result: quelor_revocation_lookups_total{result=...}.
constexpr CountField<RevocationSource> kLookupResults[] = {
    {"good", &RevocationSource::good},
    {"revoked", &RevocationSource::revoked},
    {"unknown", &RevocationSource::unknown},
    {"failure", &RevocationSource::failures},
};
// A source's other counts: lookups (the sum of the results above, which is
// what the lookups series add up to over result), fetches
// (quelor_revocation_fetch_duration_seconds_count) and waits
// (quelor_revocation_waits_total); and fetch_seconds, the one double
// (quelor_revocation_fetch_duration_seconds_sum).
constexpr uint64_t RevocationSource::*kSourceCounts[] = {
    &RevocationSource::lookups,
    &RevocationSource::fetches,
    &RevocationSource::waits,
};
static_assert(sizeof(RevocationSource) ==
              (std::size(kLookupResults) + std::size(kSourceCounts)) * sizeof(uint64_t) + sizeof(double));

// Every cache of platform::ChainCacheFigures under the name its series
// carry, with its hit and miss counts; entries beside them.
struct ChainCacheFields {
  const char* name;
  uint64_t platform::ChainCacheFigures::*hits;
  uint64_t platform::ChainCacheFigures::*misses;
};
constexpr ChainCacheFields kChainCaches[] = {
    {"trust_gate", &platform::ChainCacheFigures::trust_gate_hits, &platform::ChainCacheFigures::trust_gate_misses},
    {"issuer", &platform::ChainCacheFigures::issuer_hits, &platform::ChainCacheFigures::issuer_misses},
    {"chain", &platform::ChainCacheFigures::chain_hits, &platform::ChainCacheFigures::chain_misses},
    {"store_file", &platform::ChainCacheFigures::store_file_hits, &platform::ChainCacheFigures::store_file_misses},
    {"message_certificate", &platform::ChainCacheFigures::message_cert_hits,
     &platform::ChainCacheFigures::message_cert_misses},
};
static_assert(sizeof(platform::ChainCacheFigures) == (2 * std::size(kChainCaches) + 1) * sizeof(uint64_t));

// The TCP server's counts of the connections it refused at its session
// bound, under the reason their series carry:
// quelor_sessions_refused_total{reason=...}. The server counts through
// calls, not a struct, so there is no size to check: a count added to it
// belongs here.
struct SessionRefusalCount {
  const char* reason;
  uint64_t (platform::TcpServer::*count)() const;
};
constexpr SessionRefusalCount kSessionRefusals[] = {
    {"turned_away", &platform::TcpServer::TurnedAwayCount},
    {"evicted", &platform::TcpServer::EvictedCount},
};

void Accumulate(RevocationSource& to, const RevocationSource& from) {
  for (const auto& r : kLookupResults) to.*r.count += from.*r.count;
  for (uint64_t RevocationSource::*count : kSourceCounts) to.*count += from.*count;
  to.fetch_seconds += from.fetch_seconds;
}

}  // namespace

void Accumulate(PlatformRevocationFigures& to, const PlatformRevocationFigures& from) {
  for (const RevocationSourceField& s : kRevocationSources) Accumulate(to.*s.source, from.*s.source);
  for (const auto& r : kRefreshResults) to.*r.count += from.*r.count;
}

void Accumulate(platform::ChainCacheFigures& to, const platform::ChainCacheFigures& from) {
  for (const ChainCacheFields& c : kChainCaches) {
    to.*c.hits += from.*c.hits;
    to.*c.misses += from.*c.misses;
  }
}

RevocationSnapshot SnapshotOf(const PlatformRevocationFigures& f) {
  RevocationSnapshot snapshot;
  for (const RevocationSourceField& s : kRevocationSources) {
    const RevocationSource& source = f.*s.source;
    for (const auto& r : kLookupResults) snapshot.lookups.push_back({s.name, r.label, source.*r.count});
    if (s.fetches) snapshot.fetches.push_back({s.name, source.fetches, source.fetch_seconds});
    snapshot.waits.push_back({s.name, source.waits});
  }
  for (const auto& r : kRefreshResults) snapshot.refreshes.push_back({r.label, f.*r.count});
  return snapshot;
}

ChainCacheSnapshot SnapshotOf(const platform::ChainCacheFigures& f) {
  ChainCacheSnapshot snapshot;
  for (const ChainCacheFields& c : kChainCaches) snapshot.caches.push_back({c.name, f.*c.hits, f.*c.misses});
  snapshot.entries = f.entries;
  return snapshot;
}

SessionRefusalSnapshot SessionRefusalsOf(const platform::TcpServer& server) {
  SessionRefusalSnapshot snapshot;
  for (const SessionRefusalCount& r : kSessionRefusals) snapshot.refusals.push_back({r.reason, (server.*r.count)()});
  return snapshot;
}

}  // namespace quelor::service
