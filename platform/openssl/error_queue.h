// The one way code below the cryptography interface keeps the thread's
// OpenSSL error queue: a scope that leaves the queue as it found it.
//
// Failures inside such code are expected (a responder's bad signature, a
// file in another form) and are reported through a Result, never through
// the queue; so whatever OpenSSL queued meanwhile is dropped at the end of
// the scope, and whatever the caller had queued before stays. Scopes nest.
// Not for the cryptography interface's own calls, which read the queue to
// set their last error. One thread's scope touches only that thread's queue.
#pragma once

#include <openssl/err.h>

namespace quelor::platform::ossl {

class ErrorQueueScope {
 public:
  ErrorQueueScope() { ERR_set_mark(); }
  ~ErrorQueueScope() { ERR_pop_to_mark(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

}  // namespace quelor::platform::ossl
