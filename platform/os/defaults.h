// The defaults and bounds that more than one part of the service names: one
// place for each, so that the settings parser, the revocation service, the
// chain engine and the checks of the package's files cannot drift apart.
#pragma once

#include <chrono>
#include <cstdint>

namespace quelor::platform::defaults {

// The time bound of one revocation check's network requests together (and
// of a background refresh), the platform's own limit.
inline constexpr std::chrono::milliseconds kRevocationTimeout{15000};

// How many path validations each certificate-level cache remembers
// (QUELOR_CHAIN_CACHE_ENTRIES).
inline constexpr uint64_t kChainCacheEntries = 4096;

}  // namespace quelor::platform::defaults
