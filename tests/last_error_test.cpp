/*
 * Checks that the last-error code is kept per thread, that LastErrorPreserver puts it back at
 * scope end, and that system codes and errno values map to the expected texts and codes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/os/last_error.h"

namespace quelor::platform {
namespace {

TEST(LastError, IsPerThreadAndTrimsMessages) {
  SetLastError(win32::kInvalidParameter);
  // Starts at 1 so that the 0 expected below can only come from the new thread's read.
  uint32_t other = 1;
  std::thread([&] { other = GetLastError(); SetLastError(5); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);

  EXPECT_EQ(SystemMessageText(win32::kInvalidParameter), "The parameter is incorrect");
  EXPECT_EQ(SystemMessageText(win32::kNteBadKeyset), "Keyset does not exist");
  EXPECT_EQ(SystemMessageText(win32::kEFail), "Unspecified error");
  // An unknown code yields an empty text.
  EXPECT_EQ(SystemMessageText(0x12345678), "");
  EXPECT_EQ(Win32FromErrno(ENOENT), win32::kFileNotFound);
  EXPECT_EQ(WsaFromErrno(EADDRINUSE), win32::kWsaAddrInUse);
}

TEST(LastError, PreserverRestoresCode) {
  SetLastError(win32::kCryptERevoked);
  {
    LastErrorPreserver keep;
    SetLastError(0);
  }
  EXPECT_EQ(GetLastError(), win32::kCryptERevoked);
}

}  // namespace
}  // namespace quelor::platform
