// The command session of one client connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/os/settings.h"
#include "platform/os/tcp.h"

namespace quelor::platform {
class Clock;
class CryptoApi;
class FileSystem;
class NetworkCanceller;
}  // namespace quelor::platform

namespace quelor::protocol {

class SessionObserver;
class TransferBudget;

// The crypto API that verifications start with, which the service replaces
// when it reloads its trust. A verification holds the API it took for as
// long as it runs, so one in flight finishes on the API it began with and
// that API goes once the last of them ends. Thread-safe.
class CryptoSlot {
 public:
  std::shared_ptr<platform::CryptoApi> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return api_;
  }
  void Set(std::shared_ptr<platform::CryptoApi> api) {
    std::shared_ptr<platform::CryptoApi> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(api_, std::move(api));
    }
    // old, when this held its last reference, goes here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::CryptoApi> api_;
};

// What every session reads and never changes.
struct SessionContext {
  std::string server_checksum;                // eight upper-case hex digits
  const platform::Settings* settings = nullptr;  // never null while sessions run
  // What a DATA request verifies with and writes its error report through.
  // crypto is never null while sessions run (the service makes it at start);
  // null files or clock mean DefaultFileSystem and DefaultClock. Shared by
  // all sessions: each is thread-safe.
  platform::CryptoApi* crypto = nullptr;
  // When set, what a DATA request takes its crypto from instead of crypto,
  // once, at its start.
  const CryptoSlot* crypto_slot = nullptr;
  platform::FileSystem* files = nullptr;
  platform::Clock* clock = nullptr;
  // The overall bound on the bytes that all sessions' transfers hold at once;
  // null means none. Shared by all sessions; thread-safe.
  TransferBudget* transfer_budget = nullptr;
  // What the service's stop cancels to cut crypto's network waits short
  // (null: nothing does). A verification that fails once it is cancelled may
  // owe its failure to the cut, and ends its session without a report.
  const platform::NetworkCanceller* network_canceller = nullptr;
  // Told about each verification request's transfer, report and outcome
  // (observer.h); null: nobody is. Shared by all sessions; thread-safe.
  SessionObserver* observer = nullptr;
};

// Sends the greeting. Runs once per connection, before anything is read.
// Returns false, with the connection closed, when it is gone. Never throws.
bool IdTCPServer1Connect(platform::Connection& conn, const SessionContext& ctx);

// Runs the command loop until the connection is closed or a failure ends the
// session; closes the connection before it returns. Never throws.
void IdTCPServer1Execute(platform::Connection& conn, const SessionContext& ctx);

}  // namespace quelor::protocol
