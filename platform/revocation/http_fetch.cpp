#include "platform/revocation/http_fetch.h"
#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"

#include <ares.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/http.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace quelor::platform::revocation {

using ossl::BioPtr;
using ossl::OpenSslMemoryPtr;
using ossl::OsslPtr;

namespace {

// kIdle: the caller's wake-up time came before anything else.
enum class Wait { kReady, kIdle, kDeadline, kCancelled, kFailed };

// Polls fds (their events set by the caller) together with cancel's wait_fd
// (when cancel is not null) until one of fds is ready (kReady, with its
// revents set), the deadline passes, cancel is cancelled or, when set,
// wake_at comes, whichever is first.
Wait Poll(std::vector<pollfd>& fds, FetchDeadline deadline, const NetworkCanceller* cancel,
          std::optional<FetchDeadline> wake_at = std::nullopt) {
  const size_t watched = fds.size();
  // A negative descriptor is left out by poll.
  fds.push_back({cancel != nullptr ? cancel->wait_fd() : -1, POLLIN, 0});
  Wait result = Wait::kFailed;
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) {
      result = Wait::kCancelled;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result = Wait::kDeadline;
      break;
    }
    if (wake_at && now >= *wake_at) {
      result = Wait::kIdle;
      break;
    }
    const FetchDeadline until = wake_at ? std::min(deadline, *wake_at) : deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    for (pollfd& p : fds) p.revents = 0;
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (r > 0 && std::any_of(fds.begin(), fds.begin() + static_cast<long>(watched),
                             [](const pollfd& p) { return p.revents != 0; })) {
      result = Wait::kReady;
      break;
    }
    if (r >= 0) continue;  // the loop head sees the cancel, the deadline and the wake-up
    if (errno != EINTR) break;
  }
  fds.pop_back();
  return result;
}

// Waits until the socket under bio can be read (or written), the deadline
// passes or cancel (when not null) is cancelled, whichever comes first.
Wait WaitForSocket(BIO* bio, bool for_read, FetchDeadline deadline, const NetworkCanceller* cancel) {
  int fd = -1;
  if (BIO_get_fd(bio, &fd) <= 0 || fd < 0) return Wait::kFailed;
  std::vector<pollfd> fds{{fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0}};
  return Poll(fds, deadline, cancel);
}

// One address to connect to, written as BIO_s_connect takes a host: numeric,
// an IPv6 one in brackets.
struct Address {
  std::string host;
  int family;  // BIO_FAMILY_IPV4 or BIO_FAMILY_IPV6
};
using Addresses = Result<std::vector<Address>, FetchFailure>;

std::optional<Address> AddressOf(int af, const void* raw) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(af, raw, text, sizeof text) == nullptr) return std::nullopt;
  if (af == AF_INET6) return Address{std::string("[") + text + "]", BIO_FAMILY_IPV6};
  return Address{text, BIO_FAMILY_IPV4};
}

// host as an address when it is written as one (as the system's resolver
// reads IPv4 addresses, so "127.1" is one too); an IPv6 one may be in
// brackets.
std::optional<Address> NumericAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) return AddressOf(AF_INET, &v4);
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return AddressOf(AF_INET6, &v6);
  return std::nullopt;
}

// What a lookup's callback leaves. It outlives the channel, whose
// destruction ends a lookup still under way through the callback.
struct LookupAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
};

void OnAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto* answer = static_cast<LookupAnswer*>(arg);
  answer->done = true;
  answer->status = status;
  if (info == nullptr) return;
  for (const ares_addrinfo_node* node = info->nodes; node != nullptr; node = node->ai_next) {
    std::optional<Address> a;
    if (node->ai_family == AF_INET && node->ai_addr != nullptr) {
      a = AddressOf(AF_INET, &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr);
    } else if (node->ai_family == AF_INET6 && node->ai_addr != nullptr) {
      a = AddressOf(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr);
    }
    if (a) answer->addresses.push_back(std::move(*a));
  }
  ares_freeaddrinfo(info);
}

struct ChannelFree {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using ChannelPtr = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelFree>;

// The addresses of host (looked up for url, which messages name): host
// itself when it is an address, otherwise what c-ares finds, its sockets
// polled with cancel under the deadline. A lookup cut short is ended whole:
// the channel goes before this returns, and nothing of it runs later.
Addresses LookUp(const std::string& host, const std::string& url, FetchDeadline deadline,
                 const NetworkCanceller* cancel, const NameServers* name_servers) {
  if (auto numeric = NumericAddress(host)) return std::vector<Address>{*numeric};
  // Does nothing but count on Linux; made once, never undone, as c-ares asks
  // of a process that uses it from several threads.
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) return Fail(FetchFailure::kFailed, "no resolver to look up " + host + " for " + url);

  LookupAnswer answer;
  ares_channel raw = nullptr;
  ares_options options{};
  if (ares_init_options(&raw, &options, 0) != ARES_SUCCESS) {
    return Fail(FetchFailure::kFailed, "no resolver to look up " + host + " for " + url);
  }
  ChannelPtr channel(raw);
  if (name_servers != nullptr && !name_servers->empty() &&
      ares_set_servers_ports_csv(raw, name_servers->c_str()) != ARES_SUCCESS) {
    return Fail(FetchFailure::kFailed, "bad name servers " + *name_servers + " to look up " + host);
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(raw, host.c_str(), nullptr, &hints, OnAddresses, &answer);

  std::vector<pollfd> fds;
  while (!answer.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(raw, socks, ARES_GETSOCK_MAXNUM);
    fds.clear();
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
      if (events == 0) break;
      fds.push_back({socks[i], events, 0});
    }
    // When c-ares next wants to send again or give a server up.
    std::optional<FetchDeadline> wake_at;
    timeval tv{};
    if (ares_timeout(raw, nullptr, &tv) != nullptr) {
      wake_at = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                std::chrono::microseconds(tv.tv_usec);
    }
    switch (Poll(fds, deadline, cancel, wake_at)) {
      case Wait::kReady:
        for (const pollfd& p : fds) {
          if (p.revents == 0) continue;
          ares_process_fd(raw, (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? p.fd : ARES_SOCKET_BAD,
                          (p.revents & POLLOUT) != 0 ? p.fd : ARES_SOCKET_BAD);
        }
        break;
      case Wait::kIdle: ares_process_fd(raw, ARES_SOCKET_BAD, ARES_SOCKET_BAD); break;
      case Wait::kDeadline: return Fail(FetchFailure::kTimedOut, "looking up " + host + " for " + url);
      case Wait::kCancelled:
        return Fail(FetchFailure::kCancelled, "cancelled while looking up " + host + " for " + url);
      case Wait::kFailed: return Fail(FetchFailure::kFailed, "cannot look up " + host + " for " + url);
    }
  }
  if (answer.status != ARES_SUCCESS || answer.addresses.empty()) {
    return Fail(FetchFailure::kFailed, "cannot look up " + host + " for " + url + " (" +
                                           (answer.status != ARES_SUCCESS ? ares_strerror(answer.status)
                                                                          : "no address") +
                                           ")");
  }
  return std::move(answer.addresses);
}

// A connection to address:port made without blocking, or why there is none
// (kFailed: this address refused or could not be reached).
Result<BioPtr, FetchFailure> Connect(const Address& address, const std::string& port, const std::string& url,
                                     FetchDeadline deadline, const NetworkCanceller* cancel) {
  ossl::ErrorQueueScope quiet;  // an address that refuses leaves nothing for the next one
  BioPtr bio(BIO_new(BIO_s_connect()));
  if (!bio || BIO_set_conn_hostname(bio.get(), address.host.c_str()) <= 0 ||
      BIO_set_conn_port(bio.get(), port.c_str()) <= 0 || BIO_set_conn_ip_family(bio.get(), address.family) <= 0) {
    return Fail(FetchFailure::kFailed, "cannot make a connection for " + url);
  }
  BIO_set_nbio(bio.get(), 1);
  for (;;) {
    if (BIO_do_connect(bio.get()) > 0) return bio;
    if (!BIO_should_retry(bio.get())) {
      return Fail(FetchFailure::kFailed, "cannot connect to " + url);
    }
    Wait w = WaitForSocket(bio.get(), false, deadline, cancel);
    if (w == Wait::kDeadline) return Fail(FetchFailure::kTimedOut, "connecting to " + url);
    if (w == Wait::kCancelled) return Fail(FetchFailure::kCancelled, "cancelled while connecting to " + url);
    if (w != Wait::kReady) return Fail(FetchFailure::kFailed, "cannot connect to " + url);
  }
}

FetchResult Exchange(const std::string& url, const char* content_type, const ASN1_ITEM* it, const ASN1_VALUE* req,
                     const char* expected_content_type, FetchDeadline deadline, size_t max_response_bytes,
                     const NetworkCanceller* cancel, const ConnectTo* connect_to,
                     const NameServers* name_servers) {
  // What OpenSSL queues on the way (a refused connection, an answer that does
  // not parse) is reported through the result, never through the queue.
  ossl::ErrorQueueScope quiet;
  if (cancel != nullptr && cancel->cancelled()) {
    return Fail(FetchFailure::kCancelled, "cancelled before fetching " + url);
  }
  char *host_raw = nullptr, *port_raw = nullptr, *path_raw = nullptr, *query_raw = nullptr;
  int use_ssl = 0;
  if (!OSSL_HTTP_parse_url(url.c_str(), &use_ssl, nullptr, &host_raw, &port_raw, nullptr, &path_raw, &query_raw,
                           nullptr)) {
    return Fail(FetchFailure::kFailed, "not a URL: " + url);
  }
  OpenSslMemoryPtr<char> host(host_raw), port(port_raw), path(path_raw), query(query_raw);
  if (use_ssl) return Fail(FetchFailure::kFailed, "https is not fetched: " + url);
  std::string target = path.get();
  if (query && *query) target += std::string("?") + query.get();

  std::string connect_host = host.get(), connect_port = port.get();
  if (connect_to != nullptr) {
    if (auto it = connect_to->find(connect_host + ":" + connect_port); it != connect_to->end()) {
      const size_t colon = it->second.rfind(':');
      if (colon == std::string::npos) {
        return Fail(FetchFailure::kFailed, "no port in the connect-to address " + it->second);
      }
      connect_host = it->second.substr(0, colon);
      connect_port = it->second.substr(colon + 1);
    }
  }

  Addresses addresses = LookUp(connect_host, url, deadline, cancel, name_servers);
  if (!addresses) return addresses.failure();
  // Each address in turn, while the ones before it refuse.
  std::optional<Result<BioPtr, FetchFailure>> connected;
  for (const Address& address : *addresses) {
    connected.emplace(Connect(address, connect_port, url, deadline, cancel));
    if (connected->ok() || connected->reason() != FetchFailure::kFailed) break;
  }
  if (!connected) return Fail(FetchFailure::kFailed, "cannot connect to " + url);
  if (!connected->ok()) return connected->failure();
  BioPtr bio = std::move(connected->value());

  OsslPtr<OSSL_HTTP_REQ_CTX, OSSL_HTTP_REQ_CTX_free> rctx(OSSL_HTTP_REQ_CTX_new(bio.get(), bio.get(), 0));
  std::string host_header = std::string(host.get()) + ":" + port.get();
  if (!rctx || !OSSL_HTTP_REQ_CTX_set_request_line(rctx.get(), it != nullptr, nullptr, nullptr, target.c_str()) ||
      !OSSL_HTTP_REQ_CTX_add1_header(rctx.get(), "Host", host_header.c_str()) ||
      (it != nullptr && !OSSL_HTTP_REQ_CTX_set1_req(rctx.get(), content_type, it, req)) ||
      !OSSL_HTTP_REQ_CTX_set_expected(rctx.get(), expected_content_type, 1, 0, 0)) {
    return Fail(FetchFailure::kFailed, "cannot make the request for " + url);
  }
  OSSL_HTTP_REQ_CTX_set_max_response_length(rctx.get(), max_response_bytes);
  for (;;) {
    int r = OSSL_HTTP_REQ_CTX_nbio(rctx.get());
    if (r == 1) break;
    if (r == 0) {
      return Fail(FetchFailure::kFailed, "no usable answer from " + url);
    }
    Wait w = WaitForSocket(bio.get(), BIO_should_read(bio.get()) != 0, deadline, cancel);
    if (w == Wait::kDeadline) return Fail(FetchFailure::kTimedOut, "waiting for " + url);
    if (w == Wait::kCancelled) return Fail(FetchFailure::kCancelled, "cancelled while waiting for " + url);
    if (w == Wait::kFailed) return Fail(FetchFailure::kFailed, "connection to " + url + " failed");
  }
  BIO* mem = OSSL_HTTP_REQ_CTX_get0_mem_bio(rctx.get());
  char* data = nullptr;
  long n = mem ? BIO_get_mem_data(mem, &data) : 0;
  if (n <= 0 || data == nullptr) return Fail(FetchFailure::kFailed, "empty answer from " + url);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

FetchResult HttpGetDer(const std::string& url, FetchDeadline deadline, size_t max_response_bytes,
                       const NetworkCanceller* cancel, const ConnectTo* connect_to,
                       const NameServers* name_servers) {
  return Exchange(url, nullptr, nullptr, nullptr, nullptr, deadline, max_response_bytes, cancel, connect_to,
                  name_servers);
}

FetchResult HttpPostDer(const std::string& url, const char* content_type, const ASN1_ITEM* it,
                        const ASN1_VALUE* req, const char* expected_content_type, FetchDeadline deadline,
                        size_t max_response_bytes, const NetworkCanceller* cancel, const ConnectTo* connect_to,
                        const NameServers* name_servers) {
  if (it == nullptr || req == nullptr) return Fail(FetchFailure::kFailed, "nothing to send");
  return Exchange(url, content_type, it, req, expected_content_type, deadline, max_response_bytes, cancel,
                  connect_to, name_servers);
}

}  // namespace quelor::platform::revocation
