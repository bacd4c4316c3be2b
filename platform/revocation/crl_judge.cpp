#include "platform/revocation/crl_judge.h"

#include <openssl/x509v3.h>

#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"

namespace quelor::platform::revocation {

using ossl::OsslPtr;

const char* CrlFailureText(CrlFailure reason) {
  switch (reason) {
    case CrlFailure::kOtherIssuer: return "the CRL is not the issuer's";
    case CrlFailure::kDelta: return "the CRL is a delta CRL";
    case CrlFailure::kUnreadableScope: return "the CRL's issuing distribution point does not read";
    case CrlFailure::kPartial: return "the CRL need not list the certificate";
    case CrlFailure::kMayNotSignCrls: return "the issuer may not sign CRLs";
    case CrlFailure::kBadSignature: return "the CRL does not verify with the issuer's key";
    case CrlFailure::kOutsideWindow: return "the CRL is outside its update window";
  }
  return "the CRL is not believed";
}

Result<Verdict, CrlFailure> CheckCrl(X509_CRL* crl, X509* cert, X509* issuer, time_t now, time_t slack) {
  ossl::ErrorQueueScope quiet;
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0) {
    return Fail(CrlFailure::kOtherIssuer);
  }
  if (X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0) return Fail(CrlFailure::kDelta);
  int crit = 0;
  OsslPtr<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free> idp(static_cast<ISSUING_DIST_POINT*>(
      X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &crit, nullptr)));
  if (idp == nullptr && crit != -1) return Fail(CrlFailure::kUnreadableScope);  // present but unreadable
  if (idp && (idp->onlyCA > 0 || idp->onlyattr > 0 || idp->onlysomereasons != nullptr || idp->indirectCRL > 0)) {
    return Fail(CrlFailure::kPartial);  // a partial CRL that need not list this cert
  }
  if ((X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0) return Fail(CrlFailure::kMayNotSignCrls);
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr || X509_CRL_verify(crl, key) != 1) return Fail(CrlFailure::kBadSignature);
  const ASN1_TIME* last = X509_CRL_get0_lastUpdate(crl);
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  if (!WithinUpdateWindow(last, next, now, slack)) return Fail(CrlFailure::kOutsideWindow);

  Verdict v;
  v.issued = ToTimeT(last);
  v.expires = next ? ToTimeT(next) : 0;
  X509_REVOKED* entry = nullptr;
  if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1 && entry != nullptr) {
    v.status = RevocationStatus::kRevoked;
    OsslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free> reason(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
    if (reason) v.reason = static_cast<int>(ASN1_ENUMERATED_get(reason.get()));
  }
  return v;
}

std::shared_ptr<X509_CRL> ParseSharedCrl(std::string_view der) {
  ossl::ErrorQueueScope quiet;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::shared_ptr<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), X509_CRL_free);
  if (!crl) return nullptr;
  OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
  X509_REVOKED* ignored = nullptr;
  if (serial && ASN1_INTEGER_set(serial.get(), 0)) X509_CRL_get0_by_serial(crl.get(), &ignored, serial.get());
  return crl;
}

}  // namespace quelor::platform::revocation
