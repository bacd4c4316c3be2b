// Test support for end-to-end tests: a child process with captured output
// (the real quelor-service or any other program), free loopback ports and a
// small blocking TCP client.
//
// Everything here is for tests only. Nothing is left behind: a child still
// running when its object is destroyed is killed and reaped, and its output
// files are removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelor::testing {

using std::chrono::milliseconds;

// The path of the service executable of this build tree.
std::string ServiceExecutablePath();

// A TCP port that nothing is bound to on any IPv4 address right now (asked
// from the kernel by binding port 0 on 0.0.0.0). 0 when none could be had.
// Another process may take it before the caller binds it.
uint16_t FreePort();

// Holds a port: a socket bound to 0.0.0.0 at the port (0: one the system
// picks) and listening, until destroyed. Nothing is accepted.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port = 0);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  // The held port; 0 when binding failed.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// True when a connection to 127.0.0.1:port is accepted within the bound.
bool WaitUntilAccepting(uint16_t port, milliseconds bound);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); code holds its status
  int code = -1;
  int signal = 0;       // the signal that ended it, when !exited
  // "exit 1", "signal 9"; for failure messages.
  std::string ToString() const;
};

struct ProcessOptions {
  std::string path;                                         // executable
  std::vector<std::string> args;                            // without argv[0]
  std::vector<std::pair<std::string, std::string>> env;     // set or replaced
  // Removed from the inherited environment. By default the variables that
  // would make the child believe it runs under systemd.
  std::vector<std::string> unset_env = {"NOTIFY_SOCKET", "INVOCATION_ID"};
  std::string argv0;                                        // default: path
  // The child's RLIMIT_NOFILE, soft and hard, set before the exec; nothing:
  // the test process's limits.
  std::optional<uint64_t> descriptor_limit;
};

// One child process with stdout and stderr captured in files. Not
// thread-safe; use from one test thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills (SIGKILL) and reaps a child that is still running; removes the
  // capture files.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child. False (with error() set) when it could not be started,
  // including when the executable does not exist.
  bool Start(const ProcessOptions& options);

  pid_t pid() const { return pid_; }
  // True while the child has not been reaped.
  bool Running();
  // Sends a signal. False when the child is gone.
  bool Signal(int sig);
  // Waits until the child ends, at most the bound. Nothing on timeout (the
  // child keeps running).
  std::optional<ExitStatus> Wait(milliseconds bound);
  // The status once the child has been reaped.
  std::optional<ExitStatus> status() const { return status_; }
  // Kills and reaps the child if it is still running.
  void Kill();

  // Everything the child has written so far.
  std::string StdoutText() const;
  std::string StderrText() const;
  const std::string& error() const { return error_; }

 private:
  void Reap(int wstatus);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string stdout_path_, stderr_path_;
  std::string error_;
};

// Runs a program to its end (bounded) and returns its status and output.
struct ProgramResult {
  ExitStatus status;
  bool timed_out = false;  // killed because it did not end within the bound
  std::string out, err;
};
ProgramResult RunProgram(const ProcessOptions& options, milliseconds bound = milliseconds(20000));

// The real service in console mode on a free port.
struct ServiceOptions {
  // Extra variables. QUELOR_METRICS_ADDRESS is set empty (metrics off)
  // unless given here.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> extra_args;                   // behind /CONSOLE
  uint16_t port = 0;                 // 0: pick a free port (QUELOR_PORT is set to it)
  bool wait_until_accepting = true;  // Start waits until the port accepts
  milliseconds start_bound = milliseconds(20000);
  std::string executable;            // default: ServiceExecutablePath()
  std::optional<uint64_t> descriptor_limit;  // as ProcessOptions::descriptor_limit
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options = {});
  // Kills the service if it is still running.
  ~ServiceProcess() = default;

  // Starts "quelor-service /CONSOLE" with QUELOR_PORT set and, unless told
  // otherwise, waits until it accepts connections. When the port was picked
  // here and the service lost it to another process, tries again with
  // another port. False (with error() set, stderr included) on failure.
  bool Start();

  uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  bool Running() { return child_.Running(); }
  // Asks the service to stop (SIGTERM by default).
  bool Stop(int sig = 15) { return child_.Signal(sig); }
  bool Signal(int sig) { return child_.Signal(sig); }
  std::optional<ExitStatus> Wait(milliseconds bound) { return child_.Wait(bound); }
  void Kill() { child_.Kill(); }
  std::string StdoutText() const { return child_.StdoutText(); }
  std::string StderrText() const { return child_.StderrText(); }
  const std::string& error() const { return error_; }
  ChildProcess& child() { return child_; }

 private:
  ServiceOptions options_;
  uint16_t port_ = 0;
  ChildProcess child_;
  std::string error_;
};

// A blocking TCP client to 127.0.0.1 with bounded reads. Not thread-safe.
class TestClient {
 public:
  // Why the last read returned nothing.
  enum class Status { kOk, kClosed, kTimeout, kError };

  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:port. False when refused or not accepted in time.
  bool Connect(uint16_t port, milliseconds bound = milliseconds(5000));
  bool connected() const { return fd_ >= 0; }
  // Sends all bytes. False when the connection is gone.
  bool Send(std::string_view data);
  // The next line without its line end: the bytes before the next LF, with
  // one CR in front of the LF removed. Nothing on timeout or when the
  // connection closed first (status() says which).
  std::optional<std::string> ReadLine(milliseconds bound = milliseconds(10000));
  // The next line with its LF (and CR, if any), as received.
  std::optional<std::string> ReadRawLine(milliseconds bound = milliseconds(10000));
  // Exactly n bytes.
  std::optional<std::string> ReadExactly(size_t n, milliseconds bound = milliseconds(10000));
  // Every byte until the peer closes the connection. Nothing on timeout.
  std::optional<std::string> ReadUntilEof(milliseconds bound = milliseconds(10000));
  // True when the peer closes (or resets) the connection within the bound;
  // bytes that arrive before are discarded.
  bool WaitClosed(milliseconds bound = milliseconds(10000));
  // Bytes received but not yet read.
  const std::string& buffered() const { return buffer_; }
  Status status() const { return status_; }
  void Close();

 private:
  // Reads more bytes into buffer_ before the deadline. False on
  // close/timeout/error (status_ set).
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  Status status_ = Status::kOk;
};

}  // namespace quelor::testing
