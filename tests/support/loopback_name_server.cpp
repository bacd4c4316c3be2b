/*
 * Runs a UDP loop on a background thread that reads one-question DNS queries and sends back
 * replies built in memory. Start readies the socket and the eventfd before the thread begins; Stop
 * signals the eventfd, joins the thread and only then closes both. Unless the server is silent,
 * Serve passes each query to Answer, where an empty string means that nothing is sent.
 */
#include "support/loopback_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/loopback.h"

namespace quelor::testing {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr uint16_t kTypeA = 1;

// Reads two bytes in network order without a bounds check: callers make sure that at + 1 is inside
// the message.
uint16_t Get16(const std::string& m, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

void Put16(std::string& m, uint16_t v) {
  m += static_cast<char>(v >> 8);
  m += static_cast<char>(v & 0xff);
}

}  // namespace

LoopbackNameServer::LoopbackNameServer(Table table) : LoopbackNameServer(std::move(table), false) {}

LoopbackNameServer::~LoopbackNameServer() { Stop(); }

bool LoopbackNameServer::Start(uint16_t port, std::string* error) {
  Stop();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(port);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "cannot bind 127.0.0.1:" + std::to_string(port) + " (UDP): " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks the port, so the number is read back from the bound socket.
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void LoopbackNameServer::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // Closed after the join, since Serve still polls both descriptors until it returns.
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = wake_fd_ = -1;
}

void LoopbackNameServer::Serve() {
  char buf[1500];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake descriptor is checked before the socket, so Stop wins over queries still waiting.
    if (r < 0 || p[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0) continue;
    ++queries_;
    if (silent_) continue;
    const std::string reply = Answer(std::string(buf, static_cast<size_t>(got)));
    if (!reply.empty()) {
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

std::string LoopbackNameServer::Answer(const std::string& query) const {
  // The header, then one question: the name as labels, its type and class.
  if (query.size() < kHeaderBytes + 5 || Get16(query, 4) != 1) return "";
  std::string name;
  size_t at = kHeaderBytes;
  // Labels are a length byte and that many characters: 1 "a" 4 "test" 0 from offset 12 gives
  // "a.test", leaves at on the zero at 19 and puts question_end at 24. A length over 63, which
  // includes compression pointers, is refused.
  while (at < query.size() && query[at] != 0) {
    const size_t label = static_cast<unsigned char>(query[at]);
    if (label > 63 || at + 1 + label >= query.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < label; ++i) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
    }
    at += 1 + label;
  }
  if (at + 5 > query.size()) return "";
  const size_t question_end = at + 5;  // the final zero, the type and the class
  const uint16_t type = Get16(query, at + 1);
  const auto known = table_.find(name);
  in_addr address{};
  const bool answered =
      known != table_.end() && type == kTypeA && ::inet_pton(AF_INET, known->second.c_str(), &address) == 1;

  std::string reply = query.substr(0, 2);  // the query's id
  // A response to a standard query, recursion desired as asked and
  // available; "no such name" for names not in the table.
  const uint16_t rcode = known == table_.end() ? 3 : 0;
  // For a query with flags 0x0100, a known name gives 0x8180 and an unknown one 0x8183.
  Put16(reply, static_cast<uint16_t>(0x8080 | (Get16(query, 2) & 0x0100) | rcode));
  Put16(reply, 1);                          // one question
  Put16(reply, answered ? 1 : 0);           // answers
  Put16(reply, 0);                          // authority records
  Put16(reply, 0);                          // additional records
  // Only the question is echoed, in its original letter case; additional records of the query are
  // dropped, which matches the zero counts above.
  reply += query.substr(kHeaderBytes, question_end - kHeaderBytes);
  if (answered) {
    // 0xc00c is a compression pointer to offset 12, where the echoed name starts.
    Put16(reply, 0xc000 | kHeaderBytes);    // the question's name
    Put16(reply, kTypeA);
    Put16(reply, 1);                        // IN
    Put16(reply, 0);
    Put16(reply, 60);                       // TTL
    Put16(reply, 4);
    // inet_pton already left the address in network order, so its bytes go out as they are.
    reply.append(reinterpret_cast<const char*>(&address), 4);
  }
  return reply;
}

}  // namespace quelor::testing
