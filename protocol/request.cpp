#include "protocol/request.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/os/clock.h"
#include "platform/crypto/crypto.h"
#include "platform/revocation/network_cancel.h"
#include "platform/os/files.h"
#include "platform/os/memory.h"
#include "protocol/error_report.h"
#include "protocol/framing.h"
#include "protocol/observer.h"
#include "protocol/transfer_budget.h"
#include "verify/crypto_error.h"
#include "verify/cryptography.h"

namespace quelor::protocol {

std::string ErrorReply(std::string_view message, std::string_view initial_comment,
                       std::string_view current_comment) {
  std::string reply = "-2^Error: ";
  reply.append(message);
  reply.append("Initial Comment: ");
  reply.append(initial_comment);
  reply.append("  Current Comment: ");
  reply.append(current_comment);
  return reply;
}

namespace {

// The verdict of the filled verifier as a reply; writes the error report of a
// failed verification first, so that "-1^" is only ever sent with a report
// on disk. Nothing, and no report, for a failure once the stop has cancelled
// the network waits: a revocation check it cut short reports its responders
// offline, which would put a false cause on disk. A report whose writing
// began before the cancel is finished, as the stop waits for this thread.
std::optional<std::string> Judge(verify::tCryptography& verifier, const SessionContext& ctx,
                                 const platform::Settings& settings) {
  if (verifier.VerifySignature()) return "OK";
  if (ctx.network_canceller != nullptr && ctx.network_canceller->cancelled()) return std::nullopt;
  platform::FileSystem* files = ctx.files != nullptr ? ctx.files : platform::DefaultFileSystem();
  platform::Clock* clock = ctx.clock != nullptr ? ctx.clock : platform::DefaultClock();
  try {
    WriteErrorReport(*files, *clock, settings.report_dir,
                     ReportContent{verifier.fSigningDate, verifier.fResultText, verifier.fTrackingLog});
  } catch (...) {
    if (ctx.observer != nullptr) ctx.observer->ReportWritten(false);
    throw;
  }
  if (ctx.observer != nullptr) ctx.observer->ReportWritten(true);
  return "-1^" + verifier.fResultText;
}

// Transfers from this size on hand their freed memory back to the system.
// Smaller ones are left to the allocator, which reuses their memory soon.
constexpr uint64_t kLargeTransferBytes = 1 << 20;

// The transfer's bytes on the overall budget. Outlives everything that holds
// the transfer's buffers; once they are freed it gives the bytes back and,
// after a large transfer, returns the freed memory to the system, so that a
// burst of large transfers does not leave the process holding it. end is what
// the budget calls to end the transfer when it has stalled and another needs
// the room.
class TransferHold {
 public:
  TransferHold(TransferBudget* budget, std::function<void()> end) : reservation_(budget, std::move(end)) {}
  ~TransferHold() {
    reservation_.Release();
    if (reservation_.bytes() >= kLargeTransferBytes) platform::ReturnFreeMemory();
  }
  TransferHold(const TransferHold&) = delete;
  TransferHold& operator=(const TransferHold&) = delete;

  TransferReservation* reservation() { return &reservation_; }

 private:
  TransferReservation reservation_;
};

}  // namespace

void DoReadBuf(LineReader& io, std::string& reply, const SessionContext& ctx) {
  const platform::Settings defaults;
  const platform::Settings& settings = ctx.settings != nullptr ? *ctx.settings : defaults;
  // Declared first, so that it ends last: the fields' buffers are freed
  // before their bytes go back to the budget. Ending the transfer closes the
  // connection, which makes the session's blocked receive or send fail.
  SessionObserver* const observer = ctx.observer;
  TransferHold hold(ctx.transfer_budget, [&io, observer] {
    io.Cut();
    if (observer != nullptr) observer->TransferEnded();
  });

  TransferFields fields = ReadFieldTransfer(io, settings.max_transfer_bytes, hold.reservation());
  // The client gets the answers to its earlier commands before the
  // verification makes it wait.
  io.Flush();
  // From here on the session waits on nothing of its client's.
  hold.reservation()->Settle();

  // The API this verification runs on to its end, even when a reload puts
  // another in the slot meanwhile. Taken only now, so that a session that
  // waits for its client (a transfer that does not come, answers it does not
  // read) keeps no API that a reload replaced alive; dropped, after the
  // verifier has released what it made through it, before this returns.
  std::shared_ptr<platform::CryptoApi> held =
      ctx.crypto_slot != nullptr ? ctx.crypto_slot->Get() : std::shared_ptr<platform::CryptoApi>();
  std::optional<std::string> new_reply;
  VerificationOutcome outcome = VerificationOutcome::kError;
  std::chrono::steady_clock::time_point started;
  {
    // A verifier that cannot be made ends the session, the transfer read.
    verify::tCryptography verifier(held ? held.get() : ctx.crypto, settings, ctx.files);
    const std::string initial_comment = verifier.fComment;
    if (ctx.observer != nullptr) {
      ctx.observer->TransferRead(fields[kContentField].size() + fields[kSignatureField].size() +
                                 fields[kSigningDateField].size());
      // Read only with an observer: the clock is not consulted otherwise.
      started = std::chrono::steady_clock::now();
    }
    try {
      verifier.fContent = std::move(fields[kContentField]);
      verifier.fSignature = std::move(fields[kSignatureField]);
      verifier.fSigningDate = std::move(fields[kSigningDateField]);
      new_reply = Judge(verifier, ctx, settings);
      if (new_reply) outcome = *new_reply == "OK" ? VerificationOutcome::kOk : VerificationOutcome::kFail;
    } catch (const verify::CryptoError& e) {
      // The message may quote the client's bytes: all of them, a NUL included.
      new_reply = ErrorReply(e.message(), initial_comment, verifier.fComment);
    } catch (const std::exception& e) {
      new_reply = ErrorReply(e.what(), initial_comment, verifier.fComment);
    }

    // A verifier whose context cannot be released ends the session: the
    // failure leaves here and the new reply is never kept.
    verifier.Release();
  }
  held.reset();
  if (!new_reply) throw SessionFailure("verification cut short by the service's stop");
  if (ctx.observer != nullptr) {
    const std::string_view result_text =
        outcome == VerificationOutcome::kFail ? std::string_view(*new_reply).substr(3) : std::string_view();
    ctx.observer->VerificationDone(outcome, result_text, std::chrono::steady_clock::now() - started);
  }
  reply = std::move(*new_reply);
}

}  // namespace quelor::protocol
