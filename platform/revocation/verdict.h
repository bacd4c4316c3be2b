// What a revocation source believes about one certificate, and the time
// rules every judge shares.
#pragma once

#include <openssl/asn1.h>

#include <ctime>

namespace quelor::platform::revocation {

enum class RevocationStatus {
  kGood,       // a source says it is not revoked
  kRevoked,    // a source says it is revoked
  kNoSource,   // there was nothing to ask (no issuer, no CRL, OCSP or CRL DP)
  kOffline,    // there were sources, but none gave a believable answer
  kUntrusted,  // the issuer does not chain to a trusted root: nothing was asked
};

// A believable answer of one OCSP response or CRL about one certificate.
struct Verdict {
  RevocationStatus status = RevocationStatus::kGood;  // kGood or kRevoked
  int reason = 0;      // the CRL reason code when revoked (0: unspecified)
  time_t issued = 0;   // its this (or last) update
  time_t expires = 0;  // its next update; 0 when it names none
};

// The time_t of an ASN.1 time, or 0 when it does not convert.
time_t ToTimeT(const ASN1_TIME* t);

// True when now lies within [this_update - slack, next_update); a missing
// next update leaves the end open, a missing or unreadable this update fails.
bool WithinUpdateWindow(const ASN1_TIME* this_update, const ASN1_TIME* next_update, time_t now, time_t slack);

}  // namespace quelor::platform::revocation
