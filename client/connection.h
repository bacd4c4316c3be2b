// One TCP connection to the service as a stream of bytes: connecting (to
// each address of a host in turn, within a deadline), sending what is queued,
// receiving with a bound on each wait, and starting over on a new connection
// when one is lost. What the bytes mean is for wire_format.h. With TLS set
// (tls_options.h), each connection runs a TLS handshake once connected, and
// the bytes travel inside TLS; without it they go over the socket as they
// are.
//
// Every failure throws ClientError and leaves the connection closed, with
// nothing queued or received kept: kConnectFailed from Open; kClosed and
// kConnectFailed also for a TLS handshake that fails (a certificate that is
// not trusted or names another server, a client certificate that the peer
// refuses, a peer that speaks no TLS, the CA or client certificate files
// that cannot be read), with OpenSSL's reason in the message; kClosed and
// kTimeout from Flush, Queue and Receive (kClosed also when the connection
// is closed already); Fail closes and throws the kind its caller names. A
// Connection is not thread-safe; use one per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/client_error.h"
#include "client/tls_options.h"

namespace quelor::client {

class Connection {
 public:
  // Closed until Open.
  Connection();
  // Closes the connection.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the connection if one is open, then resolves host and connects to
  // its addresses one after another until one accepts, and with TLS on runs
  // the handshake, all within connect_timeout. Throws ClientError
  // kConnectFailed.
  void Open(const std::string& host, uint16_t port, std::chrono::milliseconds connect_timeout);
  // Closes the connection and forgets what is queued and received. Closing
  // a closed connection does nothing.
  void Close();
  bool is_open() const { return fd_ >= 0; }
  // Closes the connection and throws ClientError(kind, message).
  [[noreturn]] void Fail(ErrorKind kind, const std::string& message);
  // Throws ClientError kClosed when the connection is closed.
  void RequireOpen() const;

  // Bound on each wait for bytes from the service (and for room to send);
  // kept across Open. Zero: wait as long as the connection is open.
  void set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }

  // TLS for the connections opened from now on; kept across Open. The
  // files are read at the next Open. Off by default.
  void set_tls(const TlsOptions& tls);

  // Appends bytes to what is to be sent; once 64 KiB are queued, sends them
  // (see Flush).
  void Queue(std::string_view bytes);
  // Sends everything queued. Waits for room to send at most the read timeout
  // each time.
  void Flush();

  // The bytes received and not yet taken.
  std::string_view received() const { return inbox_; }
  // Receives until at least n bytes are received and not taken; each wait
  // for more is bounded by the read timeout.
  void Receive(size_t n);
  // Takes the first n received bytes (n at most received().size()).
  void Take(size_t n);

  // Runs attempt(0), and after a pause attempt(1), attempt(2)... up to
  // retries more times while it fails with a lost connection (ClientError
  // kConnectFailed or kClosed); any other failure, and the last one, is
  // thrown. The argument counts the attempts before. Before each new
  // attempt this connection is closed and on_retry (when set) is called with
  // the failure; the attempt must then Open it again.
  template <typename Attempt>
  auto WithRetries(unsigned retries, std::chrono::milliseconds pause,
                   const std::function<void(const ClientError&)>& on_retry, Attempt&& attempt) {
    for (unsigned done = 0;; ++done) {
      try {
        return attempt(done);
      } catch (const ClientError& e) {
        const bool lost = e.kind() == ErrorKind::kConnectFailed || e.kind() == ErrorKind::kClosed;
        if (!lost || done >= retries) throw;
        Close();
        if (on_retry) on_retry(e);
      }
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  // Receives at least one more byte.
  void Fill();
  // The TLS handshake on the socket just connected to host, within the
  // deadline. Throws ClientError kConnectFailed (the socket left to Close).
  void StartTls(const std::string& host, const std::string& where, std::chrono::steady_clock::time_point deadline);

  // Flush and Fill over TLS.
  void FlushTls(std::optional<std::chrono::steady_clock::time_point> deadline);
  void FillTls(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Waits for what a TLS call wants (ssl_error: SSL_ERROR_WANT_READ or
  // _WRITE) until the deadline; kTimeout with what and the read timeout when
  // it does not come, kClosed when the wait fails.
  void WaitTls(int ssl_error, std::optional<std::chrono::steady_clock::time_point> deadline, const char* what);
  // Closes and throws kClosed for a TLS call that failed with ssl_error.
  [[noreturn]] void FailTls(int ssl_error, const char* doing);

  struct Tls;  // OpenSSL's context and the session on the open socket

  int fd_ = -1;
  std::unique_ptr<Tls> tls_;  // null while TLS is off
  std::chrono::milliseconds read_timeout_{60000};
  std::string inbox_;   // received, not yet taken
  std::string outbox_;  // to be sent
};

}  // namespace quelor::client
