// An OCSP responder for tests on 127.0.0.1, answering as the openssl
// command-line responder (`openssl ocsp -index ... -rsigner ... -nmin ...`)
// does, made in process with OpenSSL's OCSP calls so that its times may come
// from a test's clock: a request's certificates are looked up in the CA
// database (index.txt) of the one CA it answers for: good, revoked (with the
// database's revocation time and reason) or, for a certificate it does not
// know or of another issuer, unknown; the request's nonce is echoed, the
// response signed by the signer certificate (included, named by its
// subject). It runs behind a LoopbackHttpServer (the command's own listener
// binds every interface), and answers requests concurrently. Unlike the
// command, it can add an extension nobody knows (support/unknown_extension.h)
// to its answers, critical or not.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"

namespace quelor::testing {

class OcspResponder {
 public:
  struct Config {
    std::string index;        // the CA database (index.txt), read at each request
    std::string ca_cert;      // the CA whose certificates are answered for
    std::string signer_cert;  // the certificate that signs responses
    std::string signer_key;
    int next_update_minutes = 60;  // 0: responses carry no next update
    // The time answers are made at: their this update and produced-at, from
    // which the next update counts. Null: the system clock.
    std::function<time_t()> now;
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
  // DER response; anything else 404, a request that does not decode or a
  // configuration that does not load 500. Thread-safe; works whether or not
  // this responder was started.
  HttpResponse Answer(const HttpRequest& req);

  // How long the answers made from now on last (0: no next update).
  void set_next_update_minutes(int minutes) { next_update_seconds_ = minutes * 60; }
  void set_next_update_seconds(int seconds) { next_update_seconds_ = seconds; }

  // An unknown extension of the answers: among the response's extensions or
  // each single response's, marked critical or not.
  struct UnknownExtension {
    bool single = false;
    bool critical = false;
  };
  // The unknown extensions of the answers made from now on (none at first).
  void set_unknown_extensions(std::vector<UnknownExtension> extensions);

 private:
  std::vector<UnknownExtension> UnknownExtensions();

  Config config_;
  std::atomic<int> next_update_seconds_;
  std::mutex unknown_mu_;
  std::vector<UnknownExtension> unknown_;
  LoopbackHttpServer server_;
};

}  // namespace quelor::testing
