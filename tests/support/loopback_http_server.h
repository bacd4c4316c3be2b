// A small HTTP/1.0 server for tests: binds 127.0.0.1 only and answers one
// request per connection from a handler. Each connection is served on a
// thread of its own, so a handler that takes its time (or a hanging answer)
// holds up only its own connection: concurrent clients reach the handler
// concurrently, and the handler must be thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quelor::testing {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as sent, with any query
  std::string host;    // the Host header's value ("" without one)
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  // Accept and read the request but never answer (until the server stops):
  // a responder that hangs.
  bool hang = false;
  // Close the connection after reading the request, without a byte of
  // answer: a server that is up but broken.
  bool close = false;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();  // stops
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). False, with *error set, when
  // the port cannot be bound (for example because it is taken).
  bool Start(uint16_t port, std::string* error);
  // Closes the listener and ends the threads; answers in progress (hanging
  // ones too) are cut.
  void Stop();

  uint16_t port() const { return port_; }
  // Requests answered (or hung on) so far.
  int requests() const { return requests_.load(); }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Serve();
  void HandleConnection(int fd);
  // Joins the connection threads that have ended (all of them when all).
  void Reap(bool all);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that Stop signals
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex connections_mu_;
  std::list<std::unique_ptr<Connection>> connections_;
};

// A handler that reads every request and never answers it.
inline HttpResponse Hang(const HttpRequest&) {
  HttpResponse r;
  r.hang = true;
  return r;
}

// True when nothing accepts connections on 127.0.0.1:port.
bool LoopbackPortIsClosed(uint16_t port);

}  // namespace quelor::testing
