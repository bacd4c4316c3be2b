// What a trusted-roots file holds, read the way a library context reads it,
// so that a caller about to replace its trust can tell a file that is being
// written or was damaged from one it may take.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os/result.h"

namespace quelor::platform {

// Why a trusted-roots file was not read.
enum class TrustFileFailure {
  kUnreadable,  // the file could not be opened
};

struct TrustFileContents {
  // Every PEM block reads and every certificate in it decodes. A file that
  // is not PEM at all (no block where there is text) does not.
  bool parses = false;
  size_t certificates = 0;  // distinct certificates that decode
};
using TrustFileResult = Result<TrustFileContents, TrustFileFailure>;

// Reads the PEM file at path: certificates (also in trusted form) and CRLs
// count as blocks; blocks of other types are passed over, as a library
// context passes over them. Thread-safe; leaves the thread's OpenSSL error
// queue as it was.
TrustFileResult ReadTrustFile(const std::string& path);

}  // namespace quelor::platform
