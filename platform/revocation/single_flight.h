// Fetches that concurrent revocation checks share: one per key at a time.
// The first caller of a key fetches and settles (judges and keeps what it
// got) before the others are released to settle with the same result; a
// caller that comes after that makes a fetch of its own. A waiter gives up
// at its own deadline, or at once when its canceller is cancelled, and
// leaves the fetch to the rest. A waiter's wait is a blocking network wait
// (blocking_wait.h): its hook is told when it begins and ends. Thread-safe.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/revocation/blocking_wait.h"
#include "platform/revocation/http_fetch.h"
#include "platform/revocation/network_cancel.h"

namespace quelor::platform::revocation {

// What one shared fetch brought.
struct FlightResult {
  FetchResult got = Fail(FetchFailure::kFailed);
  std::shared_ptr<OCSP_REQUEST> request;  // OCSP: the request sent, for its nonce
  std::shared_ptr<X509_CRL> crl;          // CRL: the body parsed (default library context)
};

class SingleFlight {
 public:
  // Runs fetch once for all concurrent callers of key and settle for each
  // of them with its result; settle's second argument is true for the
  // caller that fetched. A waiter that gives up settles with a failure that
  // names url. True when this caller waited for another's fetch; hook (null:
  // none) is told around that wait, the fetcher's own fetch is its own to
  // tell.
  bool Run(const std::string& key, const std::string& url, FetchDeadline deadline, const NetworkCanceller* cancel,
           BlockingWaitHook* hook, const std::function<FlightResult()>& fetch,
           const std::function<void(const FlightResult&, bool)>& settle) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      flight = slot;
    }
    if (leader) {
      FlightResult result;
      try {
        result = fetch();
        settle(result, true);
      } catch (...) {
        Finish(key, flight, FlightResult{});
        throw;
      }
      Finish(key, flight, std::move(result));
      return false;
    }
    settle(Wait(*flight, url, deadline, cancel, hook), false);
    return true;
  }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    FlightResult result;
  };

  // What flight brought, or the failure of a waiter that gave up.
  static FlightResult Wait(Flight& flight, const std::string& url, FetchDeadline deadline,
                           const NetworkCanceller* cancel, BlockingWaitHook* hook) {
    BlockingWaitScope waiting(hook);
    std::unique_lock<std::mutex> lock(flight.mu);
    while (!flight.done) {
      if (cancel != nullptr && cancel->cancelled()) {
        return FlightResult{Fail(FetchFailure::kCancelled, "cancelled while waiting for " + url), nullptr, nullptr};
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return FlightResult{Fail(FetchFailure::kTimedOut, "timed out waiting for " + url), nullptr, nullptr};
      }
      // The canceller has no callback: it is looked at every few
      // milliseconds.
      flight.cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
    return flight.result;
  }

  void Finish(const std::string& key, const std::shared_ptr<Flight>& flight, FlightResult result) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      flights_.erase(key);
    }
    std::lock_guard<std::mutex> lock(flight->mu);
    flight->result = std::move(result);
    flight->done = true;
    flight->cv.notify_all();
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace quelor::platform::revocation
