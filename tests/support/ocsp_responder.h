// An OCSP responder for tests on 127.0.0.1. Each request is answered by the
// openssl command-line responder (`openssl ocsp -index ... -reqin -respout`,
// run as a child process per request) behind a LoopbackHttpServer: the
// command's own listener binds every interface, so it is not used. Requests
// are answered concurrently, each with files of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"

namespace quelor::testing {

class OcspResponder {
 public:
  struct Config {
    std::string index;        // the CA database (index.txt)
    std::string ca_cert;      // the CA whose certificates are answered for
    std::string signer_cert;  // the certificate that signs responses
    std::string signer_key;
    int next_update_minutes = 60;  // 0: responses carry no next update
  };

  explicit OcspResponder(Config config);
  ~OcspResponder();
  OcspResponder(const OcspResponder&) = delete;
  OcspResponder& operator=(const OcspResponder&) = delete;

  bool Start(uint16_t port, std::string* error);
  void Stop();
  int requests() const { return server_.requests(); }

  // The answer to one HTTP request, for a server of the caller's own (a
  // front that counts or slows requests): a POSTed OCSP request gets the
  // DER response; anything else 404, a failure of the command 500.
  // Thread-safe; works whether or not this responder was started.
  HttpResponse Answer(const HttpRequest& req);

  // Minutes until the next update of the answers from now on (0: none).
  void set_next_update_minutes(int minutes) { next_update_minutes_ = minutes; }

 private:
  Config config_;
  std::atomic<int> next_update_minutes_;
  std::atomic<unsigned> next_request_{0};  // names each request's files
  std::string work_dir_;
  LoopbackHttpServer server_;
};

// Runs argv (argv[0] looked up in PATH) with stdin, stdout and stderr on
// /dev/null; its exit status, or -1 when it could not run.
int RunQuietly(const std::vector<std::string>& argv);

}  // namespace quelor::testing
