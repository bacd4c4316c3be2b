// The reload outcome a running service leaves for "quelor-service --reload":
// a small status file in the service's runtime directory (systemd's
// RuntimeDirectory=, named by RUNTIME_DIRECTORY), replaced atomically at
// start and after each reload, and the other side that signals the service
// and waits for the file to change.
//
// The file, kReloadStatusFileName, holds one line ending in LF:
//   <count> ok
//   <count> failed <reason>
// count is the reloads done since the start (0: written by the start), in
// decimal; reason is the text of the event-log line "Reload failed: ..."
// after that prefix, with control characters replaced by blanks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/defaults.h"
#include "platform/os/files.h"

namespace quelor::service {

inline constexpr char kReloadStatusFileName[] = "reload-status";

struct ReloadStatus {
  uint64_t count = 0;
  bool ok = true;
  std::string reason;  // when !ok
  bool operator==(const ReloadStatus&) const = default;
};

// text with every control character (a line end among them) replaced by a
// blank: fit for one line of the file, and for one STATUS= assignment.
std::string OneLine(std::string_view text);

// The file's line for status.
std::string ReloadStatusText(const ReloadStatus& status);
// The status of a file's bytes; nothing when they are not one such line.
std::optional<ReloadStatus> ParseReloadStatus(std::string_view text);

// The status file in the runtime directory named by runtime_directory (the
// first of a list separated by ':', as systemd gives several); empty when
// runtime_directory is.
std::string ReloadStatusPath(const std::string& runtime_directory);

// What a reload request came to.
struct ReloadRequestOutcome {
  int exit_status = 0;  // 0: reloaded (or only signalled); 1: failed
  std::string message;  // a line without its end; empty: nothing to say
  bool to_stderr = false;
};

// Sends SIGHUP to pid and waits for the outcome: with a status path, until
// the file holds another count than before the signal (at most
// outcome_wait), polling it; without one, signal_only_wait, then says that
// only the signal was sent. Fails when the signal cannot be sent, when the
// process ends first, when no new count comes in time, and when the reload
// it reports failed. fs reads the file; main thread only.
ReloadRequestOutcome RequestReload(pid_t pid, const std::string& status_path, platform::FileSystem* fs,
                                   std::chrono::milliseconds outcome_wait = platform::defaults::kReloadOutcomeWait,
                                   std::chrono::milliseconds signal_only_wait =
                                       platform::defaults::kReloadSignalOnlyWait);

}  // namespace quelor::service
