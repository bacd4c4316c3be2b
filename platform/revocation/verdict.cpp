/*
 * Converts ASN.1 times to time_t and checks an update window against a given time, with slack on
 * its start only.
 */
#include "platform/revocation/verdict.h"

#include <openssl/x509.h>

#include <cstring>

namespace quelor::platform::revocation {

time_t ToTimeT(const ASN1_TIME* t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  // OpenSSL takes a null time as the current time, so null is caught first.
  if (t == nullptr || !ASN1_TIME_to_tm(t, &tm)) return 0;
  return timegm(&tm);
}

bool WithinUpdateWindow(const ASN1_TIME* this_update, const ASN1_TIME* next_update, time_t now, time_t slack) {
  if (this_update == nullptr) return false;
  time_t latest_issue = now + slack;
  // Equal times compare as -1, errors as 0.
  if (X509_cmp_time(this_update, &latest_issue) != -1) return false;  // issued in the future (or unparsable)
  if (next_update != nullptr && X509_cmp_time(next_update, &now) != 1) return false;  // stale (or unparsable)
  return true;
}

}  // namespace quelor::platform::revocation
