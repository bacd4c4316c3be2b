/*
 * Moves bytes between two in-memory buffers and one non-blocking TCP socket, so that every wait
 * happens in poll() under a deadline and not inside connect, send or recv. Outgoing bytes collect
 * in outbox_ until Flush writes them; incoming ones are appended to inbox_ by Fill, which Receive
 * repeats until enough are there for the caller to view and Take. Open must succeed before either
 * direction works. Failures on an open socket go through Fail, which drops both buffers, so a
 * later Open starts with no leftovers from the lost stream.
 */
#include "client/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace quelor::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes collected before the queue is handed to the socket.
constexpr size_t kSendBufferBytes = 64 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

// The end of one wait bounded by timeout; none for a zero timeout.
std::optional<Clock::time_point> DeadlineAfter(milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return Clock::now() + timeout;
}

// Sole owner of a descriptor, with -1 for none. It closes the socket on each early return while
// connecting; moving from it leaves -1 behind, so no descriptor is closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// Milliseconds left until the deadline, for poll(); -1 without a deadline.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  // poll() takes a negative timeout as waiting without limit, so an expired deadline has to become
  // 0 below and not a negative number.
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The clamp keeps a very long wait from overflowing poll()'s int. Fractions of a millisecond
  // were cut off above: 1.9 ms left polls for 1 ms.
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// Polls one descriptor for events until the deadline, retrying on EINTR.
// Returns the revents, 0 on timeout, -1 on failure (errno set).
int PollFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    // poll() can also report POLLERR or POLLHUP, which were not asked for. Callers learn the
    // actual error from their next socket call.
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// One non-blocking connect attempt to one address, bounded by the deadline.
// Returns the connected socket, or an invalid one with err set.
Fd ConnectOne(const addrinfo& ai, Clock::time_point deadline, int& err) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) {
    err = errno;
    return Fd();
  }
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  // With EINPROGRESS or EINTR the connection attempt goes on in the background, so it is waited
  // for below and connect is not called again.
  if (errno != EINPROGRESS && errno != EINTR) {
    // Saved before the return, because destroying fd calls close(), which may change errno.
    err = errno;
    return Fd();
  }
  const int revents = PollFor(fd.get(), POLLOUT, deadline);
  if (revents == 0) {
    err = ETIMEDOUT;
    return Fd();
  }
  if (revents < 0) {
    err = errno;
    return Fd();
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // A writable socket only means the attempt has finished. SO_ERROR tells whether it succeeded (0)
  // or why it failed.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    err = errno;
    return Fd();
  }
  if (so_error != 0) {
    err = so_error;
    return Fd();
  }
  return fd;
}

}  // namespace

Connection::~Connection() { Close(); }

void Connection::Open(const std::string& host, uint16_t port, milliseconds connect_timeout) {
  Close();
  const auto deadline = Clock::now() + connect_timeout;
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    throw ClientError(ErrorKind::kConnectFailed, "cannot resolve " + host + ": " +
                                                     (rc == EAI_SYSTEM ? ErrnoText(errno)
                                                                       : ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  // Reported only if the list holds no address; otherwise the last failed attempt or the expired
  // deadline replaces it.
  int err = ECONNREFUSED;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) {
      err = ETIMEDOUT;
      break;
    }
    Fd connected = ConnectOne(*ai, deadline, err);
    if (connected.get() >= 0) {
      // Commands are small writes that must go out at once.
      const int one = 1;
      ::setsockopt(connected.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Ownership passes to the Connection here; without Release, the destructor of connected
      // would close the socket just opened.
      fd_ = connected.Release();
      return;
    }
  }
  throw ClientError(ErrorKind::kConnectFailed, "cannot connect to " + where + ": " + ErrnoText(err));
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inbox_.clear();
  outbox_.clear();
}

void Connection::Fail(ErrorKind kind, const std::string& message) {
  // The caller's message is already built, so an errno text in it is not affected by the close().
  Close();
  throw ClientError(kind, message);
}

void Connection::RequireOpen() const {
  if (fd_ < 0) throw ClientError(ErrorKind::kClosed, "the connection is closed");
}

void Connection::Queue(std::string_view bytes) {
  outbox_.append(bytes);
  // The whole queue goes out, not just 64 KiB of it: with 60000 bytes waiting, adding 6000 makes
  // 66000, past the 65536 limit, and all 66000 are sent.
  if (outbox_.size() >= kSendBufferBytes) Flush();
}

void Connection::Flush() {
  RequireOpen();
  size_t sent = 0;
  const auto deadline = DeadlineAfter(read_timeout_);
  while (sent < outbox_.size()) {
    // send may accept only part of the data, so sent marks where the next call resumes.
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd_, outbox_.data() + sent, outbox_.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int revents = PollFor(fd_, POLLOUT, deadline);
      if (revents == 0) {
        Fail(ErrorKind::kTimeout, "the service took nothing within " +
                                      std::to_string(read_timeout_.count()) + " ms");
      }
      if (revents < 0) Fail(ErrorKind::kClosed, "waiting for the service failed: " + ErrnoText(errno));
      continue;
    }
    Fail(ErrorKind::kClosed, "sending to the service failed: " + ErrnoText(n < 0 ? errno : EPIPE));
  }
  outbox_.clear();
}

// Returns at once, without touching the socket, when inbox_ already holds n bytes. More than n may
// arrive; the surplus stays for later calls.
void Connection::Receive(size_t n) {
  while (inbox_.size() < n) Fill();
}

// The remaining bytes move to the front, so views obtained earlier from received() are no longer
// valid.
void Connection::Take(size_t n) { inbox_.erase(0, n); }

void Connection::Fill() {
  RequireOpen();
  // Set once before the loop, so interrupted or empty wakeups do not extend this wait. The next
  // Fill gets a full timeout again.
  const auto deadline = DeadlineAfter(read_timeout_);
  for (;;) {
    const int revents = PollFor(fd_, POLLIN, deadline);
    if (revents == 0) {
      Fail(ErrorKind::kTimeout, "no answer from the service within " +
                                    std::to_string(read_timeout_.count()) + " ms");
    }
    if (revents < 0) Fail(ErrorKind::kClosed, "waiting for the service failed: " + ErrnoText(errno));
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      inbox_.append(buf, static_cast<size_t>(n));
      // Any amount is enough to return. One call adds at most 16384 bytes, so receiving 20000 into
      // an empty inbox_ takes at least two.
      return;
    }
    if (n == 0) Fail(ErrorKind::kClosed, "the service closed the connection");
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    Fail(ErrorKind::kClosed, "the connection broke: " + ErrnoText(errno));
  }
}

}  // namespace quelor::client
