// CertVerifyRevocation over the revocation service, and the codes of its
// answers.
#include "platform/crypto/revocation_check.h"

#include <cstddef>

#include "platform/crypto/crypto_openssl.h"
#include "platform/os/last_error.h"

namespace quelor::platform::ossl {

using revocation::IssuerFailure;
using revocation::RevocationAnswer;
using revocation::RevocationRequest;
using revocation::RevocationStatus;

// Checks certificates against the revocation service one at a time and turns each answer into a
// Win32 error code. CertVerifyRevocation builds a request per certificate from the current library
// context and the environment, and stops at the first answer that is not good. The failing index
// and code go into the caller's status record, and the same code becomes the last error. An
// untrusted answer takes its code from the issuer failure, other answers from their status.
uint32_t RevocationErrorCode(RevocationStatus status) {
  switch (status) {
    case RevocationStatus::kGood: return win32::kSuccess;
    case RevocationStatus::kRevoked: return win32::kCryptERevoked;
    case RevocationStatus::kNoSource: return win32::kCryptENoRevocationCheck;
    case RevocationStatus::kOffline: return win32::kCryptERevocationOffline;
    case RevocationStatus::kUntrusted: return win32::kCertEUntrustedRoot;
  }
  return win32::kCryptERevocationOffline;
}

uint32_t IssuerErrorCode(IssuerFailure failure) {
  switch (failure) {
    case IssuerFailure::kNotYetValid: return win32::kCertEExpired;
    case IssuerFailure::kNotCa: return win32::kTrustEBasicConstraints;
    case IssuerFailure::kChainBroken: return win32::kCertEChaining;
    case IssuerFailure::kUntrustedRoot: return win32::kCertEUntrustedRoot;
  }
  return win32::kCertEUntrustedRoot;
}

// An untrusted answer is resolved through its issuer failure: kNotCa gives
// TRUST_E_BASIC_CONSTRAINTS here, while the status alone would give CERT_E_UNTRUSTEDROOT.
uint32_t RevocationErrorCode(const RevocationAnswer& answer) {
  if (answer.status == RevocationStatus::kUntrusted) return IssuerErrorCode(answer.issuer_failure);
  return RevocationErrorCode(answer.status);
}


BOOL OpenSslCryptoApi::CertVerifyRevocation(DWORD, DWORD revType, DWORD contextCount, void* contexts[], DWORD,
                                            void*, CERT_REVOCATION_STATUS* status) {
  ErrorQueueClear clear;
  // The status record must at least reach dwError.
  constexpr DWORD kMinStatusSize = offsetof(CERT_REVOCATION_STATUS, dwReason);
  if (status == nullptr || status->cbSize < kMinStatusSize) {
    SetLastError(win32::kInvalidParameter);
    return 0;
  }
  auto fail = [status](DWORD index, uint32_t code, int reason) {
    status->dwIndex = index;
    status->dwError = code;
    // dwReason is written only if cbSize covers it. With four-byte fields, a 12-byte record ends
    // after dwError and a 16-byte one also holds dwReason.
    if (status->cbSize >= offsetof(CERT_REVOCATION_STATUS, fHasFreshnessTime)) {
      status->dwReason = static_cast<DWORD>(reason);
    }
    SetLastError(code);
    return 0;
  };
  // An empty list is an invalid call, not a vacuous success.
  if (revType != CERT_CONTEXT_REVOCATION_TYPE || contextCount == 0 || contexts == nullptr) {
    return fail(0, win32::kInvalidParameter, 0);
  }

  LibContextPtr ctx = CurrentLibContext();

  for (DWORD i = 0; i < contextCount; ++i) {
    auto* cert = static_cast<const CERT_CONTEXT*>(contexts[i]);
    if (cert == nullptr || Impl(cert)->x509 == nullptr) return fail(i, win32::kInvalidParameter, 0);
    RevocationRequest req;
    req.cert = Impl(cert)->x509;
    if (auto* msg_store = cert->hCertStore; msg_store != nullptr && msg_store->certs != nullptr) {
      // sk_X509_value adds no reference, so the candidates are borrowed from the certificate's
      // store, which must stay alive during the check.
      for (int k = 0; k < sk_X509_num(msg_store->certs); ++k) req.candidates.push_back(sk_X509_value(msg_store->certs, k));
    }
    req.trusted = ctx ? ctx->trusted_roots : nullptr;
    // This points into the context, so ctx has to be held until Check returns.
    req.roots_by_sha256 = ctx ? &ctx->roots_by_sha256 : nullptr;
    if (ctx) req.trust_id = ctx->trust_id;
    req.libctx = ctx ? ctx->libctx : nullptr;
    req.sha256 = ctx ? ctx->sha256 : nullptr;
    req.store_path = env_->revocation_store;
    req.store_files = &env_->store_files;
    req.store_objects = ctx ? ctx->store_objects.get() : nullptr;
    RevocationAnswer a = env_->revocation.Check(req);
    // Later certificates are not asked about: if the second of three is revoked, dwIndex is 1 and
    // the third stays unchecked.
    if (a.status != RevocationStatus::kGood) return fail(i, RevocationErrorCode(a), a.reason);
  }
  status->dwIndex = 0;
  status->dwError = 0;
  return 1;
}

}  // namespace quelor::platform::ossl
