// Placeholder until the revocation service lands: reports that no source
// could be asked.
#include "platform/crypto_openssl.h"
#include "platform/last_error.h"

namespace quelor::platform::ossl {

BOOL OpenSslCryptoApi::CertVerifyRevocation(DWORD, DWORD, DWORD, void*[], DWORD, void*, CERT_REVOCATION_STATUS* status) {
  if (status) status->dwError = win32::kCryptENoRevocationCheck;
  SetLastError(win32::kCryptENoRevocationCheck);
  return 0;
}

}  // namespace quelor::platform::ossl
