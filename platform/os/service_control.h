// Service control: registering the service with systemd, telling systemd
// about state changes, and what the process knows about how it was started.
//
// Registration is the unit file QuelorService.service in the unit directory;
// systemctl is asked to reload and enable (or disable) it only while systemd
// runs. State changes travel over the notify protocol: newline-separated
// assignments in one datagram to the AF_UNIX socket named by NOTIFY_SOCKET.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/settings.h"

namespace quelor::platform {

inline constexpr char kServiceName[] = "QuelorService";
inline constexpr char kServiceDisplayName[] = "Quelor_Verify_Service";
inline constexpr char kUnitFileName[] = "QuelorService.service";
// The running executable, readable whatever its path.
inline constexpr char kOwnExecutable[] = "/proc/self/exe";

// True when systemd started the process (NOTIFY_SOCKET or INVOCATION_ID is
// set). Read from the environment on the first call; thread-safe.
bool StartedByServiceManager();

// The watchdog interval systemd asks this process (pid) to keep: WATCHDOG_USEC
// as a positive number of microseconds, when WATCHDOG_PID is unset or names
// pid. 0 when the watchdog is off, or either value is no number. Pure apart
// from lookup.
std::chrono::microseconds WatchdogInterval(const EnvLookup& lookup, pid_t pid);

// The full path of the running executable. Empty when it cannot be read
// (last error set).
std::string ExecutablePath();

// The text of the unit file for the executable at executable_path: an
// automatically started notify service of root whose ExecStart is the path in
// double quotes, escaped so that systemd reads back exactly that path; a
// reload runs that path with "--reload $MAINPID" (which sends SIGHUP and
// waits for the outcome in the runtime directory QuelorService), and its
// watchdog expects a sign of life every 30 s.
std::string UnitFileText(const std::string& executable_path);

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Registers the service for the executable at executable_path. False, with
  // the last error set, on failure: win32::kServiceExists when the unit is
  // already there, errno-mapped codes for file failures, kInternalError when
  // systemctl fails. A failure leaves nothing registered. Main thread only.
  virtual bool Install(const std::string& executable_path) = 0;
  // Deletes the registration; a running service is not stopped. False, with
  // the last error set, on failure: win32::kServiceDoesNotExist when there is
  // no unit. Main thread only.
  virtual bool Uninstall() = 0;
  // Sends state assignments ("READY=1\nSTATUS=running") to the service
  // manager. True when sent, or when no manager asked for them; false with
  // the last error set when the send failed. Thread-safe.
  virtual bool Notify(const std::string& assignments) = 0;
};

struct SystemdOptions {
  std::string unit_dir;                                // where the unit file lives
  std::string systemd_marker = "/run/systemd/system";  // exists while systemd runs
  std::string systemctl = "/usr/bin/systemctl";
  std::string notify_socket;                           // "" when nobody listens
};

// The Linux implementation. Tests derive from it and override RunSystemctl
// or SystemdRunning to keep the real system out.
class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(SystemdOptions options) : options_(std::move(options)) {}
  bool Install(const std::string& executable_path) override;
  bool Uninstall() override;
  bool Notify(const std::string& assignments) override;

  const SystemdOptions& options() const { return options_; }
  std::string UnitPath() const { return options_.unit_dir + "/" + kUnitFileName; }

 protected:
  // Runs systemctl with args (without argv[0]) directly, never through a
  // shell, and waits for it. True when it exits with status 0; otherwise
  // false with the last error set.
  virtual bool RunSystemctl(const std::vector<std::string>& args);
  // True while systemd is the running service manager.
  virtual bool SystemdRunning();

 private:
  SystemdOptions options_;
};

// Service control for this process: the unit directory of ProcessSettings()
// and the NOTIFY_SOCKET of the environment. Never null; lives for the whole
// process. Call after ProcessSettings() has succeeded.
ServiceControl* DefaultServiceControl();

}  // namespace quelor::platform
