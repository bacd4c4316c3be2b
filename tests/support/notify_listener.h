// A datagram socket standing in for systemd's notify socket in tests.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

namespace quelor::testing {

class NotifyListener {
 public:
  // name: a path, or "@..." for the abstract namespace. Receive waits at most
  // wait for a datagram.
  explicit NotifyListener(const std::string& name, std::chrono::seconds wait = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || name.empty() || name.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  // The next datagram, or "<nothing>" when none came in time.
  std::string Receive() {
    char buf[4096];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    return got < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(got));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace quelor::testing
