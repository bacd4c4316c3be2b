// Revocation and chain checks of a verification's signer certificate.
#pragma once

#include "platform/crypto.h"

namespace quelor::verify {

class tCryptography;

// Asks the platform whether cert is revoked. True on pass; on fail the code is
// left in fRevocationError. Appends its lines to the tracking log.
bool CertRevocation(tCryptography& v, platform::PCCERT_CONTEXT cert);

// Opens the additional store (the revocation store file when it is a file,
// else an empty in-memory store) into hAdditionalStore; raises on failure.
void OpenAdditionalStore(tCryptography& v);
// Closes hAdditionalStore when it is set.
void CloseAdditionalStore(tCryptography& v);

// Builds and judges cert's chain. True on pass; on fail the failing status
// message is left in fResultText. Platform failures raise.
bool CertChainCheck(tCryptography& v, platform::PCCERT_CONTEXT cert);

}  // namespace quelor::verify
