// The service process: install, uninstall, or run the service until a stop
// request arrives; or print its switches or its version.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/event_log.h"
#include "platform/os/last_error.h"
#include "platform/os/memory.h"
#include "platform/os/service_control.h"
#include "platform/os/settings.h"
#include "service/command_line.h"
#include "service/crc32.h"
#include "service/quelor_service.h"
#include "service/reload_status.h"

namespace {

using namespace quelor;

// Allocations from this size on get pages of their own (MapLargeBlocks).
constexpr size_t kLargeBlockBytes = 1 << 20;

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The executable's file name, the event-log source of the process itself.
std::string ExecutableFileName(const char* argv0) {
  std::string path = platform::ExecutablePath();
  if (path.empty() && argv0 != nullptr) path = argv0;
  return BaseName(path);
}

void WriteLine(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int Register(bool install, bool silent) {
  platform::ServiceControl* control = platform::DefaultServiceControl();
  bool ok;
  if (install) {
    std::string path = platform::ExecutablePath();
    ok = !path.empty() && control->Install(path);
  } else {
    ok = control->Uninstall();
  }
  if (!ok) {
    uint32_t code = platform::GetLastError();
    WriteLine(stderr, service::RegistrationFailureText(install, service::SystemErrorText(code)));
    return 1;
  }
  if (!silent) WriteLine(stdout, install ? "Service installed successfully" : "Service uninstalled successfully");
  return 0;
}

// Ends the process after a stop that failed because connection threads did
// not end (the failure is already in the event log), with status. Those
// threads still run in the service object: in its server, its sessions, its
// crypto API and OpenSSL. Returning from main would destroy all that under
// them: the service's destructor waits for its connection threads without
// bound, and the static objects' destructors and OpenSSL's atexit cleanup
// free what the threads still use. std::_Exit runs no destructor and no
// atexit handler, so everything those threads may touch stays in place until
// the kernel ends them with the process. The event log writes each line
// straight to its descriptor and to syslog, so no line of it is lost; only
// the stdio buffers are flushed here.
[[noreturn]] void EndWithConnectionThreadsLeft(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The variable's value; empty when it is not set.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// --reload PID: asks the running service to reload and waits for its outcome
// in the runtime directory both share under systemd (ExecReload=).
int Reload(pid_t pid, const std::string& exe_name) {
  if (pid <= 0) {
    WriteLine(stderr, exe_name + ": --reload needs the process id of the running service");
    return 1;
  }
  const service::ReloadRequestOutcome outcome = service::RequestReload(
      pid, service::ReloadStatusPath(Environment("RUNTIME_DIRECTORY")), platform::DefaultFileSystem());
  if (!outcome.message.empty()) WriteLine(outcome.to_stderr ? stderr : stdout, exe_name + ": " + outcome.message);
  return outcome.exit_status;
}

// Runs the service: start handler, then reload requests (SIGHUP) and stop
// requests (SIGINT, SIGTERM) until the first stop request. The signals are
// blocked in every thread and taken with sigwait on this one, so no handler
// runs asynchronously. Each reload's outcome goes to the status file of the
// runtime directory, when systemd gives one (RUNTIME_DIRECTORY).
int Run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Before any thread exists, so that every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Field transfers of many megabytes come and go; their buffers go back to
  // the system once freed instead of staying in the heap.
  platform::MapLargeBlocks(kLargeBlockBytes);
  // Each session holds descriptors, and the start bounds the sessions by what
  // the soft limit leaves room for: use all the descriptors the hard limit
  // allows (systemd's default soft limit is 1024).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::chrono::microseconds watchdog = platform::WatchdogInterval(
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      ::getpid());

  service::TQuelorService service;
  const int status = service::RunService(
      service, *platform::DefaultServiceControl(),
      [&signals] {
        // sigwait fails only for a set of invalid signals, and retries itself
        // when interrupted.
        int sig = 0;
        sigwait(&signals, &sig);
        return sig == SIGHUP ? service::ServiceRequest::kReload : service::ServiceRequest::kStop;
      },
      watchdog, service::ReloadStatusPath(Environment("RUNTIME_DIRECTORY")));
  // A server still active after the run is one whose stop failed.
  if (service.IdTCPServer1().Active()) EndWithConnectionThreadsLeft(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string exe_name = ExecutableFileName(argc > 0 ? argv[0] : nullptr);
  const service::CommandLine cl = service::ParseCommandLine(args);
  // Before the settings, so that a bad setting does not hide them.
  if (cl.action == service::Action::kHelp) {
    std::fputs(service::HelpText().c_str(), stdout);
    return 0;
  }
  if (cl.action == service::Action::kVersion) {
    // The checksum as the start computes it for the greeting.
    const std::string checksum = service::Crc32Text(service::FileCrc32(platform::kOwnExecutable));
    std::fputs(service::VersionText(QUELOR_VERSION, checksum).c_str(), stdout);
    return 0;
  }
  // A reload request needs no settings of its own: the service has read its
  // own at its start.
  if (cl.action == service::Action::kReload) return Reload(cl.reload_pid, exe_name);
  try {
    platform::ProcessSettings();
  } catch (const platform::SettingsError& e) {
    WriteLine(stderr, exe_name + ": " + e.what());
    return 1;
  }

  switch (cl.action) {
    case service::Action::kHelp:
    case service::Action::kVersion:
      break;  // answered above
    case service::Action::kInstall:
      return Register(true, cl.silent);
    case service::Action::kUninstall:
      return Register(false, cl.silent);
    case service::Action::kConsole:
      return Run();
    case service::Action::kReload:
    case service::Action::kService:
      break;
  }
  if (!platform::StartedByServiceManager()) {
    // Not started by the service manager: there is nothing to serve.
    platform::DefaultEventLog()->ReportError(
        exe_name, platform::SystemMessageText(platform::win32::kFailedServiceControllerConnect));
    return 1;
  }
  return Run();
}
