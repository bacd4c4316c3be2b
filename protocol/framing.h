// The field transfer that follows a DATA line, and the reply frame that TURN
// sends back in the same framing.
//
// A transfer is a run of chunks: a three-byte length text (the integer text
// rule), then, for a positive length n, n data bytes. A zero length moves on
// to the next field; a negative length ends the transfer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/line_reader.h"
#include "protocol/transfer_budget.h"

namespace quelor::protocol {

// A length text that is not an integer, a transfer larger than the bound, or
// one that the overall transfer budget cannot take.
class MalformedTransfer : public SessionFailure {
 public:
  using SessionFailure::SessionFailure;
};

// Index of each field in a transfer.
inline constexpr size_t kContentField = 0;
inline constexpr size_t kSignatureField = 1;
inline constexpr size_t kSigningDateField = 2;

using TransferFields = std::array<std::string, 3>;

// Reads one field transfer from io and returns the three fields, each the
// concatenation of its chunks' data. Chunks after the third field are read
// and dropped; fields not given stay empty. Reads nothing behind the
// terminator. Throws MalformedTransfer for a length text that is not an
// integer and, before reading or storing the chunk, when the data bytes of the
// transfer (dropped chunks included) would exceed max_transfer_bytes, or when
// reservation (if given) cannot grow by a chunk that is to be stored; dropped
// chunks are never stored and reserve nothing. Throws ConnectionLost when the
// connection ends first.
TransferFields ReadFieldTransfer(LineReader& io, uint64_t max_transfer_bytes,
                                 TransferReservation* reservation = nullptr);

// Longest chunk a three-digit length text can announce.
inline constexpr size_t kMaxChunkLength = 999;

// Writes the reply frame for reply: the length as three decimal digits, the
// bytes, then "-10", with no line end. A reply of
// more than 999 bytes goes out as several chunks of at most 999 bytes (none
// empty), which the transfer reader joins into one field again. Throws
// ConnectionLost when the connection is gone.
void DoWriteStr(LineReader& io, std::string_view reply);

}  // namespace quelor::protocol
