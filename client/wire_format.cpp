/*
 * Builds request bytes and takes replies apart, keeping no state between calls. Incoming bytes
 * pass through ScanLine or ScanReplyFrame, which restart from the front of the buffer on each call
 * and report a byte count measured from there. Lines then go to the mismatch checks, and a frame's
 * collected value is in the form ParseReply splits. Malformed input comes back as a failed Scan,
 * an empty optional or a message text, and Quote makes received bytes printable in those messages.
 */
#include "client/wire_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace quelor::client {
namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be known to lie in 1 to 12, since it indexes the table directly.
int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither for non-digits nor for overflow; its callers pass at most four characters that
// AllDigits has accepted.
int DigitsValue(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

wire::Scan NeedMore(size_t size) {
  wire::Scan scan;
  scan.size = size;  // the status is kNeedMore unless set
  return scan;
}

wire::Scan Done(size_t size, std::string value) {
  wire::Scan scan = NeedMore(size);
  scan.status = wire::ScanStatus::kDone;
  scan.value = std::move(value);
  return scan;
}

wire::Scan Failed(ErrorKind kind, std::string message) {
  wire::Scan scan;
  scan.status = wire::ScanStatus::kFailed;
  scan.failure = kind;
  scan.message = std::move(message);
  return scan;
}

// Walks a reply frame at the front of received. With reply null it only
// finds where the frame ends (or why it cannot yet); with reply set, on a
// frame already found whole, it collects the data of the first field.
wire::Scan WalkFrame(std::string_view received, size_t max_reply_bytes, std::string* reply) {
  // pos never passes the end of received, so the subtractions below cannot wrap. For
  // "005hello000-10" it goes 3, 8, 11, 14: "hello" belongs to field 0, "000" opens field 1, and
  // "-10" ends the frame with size 14.
  size_t pos = 0, field = 0, total = 0;
  for (;;) {
    if (received.size() - pos < 3) return NeedMore(pos + 3);
    const std::string_view length_text = received.substr(pos, 3);
    const std::optional<int64_t> n = wire::ParseLengthText(length_text);
    if (!n) {
      return Failed(ErrorKind::kMalformedFrame, "the reply frame has the length text " +
                                                    wire::Quote(length_text) + ", which is no number");
    }
    pos += 3;
    // Any negative length ends the frame, not just "-10", even before the first data chunk; the
    // reply is then empty.
    if (*n < 0) return Done(pos, std::string());
    if (*n == 0) {
      ++field;
      continue;
    }
    const size_t size = static_cast<size_t>(*n);
    // The total covers chunks of every field, including those whose data is dropped, so the limit
    // bounds how much a caller must buffer for the whole frame.
    total += size;
    if (total > max_reply_bytes) {
      return Failed(ErrorKind::kMalformedFrame, "the reply frame exceeds " +
                                                    std::to_string(max_reply_bytes) + " bytes");
    }
    if (received.size() - pos < size) return NeedMore(pos + size);
    if (reply != nullptr && field == 0) reply->append(received.substr(pos, size));
    pos += size;
  }
}

}  // namespace

std::optional<Reply> ParseReply(std::string_view raw) {
  constexpr std::string_view kFail = "-1^";
  constexpr std::string_view kError = "-2^Error: ";
  Reply reply;
  reply.raw = std::string(raw);
  if (raw == "OK") {
    reply.form = Reply::Form::kOk;
  } else if (raw.starts_with(kFail)) {
    reply.form = Reply::Form::kFail;
    const std::string_view result = raw.substr(kFail.size());
    // "-1^89801234^Bad^x" gives the code "89801234" and the text "Bad^x", as only the first caret
    // splits. Without a caret the whole result is the code and the text stays empty.
    if (result.starts_with("8980")) {
      const size_t caret = result.find('^');
      reply.code = std::string(result.substr(0, caret));
      if (caret != std::string_view::npos) reply.text = std::string(result.substr(caret + 1));
    } else {
      reply.text = std::string(result);
    }
  } else if (raw.starts_with(kError)) {
    reply.form = Reply::Form::kError;
    reply.text = std::string(raw.substr(kError.size()));
  } else {
    return std::nullopt;
  }
  return reply;
}

std::string DescribeReply(const Reply& reply) {
  std::string line;
  switch (reply.form) {
    case Reply::Form::kOk:
      return "OK";
    case Reply::Form::kFail:
      line = "FAIL ";
      // The "-" keeps the second column filled, so the text always starts in the third.
      line += reply.code.empty() ? "-" : reply.code;
      if (!reply.text.empty()) line += ' ' + reply.text;
      break;
    case Reply::Form::kError:
      line = "ERROR " + reply.text;
      break;
  }
  for (char& c : line) {
    // Where char is signed, bytes from 0x80 up would compare as less than 0x20 and be blanked
    // without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return line;
}

std::optional<std::string> SigningDateField(std::string_view date) {
  if (date.empty()) return std::string();
  // Seven digits are passed on without a calendar check; only the ISO form is validated.
  if (date.size() == 7 && AllDigits(date)) return std::string(date);
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const std::string_view y = date.substr(0, 4), m = date.substr(5, 2), d = date.substr(8, 2);
  if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) return std::nullopt;
  const int year = DigitsValue(y), month = DigitsValue(m), day = DigitsValue(d);
  // This range keeps year - 1700 within 0 to 999, so it fits three digits: 1700-03-05 becomes
  // "0000305". The month has to be checked here, before DaysInMonth uses it.
  if (year < 1700 || year > 2699 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  char field[16];
  std::snprintf(field, sizeof field, "%03d%02d%02d", year - 1700, month, day);
  return std::string(field);
}

namespace wire {

void WriteDataRequest(std::string_view content, std::string_view signature_base64,
                      std::string_view signing_date,
                      const std::function<void(std::string_view)>& emit) {
  // Splits a field into chunks, so 2000 bytes go out as 999, 999 and 002. An empty field emits
  // nothing, and a data chunk never has length 000, which is what lets "000" serve as the
  // separator. The length piece points into a local buffer that the next chunk overwrites, so emit
  // must use or copy it before returning.
  const auto field = [&emit](std::string_view bytes) {
    char length[8];
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kMaxChunkBytes);
      std::snprintf(length, sizeof length, "%03zu", n);
      emit(length);
      emit(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  };
  emit(kDataCommand);
  field(content);
  emit("000");
  field(signature_base64);
  emit("000");
  field(signing_date);
  emit("-10");
}

std::string DataRequest(std::string_view content, std::string_view signature_base64,
                        std::string_view signing_date) {
  std::string request;
  WriteDataRequest(content, signature_base64, signing_date,
                   [&request](std::string_view piece) { request.append(piece); });
  return request;
}

Scan ScanLine(std::string_view received) {
  const size_t lf = received.find('\n');
  // Without an LF, exactly kMaxLineBytes bytes are still acceptable, because the LF may come next;
  // one more byte fails at once instead of waiting for a line end. A CR before the LF counts
  // towards the limit.
  if (lf == std::string_view::npos ? received.size() > kMaxLineBytes : lf > kMaxLineBytes) {
    return Failed(ErrorKind::kUnexpectedLine, "the service sent a line of more than " +
                                                  std::to_string(kMaxLineBytes) + " bytes");
  }
  if (lf == std::string_view::npos) return NeedMore(received.size() + 1);
  std::string_view line = received.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return Done(lf + 1, std::string(line));
}

Scan ScanReplyFrame(std::string_view received, size_t max_reply_bytes) {
  // Collecting the reply only once the whole frame is there keeps a frame
  // that arrives in many pieces from being copied again for each.
  Scan scan = WalkFrame(received, max_reply_bytes, nullptr);
  // The second walk sees the same bytes and limit, so it ends the same way and its returned Scan
  // can be ignored; it only appends to scan.value.
  if (scan.status == ScanStatus::kDone) WalkFrame(received, max_reply_bytes, &scan.value);
  return scan;
}

std::optional<std::string> WelcomeLineMismatch(std::string_view line) {
  if (line == kWelcomeLine) return std::nullopt;
  return "expected the greeting " + Quote(kWelcomeLine) + ", got " + Quote(line);
}

std::optional<std::string> ChecksumLineMismatch(std::string_view line) {
  if (line.starts_with(kChecksumPrefix)) return std::nullopt;
  return "expected the checksum line " + Quote(kChecksumPrefix) + "..., got " + Quote(line);
}

std::optional<std::string> LineMismatch(std::string_view line, std::string_view expected,
                                        std::string_view after) {
  if (line == expected) return std::nullopt;
  return "expected " + Quote(expected) + " after " + std::string(after) + ", got " + Quote(line);
}

// Call this only after ChecksumLineMismatch has accepted the line: substr throws std::out_of_range
// when the line is shorter than the prefix.
std::string_view ChecksumOf(std::string_view checksum_line) {
  return checksum_line.substr(kChecksumPrefix.size());
}

// Reads blanks, sign and marker in that order, then digits to the end: " 12" gives 12, "-10" gives
// -10 and "$FF" gives 255. Trailing blanks make it fail.
std::optional<int64_t> ParseLengthText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Blanks, a sign or a marker with no digit behind them are no number.
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + digit;
    // Checking after each digit keeps value small enough that the next multiplication cannot
    // overflow 64 bits, however long the text is.
    if (value > 0xFFFFFFFFll) return std::nullopt;
  }
  if (hex) {
    // The 32-bit pattern is reinterpreted as signed, so "$FFFFFFFF" gives -1 and "-$FFFFFFFF"
    // gives 1.
    value = static_cast<int32_t>(static_cast<uint32_t>(value));
  } else if (value > (negative ? 2147483648ll : 2147483647ll)) {
    // The magnitude 2147483648 is accepted only behind a minus sign.
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string Quote(std::string_view bytes) {
  std::string out = "\"";
  // The limit counts input bytes, not output characters; an escaped byte takes four characters, so
  // the quoted text can be longer than 120.
  const size_t shown = std::min<size_t>(bytes.size(), 120);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Quotes and backslashes are escaped too, so a received byte cannot be mistaken for the
    // closing quote or for an escape.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  out += '"';
  if (shown < bytes.size()) out += "...";
  return out;
}

}  // namespace wire
}  // namespace quelor::client
