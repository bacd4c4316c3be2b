/*
 * Runs a child process with its standard streams on pipes and collects what it writes. RunTool
 * prepares the argument and environment arrays, forks, and then feeds the input and drains both
 * outputs in one poll loop until the outputs close or the time is up; after that it reaps the
 * child and turns its status into a RunResult. One loop does all three because writing the whole
 * input first could block for good against a child that is itself blocked on a full output pipe.
 * TempDir stands apart from this and ties a directory to the life of an object.
 */
#include "support/client_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quelor::client::testing {

std::string RunResult::Describe() const {
  // The timeout is tested first because a child killed for it normally also carries signal 9.
  std::string what = timed_out ? "timed out"
                     : exit_code >= 0 ? "exit " + std::to_string(exit_code)
                                      : "signal " + std::to_string(signal);
  return what + "; stderr: " + err;
}

namespace {

// write() without SIGPIPE: a tool that exits before reading all of its input
// closes the pipe, and the signal would end the whole test process. The
// signal is blocked on this thread for the write, and one it raised is taken
// before the mask is restored; the write then fails with EPIPE.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, size);
  // The calls below may change errno, and RunTool tests it for EAGAIN and EINTR.
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

RunResult RunTool(const std::string& path, const std::vector<std::string>& args,
              const std::string& stdin_bytes,
              const std::vector<std::pair<std::string, std::string>>& env,
              std::chrono::milliseconds bound) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Without O_CLOEXEC the child would keep a write end of its own input pipe and never see the end
  // of its input. The copies dup2 makes do not carry the flag, so descriptors 0, 1 and 2 survive
  // the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change until the fork.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment is built before fork: the child of a threaded process
  // should do no more than dup2 and exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited variable that env also names is dropped, so the child sees one entry for it,
    // with the value from env.
    for (const auto& kv : env) replaced = replaced || kv.first == name;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  static constexpr char kExecFailed[] = "exec failed\n";

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve has failed; the caller then sees exit code 127 and this text in
    // err. _exit skips the exit handlers and stream buffers inherited from the parent.
    [[maybe_unused]] ssize_t ignored = ::write(2, kExecFailed, sizeof kExecFailed - 1);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_bytes.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // End of file on both outputs ends the loop; it can come only because the parent closed its own
  // copies of the write ends above.
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors and leaves their revents at 0, so streams already closed can
    // stay in the array.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      // The pipe is nonblocking, so a large input goes in pieces as the child reads it, each round
      // going on from written.
      const ssize_t n = WriteWithoutSigpipe(in_fd, stdin_bytes.data() + written, stdin_bytes.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A child that stops reading its input ends the feeding but not the run; its output is still
      // collected.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_bytes.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  // Descriptors are left open here after a timeout, or when the child closed its outputs before
  // taking all its input.
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelor-client-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal there instead of throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = File(name);
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace quelor::client::testing
