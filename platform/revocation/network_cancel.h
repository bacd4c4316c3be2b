// Cutting the network waits of a crypto API short, so that a caller that
// stops (the service's stop handler) need not wait for a revocation responder
// that does not answer.
#pragma once

#include <atomic>

#include "platform/os/unique_fd.h"

namespace quelor::platform {

// A one-way switch that the network waits of a crypto API watch. Until Cancel
// is called it changes nothing. From then on every wait that watches it ends
// at once as a failure, and every fetch that would start afterwards fails
// without connecting; it never becomes uncancelled. Thread-safe: any thread
// may cancel while others wait.
//
// A wait watches wait_fd() in the same poll as its socket, so Cancel wakes it
// at once rather than at the end of a polling slice.
class NetworkCanceller {
 public:
  // Throws std::system_error when no event descriptor can be had.
  NetworkCanceller();
  NetworkCanceller(const NetworkCanceller&) = delete;
  NetworkCanceller& operator=(const NetworkCanceller&) = delete;

  // Ends the waits; a second call changes nothing.
  void Cancel();
  bool cancelled() const { return cancelled_.load(); }
  // An eventfd that becomes readable (POLLIN) when Cancel is called and stays
  // readable: it is never read.
  int wait_fd() const { return fd_.get(); }

 private:
  std::atomic<bool> cancelled_{false};
  const UniqueFd fd_;
};

}  // namespace quelor::platform
