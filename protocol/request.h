// The DATA request: reads the field transfer that follows the DATA line and
// turns it into the verification reply that the session keeps for TURN.
#pragma once

#include <string>
#include <string_view>

#include "protocol/line_reader.h"
#include "protocol/session.h"

namespace quelor::protocol {

// Reads the field transfer from io and replaces reply with the verification
// reply. Throws SessionFailure (and lets other failures of the transfer out)
// when the transfer cannot be read; reply is then left as it was and the
// session ends.
void DoReadBuf(LineReader& io, std::string& reply, const SessionContext& ctx);

// The reply for a failure raised while a verification ran: "-2^Error: ", the
// message, "Initial Comment: ", the comment taken when the verifier was
// made, "  Current Comment: " and the verifier's comment now, joined directly.
std::string ErrorReply(std::string_view message, std::string_view initial_comment,
                       std::string_view current_comment);

}  // namespace quelor::protocol
