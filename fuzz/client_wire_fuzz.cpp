// Reads what a service sends as the client does, from arbitrary input that
// arrives in arbitrary pieces, and builds a DATA request from arbitrary
// fields, with the client's wire format alone (client/wire_format.h).
// Checks what the wire format promises, and that it agrees with the
// service's own readers (protocol/):
//   - a scan that needs more asks for more than it had; one that is done or
//     failed finds the same on the whole stream as on what had arrived;
//   - the client takes a line apart as the service's line reader does, and a
//     reply frame as the service's transfer reader does (a frame the client
//     refuses is one the service refuses too, under the same bound);
//   - a reply stays within the bound, reads back from the frame the service
//     writes for it, and splits into parts that make it up;
//   - a DATA request reads back field for field through the service's
//     transfer reader.
//
// Input layout: byte 0 is the piece size the bytes arrive in; byte 1 the
// reply bound in bytes (times 16; 255 means the client's default, 1 MiB);
// the rest is the stream: the two greeting lines, then answers ("220 Data",
// "220 TURN", "DATA " and a reply frame) until the stream ends or breaks the
// protocol. The fields of the DATA request are the stream cut at its first
// two LFs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "client/wire_format.h"
#include "fuzz/fuzz_connection.h"
#include "protocol/framing.h"
#include "protocol/line_reader.h"

namespace {

using quelor::client::DescribeReply;
using quelor::client::ErrorKind;
using quelor::client::ParseReply;
using quelor::client::Reply;
namespace wire = quelor::client::wire;
namespace protocol = quelor::protocol;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const wire::Scan& a, const wire::Scan& b) {
  return a.status == b.status && a.size == b.size && a.value == b.value && a.failure == b.failure &&
         a.message == b.message;
}

// The stream as it arrives: a piece at a time, taken from the front.
class Arrivals {
 public:
  Arrivals(std::string_view stream, size_t piece) : stream_(stream), piece_(piece) {}
  std::string_view received() const { return stream_.substr(taken_, arrived_ - taken_); }
  // Everything not taken, whether it has arrived or not.
  std::string_view rest() const { return stream_.substr(taken_); }
  // False when the stream has ended.
  bool Arrive() {
    if (arrived_ == stream_.size()) return false;
    arrived_ = std::min(stream_.size(), arrived_ + piece_);
    return true;
  }
  void Take(size_t n) { taken_ += n; }

 private:
  std::string_view stream_;
  size_t piece_;
  size_t arrived_ = 0, taken_ = 0;
};

// Scans as the client does: again whenever the bytes it asked for have
// arrived. Nothing when the stream ends first.
template <typename ScanFn>
std::optional<wire::Scan> Receive(Arrivals& in, ScanFn&& scan) {
  for (;;) {
    wire::Scan found = scan(in.received());
    if (found.status == wire::ScanStatus::kNeedMore) {
      Check(found.size > in.received().size());
      while (in.received().size() < found.size) {
        if (!in.Arrive()) return std::nullopt;
      }
      continue;
    }
    Check(Same(found, scan(in.rest())));
    if (found.status == wire::ScanStatus::kDone) {
      Check(found.size <= in.received().size());
      in.Take(found.size);
    }
    return found;
  }
}

enum class Outcome { kDone, kRefused, kEnded };

Outcome OutcomeOf(const std::optional<wire::Scan>& scan) {
  if (!scan) return Outcome::kEnded;
  return scan->status == wire::ScanStatus::kDone ? Outcome::kDone : Outcome::kRefused;
}

// The next line, checked against the service's line reader on the same bytes.
std::optional<std::string> NextLine(Arrivals& in, size_t piece) {
  quelor::fuzz::StreamConnection conn(in.rest(), piece);
  protocol::LineReader reader(conn);
  Outcome service;
  std::string service_line;
  try {
    service_line = reader.ReadLine();
    service = Outcome::kDone;
  } catch (const protocol::LineTooLong&) {
    service = Outcome::kRefused;
  } catch (const protocol::ConnectionLost&) {
    service = Outcome::kEnded;
  }
  const std::optional<wire::Scan> scan = Receive(in, wire::ScanLine);
  Check(OutcomeOf(scan) == service);
  if (service != Outcome::kDone) {
    Check(!scan || scan->failure == ErrorKind::kUnexpectedLine);
    return std::nullopt;
  }
  Check(scan->value == service_line && scan->value.find('\n') == std::string::npos);
  return scan->value;
}

// The reply frame the service writes for reply.
std::string ServiceFrame(std::string_view reply) {
  quelor::fuzz::StreamConnection out("", 1);
  protocol::LineReader writer(out);
  protocol::DoWriteStr(writer, reply);
  writer.Flush();
  return out.sent;
}

void CheckReply(const std::string& raw) {
  const std::optional<Reply> reply = ParseReply(raw);
  if (!reply) return;
  Check(reply->raw == raw);
  switch (reply->form) {
    case Reply::Form::kOk:
      Check(raw == "OK" && reply->code.empty() && reply->text.empty());
      break;
    case Reply::Form::kFail:
      if (reply->code.empty()) {
        Check(raw == "-1^" + reply->text && !reply->text.starts_with("8980"));
      } else {
        Check(reply->code.starts_with("8980") && reply->code.find('^') == std::string::npos);
        Check((raw == "-1^" + reply->code) ? reply->text.empty()
                                            : raw == "-1^" + reply->code + "^" + reply->text);
      }
      break;
    case Reply::Form::kError:
      Check(raw == "-2^Error: " + reply->text && reply->code.empty());
      break;
  }
  for (const char c : DescribeReply(*reply)) {
    const unsigned char u = static_cast<unsigned char>(c);
    Check(u >= 0x20 && u != 0x7F);
  }
}

// The reply frame next in the stream, checked against the service's transfer
// reader under the same bound. False when the stream ends or breaks off.
bool NextFrame(Arrivals& in, size_t piece, size_t bound) {
  quelor::fuzz::StreamConnection conn(in.rest(), piece);
  protocol::LineReader reader(conn);
  Outcome service;
  std::string service_reply;
  try {
    service_reply = protocol::ReadFieldTransfer(reader, bound)[0];
    service = Outcome::kDone;
  } catch (const protocol::MalformedTransfer&) {
    service = Outcome::kRefused;
  } catch (const protocol::ConnectionLost&) {
    service = Outcome::kEnded;
  }
  const std::optional<wire::Scan> scan =
      Receive(in, [bound](std::string_view received) { return wire::ScanReplyFrame(received, bound); });
  Check(OutcomeOf(scan) == service);
  if (service != Outcome::kDone) {
    Check(!scan || scan->failure == ErrorKind::kMalformedFrame);
    return false;
  }
  const std::string& reply = scan->value;
  Check(reply == service_reply && reply.size() <= bound);
  const std::string frame = ServiceFrame(reply);
  const wire::Scan again = wire::ScanReplyFrame(frame, bound);
  Check(again.status == wire::ScanStatus::kDone && again.size == frame.size() && again.value == reply);
  CheckReply(reply);
  return true;
}

// The greeting and the answers that follow, as the client reads them.
void ReadSession(std::string_view stream, size_t piece, size_t bound) {
  Arrivals in(stream, piece);
  const std::optional<std::string> welcome = NextLine(in, piece);
  if (!welcome) return;
  Check(wire::WelcomeLineMismatch(*welcome).has_value() == (*welcome != wire::kWelcomeLine));
  if (*welcome != wire::kWelcomeLine) return;
  const std::optional<std::string> checksum_line = NextLine(in, piece);
  if (!checksum_line) return;
  if (wire::ChecksumLineMismatch(*checksum_line)) {
    Check(!checksum_line->starts_with(wire::kChecksumPrefix));
    return;
  }
  Check(std::string(wire::kChecksumPrefix) + std::string(wire::ChecksumOf(*checksum_line)) == *checksum_line);
  for (;;) {
    for (const std::string_view expected : {wire::kDataAnswer, wire::kTurnAnswer, wire::kTurnDataLine}) {
      const std::optional<std::string> line = NextLine(in, piece);
      if (!line) return;
      const std::optional<std::string> mismatch = wire::LineMismatch(*line, expected, "the command");
      Check(mismatch.has_value() == (*line != expected));
      if (mismatch) return;
    }
    if (!NextFrame(in, piece, bound)) return;
  }
}

// A DATA request of the three fields, read back by the service.
void CheckRequest(std::string_view content, std::string_view signature, std::string_view date, size_t piece) {
  const std::string request = wire::DataRequest(content, signature, date);
  std::string pieces;
  wire::WriteDataRequest(content, signature, date, [&pieces](std::string_view p) {
    Check(p.size() <= wire::kMaxChunkBytes);
    pieces += p;
  });
  Check(pieces == request);
  quelor::fuzz::StreamConnection conn(request, piece);
  protocol::LineReader reader(conn);
  Check(reader.ReadLine() == "DATA");
  const protocol::TransferFields fields =
      protocol::ReadFieldTransfer(reader, std::numeric_limits<uint64_t>::max());
  Check(fields[0] == content && fields[1] == signature && fields[2] == date);
  Check(reader.Buffered() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] + 1u;
  const size_t bound = data[1] == 255 ? size_t{1} << 20 : data[1] * size_t{16};
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  ReadSession(stream, piece, bound);

  // The stream cut at its first two LFs; a cut that is missing leaves the
  // later fields empty.
  std::string_view fields[3], rest = stream;
  for (size_t i = 0; i < 2; ++i) {
    const size_t lf = rest.find('\n');
    fields[i] = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  fields[2] = rest;
  CheckRequest(fields[0], fields[1], fields[2], piece);
  return 0;
}
