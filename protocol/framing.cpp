/*
 * Reads and writes length-prefixed chunks through a LineReader, which buffers both directions and
 * raises ConnectionLost. The reader checks a chunk against the transfer bound, then, if it is to
 * be stored, against the reservation, before it takes the data. The writer splits a reply into
 * chunks that the reader can join again.
 */
#include "protocol/framing.h"

#include <cstdio>

#include "platform/os/int_text.h"

namespace quelor::protocol {

TransferFields ReadFieldTransfer(LineReader& io, uint64_t max_transfer_bytes, TransferReservation* reservation) {
  TransferFields fields;
  size_t index = 0;
  uint64_t total = 0;
  std::string length_text;
  for (;;) {
    // ReadExact appends, so the previous length must go first; the same appending joins a field's
    // chunks below.
    length_text.clear();
    io.ReadExact(3, length_text);  // every length is a three-byte text
    std::optional<int32_t> n = platform::ParseIntegerText(length_text);
    if (!n) throw MalformedTransfer("'" + length_text + "' is not a valid integer value");
    if (*n < 0) return fields;
    if (*n == 0) {
      // Past the third field the index changes nothing any more.
      if (index < fields.size()) ++index;
      continue;
    }
    const uint64_t len = static_cast<uint64_t>(*n);
    // total never exceeds the maximum, so the subtraction cannot wrap. With a maximum of 10 and 8
    // counted, a chunk of 3 fails.
    if (len > max_transfer_bytes - total) {
      throw MalformedTransfer("transfer larger than " + std::to_string(max_transfer_bytes) + " bytes");
    }
    total += len;
    if (index < fields.size()) {
      if (reservation != nullptr && !reservation->Grow(len)) {
        throw MalformedTransfer("transfers in flight larger than " +
                                std::to_string(reservation->budget()->limit()) + " bytes");
      }
      io.ReadExact(static_cast<size_t>(len), fields[index]);
    } else {
      io.Skip(static_cast<size_t>(len));
    }
  }
}

void DoWriteStr(LineReader& io, std::string_view reply) {
  char length_text[8];  // three digits and the terminator, with room to spare
  if (reply.empty()) {
    io.Write("000");
  }
  // 1000 bytes go out as "999" and 999 bytes, then "001" and one byte.
  while (!reply.empty()) {
    const size_t n = reply.size() < kMaxChunkLength ? reply.size() : kMaxChunkLength;
    std::snprintf(length_text, sizeof length_text, "%03zu", n);
    io.Write(length_text);
    io.Write(reply.substr(0, n));
    reply.remove_prefix(n);
  }
  io.Write("-10");  // a negative length ends the frame
}

}  // namespace quelor::protocol
