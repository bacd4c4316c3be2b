/*
 * Opens one client connection per verification and runs a blocking Verify on each from its own
 * thread, so that a caller can pile them up at an OCSP responder that does not answer.
 * WaitUntilHeld polls that responder's waiting count, and Join collects the replies. Each thread
 * writes only its own slot of replies_, which is sized before any thread starts and read after the
 * joins, so it needs no lock. TimedVerify does one verification on the caller's thread instead.
 */
#include "support/held_verifications.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include "client/quelor_client.h"

namespace quelor::testing {

int AffinityCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

client::Options ClientOptions(uint16_t port, std::chrono::milliseconds read_timeout) {
  client::Options options;
  options.port = port;
  options.read_timeout = read_timeout;
  return options;
}

}  // namespace

// Needs at least two signers, since signers() - 1 is also the divisor below. With 4 signers and n
// = 5 the threads take signers 2, 3, 4, 2, 3, and fetches_ is min(5, 3) = 3.
HeldVerifications::HeldVerifications(const SignersPki& pki, uint16_t port, int n,
                                     std::chrono::milliseconds read_timeout)
    : fetches_(std::min(n, pki.signers() - 1)), replies_(static_cast<size_t>(n)) {
  // Connected first, so that the verifications start together.
  std::vector<std::unique_ptr<client::Client>> clients;
  for (int i = 0; i < n; ++i) {
    try {
      clients.push_back(std::make_unique<client::Client>(ClientOptions(port, read_timeout)));
    } catch (const std::exception& e) {
      connected_ = false;
      replies_[static_cast<size_t>(i)] = std::string("client: ") + e.what();
      // The null keeps the indexes of clients and replies_ in step; the second loop skips it.
      clients.push_back(nullptr);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!clients[static_cast<size_t>(i)]) continue;
    // The thread owns its client but only refers to pki, which must outlive the join.
    threads_.emplace_back([this, &pki, i, c = std::move(clients[static_cast<size_t>(i)])] {
      try {
        replies_[static_cast<size_t>(i)] =
            c->Verify(pki.content(), pki.signature(2 + i % (pki.signers() - 1)), SignersPki::kSigningDate).raw;
      } catch (const std::exception& e) {
        replies_[static_cast<size_t>(i)] = std::string("client: ") + e.what();
      }
    });
  }
}

HeldVerifications::~HeldVerifications() { Join(); }

bool HeldVerifications::WaitUntilHeld(SignersPki& pki, std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (pki.ocsp().waiting() < fetches_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Counts again, so that a request arriving just at the deadline still counts.
  return connected_ && pki.ocsp().waiting() >= fetches_;
}

std::vector<std::string> HeldVerifications::Join() {
  for (std::thread& t : threads_) {
    // The check lets the destructor run after an explicit Join.
    if (t.joinable()) t.join();
  }
  return replies_;
}

TimedReply TimedVerify(uint16_t port, const std::string& content, const std::string& signature,
                       std::chrono::milliseconds read_timeout) {
  TimedReply t;
  // The clock starts before the client is made, so took includes connecting, or the time until the
  // failure.
  const auto begin = std::chrono::steady_clock::now();
  try {
    client::Client c(ClientOptions(port, read_timeout));
    t.reply = c.Verify(content, signature, SignersPki::kSigningDate).raw;
  } catch (const std::exception& e) {
    t.reply = std::string("client: ") + e.what();
  }
  t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  return t;
}

}  // namespace quelor::testing
