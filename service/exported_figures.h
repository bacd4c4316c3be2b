// The figures the platform counts, as the metrics export them (metrics.h),
// and how the figures of the APIs a reload replaced add up with the current
// one's.
//
// Every figures struct the service exports is taken apart in one place,
// exported_figures.cpp: a table per struct names each field with the series
// it goes to, and a static_assert checks that the struct holds nothing the
// tables do not name. A field added on the platform side then fails the
// build there until it is exported and added up across reloads, rather than
// being counted and never seen.
#pragma once

#include "platform/crypto/openssl_api.h"
#include "platform/os/tcp_server.h"
#include "service/metrics.h"

namespace quelor::service {

// The revocation service's figures as the platform counts them. service/
// names that type through this alias alone.
using PlatformRevocationFigures = platform::revocation::RevocationFigures;

// Adds every count of from to to's, so that what a replaced API counted and
// what the current one counts add up and the exported counters never go back.
void Accumulate(PlatformRevocationFigures& to, const PlatformRevocationFigures& from);
// Hits and misses only: entries are what an API's caches hold now, which a
// replaced API's no longer do; to's entries are left as they are.
void Accumulate(platform::ChainCacheFigures& to, const platform::ChainCacheFigures& from);

// Every exported field of f, under the labels its series carry: lookups by
// source and result, fetches for the sources that fetch over the network,
// waits by source, refreshes by result.
RevocationSnapshot SnapshotOf(const PlatformRevocationFigures& f);
// A hit and a miss count for every cache, and the entries.
ChainCacheSnapshot SnapshotOf(const platform::ChainCacheFigures& f);
// Every count of the server's refusals at its session bound, by reason.
// Thread-safe, as the server's counts are.
SessionRefusalSnapshot SessionRefusalsOf(const platform::TcpServer& server);

}  // namespace quelor::service
