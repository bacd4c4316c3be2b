// Placeholder until the store file reader lands: no format is read yet.
#include "platform/crypto_openssl.h"
#include "platform/last_error.h"

namespace quelor::platform::ossl {

bool ReadStoreFile(const std::string&, CertStore*) {
  SetLastError(win32::kNotSupported);
  return false;
}

}  // namespace quelor::platform::ossl
