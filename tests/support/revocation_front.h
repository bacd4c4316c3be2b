// A front for the loopback revocation servers: an HTTP server on 127.0.0.1
// that counts the requests it gets, by kind (OCSP POSTs, CRL GETs) and by
// path, and hands them to an inner handler (an OcspResponder's Answer, a CRL
// file) after an adjustable delay, or misbehaves as a responder that hangs,
// one that closes every connection unanswered, or one that is down
// altogether (its port refuses connections).
//
// Connections are served concurrently, each on a thread of its own, so a
// delay holds up only the request it is given to: 16 verifications that ask
// at once all reach the inner handler after one delay. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "support/loopback_http_server.h"

namespace quelor::testing {

class RevocationFront {
 public:
  enum class Mode {
    kForward,  // answer through the inner handler, after the delay
    kHang,     // read each request and never answer it (until the mode changes or the front stops)
    kClose,    // read each request, then close the connection without a byte of answer
    kRefuse,   // nothing listens: connections are refused (the port stays held)
  };

  explicit RevocationFront(LoopbackHttpServer::Handler inner);
  ~RevocationFront();  // stops
  RevocationFront(const RevocationFront&) = delete;
  RevocationFront& operator=(const RevocationFront&) = delete;

  // Listens on 127.0.0.1:port (0: a free port), in the current mode. False,
  // with *error set, when the port cannot be had.
  bool Start(uint16_t port, std::string* error);
  void Stop();
  uint16_t port() const { return port_; }

  // From the next request on (kRefuse and leaving it take effect at once;
  // a request hanging or waiting out its delay is let go when the mode
  // changes, and then follows the new mode). False, with *error set, when
  // leaving kRefuse finds the port taken.
  bool SetMode(Mode mode, std::string* error = nullptr);
  Mode mode() const;
  // The wait before a request is handed on in kForward.
  void SetDelay(std::chrono::milliseconds delay);

  // Requests that arrived (whatever the mode did with them) since the last
  // Reset: all, POSTs (OCSP requests), GETs (CRL downloads), by path.
  int requests() const;
  int ocsp_requests() const;
  int crl_requests() const;
  int requests_for(const std::string& path) const;
  // Requests being delayed or hung on right now.
  int waiting() const;
  // Forgets the counts.
  void Reset();

 private:
  HttpResponse Handle(const HttpRequest& req);

  LoopbackHttpServer::Handler inner_;
  std::mutex control_mu_;  // serialises Start, Stop and the moves in and out of kRefuse
  LoopbackHttpServer server_;
  int port_holder_ = -1;  // bound, not listening: the port in kRefuse
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // mode, delay or stop
  Mode mode_ = Mode::kForward;
  std::chrono::milliseconds delay_{0};
  uint64_t generation_ = 0;  // bumped by every change that lets waiting requests go
  bool stopping_ = false;
  int all_ = 0, posts_ = 0, gets_ = 0, waiting_ = 0;
  std::map<std::string, int> per_path_;
};

}  // namespace quelor::testing
