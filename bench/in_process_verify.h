// One verification through the service's own verifier (tCryptography over a
// CryptoApi) in the benchmark's process, as the service runs it for a
// request, without the transfer.
#pragma once

#include <string>

#include "platform/crypto/crypto.h"
#include "verify/cryptography.h"

namespace quelor::bench {

struct InProcessVerdict {
  bool passed = false;
  std::string result_text;  // the verifier's fResultText
};

// Verifies signature over content at signing_date (the request's three
// fields) and releases what the verification held. Throws what
// VerifySignature and Release throw (a signing date failure, a context that
// cannot be released).
inline InProcessVerdict VerifyInProcess(platform::CryptoApi* api, const verify::VerifierSettings& settings,
                                        const std::string& content, const std::string& signature,
                                        const std::string& signing_date) {
  verify::tCryptography v(api, settings);
  v.fContent = content;
  v.fSignature = signature;
  v.fSigningDate = signing_date;
  const bool passed = v.VerifySignature();
  v.Release();
  return {passed, v.fResultText};
}

}  // namespace quelor::bench
