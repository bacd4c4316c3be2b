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
    case CrlFailure::kUnhandledCritical: return "the CRL marks critical an extension that is not known here";
    case CrlFailure::kOtherScope: return "the CRL covers other distribution points than the certificate's";
    case CrlFailure::kMayNotSignCrls: return "the issuer may not sign CRLs";
    case CrlFailure::kBadSignature: return "the CRL does not verify with the issuer's key";
    case CrlFailure::kOutsideWindow: return "the CRL is outside its update window";
  }
  return "the CRL is not believed";
}

namespace {

// Whether the CRL or one of its entries marks critical an extension that is
// not among those the judge knows (see crl_judge.h).
bool HasUnknownCritical(X509_CRL* crl) {
  for (int i = X509_CRL_get_ext_by_critical(crl, 1, -1); i >= 0; i = X509_CRL_get_ext_by_critical(crl, 1, i)) {
    switch (OBJ_obj2nid(X509_EXTENSION_get_object(X509_CRL_get_ext(crl, i)))) {
      case NID_issuing_distribution_point:
      case NID_delta_crl:
      case NID_authority_key_identifier:
      case NID_crl_number: continue;
      default: return true;
    }
  }
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  for (int e = 0; e < sk_X509_REVOKED_num(entries); ++e) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(entries, e);
    for (int i = X509_REVOKED_get_ext_by_critical(entry, 1, -1); i >= 0;
         i = X509_REVOKED_get_ext_by_critical(entry, 1, i)) {
      switch (OBJ_obj2nid(X509_EXTENSION_get_object(X509_REVOKED_get_ext(entry, i)))) {
        case NID_crl_reason:
        case NID_invalidity_date:
        case NID_certificate_issuer: continue;
        default: return true;
      }
    }
  }
  return false;
}

// Whether a directory name and a list of general names share the name.
bool NamesDirectory(const X509_NAME* name, GENERAL_NAMES* names) {
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DIRNAME && X509_NAME_cmp(name, gn->d.directoryName) == 0) return true;
  }
  return false;
}

// Whether two distribution point names share a name. A name relative to its
// CRL issuer has been made whole (dpname, by DIST_POINT_set_dpname) and is
// then a directory name.
bool SameDistributionPoint(const DIST_POINT_NAME* a, const DIST_POINT_NAME* b) {
  if (a->type == 1 && b->type == 1) {
    return a->dpname != nullptr && b->dpname != nullptr && X509_NAME_cmp(a->dpname, b->dpname) == 0;
  }
  if (a->type == 1) return a->dpname != nullptr && NamesDirectory(a->dpname, b->name.fullname);
  if (b->type == 1) return b->dpname != nullptr && NamesDirectory(b->dpname, a->name.fullname);
  for (int i = 0; i < sk_GENERAL_NAME_num(a->name.fullname); ++i) {
    for (int j = 0; j < sk_GENERAL_NAME_num(b->name.fullname); ++j) {
      if (GENERAL_NAME_cmp(sk_GENERAL_NAME_value(a->name.fullname, i), sk_GENERAL_NAME_value(b->name.fullname, j)) ==
          0) {
        return true;
      }
    }
  }
  return false;
}

// Whether cert names, among the distribution points of its own issuer's CRLs
// (those without a CRL issuer of their own), one that scope names. scope's
// relative name, if any, has been made whole against the CRL's issuer.
bool CoversDistributionPoint(DIST_POINT_NAME* scope, X509* cert) {
  OsslPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free> dps(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps.get(), i);
    if (dp->distpoint == nullptr || dp->CRLissuer != nullptr) continue;
    if (!DIST_POINT_set_dpname(dp->distpoint, X509_get_issuer_name(cert))) continue;
    if (SameDistributionPoint(scope, dp->distpoint)) return true;
  }
  return false;
}

// The reason code of an entry, or null when it names none or it does not read.
OsslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free> EntryReason(const X509_REVOKED* entry) {
  return OsslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free>(
      static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
}

// The entry that revokes cert, or null. OpenSSL's lookup gives the first
// entry of the serial (in sorted order) and takes one that removes the
// certificate for no revocation. Removals belong in delta CRLs only (RFC 5280
// 5.3.1): in a full CRL one must not hide another entry of the same serial
// that lists the certificate under the CRL's issuer.
X509_REVOKED* RevokingEntry(X509_CRL* crl, X509* cert) {
  X509_REVOKED* entry = nullptr;
  const int found = X509_CRL_get0_by_cert(crl, &entry, cert);
  if (found == 1) return entry;
  if (found != 2) return nullptr;
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    X509_REVOKED* other = sk_X509_REVOKED_value(entries, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(other), X509_get0_serialNumber(cert)) != 0) continue;
    const auto reason = EntryReason(other);
    if (reason && ASN1_ENUMERATED_get(reason.get()) == CRL_REASON_REMOVE_FROM_CRL) continue;
    if (X509_REVOKED_get_ext_by_NID(other, NID_certificate_issuer, -1) >= 0) continue;
    return other;
  }
  return nullptr;
}

}  // namespace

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
  if (HasUnknownCritical(crl)) return Fail(CrlFailure::kUnhandledCritical);
  if (idp && idp->distpoint != nullptr) {
    if (!DIST_POINT_set_dpname(idp->distpoint, X509_CRL_get_issuer(crl)) ||
        !CoversDistributionPoint(idp->distpoint, cert)) {
      return Fail(CrlFailure::kOtherScope);  // a partition of the issuer's CRL that is not the certificate's
    }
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
  if (X509_REVOKED* entry = RevokingEntry(crl, cert)) {
    v.status = RevocationStatus::kRevoked;
    if (const auto reason = EntryReason(entry)) v.reason = static_cast<int>(ASN1_ENUMERATED_get(reason.get()));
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
