// Verifications that a test or benchmark holds up at a SignersPki's hanging
// OCSP responder (RevocationFront's kHang) while it measures others against
// the same service, then lets go: each on a connection and a thread of its
// own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/signers_pki.h"

namespace quelor::testing {

// The CPUs this process may run on (its affinity mask), at least 1. A service
// it starts inherits the mask: that is the bound of the service's
// library-context pool.
int AffinityCpus();

class HeldVerifications {
 public:
  // Connects n clients to the service at port, then starts a verification on
  // each: the i-th of signer 2 + i % (signers - 1), so that signer 1 is left
  // to the caller and, with more than signers - 1 of them, some wait for
  // another's fetch of the same answer. Each waits up to read_timeout for its
  // reply.
  HeldVerifications(const SignersPki& pki, uint16_t port, int n, std::chrono::milliseconds read_timeout);
  ~HeldVerifications();  // joins
  HeldVerifications(const HeldVerifications&) = delete;
  HeldVerifications& operator=(const HeldVerifications&) = delete;

  // How many of them fetch an answer of their own (one per signer).
  int fetches() const { return fetches_; }
  // Waits until the OCSP front holds fetches() requests, at most bound. False
  // when it holds fewer then, or a client could not connect.
  bool WaitUntilHeld(SignersPki& pki, std::chrono::milliseconds bound) const;
  // Joins every verification (let the responder go first); their replies, or
  // "client: " and what the client threw.
  std::vector<std::string> Join();

 private:
  int fetches_ = 0;
  bool connected_ = true;
  std::vector<std::string> replies_;
  std::vector<std::thread> threads_;
};

// A verification and how long it took from connecting to the reply.
struct TimedReply {
  std::string reply;
  std::chrono::milliseconds took{0};
};
// One verification of content and signature on a connection of its own,
// waiting up to read_timeout for the reply.
TimedReply TimedVerify(uint16_t port, const std::string& content, const std::string& signature,
                       std::chrono::milliseconds read_timeout);

}  // namespace quelor::testing
