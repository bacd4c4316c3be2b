// The event log: error and information entries of the service and of the
// process.
//
// On Linux an entry is one syslog message (facility daemon, priority error,
// warning or info) whose identifier is the entry's source. Unless the process
// runs under systemd, whose journal already holds syslog, every entry is also
// written as one line, the source, ": ", the message: an error or a warning
// to standard error, an information entry to standard output.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quelor::platform {

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one error entry whose whole text is message, under the given
  // source (the service name, or the executable's file name). Thread-safe.
  // Best effort: a log that cannot be written is not reported to the caller.
  virtual void ReportError(const std::string& source, const std::string& message) = 0;
  // Writes one warning entry: a setting that leaves the service running but
  // unable to do its work (no trusted root at all), alike. A log without
  // warnings of its own keeps it as an error.
  virtual void ReportWarning(const std::string& source, const std::string& message) { ReportError(source, message); }
  // Writes one information entry (the service listening, a reload done),
  // alike. A log that keeps only errors ignores it.
  virtual void ReportInfo(const std::string& source, const std::string& message) {
    (void)source;
    (void)message;
  }
};

// syslog, plus standard error or output when also_stderr is set. Thread-safe; entries
// from different threads never interleave within a line.
class SyslogEventLog : public EventLog {
 public:
  explicit SyslogEventLog(bool also_stderr) : also_stderr_(also_stderr) {}
  void ReportError(const std::string& source, const std::string& message) override;
  void ReportWarning(const std::string& source, const std::string& message) override;
  void ReportInfo(const std::string& source, const std::string& message) override;

 private:
  void Write(int priority, int fd, const std::string& source, const std::string& message);

  const bool also_stderr_;
  std::mutex mu_;  // openlog's identifier is process-wide state
};

// The process's event log: syslog, and standard error unless the process was
// started by systemd. Never null; lives for the whole process.
EventLog* DefaultEventLog();

}  // namespace quelor::platform
