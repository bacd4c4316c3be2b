// Reads a field transfer from arbitrary input delivered in arbitrary pieces,
// under a bound, and checks what every successful read promises: the fields
// stay within the bound, and a field framed as a reply has the frame's size
// and reads back unchanged.
//
// Input layout: byte 0 is the receive piece size, byte 1 the bound in bytes
// (times 16; 255 means no bound); the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_connection.h"
#include "protocol/framing.h"

namespace {

using namespace quelor::protocol;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Bytes of the reply frame of n bytes: a length text per chunk of at most
// kMaxChunkLength bytes (one empty chunk for an empty reply), the data, and
// the terminator.
size_t FrameSize(size_t n) {
  const size_t chunks = n == 0 ? 1 : (n + kMaxChunkLength - 1) / kMaxChunkLength;
  return 3 * chunks + n + 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] + 1u;
  const uint64_t bound = data[1] == 255 ? std::numeric_limits<uint64_t>::max() : data[1] * 16u;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  quelor::fuzz::StreamConnection conn(stream, piece);
  LineReader reader(conn);
  TransferFields fields;
  try {
    fields = ReadFieldTransfer(reader, bound);
  } catch (const SessionFailure&) {
    return 0;
  }
  const uint64_t total = fields[0].size() + fields[1].size() + fields[2].size();
  Check(total <= bound && total <= stream.size());

  for (const std::string& field : fields) {
    quelor::fuzz::StreamConnection out("", 1);
    LineReader writer(out);
    DoWriteStr(writer, field);
    // The writer queues its output (sending it early only once kFlushBytes
    // are queued); Flush sends the rest. Every byte goes out exactly once.
    writer.Flush();
    Check(writer.Pending() == 0 && out.sent.size() == FrameSize(field.size()));
    quelor::fuzz::StreamConnection back(out.sent, piece);
    LineReader again(back);
    TransferFields read_back = ReadFieldTransfer(again, std::numeric_limits<uint64_t>::max());
    Check(read_back[0] == field && read_back[1].empty() && read_back[2].empty() && again.Buffered() == 0);
  }
  return 0;
}
