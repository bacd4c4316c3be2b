// What a revocation service has done since it was made, per source, for an
// operator (a metrics exporter reads a snapshot).
#pragma once

#include <cstdint>

namespace quelor::platform::revocation {

// A lookup is one consultation of a source for one certificate: the cache
// once per check that reaches it, the local CRLs once per check that has one
// of the issuer, each OCSP responder and each CRL distribution point once per
// check that asks it. Its result is one of good, revoked, unknown (the source
// had no answer: a cache miss, an OCSP "unknown", no local CRL that applies)
// or failure (the source had something, but nothing believable: a network
// failure, a bad signature, a stale answer, a kept answer that no longer
// verifies). Fetches are the network requests made (shared ones once), with
// the seconds they took in total; waits are lookups that waited for another
// check's fetch instead of making their own.
struct RevocationFigures {
  struct Source {
    uint64_t lookups = 0;
    uint64_t good = 0;
    uint64_t revoked = 0;
    uint64_t unknown = 0;
    uint64_t failures = 0;
    uint64_t fetches = 0;
    double fetch_seconds = 0;
    uint64_t waits = 0;
  };
  Source cache;       // earlier answers (source 1)
  Source store_file;  // local CRLs: the store file's and the request's (source 2)
  Source ocsp;        // OCSP responders (source 3)
  Source crl;         // CRL distribution points (source 4)
  uint64_t refreshes = 0;         // answers fetched again ahead of their expiry
  uint64_t refresh_failures = 0;  // refreshes that brought no believable answer
};

}  // namespace quelor::platform::revocation
