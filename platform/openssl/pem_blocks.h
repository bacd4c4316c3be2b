// The blocks of PEM text, for the readers of the trust file, the trusted
// locations and the revocation store file, which each keep the block types
// they know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelor::platform::ossl {

struct PemBlock {
  std::string type;  // the name after "-----BEGIN ", e.g. "CERTIFICATE"
  std::string der;   // the decoded Base64
};

// The blocks of text in order, up to the first that cannot be read (text
// before and between blocks is passed over). *clean_end, when given, is
// true when reading stopped only because no further block begins, false
// when a block breaks off or its Base64 is damaged. The thread's OpenSSL
// error queue is left as it was.
std::vector<PemBlock> ReadPemBlocks(std::string_view text, bool* clean_end);

}  // namespace quelor::platform::ossl
