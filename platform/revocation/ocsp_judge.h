// The OCSP judge: whether one OCSP response is believable about one
// certificate, and if so its verdict; with the CertID and request it is
// asked with. Pure: bytes, the request sent, the issuer, the certificates
// offered and a time in; a verdict or an enumerated reason out. Touches no
// cache, file or network, and leaves the thread's OpenSSL error queue as it
// was.
//
// A response is believed only when its status is successful, it carries a
// basic response, the nonce of the request it answers is echoed (when it
// echoes one at all), it marks critical no extension but the nonce, neither
// its own nor of any of its single responses (RFC 6960 4.4 lets a client
// ignore only the extensions that are not critical), OCSP_basic_verify
// accepts its signature by the issuer or by a responder the issuer delegated
// to (OCSP signing usage), it names the certificate, and now lies between its
// this-update (less the slack for clocks) and its next update.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/openssl/openssl_ptr.h"
#include "platform/os/result.h"
#include "platform/revocation/verdict.h"

namespace quelor::platform::revocation {

enum class OcspFailure {
  kMalformed,          // does not parse as an OCSP response
  kNotSuccessful,      // the responder answered with an error status
  kNoBasicResponse,    // no basic response inside
  kOtherNonce,         // echoes a nonce other than the request's
  kUnhandledCritical,  // it or one of its single responses marks critical an extension not known here
  kCannotVerify,       // the verification could not be set up
  kBadSignature,       // OCSP_basic_verify does not accept it
  kNotNamed,           // says nothing about the certificate asked about
  kOutsideWindow,      // not yet issued (beyond the slack), or past its next update
  kUnknown,            // the responder does not know the certificate
};

// The diagnostic text of reason for a response from url: the words the
// service logs and reports as why a responder gave no answer.
std::string OcspFailureText(OcspFailure reason, const std::string& url);

using CertIdPtr = ossl::OsslPtr<OCSP_CERTID, OCSP_CERTID_free>;

// The CertID that asks about cert (SHA-1 of the issuer's name and key, as
// responders expect), and its DER in *der. Null when it cannot be made.
CertIdPtr MakeCertId(X509* cert, X509* issuer, OSSL_LIB_CTX* libctx, std::string* der);

// A request for id with a fresh nonce; null when it cannot be made.
std::shared_ptr<OCSP_REQUEST> MakeOcspRequest(OCSP_CERTID* id);

// Judges der (a response as received) about id, issued by issuer, at now.
// sent is the request it answers, whose nonce it must echo when it echoes
// one; null for a response kept from earlier, whose request is gone.
// candidates may hold a delegated responder's issuing certificates.
Result<Verdict, OcspFailure> CheckOcsp(std::string_view der, OCSP_REQUEST* sent, OCSP_CERTID* id, X509* issuer,
                                       const std::vector<X509*>& candidates, time_t now, time_t slack);

}  // namespace quelor::platform::revocation
