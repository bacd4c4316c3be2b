/*
 * Runs programs as children of the test with their output captured in temporary files, starts the
 * service executable that way, and speaks to it over loopback TCP. ServiceProcess builds arguments
 * and environment, hands them to a ChildProcess, then waits until the console text names the port
 * and a connection succeeds. RunProgram uses the same ChildProcess for one bounded run. A child's
 * end is recorded once, as its exit status, and the process number is not signalled after that.
 * TestClient keeps received bytes in one buffer that its read methods share, so what one call
 * leaves over serves the next.
 */
#include "support/file_bytes.h"
#include "support/service_process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/os/unique_fd.h"
#include "support/loopback.h"

extern char** environ;

namespace quelor::testing {

namespace {

using Clock = std::chrono::steady_clock;

using quelor::platform::UniqueFd;

// An empty path means that no capture file was made yet, which reads as no output.
std::string ReadFileText(const std::string& path) { return path.empty() ? std::string() : ReadFileBytes(path); }

// A new empty file in the temporary directory; its path, or "" on failure.
std::string MakeCaptureFile(const char* what) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/quelor-test-" + what + "-XXXXXX";
  // mkstemp writes the chosen name over the XXXXXX, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  ::close(fd);
  return std::string(name.data());
}

// Clamped at 0 because poll takes a negative timeout as "wait forever": a deadline 30 ms past
// gives 0, a single look without waiting.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Connects a new socket to 127.0.0.1:port within the bound. The socket, or
// -1.
int ConnectLoopback(uint16_t port, milliseconds bound) {
  // Non-blocking only while connecting, so that poll can bound the wait.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return -1;
  sockaddr_in addr = LoopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(bound.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    // POLLOUT also comes when the connect has failed; SO_ERROR tells a connection from a refusal.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  }
  // Back to blocking mode: TestClient::Send relies on send waiting for room instead of failing
  // with EAGAIN.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

}  // namespace

std::string ServiceExecutablePath() { return std::string(QUELOR_BINARY_DIR) + "/bin/quelor-service"; }

// Binding port 0 lets the kernel choose; getsockname then tells which port it was. The socket
// closes on return, so the port is free again but not reserved. 0 on failure.
uint16_t FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Takes the port on every IPv4 address and keeps it until destruction. port_ is set only when
// bind, listen and getsockname all succeed; it comes from getsockname, so a request for port 0
// yields the real number.
PortHolder::PortHolder(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries at least once, even with a bound of zero, and closes the connection that succeeds: the
// listener sees one that sends nothing.
bool WaitUntilAccepting(uint16_t port, milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    int fd = ConnectLoopback(port, milliseconds(200));
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::string ExitStatus::ToString() const {
  return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
}

// ---------------------------------------------------------------------------

ChildProcess::~ChildProcess() {
  // The child must have ended before its capture files are unlinked.
  Kill();
  if (!stdout_path_.empty()) ::unlink(stdout_path_.c_str());
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
}

// May be called again on the same object once the earlier child's end has been recorded by
// Running, Wait or Kill. True means only that fork succeeded: a failed exec shows later as exit
// code 127.
bool ChildProcess::Start(const ProcessOptions& options) {
  if (pid_ > 0 && !status_) {
    error_ = "child already running";
    return false;
  }
  if (::access(options.path.c_str(), X_OK) != 0) {
    error_ = "not executable: " + options.path + ": " + std::strerror(errno);
    return false;
  }
  // Made once and reused by later starts; the O_TRUNC below empties them, so the texts are those
  // of the latest run.
  if (stdout_path_.empty()) stdout_path_ = MakeCaptureFile("out");
  if (stderr_path_.empty()) stderr_path_ = MakeCaptureFile("err");
  if (stdout_path_.empty() || stderr_path_.empty()) {
    error_ = "cannot create capture files";
    return false;
  }

  // Everything the child needs is prepared before fork: only async-signal
  // safe calls happen between fork and exec.
  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.empty() ? options.path : options.argv0);
  for (const auto& a : options.args) argv_text.push_back(a);
  // Inherited variables that are to be unset or replaced are left out first, then options.env is
  // appended. With A=0 inherited and A=1 in options.env the child gets only A=1; a name in both
  // lists ends up set.
  std::set<std::string> replaced(options.unset_env.begin(), options.unset_env.end());
  for (const auto& [name, value] : options.env) replaced.insert(name);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!replaced.count(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  // These point into the strings of argv_text and env_text, which must not change or grow from
  // here until exec.
  std::vector<char*> argv, envp;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  UniqueFd out(::open(stdout_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  UniqueFd err(::open(stderr_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (out.get() < 0 || err.get() < 0 || in.get() < 0) {
    error_ = "cannot open capture files";
    return false;
  }
  rlimit files{};
  if (options.descriptor_limit) files.rlim_cur = files.rlim_max = static_cast<rlim_t>(*options.descriptor_limit);
  // Taken before fork, for the child to compare with its own parent.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The child dies with the test process, so a crashed test leaves no
    // service behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before prctl took effect, no death signal will come; the changed
    // parent shows it.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask and ignored signals both survive exec, so the child would otherwise
    // inherit the test's and might not react to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) ::signal(sig, SIG_DFL);
    if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) ::_exit(127);
    // Soft and hard limit alike, and in the child only; the test process keeps its own.
    if (options.descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
    ::execve(options.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  status_.reset();
  error_.clear();
  return true;
}

void ChildProcess::Reap(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  status_ = s;
}

// Also collects the child: the first call after its end records the status, and later calls answer
// from that without another waitpid.
bool ChildProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int wstatus = 0;
  pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
  if (got == pid_) {
    Reap(wstatus);
    return false;
  }
  return got == 0;
}

// Running comes first so that a child already collected, whose process number may belong to
// another process by now, gets no signal.
bool ChildProcess::Signal(int sig) {
  if (!Running()) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> ChildProcess::Wait(milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + bound;
  for (;;) {
    // Checked before the deadline, so a child that has already ended gives its status even with a
    // bound of zero.
    if (!Running()) return status_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void ChildProcess::Kill() {
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  pid_t got;
  // Blocks until the killed child is collected, so that status() is set afterwards, normally to
  // signal 9.
  do {
    got = ::waitpid(pid_, &wstatus, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) Reap(wstatus);
}

std::string ChildProcess::StdoutText() const { return ReadFileText(stdout_path_); }
std::string ChildProcess::StderrText() const { return ReadFileText(stderr_path_); }

ProgramResult RunProgram(const ProcessOptions& options, milliseconds bound) {
  ProgramResult result;
  ChildProcess child;
  if (!child.Start(options)) {
    // A program that could not be started reports the reason as its error output, with the default
    // status.
    result.err = child.error();
    return result;
  }
  auto status = child.Wait(bound);
  if (!status) {
    result.timed_out = true;
    child.Kill();
    status = child.status();
  }
  if (status) result.status = *status;
  // Read here because the destructor of child unlinks the files.
  result.out = child.StdoutText();
  result.err = child.StderrText();
  return result;
}

// ---------------------------------------------------------------------------

ServiceProcess::ServiceProcess(ServiceOptions options) : options_(std::move(options)) {}

bool ServiceProcess::Start() {
  const bool pick_port = options_.port == 0;
  // Only a port picked here can be swapped for another; a port the test asked for gets one
  // attempt.
  const int attempts = pick_port ? 4 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    port_ = pick_port ? FreePort() : options_.port;
    if (port_ == 0) {
      error_ = "no free port";
      return false;
    }
    ProcessOptions p;
    p.path = options_.executable.empty() ? ServiceExecutablePath() : options_.executable;
    p.args.push_back("/CONSOLE");
    for (const auto& a : options_.extra_args) p.args.push_back(a);
    // Metrics are off unless the test asks for them: the default address is
    // one fixed port, which the services of concurrent tests would contend
    // for.
    p.env.emplace_back("QUELOR_METRICS_ADDRESS", "");
    for (const auto& e : options_.env) {
      // Overwrites the front entry, the empty default added above, so that the name occurs once.
      if (e.first == "QUELOR_METRICS_ADDRESS") p.env.front().second = e.second;
      else p.env.push_back(e);
    }
    p.env.emplace_back("QUELOR_PORT", std::to_string(port_));
    // A test's service keeps revocation answers in memory only unless the
    // test names a directory: none shares the host's default one.
    if (std::none_of(p.env.begin(), p.env.end(),
                     [](const auto& v) { return v.first == "QUELOR_REVOCATION_CACHE_DIR"; })) {
      p.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", "");
    }
    p.descriptor_limit = options_.descriptor_limit;
    if (!child_.Start(p)) {
      error_ = child_.error();
      return false;
    }
    // Without the wait, a service that fails at startup is not noticed here.
    if (!options_.wait_until_accepting) return true;

    // The service names its port on its console once it listens there. A
    // connection alone proves nothing: another process may have taken the
    // port between FreePort and the service's bind, and accept it.
    std::string address = "0.0.0.0";
    for (const auto& e : p.env) {
      if (e.first == "QUELOR_LISTEN_ADDRESS") address = e.second;
    }
    // The closing ";" ends the number: port 808 does not match a line that names 8080.
    const std::string listening = "Listening on " + address + ":" + std::to_string(port_) + ";";
    // Counted anew for each attempt.
    auto deadline = Clock::now() + options_.start_bound;
    bool accepting = false;
    while (Clock::now() < deadline) {
      if (!child_.Running()) break;
      if (child_.StdoutText().find(listening) != std::string::npos) {
        int fd = ConnectLoopback(port_, milliseconds(200));
        if (fd >= 0) {
          ::close(fd);
          accepting = true;
          break;
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (accepting) return true;
    // Still running means that the bound ran out; this is not retried, unlike a port found in use.
    if (child_.Running()) {
      child_.Kill();
      error_ = "service did not accept connections within the bound; stderr: " + child_.StderrText();
      return false;
    }
    std::string err = child_.StderrText();
    error_ = "service ended (" + (child_.status() ? child_.status()->ToString() : std::string("?")) +
             ") before accepting; stderr: " + err;
    // Another process took the port between FreePort and the bind: retry.
    if (!(pick_port && err.find("already in use") != std::string::npos)) return false;
  }
  return false;
}

// ---------------------------------------------------------------------------

TestClient::~TestClient() { Close(); }

bool TestClient::Connect(uint16_t port, milliseconds bound) {
  // Drops the bytes of an earlier connection, which would otherwise be read as the new one's.
  Close();
  fd_ = ConnectLoopback(port, bound);
  status_ = fd_ >= 0 ? Status::kOk : Status::kError;
  return fd_ >= 0;
}

void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool TestClient::Send(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test. send may take only part of the data; the loop sends the rest.
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      status_ = Status::kError;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Waits for input and appends the result of one recv to buffer_. On false, status_ tells timeout,
// close and error apart, and the bytes already buffered stay. Even past the deadline poll looks
// once, so data that is waiting is still read.
bool TestClient::Fill(Clock::time_point deadline) {
  if (fd_ < 0) {
    status_ = Status::kError;
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, MillisLeft(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    status_ = Status::kTimeout;
    return false;
  }
  if (ready < 0) {
    status_ = Status::kError;
    return false;
  }
  char buf[65536];
  ssize_t got;
  do {
    got = ::recv(fd_, buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    buffer_.append(buf, static_cast<size_t>(got));
    status_ = Status::kOk;
    return true;
  }
  // A reset counts as the peer closing the connection.
  status_ = (got == 0 || errno == ECONNRESET || errno == EPIPE) ? Status::kClosed : Status::kError;
  return false;
}

// Returns the line with its line feed, from the buffer first: when "A\r\nB\r\n" arrives at once,
// the second call needs no socket read. An unfinished line stays buffered when the wait fails.
std::optional<std::string> TestClient::ReadRawLine(milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      status_ = Status::kOk;
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> TestClient::ReadLine(milliseconds bound) {
  auto line = ReadRawLine(bound);
  if (!line) return line;
  // Removes the line feed and at most one carriage return: "OK\r\n" gives "OK", and "\n" an empty
  // line rather than no value.
  line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

// Takes exactly n bytes and leaves the rest buffered; with too few in time, nothing is consumed.
std::optional<std::string> TestClient::ReadExactly(size_t n, milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (buffer_.size() < n) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  status_ = Status::kOk;
  return out;
}

std::optional<std::string> TestClient::ReadUntilEof(milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (Fill(deadline)) {
  }
  // Only a close counts as the end. After a timeout the bytes so far stay in buffer_; a peer that
  // closes without sending gives an empty string, not nullopt.
  if (status_ != Status::kClosed) return std::nullopt;
  std::string out;
  out.swap(buffer_);
  return out;
}

// Discards whatever arrives while waiting, including bytes buffered before the call.
bool TestClient::WaitClosed(milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (Fill(deadline)) buffer_.clear();
  buffer_.clear();
  return status_ == Status::kClosed;
}

}  // namespace quelor::testing
