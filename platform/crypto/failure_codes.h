// Where the failures of the code below the cryptography interface become the
// interface's Win32-style codes: one function per reason enumeration, called
// by the interface call that sets the last error. (The revocation service's
// answers have theirs in revocation_check.h.)
#pragma once

#include <cstdint>

#include "platform/crypto/libctx_pool.h"
#include "platform/openssl/store_file.h"

namespace quelor::platform::ossl {

// The code CertOpenStore sets for a store file that gives no objects:
//   kUnreadable       file_system_code, the file system's last error
//                     (errno mapped: 2 for a file that is not there, ...)
//   kNotRegularFile   ERROR_ACCESS_DENIED (5)
//   kMalformed        CRYPT_E_FILE_ERROR (0x80092003)
//   kNoMemory         ERROR_NOT_ENOUGH_MEMORY (8)
//   kInvalidArgument  ERROR_INVALID_PARAMETER (87)
uint32_t StoreFileErrorCode(StoreFileFailure failure, uint32_t file_system_code);

// The code of a provider context that gets no library context: every reason
// is NTE_PROVIDER_DLL_FAIL (0x8009001D), the provider being unusable.
uint32_t LibContextErrorCode(LibContextFailure failure);

}  // namespace quelor::platform::ossl
