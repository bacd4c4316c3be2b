/*
 * Turns a reload outcome into a line of text and back, and carries out the requesting side of a
 * reload. A request notes the status on file, sends SIGHUP, then polls until the parsed count
 * differs from the noted one. A file that is missing or malformed reads as no status, so polling
 * goes on until the process ends or the time is up.
 */
#include "service/reload_status.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quelor::service {

namespace {

using Clock = std::chrono::steady_clock;

// How often the status file is read while waiting.
constexpr std::chrono::milliseconds kPoll{10};

std::optional<ReloadStatus> ReadStatus(platform::FileSystem* fs, const std::string& path) {
  std::string text;
  if (!fs->ReadAll(path, &text)) return std::nullopt;
  return ParseReloadStatus(text);
}

// False once pid is gone (a zombie still counts as there; its parent reaps it).
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whole seconds read as such, the rest in milliseconds: 2000 gives "2 s", 1500 gives "1500 ms".
std::string Seconds(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

std::string ReloadStatusText(const ReloadStatus& status) {
  return std::to_string(status.count) + (status.ok ? " ok" : " failed " + OneLine(status.reason)) + "\n";
}

std::optional<ReloadStatus> ParseReloadStatus(std::string_view text) {
  // A line cut off before its LF is refused, not taken as a shorter reason.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const size_t blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
  ReloadStatus status;
  for (char c : text.substr(0, blank)) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Refuses a count past UINT64_MAX before multiplying: after 1844674407370955161 a digit 5
    // still fits, a 6 does not.
    if (status.count > (UINT64_MAX - digit) / 10) return std::nullopt;
    status.count = status.count * 10 + digit;
  }
  const std::string_view rest = text.substr(blank + 1);
  if (rest == "ok") return status;
  constexpr std::string_view kFailed = "failed ";
  if (rest.substr(0, kFailed.size()) != kFailed) return std::nullopt;
  status.ok = false;
  status.reason = std::string(rest.substr(kFailed.size()));
  return status;
}

std::string ReloadStatusPath(const std::string& runtime_directory) {
  // "/run/a:/run/b" gives "/run/a"; without a colon, find's npos keeps the whole string.
  const std::string first = runtime_directory.substr(0, runtime_directory.find(':'));
  if (first.empty()) return {};
  return (first.back() == '/' ? first : first + "/") + kReloadStatusFileName;
}

ReloadRequestOutcome RequestReload(pid_t pid, const std::string& status_path, platform::FileSystem* fs,
                                   std::chrono::milliseconds outcome_wait,
                                   std::chrono::milliseconds signal_only_wait) {
  const std::string process = "process " + std::to_string(pid);
  // Read before the signal: a quick reload could otherwise already be in the count compared
  // against, and the wait would run out.
  const std::optional<ReloadStatus> before =
      status_path.empty() ? std::nullopt : ReadStatus(fs, status_path);
  if (::kill(pid, SIGHUP) != 0) {
    return {1, "cannot signal " + process + ": " + std::strerror(errno), true};
  }
  if (status_path.empty()) {
    // SIGHUP by default ends a process that does not handle it, hence the watch.
    const auto end = Clock::now() + signal_only_wait;
    while (Clock::now() < end) {
      if (!Alive(pid)) return {1, process + " ended after the reload signal", true};
      std::this_thread::sleep_for(kPoll);
    }
    return {0,
            "sent " + process + " the reload signal; without a runtime directory (RUNTIME_DIRECTORY) its outcome "
            "cannot be seen here: the event log has it",
            false};
  }
  const auto end = Clock::now() + outcome_wait;
  for (;;) {
    // With no earlier status, the first one that parses counts as the outcome.
    if (const std::optional<ReloadStatus> now = ReadStatus(fs, status_path);
        now && (!before || now->count != before->count)) {
      if (now->ok) return {0, "", false};
      return {1, "Reload failed: " + now->reason, true};
    }
    // Checked after the file, so an outcome already read wins over the process's end.
    if (!Alive(pid)) return {1, process + " ended before its reload outcome came", true};
    if (Clock::now() >= end) {
      return {1, process + " gave no reload outcome in " + status_path + " within " + Seconds(outcome_wait), true};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace quelor::service
