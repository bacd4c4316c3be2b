#include "platform/os/event_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/service_control.h"

namespace quelor::platform {

void SyslogEventLog::ReportError(const std::string& source, const std::string& message) {
  Write(LOG_ERR, STDERR_FILENO, source, message);
}

void SyslogEventLog::ReportWarning(const std::string& source, const std::string& message) {
  Write(LOG_WARNING, STDERR_FILENO, source, message);
}

void SyslogEventLog::ReportInfo(const std::string& source, const std::string& message) {
  Write(LOG_INFO, STDOUT_FILENO, source, message);
}

void SyslogEventLog::Write(int priority, int fd, const std::string& source, const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  // syslog keeps the identifier pointer until closelog, so open and close
  // around each entry while source is alive.
  ::openlog(source.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(LOG_DAEMON | priority, "%s", message.c_str());
  ::closelog();
  if (also_stderr_) {
    std::string line = source + ": " + message + "\n";
    const char* p = line.data();
    size_t left = line.size();
    // One write per line where the pipe allows it, so lines stay whole.
    while (left > 0) {
      ssize_t put = ::write(fd, p, left);
      if (put < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += put;
      left -= static_cast<size_t>(put);
    }
  }
}

EventLog* DefaultEventLog() {
  static SyslogEventLog* log = new SyslogEventLog(!StartedByServiceManager());  // never destroyed
  return log;
}

}  // namespace quelor::platform
