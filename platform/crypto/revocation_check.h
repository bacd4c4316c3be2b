// Where the revocation service's answers meet the cryptography interface:
// the Win32-style code each answer stands for, set as the last error by
// CertVerifyRevocation and read by the chain engine.
#pragma once

#include <cstdint>

#include "platform/revocation/revocation.h"

namespace quelor::platform::ossl {

// The last-error code of a status: 0 for kGood, else CRYPT_E_REVOKED,
// CRYPT_E_NO_REVOCATION_CHECK, CRYPT_E_REVOCATION_OFFLINE or (kUntrusted)
// CERT_E_UNTRUSTEDROOT.
uint32_t RevocationErrorCode(revocation::RevocationStatus status);

// The code of an issuer that does not chain:
//   kNotYetValid    CERT_E_EXPIRED
//   kNotCa          TRUST_E_BASIC_CONSTRAINTS
//   kChainBroken    CERT_E_CHAINING
//   kUntrustedRoot  CERT_E_UNTRUSTEDROOT
uint32_t IssuerErrorCode(revocation::IssuerFailure failure);

// The last-error code of an answer: its issuer's code for kUntrusted, else
// the code of its status.
uint32_t RevocationErrorCode(const revocation::RevocationAnswer& answer);

}  // namespace quelor::platform::ossl
