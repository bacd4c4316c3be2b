// What the sessions tell an observer (the service's metrics) about their
// work. Plain virtual calls, so that the protocol layer knows no metrics
// library; a null observer in the session context means nobody listens.
// Every call comes from a session's own thread, concurrently with the other
// sessions' calls: an implementation is thread-safe and cheap.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quelor::protocol {

// How a verification request ended, by its reply.
enum class VerificationOutcome {
  kOk,     // "OK"
  kFail,   // "-1^" + result text
  kError,  // "-2^Error: ..."
};

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;

  // A verification request read its field transfer of bytes in all (the
  // three fields' sizes); called before the verification starts.
  virtual void TransferRead(uint64_t bytes) = 0;
  // A failed verification's error report was written (true) or could not be
  // (false: its reply is then an error reply).
  virtual void ReportWritten(bool written) = 0;
  // A verification request ended with a reply of outcome after duration (from
  // the transfer's end to the reply). result_text is the verifier's result
  // text for kFail (the reply without "-1^") and empty otherwise. A
  // verification cut short by the service's stop has no reply and is not
  // told.
  virtual void VerificationDone(VerificationOutcome outcome, std::string_view result_text,
                                std::chrono::nanoseconds duration) = 0;
  // A stalled transfer of this observer's sessions was ended to make room on
  // the overall transfer budget for another (transfer_budget.h). Called from
  // the asking session's thread while the budget's lock is held: it must not
  // block. Nothing by default.
  virtual void TransferEnded() {}
};

}  // namespace quelor::protocol
