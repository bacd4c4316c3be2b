#include "protocol/request.h"

#include "protocol/framing.h"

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

// Until the verifier is wired in, a request reads its transfer in full (so the
// session stays in step with the client) and answers with an error reply.
void DoReadBuf(LineReader& io, std::string& reply, const SessionContext& ctx) {
  const platform::Settings defaults;
  const platform::Settings& settings = ctx.settings != nullptr ? *ctx.settings : defaults;
  TransferFields fields = ReadFieldTransfer(io, settings.max_transfer_bytes);
  (void)fields;
  reply = ErrorReply("Verification is not available yet", "", "");
}

}  // namespace quelor::protocol
