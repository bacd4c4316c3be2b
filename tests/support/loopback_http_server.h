// A small HTTP/1.0 server for tests: binds 127.0.0.1 only, answers one
// request per connection from a handler, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace quelor::testing {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as sent, with any query
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  // Accept and read the request but never answer (until the server stops):
  // a responder that hangs.
  bool hang = false;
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
  // Closes the listener and ends the thread; an answer in progress is cut.
  void Stop();

  uint16_t port() const { return port_; }
  // Requests answered (or hung on) so far.
  int requests() const { return requests_.load(); }

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that Stop signals
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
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
