#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "support/loopback.h"

namespace quelor::testing {

namespace {

constexpr int kIoTimeoutMs = 5000;  // a silent client is dropped after this
constexpr size_t kMaxRequestBytes = 1 << 20;

// Waits for fd to be readable (or writable); false when wake_fd fires or the
// wait times out.
bool WaitFor(int fd, short events, int wake_fd, int timeout_ms) {
  pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // When both descriptors are ready the wake-up wins, so a stopping server takes on no more
    // work.
    if (p[1].revents) return false;
    return true;
  }
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

bool LoopbackHttpServer::Start(uint16_t port, std::string* error) {
  // Ends an earlier run first, so Start can be called again on the same object; with nothing
  // running, Stop does nothing.
  Stop();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Lets the port be bound again while connections of an earlier server on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = LoopbackAddress(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, so that a start with port 0 yields the port the system picked.
  port_ = ntohs(addr.sin_port);
  // Has to exist before the thread starts, since Serve polls it from its first wait.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void LoopbackHttpServer::Stop() {
  if (thread_.joinable()) {
    // Nothing reads the eventfd, so this one write stays visible to every thread that polls it.
    // The accept thread is joined before Reap, so no connection can be added after the last sweep,
    // and the descriptors are closed only when no thread uses them.
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  Reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void LoopbackHttpServer::Serve() {
  for (;;) {
    if (!WaitFor(listen_fd_, POLLIN, wake_fd_, -1)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Clears ended connections at each new one, so they do not pile up over a long run.
    Reap(false);
    auto conn = std::make_unique<Connection>();
    Connection* c = conn.get();
    std::lock_guard<std::mutex> lock(connections_mu_);
    connections_.push_back(std::move(conn));
    c->thread = std::thread([this, c, fd] {
      HandleConnection(fd);
      ::close(fd);
      // Set last, because Reap(false) takes an entry with done set as one whose thread is about to
      // end and joins it.
      c->done = true;
    });
  }
}

void LoopbackHttpServer::Reap(bool all) {
  // Entries are moved out under the lock and joined after it is released, so a slow join does not
  // hold up other users of the list.
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(connections_mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void LoopbackHttpServer::HandleConnection(int fd) {
  std::string data;
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  std::string host;
  char buf[8192];
  for (;;) {
    // With the request line POST /x HTTP/1.0 and the one header Content-Length: 5, header_end is
    // 35, so the request is complete at 35 + 4 + 5 = 44 bytes. Without a Content-Length the body
    // counts as empty.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    // The size is tested before each read, so data can pass the limit by one buffer at most.
    if (data.size() > kMaxRequestBytes || !WaitFor(fd, POLLIN, wake_fd_, kIoTimeoutMs)) return;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return;
    data.append(buf, static_cast<size_t>(got));
    if (header_end == std::string::npos) {
      // Searches from the start each time, so a blank line split between two reads is still found.
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      // Content-Length and Host, case-insensitively.
      size_t pos = 0;
      // The search begins at the first CRLF, which skips the request line, and stops at the blank
      // line, so body text is not taken for headers.
      while ((pos = data.find("\r\n", pos)) != std::string::npos && pos < header_end) {
        pos += 2;
        if (strncasecmp(data.c_str() + pos, "Content-Length:", 15) == 0) {
          content_length = std::strtoul(data.c_str() + pos + 15, nullptr, 10);
        }
        if (strncasecmp(data.c_str() + pos, "Host:", 5) == 0) {
          const size_t begin = data.find_first_not_of(' ', pos + 5);
          host = data.substr(begin, data.find("\r\n", pos) - begin);
        }
      }
    }
  }
  HttpRequest req;
  size_t sp1 = data.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : data.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || sp2 > header_end) return;
  req.method = data.substr(0, sp1);
  req.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
  req.host = host;
  req.body = data.substr(header_end + 4, content_length);
  // Counted before the handler runs, so requests that are then hung or closed without an answer
  // count too.
  ++requests_;
  HttpResponse resp = handler_(req);
  if (resp.hang) {
    // The wake descriptor stands in the place of the connection here, and poll ignores the -1, so
    // only Stop ends this wait. The client meanwhile sees an open, silent connection.
    WaitFor(wake_fd_, POLLIN, -1, -1);  // until Stop
    return;
  }
  if (resp.close) return;
  std::string out = "HTTP/1.0 " + std::to_string(resp.status) + " " + Reason(resp.status) +
                    "\r\nContent-Type: " + resp.content_type + "\r\nContent-Length: " +
                    std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body;
  size_t sent = 0;
  while (sent < out.size()) {
    if (!WaitFor(fd, POLLOUT, wake_fd_, kIoTimeoutMs)) return;
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bool LoopbackPortIsClosed(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = LoopbackAddress(port);
  // Only a refusal counts as closed; other connect errors give false. errno is read before close
  // can change it.
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace quelor::testing
