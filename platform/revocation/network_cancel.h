// Cutting the network waits of a crypto API short, so that a caller that
// stops (the service's stop handler) need not wait for a revocation responder
// that does not answer.
#pragma once

#include <atomic>
#include <memory>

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
//
// A canceller made with a parent is cancelled as well when the parent is (a
// background task's own switch under the service's stop): cancelled() and
// wait_fd() answer for both, so a wait that watches the child watches the
// parent too. Cancelling the child leaves the parent as it is.
class NetworkCanceller {
 public:
  // Throws std::system_error when no event descriptor can be had.
  NetworkCanceller();
  // Holds parent for its own lifetime; null: as the one above.
  explicit NetworkCanceller(std::shared_ptr<const NetworkCanceller> parent);
  NetworkCanceller(const NetworkCanceller&) = delete;
  NetworkCanceller& operator=(const NetworkCanceller&) = delete;

  // Ends the waits; a second call changes nothing.
  void Cancel();
  bool cancelled() const { return cancelled_.load() || (parent_ && parent_->cancelled()); }
  // A descriptor that becomes readable (POLLIN) when Cancel is called, or
  // the parent is cancelled, and stays readable: it is never read. Without
  // a parent it is the eventfd Cancel writes; with one, an epoll descriptor
  // over that eventfd and the parent's wait_fd.
  int wait_fd() const { return watch_.valid() ? watch_.get() : fd_.get(); }

 private:
  std::atomic<bool> cancelled_{false};
  const std::shared_ptr<const NetworkCanceller> parent_;
  const UniqueFd fd_;
  const UniqueFd watch_;  // only with a parent
};

}  // namespace quelor::platform
