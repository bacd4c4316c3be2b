/*
 * Two stateless switches turn a failure reason into a Win32-style code; neither touches the last
 * error, so the caller must set it from the result.
 */
#include "platform/crypto/failure_codes.h"

#include "platform/os/last_error.h"

namespace quelor::platform::ossl {

uint32_t StoreFileErrorCode(StoreFileFailure failure, uint32_t file_system_code) {
  switch (failure) {
    // Passed through unchanged, so a 0 here comes back as 0; the other cases ignore this argument.
    case StoreFileFailure::kUnreadable: return file_system_code;
    case StoreFileFailure::kNotRegularFile: return win32::kAccessDenied;
    case StoreFileFailure::kMalformed: return win32::kCryptEFileError;
    // As a file that does not parse: the verification goes on the same way.
    case StoreFileFailure::kTooLarge: return win32::kCryptEFileError;
    case StoreFileFailure::kNoMemory: return win32::kNotEnoughMemory;
    case StoreFileFailure::kInvalidArgument: return win32::kInvalidParameter;
  }
  // Reached only by a value no case lists, which then counts as a malformed file.
  return win32::kCryptEFileError;
}

uint32_t LibContextErrorCode(LibContextFailure failure) {
  switch (failure) {
    case LibContextFailure::kNoEnvironment:
    case LibContextFailure::kNoLibContext:
    case LibContextFailure::kNoSha256:
    case LibContextFailure::kNoRootStore:
      return win32::kNteProviderDllFail;
  }
  // An unlisted value gets the same code as the listed reasons.
  return win32::kNteProviderDllFail;
}

}  // namespace quelor::platform::ossl
