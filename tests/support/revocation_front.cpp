/*
 * Passes HTTP requests through a gate that counts them and then forwards, delays, hangs or drops
 * them by the current mode. Two mutexes divide the work: control_mu_ covers starting, stopping and
 * swapping the listener for a bare bound socket, while mu_ guards the mode, delay and counts that
 * handler threads read. Where both are needed control_mu_ is taken first, and mu_ is released
 * before the server is stopped, because handlers need mu_ to finish. Changes bump generation_ and
 * notify changed_, which makes waiting handlers decide again.
 */
#include "support/revocation_front.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/loopback.h"

namespace quelor::testing {

RevocationFront::RevocationFront(LoopbackHttpServer::Handler inner)
    : inner_(std::move(inner)), server_([this](const HttpRequest& req) { return Handle(req); }) {}

RevocationFront::~RevocationFront() { Stop(); }

namespace {

// A socket bound to 127.0.0.1:port and not listening: it holds the port
// while connections to it are refused. -1 when the port cannot be bound.
int HoldPort(uint16_t port, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Lets the bind succeed although connections of the server that just had the port may linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "cannot hold 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port the kernel chose when HoldPort was given 0; otherwise the port asked for.
uint16_t BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

bool RevocationFront::Start(uint16_t port, std::string* error) {
  std::lock_guard<std::mutex> control(control_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clears what an earlier Stop left, or Handle would close the requests of a restarted front.
    // The lock ends with this block because mode() takes the same non-recursive mutex.
    stopping_ = false;
  }
  if (mode() == Mode::kRefuse) {
    port_holder_ = HoldPort(port, error);
    if (port_holder_ < 0) return false;
    port_ = BoundPort(port_holder_);
    return true;
  }
  if (!server_.Start(port, error)) return false;
  port_ = server_.port();
  return true;
}

void RevocationFront::Stop() {
  std::lock_guard<std::mutex> control(control_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Without the bump, requests waiting in Handle would find their predicate still false and
    // sleep on.
    ++generation_;
  }
  changed_.notify_all();
  server_.Stop();
  if (port_holder_ >= 0) ::close(port_holder_);
  port_holder_ = -1;
}

bool RevocationFront::SetMode(Mode mode, std::string* error) {
  std::lock_guard<std::mutex> control(control_mu_);
  Mode before;
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = mode_;
    mode_ = mode;
    ++generation_;
    // port_ keeps its value after Stop, so stopping_ is needed to tell a stopped front from a
    // running one; port_ is 0 before the first successful Start.
    running = port_ != 0 && !stopping_;
  }
  changed_.notify_all();
  // Only a move into or out of kRefuse touches the listener. From kForward to kHang, say, the new
  // mode_ and the wake-up are enough.
  if (!running || (before == Mode::kRefuse) == (mode == Mode::kRefuse)) return true;
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (mode == Mode::kRefuse) {
    // Requests in progress see kRefuse and close; then the port is held
    // without a listener.
    server_.Stop();
    // The same port is taken again, so addresses already given to clients or written into
    // certificates stay good.
    port_holder_ = HoldPort(port_, error);
    return port_holder_ >= 0;
  }
  // The held port is given up before the server binds it.
  if (port_holder_ >= 0) ::close(port_holder_);
  port_holder_ = -1;
  return server_.Start(port_, error);
}

RevocationFront::Mode RevocationFront::mode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mode_;
}

void RevocationFront::SetDelay(std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    delay_ = delay;
    ++generation_;
  }
  changed_.notify_all();
}

int RevocationFront::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return all_;
}

int RevocationFront::ocsp_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_;
}

int RevocationFront::crl_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gets_;
}

int RevocationFront::requests_for(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = per_path_.find(path);
  return it == per_path_.end() ? 0 : it->second;
}

int RevocationFront::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

// waiting_ is left alone: it counts requests still inside Handle, which will decrement it when
// they wake.
void RevocationFront::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  all_ = posts_ = gets_ = 0;
  per_path_.clear();
}

HttpResponse RevocationFront::Handle(const HttpRequest& req) {
  // Taken before the lock, so time spent waiting for mu_ counts towards the delay.
  const auto arrived = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  ++all_;
  if (req.method == "POST") ++posts_;
  if (req.method == "GET") ++gets_;
  ++per_path_[req.path];
  HttpResponse closed;
  closed.close = true;
  // Each change of mode or delay (or a stop) wakes the waiting requests,
  // which then follow what holds now; a delay counts from the arrival.
  for (;;) {
    if (stopping_) return closed;
    // Read under the lock that wait releases atomically, so a change cannot slip in between
    // unseen. Comparing generations rather than modes also notices a switch there and back.
    const uint64_t seen = generation_;
    const auto changed = [&] { return generation_ != seen; };
    switch (mode_) {
      case Mode::kClose:
      case Mode::kRefuse:
        return closed;
      case Mode::kHang:
        ++waiting_;
        changed_.wait(lock, changed);
        --waiting_;
        // Continues the outer loop, which looks at stopping_ and mode_ afresh; the break below
        // leaves only the switch.
        continue;
      case Mode::kForward:
        break;
    }
    ++waiting_;
    // The result is true for a change and false when the time is up. With a delay of 500 ms cut to
    // 300 ms at 200 ms, the request loops and waits 100 ms more; cut to 100 ms, it goes on at
    // once, as that deadline has passed.
    const bool woken = changed_.wait_until(lock, arrived + delay_, changed);
    --waiting_;
    if (woken) continue;
    break;
  }
  // The inner handler runs unlocked, or a slow one would hold up the other requests, the counters
  // and SetMode.
  lock.unlock();
  return inner_(req);
}

}  // namespace quelor::testing
