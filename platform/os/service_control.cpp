#include "platform/os/service_control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/os/last_error.h"
#include "platform/os/settings.h"
#include "platform/os/unique_fd.h"

extern char** environ;

namespace quelor::platform {

namespace {

// A variable that is set but empty counts as unset.
bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Quotes a path for ExecStart: inside double quotes systemd takes C escapes;
// "%" starts a specifier and "$" a variable, so both are doubled.
std::string QuoteExecPath(const std::string& path) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are; as negative chars they
  // would pass the c < 32 test.
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c < 32 || c == 127) {
      // Room for a backslash, "x", two hex digits and the terminating NUL: a newline becomes \x0a.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // write may take only part of the text, so the loop goes on from where it stopped.
    ssize_t put = ::write(fd, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    left -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

bool StartedByServiceManager() {
  static const bool started = EnvSet("NOTIFY_SOCKET") || EnvSet("INVOCATION_ID");
  return started;
}

std::chrono::microseconds WatchdogInterval(const EnvLookup& lookup, pid_t pid) {
  // Digits only, as systemd writes them; strtoull alone would take a sign or
  // blanks.
  auto number = [](const std::optional<std::string>& text) -> uint64_t {
    // At most 18 digits, so the value stays below 10^18 and can overflow neither the sum nor the
    // later cast to int64_t.
    if (!text || text->empty() || text->size() > 18) return 0;
    uint64_t value = 0;
    for (char c : *text) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
  };
  const std::optional<std::string> for_pid = lookup("WATCHDOG_PID");
  // A malformed WATCHDOG_PID reads as 0, which matches no real process id, so the watchdog counts
  // as off.
  if (for_pid && number(for_pid) != static_cast<uint64_t>(pid)) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<int64_t>(number(lookup("WATCHDOG_USEC"))));
}

std::string ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t len = ::readlink(kOwnExecutable, buf.data(), buf.size());
    if (len < 0) {
      SetLastErrorFromErrno(errno);
      return {};
    }
    // readlink cuts a long path silently and adds no NUL. A completely filled buffer may therefore
    // hold a cut path, and is doubled and read again.
    if (static_cast<size_t>(len) < buf.size()) {
      buf.resize(static_cast<size_t>(len));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string UnitFileText(const std::string& executable_path) {
  // The stop handler waits up to 5000 ms for connection threads; systemd
  // allows well beyond that before it kills the process. The sessions are
  // bounded by what the descriptor limit leaves room for, and systemd's
  // default of 1024 would leave room for only a few hundred. A reload is
  // the executable itself with --reload, which signals the service and
  // waits for its outcome in the runtime directory, so that a failed reload
  // fails systemctl reload too.
  return std::string("[Unit]\n") +
         "Description=" + kServiceDisplayName + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + QuoteExecPath(executable_path) + "\n"
         "ExecReload=" + QuoteExecPath(executable_path) + " --reload $MAINPID\n"
         "RuntimeDirectory=" + kServiceName + "\n"
         "WatchdogSec=30\n"
         "User=root\n"
         "TimeoutStopSec=30\n"
         "LimitNOFILE=65536\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool SystemdServiceControl::SystemdRunning() {
  struct stat st;
  // lstat does not follow links, so a symbolic link at the marker path does not count.
  return ::lstat(options_.systemd_marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SystemdServiceControl::RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> text;
  text.push_back(options_.systemctl);
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once text is complete, since growing the vector could move the
  // strings.
  for (auto& s : text) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error code rather than setting errno.
  int err = ::posix_spawn(&pid, options_.systemctl.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return false;
  }
  int wstatus = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &wstatus, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // Death by a signal counts as failure, just like a non-zero exit status.
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return true;
  SetLastError(win32::kInternalError);
  return false;
}

bool SystemdServiceControl::Install(const std::string& executable_path) {
  const std::string path = UnitPath();
  // O_EXCL makes the existence check and the creation one step, so an existing unit is never
  // overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    int err = errno;
    SetLastError(err == EEXIST ? win32::kServiceExists : Win32FromErrno(err));
    return false;
  }
  // Undoes the half-made registration on every failure below.
  auto fail = [&](uint32_t code) {
    ::unlink(path.c_str());
    SetLastError(code);
    return false;
  };
  if (!WriteAll(fd.get(), UnitFileText(executable_path)) || ::fsync(fd.get()) != 0) {
    // The argument is evaluated before fail runs, so its unlink cannot change the errno reported.
    return fail(Win32FromErrno(errno));
  }
  // Closed explicitly because close can still report a write error, which must fail the
  // installation.
  if (::close(fd.release()) != 0) return fail(Win32FromErrno(errno));
  if (SystemdRunning()) {
    if (!RunSystemctl({"daemon-reload"}) || !RunSystemctl({"enable", kUnitFileName})) {
      // Saved before the clean-up, whose own systemctl run may set another code.
      uint32_t code = GetLastError();
      ::unlink(path.c_str());
      {
        LastErrorPreserver keep;
        // Run after the unlink, so that systemd forgets the unit; its result is ignored.
        RunSystemctl({"daemon-reload"});
      }
      SetLastError(code);
      return false;
    }
  }
  return true;
}

bool SystemdServiceControl::Uninstall() {
  const std::string path = UnitPath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    SetLastError(err == ENOENT ? win32::kServiceDoesNotExist : Win32FromErrno(err));
    return false;
  }
  // systemctl disable needs the unit file to find the links it removes.
  const bool systemd = SystemdRunning();
  // Stopping here leaves the unit file in place, so Uninstall can be tried again.
  if (systemd && !RunSystemctl({"disable", kUnitFileName})) return false;
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    SetLastError(err == ENOENT ? win32::kServiceDoesNotExist : Win32FromErrno(err));
    return false;
  }
  // False here means only the reload failed; the unit file is already gone.
  if (systemd && !RunSystemctl({"daemon-reload"})) return false;
  return true;
}

bool SystemdServiceControl::Notify(const std::string& assignments) {
  const std::string& name = options_.notify_socket;
  if (name.empty()) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((name[0] != '/' && name[0] != '@') || name.size() > sizeof addr.sun_path) {
    SetLastError(win32::kInvalidParameter);
    return false;
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length counts just the bytes of the name, because in an abstract name trailing zeros would
  // be significant. "/run/systemd/notify" gives 2 + 19 = 21.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    SetLastError(WsaFromErrno(errno));
    return false;
  }
  ssize_t sent;
  do {
    // A datagram goes out whole or not at all, so there is no partial send to continue.
    sent = ::sendto(fd.get(), assignments.data(), assignments.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    SetLastError(WsaFromErrno(errno));
    return false;
  }
  return true;
}

ServiceControl* DefaultServiceControl() {
  static SystemdServiceControl* control = [] {
    SystemdOptions options;
    options.unit_dir = ProcessSettings().unit_dir;
    if (const char* socket = std::getenv("NOTIFY_SOCKET")) options.notify_socket = socket;
    // Left alive so that threads still running during process exit can use it.
    return new SystemdServiceControl(options);  // never destroyed
  }();
  return control;
}

}  // namespace quelor::platform
