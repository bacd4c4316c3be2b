// Placeholder until the chain engine lands: every call fails as unsupported.
#include "platform/crypto_openssl.h"
#include "platform/last_error.h"

namespace quelor::platform::ossl {

// The two calls that should produce an object null the caller's output pointer, set the last error
// and return 0, so the two free calls have nothing to release.
BOOL OpenSslCryptoApi::CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG*, HCERTCHAINENGINE* phEngine) {
  if (phEngine) *phEngine = nullptr;
  SetLastError(win32::kNotSupported);
  return 0;
}
BOOL OpenSslCryptoApi::CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT, const FILETIME*, HCERTSTORE,
                                               const CERT_CHAIN_PARA*, DWORD, void*, PCCERT_CHAIN_CONTEXT* pp) {
  if (pp) *pp = nullptr;
  // No argument is examined first, so even a null certificate gives kNotSupported rather than a
  // parameter error.
  SetLastError(win32::kNotSupported);
  return 0;
}
// Accepts any pointer, null included, and leaves the last error as it was.
void OpenSslCryptoApi::CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT) {}
void OpenSslCryptoApi::CertFreeCertificateChainEngine(HCERTCHAINENGINE) {}

}  // namespace quelor::platform::ossl
