// What a trusted-roots file holds, read the way a library context reads it,
// so that a caller about to replace its trust can tell a file that is being
// written or was damaged from one it may take.
#pragma once

#include <cstddef>
#include <string>

namespace quelor::platform {

struct TrustFileContents {
  bool readable = false;  // the file could be opened
  // Every PEM block reads and every certificate in it decodes. A file that
  // is not PEM at all (no block where there is text) does not.
  bool parses = false;
  size_t certificates = 0;  // distinct certificates that decode
};

// Reads the PEM file at path: certificates (also in trusted form) and CRLs
// count as blocks; blocks of other types are passed over, as a library
// context passes over them. Thread-safe; leaves OpenSSL's error queue empty.
TrustFileContents ReadTrustFile(const std::string& path);

}  // namespace quelor::platform
