// The CRL judge: whether one CRL is believable for one certificate, and if
// so its verdict. Pure: bytes or a parsed CRL, the certificate, its issuer
// and a time in; a verdict or an enumerated reason out. Touches no cache,
// file or network, and leaves the thread's OpenSSL error queue as it was.
//
// A CRL is believed only when it is the issuer's (same name), the issuer may
// sign CRLs (key usage), its signature verifies with the issuer's key, it is
// a full CRL that covers end certificates (no delta, no partial issuing
// distribution point, none unreadable), it covers the certificate's
// distribution point (an issuing distribution point that names distribution
// points names one the certificate names, RFC 5280 6.3.3 (b)(2)(i)), neither
// it nor any of its entries marks critical an extension this judge does not
// know (RFC 5280 5.2 and 5.3: such a CRL is used for no certificate), and now
// lies between its last update (less the slack for clocks) and its next
// update. An entry that removes the certificate (removeFromCRL, which belongs
// in delta CRLs) does not hide another entry that lists it under the CRL's
// issuer.
//
// The extensions known: of the CRL, the issuing distribution point, the delta
// CRL indicator, the authority key identifier and the CRL number; of an entry,
// the reason code, the invalidity date and the certificate issuer.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "platform/os/result.h"
#include "platform/revocation/verdict.h"

namespace quelor::platform::revocation {

enum class CrlFailure {
  kOtherIssuer,        // issued under another name than the issuer's
  kDelta,              // a delta CRL
  kUnreadableScope,    // its issuing distribution point does not read
  kPartial,            // only CA certificates, attributes, some reasons, or indirect
  kUnhandledCritical,  // it or one of its entries marks critical an extension not known here
  kOtherScope,         // its issuing distribution point names none of the certificate's
  kMayNotSignCrls,     // the issuer's key usage leaves out CRL signing
  kBadSignature,       // does not verify with the issuer's key
  kOutsideWindow,      // not yet issued (beyond the slack), or past its next update
};

// A short English text for reason, for diagnostics.
const char* CrlFailureText(CrlFailure reason);

Result<Verdict, CrlFailure> CheckCrl(X509_CRL* crl, X509* cert, X509* issuer, time_t now, time_t slack);

// Parses a CRL's DER under the default library context, for keeping beyond
// the check that fetched it, with its entries sorted so that lookups from
// several threads only read it. Null when it does not parse.
std::shared_ptr<X509_CRL> ParseSharedCrl(std::string_view der);

}  // namespace quelor::platform::revocation
