// The DATA request: reads the field transfer that follows the DATA line,
// creates a verifier, runs one verification and turns its outcome into the
// verification reply that the session keeps for TURN. A failed verification
// also leaves an error report (error_report.h).
#pragma once

#include <string>
#include <string_view>

#include "protocol/line_reader.h"
#include "protocol/session.h"

namespace quelor::protocol {

// Runs one verification request over io and, on a normal return, replaces
// reply with its verification reply:
//   "OK"                         the signature passed; no report is written,
//   "-1^" + result text          it failed and its error report was written,
//   ErrorReply(...)              a failure was raised while it ran or while
//                                its report was written.
// Reads the transfer, then sends io's queued output, then takes the crypto
// API (ctx's crypto slot, else ctx.crypto), makes the verifier and verifies;
// the API is held only from there until the verifier is released, so a
// session that waits for its client holds none. Lets out, with reply left as
// it was (the session then ends): a failure to read the transfer
// (SessionFailure; a transfer that ctx's transfer budget cannot take
// included, and one the budget ended, which closes the connection, as
// ConnectionLost) or to send the queued output (ConnectionLost), a failure
// to create the verifier (after the transfer is read) or to release it, and
// a verification that fails once ctx's network canceller is cancelled
// (SessionFailure; no report is written: the service is stopping, has cut
// the verification's network waits short and closes the connection, so the
// failure may be the cut's and no verdict can reach the client). The
// transfer's bytes stay reserved on the budget until its buffers are freed,
// on every way out; until the output is sent the budget may end the
// transfer when it has stalled longest and another needs the room.
void DoReadBuf(LineReader& io, std::string& reply, const SessionContext& ctx);

// The reply for a failure raised while a verification ran: "-2^Error: ", the
// message, "Initial Comment: ", the comment taken when the verifier was
// made, "  Current Comment: " and the verifier's comment now, joined directly.
std::string ErrorReply(std::string_view message, std::string_view initial_comment,
                       std::string_view current_comment);

}  // namespace quelor::protocol
