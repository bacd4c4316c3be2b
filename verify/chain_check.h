// Revocation and chain checks of a verification's signer certificate.
#pragma once

#include <cstdint>
#include <string>

#include "platform/crypto/crypto.h"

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

// The judgement of a chain's error status: the message logged for it and
// whether the chain passes. The lowest failing flag that is set decides;
// without one, 0 passes with its own message, exactly 0x40 passes with the
// revocation-unknown message, anything else passes with
// "    No Error information returned".
struct ErrorStatusJudgement {
  std::string message;
  bool pass = false;
};
ErrorStatusJudgement JudgeErrorStatus(uint32_t error_status);

// The message logged for a chain's info status, matched as a whole value.
const char* InfoStatusMessage(uint32_t info_status);

// The text the store opening fails with for a last-error code: "Invalid
// Handle" (6), "Invalid Parameter" (87), else "Error code: " and the code.
std::string OpenStoreFailureText(uint32_t code);

}  // namespace quelor::verify
