// Telling the caller of a revocation check when the check's thread blocks on
// the network, so that it can lend out meanwhile what that thread holds but
// does not use while it waits (the crypto room gives its library context's
// place in the pool back). A responder that accepts and never answers then
// holds a check's thread, not a share of what every verification needs.
#pragma once

namespace quelor::platform::revocation {

// Told by every thread of a revocation check (and of the refresher) around
// each blocking network wait: its own fetch of an OCSP answer or a CRL, and
// its wait for another check's fetch of the same answer (single_flight.h).
// Calls come in pairs on one thread, Begins then Ends, never nested; Ends
// comes once the wait is over, whatever it brought (an answer, a failure,
// a cancel), before the thread uses what it got. Both must be thread-safe,
// and must neither throw nor block: a thread that holds what others wait for
// calls them.
class BlockingWaitHook {
 public:
  virtual ~BlockingWaitHook() = default;
  virtual void BlockingWaitBegins() = 0;
  virtual void BlockingWaitEnds() = 0;
};

// Tells hook (null: nobody) that the calling thread's wait begins, at
// construction, and that it ends, at destruction.
class BlockingWaitScope {
 public:
  explicit BlockingWaitScope(BlockingWaitHook* hook) : hook_(hook) {
    if (hook_ != nullptr) hook_->BlockingWaitBegins();
  }
  ~BlockingWaitScope() {
    if (hook_ != nullptr) hook_->BlockingWaitEnds();
  }
  BlockingWaitScope(const BlockingWaitScope&) = delete;
  BlockingWaitScope& operator=(const BlockingWaitScope&) = delete;

 private:
  BlockingWaitHook* const hook_;
};

}  // namespace quelor::platform::revocation
