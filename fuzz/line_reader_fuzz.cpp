// Runs a script of line reads and exact reads over arbitrary input delivered
// in arbitrary pieces and compares every result with a direct reading of the
// whole input.
//
// Input layout: byte 0 is the receive piece size, bytes 1 to 8 the script
// (a byte below 128 reads a line, any other reads exactly byte - 127 bytes),
// repeated until a read fails; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_connection.h"
#include "protocol/line_reader.h"

namespace {

using quelor::protocol::ConnectionLost;
using quelor::protocol::LineReader;
using quelor::protocol::LineTooLong;

enum class Result { kOk, kTooLong, kLost };

// The expected outcome of a line read at pos in the whole stream.
Result ExpectedLine(std::string_view s, size_t& pos, std::string& line) {
  size_t lf = s.find('\n', pos);
  if (lf == std::string_view::npos) {
    return s.size() - pos > LineReader::kMaxLineLength ? Result::kTooLong : Result::kLost;
  }
  if (lf - pos > LineReader::kMaxLineLength) return Result::kTooLong;
  line.assign(s.substr(pos, lf - pos));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pos = lf + 1;
  return Result::kOk;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const size_t piece = data[0] + 1u;
  const uint8_t* script = data + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 9), size - 9);

  quelor::fuzz::StreamConnection conn(stream, piece);
  LineReader reader(conn);
  size_t pos = 0;
  for (size_t step = 0;; ++step) {
    const uint8_t op = script[step % 8];
    if (op < 128) {
      std::string want;
      Result expected = ExpectedLine(stream, pos, want);
      try {
        std::string got = reader.ReadLine();
        Check(expected == Result::kOk && got == want);
      } catch (const LineTooLong&) {
        Check(expected == Result::kTooLong);
        return 0;
      } catch (const ConnectionLost&) {
        Check(expected == Result::kLost);
        return 0;
      }
    } else {
      const size_t n = op - 127u;
      std::string got;
      try {
        reader.ReadExact(n, got);
        Check(stream.size() - pos >= n && got == stream.substr(pos, n));
        pos += n;
      } catch (const ConnectionLost&) {
        Check(stream.size() - pos < n);
        return 0;
      }
    }
  }
}
