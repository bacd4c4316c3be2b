// The reload status file's line, and a reload request against a process that
// never writes one or writes one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/os/files.h"
#include "service/reload_status.h"
#include "support/temp_dir.h"

namespace quelor::service {
namespace {

using namespace std::chrono_literals;

// A written status must parse back equal, and a line that departs from the format in any tested
// way must give no status at all.
TEST(ReloadStatus, LinesReadBackAsWritten) {
  // The second count is 2^64 - 1, the largest a 64-bit unsigned integer holds. The refused list
  // below has the next number up, which must fail to parse, not wrap to 0.
  const ReloadStatus cases[] = {
      {.count = 0, .ok = true, .reason = ""},
      {.count = 18446744073709551615u, .ok = true, .reason = ""},
      {.count = 3, .ok = false, .reason = "the trusted roots file /etc/r.pem does not parse; kept"},
  };
  for (const ReloadStatus& c : cases) {
    const std::string text = ReloadStatusText(c);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(ParseReloadStatus(text), c) << text;
  }
  // A line break in the reason becomes a space, so the status stays a single line.
  EXPECT_EQ(ReloadStatusText({.count = 2, .ok = false, .reason = "a\nb"}), "2 failed a b\n");
  EXPECT_EQ(ReloadStatusText({.count = 7, .ok = true, .reason = ""}), "7 ok\n");
  for (const char* bad : {"", "1 ok", "ok\n", " 1 ok\n", "1 fine\n", "x ok\n", "1 failed\n", "18446744073709551616 ok\n"}) {
    EXPECT_EQ(ParseReloadStatus(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ReloadStatusPath(""), "");
  EXPECT_EQ(ReloadStatusPath("/run/q"), "/run/q/reload-status");
  // Given a colon-separated list of directories, the path is built from the first.
  EXPECT_EQ(ReloadStatusPath("/run/q/:/run/other"), "/run/q/reload-status");
}

// A child that takes SIGHUP and then, after_hup, writes the status file at
// path with text, then waits to be killed.
pid_t ChildWritingOnHangup(const std::string& path, const std::string& text) {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigset_t old;
  // SIGHUP is blocked before the fork so that the child inherits the mask. A signal sent before it
  // reaches sigwait then stays pending; unblocked, its default action would end the child.
  pthread_sigmask(SIG_BLOCK, &hup, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int sig = 0;
    sigwait(&hup, &sig);
    if (!text.empty()) platform::DefaultFileSystem()->WriteFileAtomically(path, text);
    // The child must not return, or it would run the rest of the test as a second copy.
    for (;;) ::pause();
  }
  // A failed fork also gets here and returns -1. Callers check for a positive pid first, as
  // kill(-1) would signal every process it may.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

// The wait reaps the child. Until then its pid would still accept signals, and the last request
// below needs one that doesn't.
void EndChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ReloadRequest, WaitsForANewCountAndTakesItsOutcome) {
  struct Case {
    const char* what;
    std::string before, after;  // the file's bytes; empty: none
    int exit_status;
    std::string message;
  };
  const Case cases[] = {
      {"ok after the start's line", "0 ok\n", "1 ok\n", 0, ""},
      {"failed", "4 ok\n", "5 failed the trusted roots file /r.pem does not parse", 1,
       "Reload failed: the trusted roots file /r.pem does not parse"},
      {"no file before", "", "1 ok\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = ReloadStatusPath(dir.path());
    if (!c.before.empty()) {
      ASSERT_TRUE(platform::DefaultFileSystem()->WriteFileAtomically(path, c.before));
    }
    // The "failed" case is listed without its line end, which ParseReloadStatus requires.
    const std::string after = c.after.back() == '\n' ? c.after : c.after + "\n";
    const pid_t child = ChildWritingOnHangup(path, after);
    ASSERT_GT(child, 0);
    const ReloadRequestOutcome outcome = RequestReload(child, path, platform::DefaultFileSystem(), 10s, 0ms);
    EndChild(child);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.to_stderr, c.exit_status != 0);
  }
}

TEST(ReloadRequest, FailsWhenNoOutcomeComesOrNoProcessIsThere) {
  testing::TempDir dir;
  const std::string path = ReloadStatusPath(dir.path());
  ASSERT_TRUE(platform::DefaultFileSystem()->WriteFileAtomically(path, "2 ok\n"));
  // The same count again is no outcome of this request.
  const pid_t child = ChildWritingOnHangup(path, "2 ok\n");
  ASSERT_GT(child, 0);
  const auto start = std::chrono::steady_clock::now();
  const ReloadRequestOutcome silent = RequestReload(child, path, platform::DefaultFileSystem(), 300ms, 0ms);
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(silent.exit_status, 1);
  EXPECT_EQ(silent.message,
            "process " + std::to_string(child) + " gave no reload outcome in " + path + " within 300 ms");

  // Without a status path it only signals.
  const ReloadRequestOutcome signalled = RequestReload(child, "", platform::DefaultFileSystem(), 10s, 50ms);
  // The child is past its sigwait and still blocks SIGHUP, so this second signal stays pending and
  // leaves it running.
  EXPECT_EQ(signalled.exit_status, 0);
  EXPECT_FALSE(signalled.to_stderr);
  EXPECT_NE(signalled.message.find("without a runtime directory (RUNTIME_DIRECTORY)"), std::string::npos)
      << signalled.message;
  EndChild(child);

  const ReloadRequestOutcome gone = RequestReload(child, path, platform::DefaultFileSystem(), 10s, 0ms);
  EXPECT_EQ(gone.exit_status, 1);
  // rfind from position 0 matches only a prefix, leaving the system's error text open.
  EXPECT_EQ(gone.message.rfind("cannot signal process " + std::to_string(child) + ": ", 0), 0u) << gone.message;
}

}  // namespace
}  // namespace quelor::service
