/*
 * Plays the server side of a TCP conversation from scripts. The constructor binds a loopback
 * listener and starts one thread, which accepts a connection per script in order, hands it to the
 * script as a FakePeer, and afterwards waits for a surplus connection or for the byte that Finish
 * writes to a pipe. Peer reads go through an inbox, so bytes that arrive ahead of one read serve
 * the next. A failure leaves the script as an exception, is stored in failure_ and comes back from
 * Finish once the thread is joined.
 */
#include "support/client_fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "support/loopback.h"

namespace quelor::client::testing {
namespace {

// How long a script waits for the client before it gives up.
constexpr int kPeerWaitMs = 5000;

// poll reports a hangup or a socket error as ready too, so true means that the next recv or accept
// has something to report, not that bytes have arrived.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

void FakePeer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a client that has gone away gives EPIPE, and so a PeerError, instead of a
    // SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PeerError(std::string("send failed: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Adds at least one byte to the inbox or throws, so the loops in ReadLine and ReadExactly make
// progress on each call. The wait limit applies to each call, not to a whole line or block.
void FakePeer::Fill() {
  if (!WaitReadable(fd_, kPeerWaitMs)) throw PeerError("the client sent nothing in time");
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) throw PeerError("the client closed the connection");
  inbox_.append(buf, static_cast<size_t>(n));
}

std::string FakePeer::ReadLine() {
  size_t lf;
  while ((lf = inbox_.find('\n')) == std::string::npos) Fill();
  std::string line = inbox_.substr(0, lf);
  inbox_.erase(0, lf + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string FakePeer::ReadExactly(size_t n) {
  while (inbox_.size() < n) Fill();
  std::string bytes = inbox_.substr(0, n);
  inbox_.erase(0, n);
  return bytes;
}

std::vector<std::vector<FakePeer::Chunk>> FakePeer::ReadTransfer() {
  // For 003abc000002hi000-10 the first field gets abc, the first 000 moves to the second field,
  // which gets hi, the next 000 moves to the third, which stays empty, and -10 ends the transfer.
  // The end mark is three characters long like the lengths, so the same read fetches it.
  std::vector<std::vector<Chunk>> fields(3);
  size_t index = 0;
  for (;;) {
    Chunk chunk;
    chunk.length_text = ReadExactly(3);
    int n = 0;
    if (std::sscanf(chunk.length_text.c_str(), "%d", &n) != 1) {
      throw PeerError("the client sent the length text " + chunk.length_text);
    }
    if (n < 0) return fields;
    if (n == 0) {
      ++index;
      continue;
    }
    chunk.data = ReadExactly(static_cast<size_t>(n));
    // Chunks after the third field are still read, which keeps the stream in step, but they are
    // not stored.
    if (index < 3) fields[index].push_back(std::move(chunk));
  }
}

// Late bytes are kept in the inbox and start a new wait. A reset counts as closed, just like an
// orderly end.
bool FakePeer::WaitClosed() {
  for (;;) {
    if (!WaitReadable(fd_, kPeerWaitMs)) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    inbox_.append(buf, static_cast<size_t>(n));
  }
}

void FakePeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  // A script may close its peer itself; the -1 makes the thread's own Close after the script do
  // nothing.
  fd_ = -1;
}

FakeServer::FakeServer(Script script) : FakeServer(std::vector<Script>{std::move(script)}) {}

FakeServer::FakeServer(std::vector<Script> scripts) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = quelor::testing::LoopbackAddress(0);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose, and getsockname then writes the chosen port into
  // addr. The socket listens before the constructor returns, so a client may connect at once.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  thread_ = std::thread([this, scripts = std::move(scripts)] {
    for (size_t i = 0; i < scripts.size(); ++i) {
      const std::string which =
          scripts.size() > 1 ? "connection " + std::to_string(i + 1) + ": " : std::string();
      if (!WaitReadable(listen_fd_, kPeerWaitMs)) {
        failure_ = which + "no client connected";
        return;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        failure_ = which + "accept failed: " + std::strerror(errno);
        return;
      }
      FakePeer peer(fd);
      try {
        scripts[i](peer);
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the process, so it is turned into
        // text here.
        failure_ = which + e.what();
      }
      peer.Close();
      if (!failure_.empty()) return;
    }
    // A connection beyond the scripted ones is a failure too (a client that
    // reconnects when it should not). The listener is watched until Finish.
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The listener is checked before the pipe, so a surplus connection already queued when
      // Finish is called is still reported.
      if (p[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        failure_ = "a connection beyond the " + std::to_string(scripts.size()) + " scripted";
        return;
      }
      if (p[1].revents != 0) return;
    }
  });
}

FakeServer::~FakeServer() { Finish(); }

std::string FakeServer::Finish() {
  if (!finished_) {
    finished_ = true;
    const char stop = 1;
    // The byte stays in the pipe until the thread reaches its last loop, so running scripts are
    // not cut short. The join has to come before the closes, because the thread polls these
    // descriptors, and before failure_ is read.
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], &stop, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  return failure_;
}

std::string FakeServer::Greeting(std::string_view checksum) {
  return "230 Welcome to the Quelor Verify Server\r\n230 Server CRC: " + std::string(checksum) +
         "\r\n";
}

// Frame("OK") gives 002OK-10.
std::string FakeServer::Frame(std::string_view reply) {
  char length[16];
  std::snprintf(length, sizeof length, "%03zu", reply.size());
  return length + std::string(reply) + "-10";
}

uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = quelor::testing::LoopbackAddress(0);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quelor::client::testing
