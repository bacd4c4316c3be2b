#include "platform/revocation/http_fetch.h"
#include "platform/openssl/openssl_ptr.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/http.h>

#include <poll.h>

#include <cerrno>
#include <memory>

namespace quelor::platform::revocation {

using ossl::BioPtr;
using ossl::OpenSslMemoryPtr;
using ossl::OsslPtr;

namespace {

FetchResult Failed(std::string why) { return Fail(FetchFailure::kFailed, std::move(why)); }
FetchResult TimedOut(std::string why) { return Fail(FetchFailure::kTimedOut, std::move(why)); }
FetchResult Cancelled(std::string why) { return Fail(FetchFailure::kCancelled, std::move(why)); }

enum class Wait { kReady, kDeadline, kCancelled, kFailed };

// Waits until the socket under bio can be read (or written), the deadline
// passes or cancel (when not null) is cancelled, whichever comes first.
Wait WaitForSocket(BIO* bio, bool for_read, FetchDeadline deadline, const NetworkCanceller* cancel) {
  int fd = -1;
  if (BIO_get_fd(bio, &fd) <= 0 || fd < 0) return Wait::kFailed;
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return Wait::kCancelled;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wait::kDeadline;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p[2] = {{fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0},
                   {cancel != nullptr ? cancel->wait_fd() : -1, POLLIN, 0}};
    int r = ::poll(p, cancel != nullptr ? 2 : 1, static_cast<int>(left));
    if (r > 0 && p[0].revents != 0) return Wait::kReady;
    if (r >= 0) continue;  // the loop head sees the cancel and the deadline
    if (errno != EINTR) return Wait::kFailed;
  }
}

FetchResult Exchange(const std::string& url, const char* content_type, const ASN1_ITEM* it, const ASN1_VALUE* req,
                     const char* expected_content_type, FetchDeadline deadline, size_t max_response_bytes,
                     const NetworkCanceller* cancel, const ConnectTo* connect_to) {
  if (cancel != nullptr && cancel->cancelled()) return Cancelled("cancelled before fetching " + url);
  char *host_raw = nullptr, *port_raw = nullptr, *path_raw = nullptr, *query_raw = nullptr;
  int use_ssl = 0;
  if (!OSSL_HTTP_parse_url(url.c_str(), &use_ssl, nullptr, &host_raw, &port_raw, nullptr, &path_raw, &query_raw,
                           nullptr)) {
    ERR_clear_error();
    return Failed("not a URL: " + url);
  }
  OpenSslMemoryPtr<char> host(host_raw), port(port_raw), path(path_raw), query(query_raw);
  if (use_ssl) return Failed("https is not fetched: " + url);
  std::string target = path.get();
  if (query && *query) target += std::string("?") + query.get();

  std::string connect_host = host.get(), connect_port = port.get();
  if (connect_to != nullptr) {
    if (auto it = connect_to->find(connect_host + ":" + connect_port); it != connect_to->end()) {
      const size_t colon = it->second.rfind(':');
      if (colon == std::string::npos) return Failed("no port in the connect-to address " + it->second);
      connect_host = it->second.substr(0, colon);
      connect_port = it->second.substr(colon + 1);
    }
  }

  BioPtr bio(BIO_new(BIO_s_connect()));
  if (!bio || BIO_set_conn_hostname(bio.get(), connect_host.c_str()) <= 0 ||
      BIO_set_conn_port(bio.get(), connect_port.c_str()) <= 0) {
    return Failed("cannot make a connection for " + url);
  }
  BIO_set_nbio(bio.get(), 1);
  for (;;) {
    if (BIO_do_connect(bio.get()) > 0) break;
    if (!BIO_should_retry(bio.get())) {
      ERR_clear_error();
      return Failed("cannot connect to " + url);
    }
    Wait w = WaitForSocket(bio.get(), false, deadline, cancel);
    if (w == Wait::kDeadline) return TimedOut("connecting to " + url);
    if (w == Wait::kCancelled) return Cancelled("cancelled while connecting to " + url);
    if (w == Wait::kFailed) return Failed("cannot connect to " + url);
  }

  OsslPtr<OSSL_HTTP_REQ_CTX, OSSL_HTTP_REQ_CTX_free> rctx(OSSL_HTTP_REQ_CTX_new(bio.get(), bio.get(), 0));
  std::string host_header = std::string(host.get()) + ":" + port.get();
  if (!rctx || !OSSL_HTTP_REQ_CTX_set_request_line(rctx.get(), it != nullptr, nullptr, nullptr, target.c_str()) ||
      !OSSL_HTTP_REQ_CTX_add1_header(rctx.get(), "Host", host_header.c_str()) ||
      (it != nullptr && !OSSL_HTTP_REQ_CTX_set1_req(rctx.get(), content_type, it, req)) ||
      !OSSL_HTTP_REQ_CTX_set_expected(rctx.get(), expected_content_type, 1, 0, 0)) {
    ERR_clear_error();
    return Failed("cannot make the request for " + url);
  }
  OSSL_HTTP_REQ_CTX_set_max_response_length(rctx.get(), max_response_bytes);
  for (;;) {
    int r = OSSL_HTTP_REQ_CTX_nbio(rctx.get());
    if (r == 1) break;
    if (r == 0) {
      ERR_clear_error();
      return Failed("no usable answer from " + url);
    }
    Wait w = WaitForSocket(bio.get(), BIO_should_read(bio.get()) != 0, deadline, cancel);
    if (w == Wait::kDeadline) return TimedOut("waiting for " + url);
    if (w == Wait::kCancelled) return Cancelled("cancelled while waiting for " + url);
    if (w == Wait::kFailed) return Failed("connection to " + url + " failed");
  }
  BIO* mem = OSSL_HTTP_REQ_CTX_get0_mem_bio(rctx.get());
  char* data = nullptr;
  long n = mem ? BIO_get_mem_data(mem, &data) : 0;
  if (n <= 0 || data == nullptr) return Failed("empty answer from " + url);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

FetchResult HttpGetDer(const std::string& url, FetchDeadline deadline, size_t max_response_bytes,
                       const NetworkCanceller* cancel, const ConnectTo* connect_to) {
  return Exchange(url, nullptr, nullptr, nullptr, nullptr, deadline, max_response_bytes, cancel, connect_to);
}

FetchResult HttpPostDer(const std::string& url, const char* content_type, const ASN1_ITEM* it,
                        const ASN1_VALUE* req, const char* expected_content_type, FetchDeadline deadline,
                        size_t max_response_bytes, const NetworkCanceller* cancel, const ConnectTo* connect_to) {
  if (it == nullptr || req == nullptr) return Failed("nothing to send");
  return Exchange(url, content_type, it, req, expected_content_type, deadline, max_response_bytes, cancel,
                  connect_to);
}

}  // namespace quelor::platform::revocation
