// The client's side of the line protocol as bytes and texts, without any I/O:
// the bytes of each request, and the taking apart of what the service sends
// (lines, the greeting, reply frames, replies). The connection (connection.h)
// moves the bytes; the client (quelor_client.h) puts the two together.
//
// Receiving works on the bytes received so far and not yet taken: a scan
// either takes a whole line or frame from their front, or says how many bytes
// must have arrived before a new scan can get further, or fails with the
// kind and message of the ClientError the client throws. A scan that is done
// or has failed finds the same on every input that begins with the bytes it
// looked at, so bytes that arrive later never change what it found.
//
// Reply, ParseReply, DescribeReply and SigningDateField are part of the
// client's public API (quelor_client.h includes this header); the rest, in
// wire::, is for the client's own parts, their tests and fuzz targets.
//
// Every function is a pure function of its arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_error.h"

namespace quelor::client {

// A verification reply split into its parts.
struct Reply {
  enum class Form {
    kOk,     // "OK": the signature passed every check
    kFail,   // "-1^" + result text: the verification failed
    kError,  // "-2^Error: " + message: the service could not finish the verification
  };
  Form form = Form::kOk;
  std::string raw;   // the reply exactly as received
  // kFail: the eight-digit code when the result text is a coded message
  // (begins with "8980"; the code runs up to the first "^"), else empty.
  std::string code;
  // kFail: the result text behind the code and its "^" (the whole result text
  // when it has no code); kError: everything behind "-2^Error: "; kOk: empty.
  std::string text;

  bool operator==(const Reply&) const = default;
};

// Splits a reply. Nothing when it is none of the three forms (for example
// the empty reply of a session that has had no DATA).
std::optional<Reply> ParseReply(std::string_view raw);

// The reply as one scriptable line, as quelor-verify prints it:
//   "OK"
//   "FAIL <code> <text>"   a coded failure
//   "FAIL - <text>"        a failure without a code
// (without " <text>" when the text is empty)
//   "ERROR <message>"
// Control bytes (0x00-0x1F, 0x7F) become blanks so the line stays one line;
// every other byte, 0x92 included, is kept.
std::string DescribeReply(const Reply& reply);

// The signing date field for a date given as:
//   ""            the empty field (the service then uses the current time);
//   "3240131"     seven digits, the field itself (year - 1700, month, day), as is;
//   "2024-01-31"  an ISO date of the years 1700 to 2699, converted to "3240131".
// Nothing for anything else, including ISO dates that are no calendar day.
std::optional<std::string> SigningDateField(std::string_view date);

namespace wire {

// The two greeting lines: the first exactly kWelcomeLine, the second
// kChecksumPrefix and the service's checksum.
inline constexpr std::string_view kWelcomeLine = "230 Welcome to the Quelor Verify Server";
inline constexpr std::string_view kChecksumPrefix = "230 Server CRC: ";
// Longest line the service accepts; a conforming service sends far shorter.
inline constexpr size_t kMaxLineBytes = 16384;
// Longest chunk of a field on the wire.
inline constexpr size_t kMaxChunkBytes = 999;

// The commands, with their line ends.
inline constexpr std::string_view kDataCommand = "DATA\r\n";
inline constexpr std::string_view kTurnCommand = "TURN\r\n";
inline constexpr std::string_view kQuitCommand = "QUIT\r\n";
// The line behind TURN's reply frame. Any line will do; the service reads
// and discards it.
inline constexpr std::string_view kAcknowledgement = "ACK\r\n";

// The lines the service answers with (without line ends): "220 Data" once a
// DATA transfer is verified; "220 TURN" and then "DATA " in front of TURN's
// reply frame; "220 Quit" for QUIT.
inline constexpr std::string_view kDataAnswer = "220 Data";
inline constexpr std::string_view kTurnAnswer = "220 TURN";
inline constexpr std::string_view kTurnDataLine = "DATA ";
inline constexpr std::string_view kQuitAnswer = "220 Quit";

// ---------------------------------------------------------------- sending

// DATA with its three fields: kDataCommand, then each field as chunks of at
// most kMaxChunkBytes bytes, each behind its length as three decimal digits,
// "000" between the fields and "-10" at the end. The bytes go out unchanged.
// Hands the request to emit piece by piece, in order (no piece is longer
// than a chunk), so that a caller can send a large request as it goes.
void WriteDataRequest(std::string_view content, std::string_view signature_base64,
                      std::string_view signing_date,
                      const std::function<void(std::string_view)>& emit);
// WriteDataRequest, as one string.
std::string DataRequest(std::string_view content, std::string_view signature_base64,
                        std::string_view signing_date);

// ---------------------------------------------------------------- receiving

enum class ScanStatus {
  kDone,      // the front of the input is a whole line or frame
  kNeedMore,  // the input ends before it is
  kFailed,    // the front of the input breaks the protocol
};

struct Scan {
  ScanStatus status = ScanStatus::kNeedMore;
  // kDone: how many bytes it takes from the front of the input.
  // kNeedMore: how many the input must hold before a new scan can get
  // further (always more than it held).
  size_t size = 0;
  // kDone: the line without its line end, or the reply a frame carries.
  std::string value;
  // kFailed: the kind and message of the failure.
  ErrorKind failure = ErrorKind::kUnexpectedLine;
  std::string message;
};

// The next line: the bytes before the first LF, without one CR in front of
// it. Fails (kUnexpectedLine) when the line is longer than kMaxLineBytes.
Scan ScanLine(std::string_view received);

// A reply frame: chunks, each behind a length text of three bytes read by
// the service's integer rule (ParseLengthText), until a negative length. The
// reply is the data before the first zero-length chunk; later chunks are
// dropped. Fails (kMalformedFrame) at a length text that is no number, and
// once the lengths so far add up to more than max_reply_bytes, before any of
// that chunk's data has to arrive.
Scan ScanReplyFrame(std::string_view received, size_t max_reply_bytes);

// Checks of a received line. Each gives nothing when the line is what the
// protocol expects there, else the message of the kUnexpectedLine failure.
std::optional<std::string> WelcomeLineMismatch(std::string_view line);
std::optional<std::string> ChecksumLineMismatch(std::string_view line);
// A line that must be exactly expected, answering after (named in the
// message, for example "DATA").
std::optional<std::string> LineMismatch(std::string_view line, std::string_view expected,
                                        std::string_view after);

// The service's checksum: what follows kChecksumPrefix in a checksum line
// that passes ChecksumLineMismatch.
std::string_view ChecksumOf(std::string_view checksum_line);

// The service's integer text rule, which also governs the length texts of a
// frame: blanks, an optional sign, then decimal digits or a hexadecimal
// marker ("$", "x", "X", "0x", "0X") and hex digits, then nothing else.
// Decimal values lie in [-2147483648, 2147483647]; hexadecimal ones fit in
// 32 bits and are read as two's complement, negated after "-".
std::optional<int64_t> ParseLengthText(std::string_view text);

// A line or reply quoted in an error message: printable ASCII as is, other
// bytes (and '"', '\') as \xNN, in double quotes, cut after 120 bytes with
// "..." behind.
std::string Quote(std::string_view bytes);

}  // namespace wire
}  // namespace quelor::client
