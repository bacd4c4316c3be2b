// Client library for the Quelor Verify service.
//
// A Client is one TCP connection to the service (inside TLS with
// Options::tls, for a TLS terminator in front of it). On connect it reads the
// two greeting lines ("230 Welcome to the Quelor Verify Server" and
// "230 Server CRC: " + the service's checksum). Verify() hands over the three
// fields of one verification with DATA, waits for "220 Data", fetches the
// verdict with TURN and acknowledges it; any number of verifications may run
// over one connection. Quit() ends the session politely.
//
// On the wire each field travels as chunks of at most 999 bytes, each behind
// its length as three decimal digits; "000" separates the fields and "-10"
// ends the transfer. The reply comes back in the same framing.
//
// Every failure is a ClientError with a kind. After any kind but
// kUnexpectedReply (whose exchange was complete) the connection is closed and
// further calls fail with ErrorKind::kClosed. A Client is not thread-safe;
// use one per thread. A moved-from Client may only be destroyed or assigned.
//
// Retries (Options::retries, off by default). Connecting, and Verify /
// VerifyRaw, can start over on a fresh connection when the connection is lost
// before the answer: the connection could not be made (kConnectFailed), or
// it was closed or reset before the whole reply had arrived (kClosed). That
// is what a client behind a load balancer sees when the instance it was
// talking to dies; the next connection goes to another one. Sending the
// verification again is safe: a verification changes nothing in the service
// but the report it writes for itself, so doing it twice gives the same
// verdict and at most one more report line. Nothing else is retried: after
// kTimeout the answer may still be on its way (and the service still busy
// with it), and kUnexpectedLine, kMalformedFrame and kUnexpectedReply come
// from a service that answered, which a second attempt would not change.
// The pipelined calls (Submit, Collect) and the step-by-step ones (SendData,
// TurnRaw, Turn, Quit) never retry: what was in flight on a lost connection
// is for the caller to send again.
//
// The Client is built on two parts of its own: the wire format
// (wire_format.h: the bytes of each request and the taking apart of what the
// service sends, without I/O) and the connection (connection.h: the socket,
// its timeouts and the retries). This header brings in ClientError
// (client_error.h), TlsOptions (tls_options.h) and Reply, ParseReply, DescribeReply and SigningDateField
// (wire_format.h) with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/client_error.h"
#include "client/tls_options.h"
#include "client/wire_format.h"

namespace quelor::client {

inline constexpr uint16_t kDefaultPort = 10265;

struct Options {
  std::string host = "127.0.0.1";  // host name or IPv4/IPv6 address
  uint16_t port = kDefaultPort;
  // Bound on resolving and connecting (over all addresses of the host).
  std::chrono::milliseconds connect_timeout{10000};
  // Bound on each wait for bytes from the service (and for room to send).
  // Zero: wait as long as the connection is open.
  std::chrono::milliseconds read_timeout{60000};
  // Bound on the bytes of one reply frame; a larger frame is kMalformedFrame.
  size_t max_reply_bytes = size_t{1} << 20;
  // How many times connecting and Verify / VerifyRaw start over on a new
  // connection after kConnectFailed or kClosed (see the top of this file).
  // 0: never; the failure is thrown at once.
  unsigned retries = 0;
  // The pause before each new attempt.
  std::chrono::milliseconds retry_pause{100};
  // Called with the failure before each new attempt (for a log line).
  std::function<void(const ClientError&)> on_retry;
  // TLS (tls_options.h); off: plain TCP. A failed handshake is
  // kConnectFailed, retried like any connection that could not be made.
  TlsOptions tls;
};

class Client {
 public:
  // Connects and reads the greeting. Throws ClientError: kConnectFailed,
  // or kClosed / kTimeout / kUnexpectedLine while reading the greeting.
  // With retries, kConnectFailed and kClosed start over first.
  explicit Client(const Options& options);
  // Closes the connection (without QUIT).
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The service's checksum from the second greeting line (eight upper-case
  // hexadecimal digits from a conforming service), as sent.
  const std::string& server_checksum() const;
  // The two greeting lines, without line ends.
  const std::string& welcome_line() const;
  const std::string& checksum_line() const;

  void set_read_timeout(std::chrono::milliseconds timeout);
  // False once the connection has been closed (Quit, a failure).
  bool connected() const;

  // One verification: SendData, then Turn. The content and signature bytes
  // go out unchanged; signing_date is the field itself (see
  // SigningDateField). Throws ClientError; kUnexpectedReply when the reply is
  // none of the three forms. With retries, a connection lost before the
  // reply (or already closed) is replaced by a new one and the verification
  // sent again; the last failure is thrown once the retries are used up.
  Reply Verify(std::string_view content, std::string_view signature_base64,
               std::string_view signing_date);
  // Verify, with the reply as received (not parsed, never kUnexpectedReply).
  std::string VerifyRaw(std::string_view content, std::string_view signature_base64,
                        std::string_view signing_date);

  // Pipelined verifications. Submit sends one verification (DATA with its
  // fields, TURN and the acknowledgement) without waiting for its answer;
  // Collect waits for the answer to the oldest one submitted. Answers come
  // in the order of submission. The service works through a connection's
  // verifications one after another, so with a second one in flight it starts
  // on the next as soon as it has answered the last, instead of waiting a
  // round trip for it. Keep the number in flight small: everything
  // submitted sits in the socket buffers until the service gets to it.
  // Submit throws ClientError like Verify; Collect as well, and
  // std::logic_error when nothing is in flight. Verify, SendData, TurnRaw and
  // Quit throw std::logic_error while verifications are in flight.
  void Submit(std::string_view content, std::string_view signature_base64,
              std::string_view signing_date);
  Reply Collect();
  // How many submitted verifications have not been collected (0 once the
  // connection has been closed).
  size_t in_flight() const;

  // DATA with the three fields; returns once "220 Data" has arrived, that is
  // once the service has finished the verification.
  void SendData(std::string_view content, std::string_view signature_base64,
                std::string_view signing_date);
  // TURN: the reply the service keeps for this connection (the verdict of the
  // last DATA; empty before any), then the acknowledgement line.
  std::string TurnRaw();
  // TurnRaw, parsed; kUnexpectedReply when it is none of the three forms.
  Reply Turn();

  // QUIT, then waits for "220 Quit" and closes the connection.
  void Quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelor::client
