// The blocks of PEM text, for the readers of the trust file, the trusted
// locations and the revocation store file, which each keep the block types
// they know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os/result.h"

namespace quelor::platform::ossl {

struct PemBlock {
  std::string type;  // the name after "-----BEGIN ", e.g. "CERTIFICATE"
  std::string der;   // the decoded Base64
};

// Why reading stopped before the end of the text.
enum class PemFailure {
  kBrokenBlock,  // a block breaks off or its Base64 is damaged
  kNoMemory,     // the text could not be given to OpenSSL
};

// What a text holds: its blocks, up to the first that cannot be read, and
// how reading ended there.
struct PemBlocks {
  std::vector<PemBlock> blocks;
  // Ok when reading stopped only because no further block begins; else why
  // it stopped (the detail: OpenSSL's reason).
  Status<PemFailure> end;
};

// The blocks of text in order (text before and between blocks is passed
// over). The thread's OpenSSL error queue is left as it was.
PemBlocks ReadPemBlocks(std::string_view text);

}  // namespace quelor::platform::ossl
