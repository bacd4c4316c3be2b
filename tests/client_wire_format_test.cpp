// The client's wire format without a connection: the bytes of a DATA
// request, lines, the greeting, reply frames and replies, and the texts of
// the failures they give.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/wire_format.h"
#include "platform/os/int_text.h"

namespace quelor::client {
namespace {

using wire::Scan;
using wire::ScanStatus;

// ---------------------------------------------------------------- replies

TEST(ClientReply, ParsesTheThreeFormsAndDescribesThem) {
  struct Case {
    std::string raw;
    Reply::Form form;
    std::string code, text, line;
  };
  // A fail reply has a code only where the part after "-1^" is one. "89802016^Mismatched..."
  // splits into code and text, while "Network can..." is text as a whole and leaves the code
  // empty. In an error reply the "Error: " is part of the prefix and does not appear in the text.
  const std::vector<Case> cases = {
      {.raw = "OK", .form = Reply::Form::kOk, .code = "", .text = "", .line = "OK"},
      {.raw = "-1^89802016^Mismatched digital signature hash values.", .form = Reply::Form::kFail, .code = "89802016",
       .text = "Mismatched digital signature hash values.",
       .line = "FAIL 89802016 Mismatched digital signature hash values."},
      {.raw = "-1^89802010^Contact TRAXO: Open Store failed", .form = Reply::Form::kFail, .code = "89802010",
       .text = "Contact TRAXO: Open Store failed", .line = "FAIL 89802010 Contact TRAXO: Open Store failed"},
      // The bare code a run leaves when no message could be opened.
      {.raw = "-1^89802010", .form = Reply::Form::kFail, .code = "89802010", .text = "", .line = "FAIL 89802010"},
      {.raw = "-1^Network can\x92t validate certificate: Try in 5 min", .form = Reply::Form::kFail, .code = "",
       .text = "Network can\x92t validate certificate: Try in 5 min",
       .line = "FAIL - Network can\x92t validate certificate: Try in 5 min"},
      {.raw = "-1^Certificate Chain Error: The certificate is revoked", .form = Reply::Form::kFail, .code = "",
       .text = "Certificate Chain Error: The certificate is revoked",
       .line = "FAIL - Certificate Chain Error: The certificate is revoked"},
      {.raw = "-1^", .form = Reply::Form::kFail, .code = "", .text = "", .line = "FAIL -"},
      {.raw = "-2^Error: '13/45/2024' is not a valid dateInitial Comment: 07 x  Current Comment: 07 x",
       .form = Reply::Form::kError, .code = "",
       .text = "'13/45/2024' is not a valid dateInitial Comment: 07 x  Current Comment: 07 x",
       .line = "ERROR '13/45/2024' is not a valid dateInitial Comment: 07 x  Current Comment: 07 x"},
      // Control bytes become blanks in the line, not in the parts.
      {.raw = "-2^Error: a\r\nb", .form = Reply::Form::kError, .code = "", .text = "a\r\nb", .line = "ERROR a  b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::optional<Reply> reply = ParseReply(c.raw);
    // ASSERT is needed here because the lines below dereference the optional.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->form, c.form);
    EXPECT_EQ(reply->raw, c.raw);
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(reply->text, c.text);
    EXPECT_EQ(DescribeReply(*reply), c.line);
  }
}

TEST(ClientReply, RejectsTextsOfNoForm) {
  // These are near misses: wrong case, a trailing blank, "-2^" without "Error: ", an unknown
  // number, a missing minus sign and a protocol line.
  for (const std::string raw : {"", "ok", "OK ", "-2^boom", "-3^x", "1^x", "220 Data"}) {
    EXPECT_FALSE(ParseReply(raw).has_value()) << raw;
  }
}

TEST(ClientSigningDate, ConvertsIsoDatesAndKeepsTheFieldForm) {
  // The field is the year minus 1700 in three digits, then month and day, so 2008-03-15 gives 308,
  // 03, 15. Three digits reach from 1700 to 2699, and the dates just outside are refused. Leap
  // years follow the Gregorian rule: 2000 has a 29th of February, 1900 has none. Seven digits are
  // not checked as a date, so 0000000 passes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"3240131", "3240131"},
      {"0000000", "0000000"},  // passed on as is; the service judges it
      {"2024-01-31", "3240131"},
      {"2008-03-15", "3080315"},
      {"1700-01-01", "0000101"},
      {"2699-12-31", "9991231"},
      {"2024-02-29", "3240229"},
      {"1699-12-31", std::nullopt},
      {"2700-01-01", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2000-02-29", "3000229"},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-1-31", std::nullopt},
      {"2024/01/31", std::nullopt},
      {"324013", std::nullopt},
      {"32401311", std::nullopt},
      {"32401a1", std::nullopt},
      {"+024-01-31", std::nullopt},
  };
  for (const auto& [date, field] : cases) {
    EXPECT_EQ(SigningDateField(date), field) << date;
  }
}

// ---------------------------------------------------------------- DATA request

// A DATA request taken apart as the service reads it: for each field its
// length texts and its bytes. Empty when the request is not DATA, a field
// and "-10" with nothing behind.
struct RequestField {
  std::vector<std::string> length_texts;
  std::string bytes;
};

std::vector<RequestField> SplitRequest(std::string_view request) {
  if (!request.starts_with("DATA\r\n")) return {};
  request.remove_prefix(6);
  // One field is open from the start, because "000" separates fields. A request with two
  // separators therefore has three fields, and an empty one still counts.
  std::vector<RequestField> fields(1);
  while (request.size() >= 3) {
    const std::string length(request.substr(0, 3));
    request.remove_prefix(3);
    // This test must come before stoul, which accepts a minus sign and would turn "-10" into a
    // huge unsigned number. Bytes left over after the end mark make the request invalid, and the
    // result is then empty.
    if (length == "-10") return request.empty() ? fields : std::vector<RequestField>{};
    if (length == "000") {
      fields.emplace_back();
      continue;
    }
    // A length beyond the bytes that are left is cut down to them, since remove_prefix must not go
    // past the end. Such a request then runs out without an end mark and gives the empty result
    // below.
    const size_t n = std::min<size_t>(std::stoul(length), request.size());
    fields.back().length_texts.push_back(length);
    fields.back().bytes += request.substr(0, n);
    request.remove_prefix(n);
  }
  return {};
}

TEST(ClientDataRequest, IsTheWorkedExampleByteForByte) {
  // Read in order: 003 and "abc", 000 as separator, 008 and "MIAGCSqG", 000 again, 007 and
  // "3240131", then -10 as the end. The last field has no separator behind it.
  EXPECT_EQ(wire::DataRequest("abc", "MIAGCSqG", "3240131"),
            "DATA\r\n003abc000008MIAGCSqG0000073240131-10");
}

TEST(ClientDataRequest, SplitsFieldsIntoChunksOfAtMost999Bytes) {
  struct Case {
    size_t content_size;
    std::vector<std::string> length_texts;
  };
  // An empty field has no length text at all, because a chunk of length 000 would read as a
  // separator. The sizes 999 and 1000 lie on either side of the step from one chunk to two.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {"001"}},
      {999, {"999"}},
      {1000, {"999", "001"}},
      {2500, {"999", "999", "502"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_size);
    // Every byte value, CR and LF among them.
    std::string content(c.content_size, '\0');
    // As 7 and 256 have no common factor, any 256 positions in a row run through all byte values.
    // The contents of 999 bytes and more therefore contain each of them.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 256);
    const std::string signature(1998, 'Q');  // exactly two full chunks
    const std::vector<RequestField> fields = SplitRequest(wire::DataRequest(content, signature, ""));
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].length_texts, c.length_texts);
    EXPECT_EQ(fields[0].bytes, content);
    EXPECT_EQ(fields[1].length_texts, (std::vector<std::string>{"999", "999"}));
    EXPECT_EQ(fields[1].bytes, signature);
    EXPECT_TRUE(fields[2].length_texts.empty());
  }
}

TEST(ClientDataRequest, HandsOverNoPieceLongerThanAChunk) {
  const std::string content(2500, 'c');
  std::string joined;
  size_t longest = 0;
  wire::WriteDataRequest(content, "sig", "3240131", [&](std::string_view piece) {
    joined += piece;
    longest = std::max(longest, piece.size());
  });
  EXPECT_EQ(joined, wire::DataRequest(content, "sig", "3240131"));
  // Equality also shows that a full chunk is handed over in one piece and not cut smaller.
  EXPECT_EQ(longest, wire::kMaxChunkBytes);
}

// ---------------------------------------------------------------- lines

TEST(ClientLine, TakesLinesAndRefusesOverlongOnes) {
  const std::string limit(wire::kMaxLineBytes, 'L');
  struct Case {
    const char* name;
    std::string received;
    ScanStatus status;
    // With kDone this is the number of bytes used, line end included. With kNeedMore it is the
    // total that must be there before another scan makes sense: "220 Da" has 6 bytes, so 7 are
    // asked for.
    size_t size;
    std::string line;
  };
  // The bound applies to the bytes before the LF, with a CR counted among them. A line of the
  // longest size therefore passes with LF but fails with CRLF, although the CR would be dropped
  // from the value. An overlong line fails as soon as it is one byte over, without waiting for its
  // end.
  const std::vector<Case> cases = {
      {"CRLF, with more behind", "220 Data\r\n220 TURN\r\n", ScanStatus::kDone, 10, "220 Data"},
      {"LF only", "220 Data\n", ScanStatus::kDone, 9, "220 Data"},
      {"empty line", "\r\n", ScanStatus::kDone, 2, ""},
      {"one CR is dropped, not two", "a\r\r\n", ScanStatus::kDone, 4, "a\r"},
      {"a CR inside stays", "a\rb\n", ScanStatus::kDone, 4, "a\rb"},
      {"no line end yet", "220 Da", ScanStatus::kNeedMore, 7, ""},
      {"nothing yet", "", ScanStatus::kNeedMore, 1, ""},
      {"longest line", limit + "\n", ScanStatus::kDone, limit.size() + 1, limit},
      {"the CR counts towards the bound", limit + "\r\n", ScanStatus::kFailed, 0, ""},
      {"longest line without its end", limit, ScanStatus::kNeedMore, limit.size() + 1, ""},
      {"one byte too long", limit + "L\n", ScanStatus::kFailed, 0, ""},
      {"too long and no end yet", limit + "L", ScanStatus::kFailed, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan scan = wire::ScanLine(c.received);
    EXPECT_EQ(scan.status, c.status);
    if (c.status == ScanStatus::kFailed) {
      EXPECT_EQ(scan.failure, ErrorKind::kUnexpectedLine);
      EXPECT_EQ(scan.message, "the service sent a line of more than 16384 bytes");
    } else {
      EXPECT_EQ(scan.size, c.size);
      EXPECT_EQ(scan.value, c.line);
    }
  }
}

TEST(ClientLine, NamesTheLineExpectedAndTheLineReceived) {
  struct Case {
    const char* name;
    std::optional<std::string> mismatch, message;
  };
  // A mismatch function returns nothing when the line fits and the full message when it does not.
  // The greeting and the expected lines must match exactly, down to a trailing blank, while the
  // checksum line is compared by its prefix only, so an empty checksum is accepted.
  const std::vector<Case> cases = {
      {"welcome", wire::WelcomeLineMismatch("230 Welcome to the Quelor Verify Server"), std::nullopt},
      {"other welcome", wire::WelcomeLineMismatch("220 Hello"),
       "expected the greeting \"230 Welcome to the Quelor Verify Server\", got \"220 Hello\""},
      {"welcome with a blank behind", wire::WelcomeLineMismatch("230 Welcome to the Quelor Verify Server "),
       "expected the greeting \"230 Welcome to the Quelor Verify Server\", got "
       "\"230 Welcome to the Quelor Verify Server \""},
      {"checksum line", wire::ChecksumLineMismatch("230 Server CRC: 0123ABCD"), std::nullopt},
      {"checksum line without a checksum", wire::ChecksumLineMismatch("230 Server CRC: "), std::nullopt},
      {"other checksum line", wire::ChecksumLineMismatch("220 "),
       "expected the checksum line \"230 Server CRC: \"..., got \"220 \""},
      {"expected line", wire::LineMismatch("220 Data", "220 Data", "DATA"), std::nullopt},
      {"other line, quoted", wire::LineMismatch("440 Unknown \"DATA\"", "220 Data", "DATA"),
       "expected \"220 Data\" after DATA, got \"440 Unknown \\x22DATA\\x22\""},
      {"line without its blank", wire::LineMismatch("DATA", "DATA ", "\"220 TURN\""),
       "expected \"DATA \" after \"220 TURN\", got \"DATA\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mismatch, c.message) << c.name;
  }
  EXPECT_EQ(wire::ChecksumOf("230 Server CRC: 9F3A00C1"), "9F3A00C1");
  EXPECT_EQ(wire::ChecksumOf("230 Server CRC: "), "");
}

TEST(ClientLine, QuotesBytesForMessages) {
  EXPECT_EQ(wire::Quote("plain text"), "\"plain text\"");
  // The quote mark and the backslash are written as hex too, so a quoted text cannot be mistaken
  // for one that ends early or holds an escape of its own.
  EXPECT_EQ(wire::Quote(std::string("a\0\r\n\x7f\x92\"\\z", 9)), "\"a\\x00\\x0D\\x0A\\x7F\\x92\\x22\\x5Cz\"");
  EXPECT_EQ(wire::Quote(std::string(120, 'q')), "\"" + std::string(120, 'q') + "\"");
  // The cut comes after 120 bytes of input, and the dots stand outside the closing quote to show
  // that they are not part of the text.
  EXPECT_EQ(wire::Quote(std::string(121, 'q')), "\"" + std::string(120, 'q') + "\"...");
}

// ---------------------------------------------------------------- reply frames

TEST(ClientReplyFrame, ReadsFramesAsTheTransferReaderDoes) {
  constexpr size_t kBound = 1500;
  // The prefix has 28 bytes, and 28 + 1472 = 1500 puts the reply exactly on the bound.
  const std::string long_reply = "-1^Certificate Chain Error: " + std::string(1472, 'x');
  ASSERT_EQ(long_reply.size(), kBound);
  struct Case {
    const char* name;
    std::string frame;
    std::string raw;
  };
  // In the integer rule case "  2" is 2 and takes "OK", "+00" is 0 and ends the reply, and "x0A"
  // is hexadecimal 10, whose ten bytes "-2^Error: " are dropped. The frame itself goes on after a
  // zero length until a negative one, here "-01".
  const std::vector<Case> cases = {
      {"one chunk", "002OK-10", "OK"},
      {"split over chunks", "003-1^00889802017020^Certificate Revoked-10", "-1^89802017^Certificate Revoked"},
      {"longer than 999 bytes, up to the bound",
       "999" + long_reply.substr(0, 999) + "501" + long_reply.substr(999) + "-10", long_reply},
      {"lengths by the integer rule", "  2OK+00x0A-2^Error: -01", "OK"},
      {"chunks behind a zero length are dropped", "002OK000003xyz-10", "OK"},
      {"any negative length ends it", "002OK-99", "OK"},
      {"empty reply", "000-10", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame, with the next answer already behind it.
    const Scan scan = wire::ScanReplyFrame(c.frame + "220 Data\r\n", kBound);
    ASSERT_EQ(scan.status, ScanStatus::kDone) << scan.message;
    // The size must stop at the end of the frame, as the bytes behind it belong to the next answer
    // and have to stay in the buffer.
    EXPECT_EQ(scan.size, c.frame.size());
    EXPECT_EQ(scan.value, c.raw);
    // Every part of the frame asks for more, and never for bytes beyond it.
    for (size_t n = 0; n < c.frame.size(); ++n) {
      const Scan part = wire::ScanReplyFrame(std::string_view(c.frame).substr(0, n), kBound);
      ASSERT_EQ(part.status, ScanStatus::kNeedMore) << n;
      EXPECT_GT(part.size, n);
      // Asking for more than the frame holds would leave the client waiting for bytes the service
      // has no reason to send.
      EXPECT_LE(part.size, c.frame.size());
    }
  }
}

TEST(ClientReplyFrame, RefusesLengthsThatAreNoNumberAndFramesAboveTheBound) {
  struct Case {
    const char* name;
    std::string frame;
    std::string message;
  };
  // The sums over the bound of 500 are each off by one: 501 alone, 300 + 201, and 2 + 499 with the
  // second chunk dropped. Only data lengths count, not the three bytes of each length text. The
  // literal with \x01 is split because the 2 behind it would otherwise belong to the hex escape.
  const std::vector<Case> cases = {
      {"letters as length", "abcOK-10", "the reply frame has the length text \"abc\", which is no number"},
      {"length with trailing blank", "12 OK-10", "the reply frame has the length text \"12 \", which is no number"},
      {"bad length in a later chunk", "002OK0\x01" "2xy", "the reply frame has the length text \"0\\x012\", which is no number"},
      // Refused at the length, before its data.
      {"one chunk above the bound", "501", "the reply frame exceeds 500 bytes"},
      {"chunks above the bound together", "300" + std::string(300, 'x') + "201",
       "the reply frame exceeds 500 bytes"},
      {"dropped chunks count too", "002OK000499", "the reply frame exceeds 500 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan scan = wire::ScanReplyFrame(c.frame, 500);
    ASSERT_EQ(scan.status, ScanStatus::kFailed);
    EXPECT_EQ(scan.failure, ErrorKind::kMalformedFrame);
    EXPECT_EQ(scan.message, c.message);
  }
  // Up to the bound is no failure.
  EXPECT_EQ(wire::ScanReplyFrame("300" + std::string(300, 'x') + "200", 500).status, ScanStatus::kNeedMore);
}

TEST(ClientReplyFrame, LengthTextsFollowTheServiceIntegerRule) {
  // Every three-byte text of the bytes that matter to the rule, read by the
  // client as the service's own integer rule reads it.
  const std::string alphabet = " +-$xX0123456789aAfFgG\t";
  // The 23 characters give 23 * 23 * 23 = 12167 texts, few enough to try them all, with signs, hex
  // prefixes, blanks and a tab in each position.
  for (char a : alphabet) {
    for (char b : alphabet) {
      for (char c : alphabet) {
        const std::string text{a, b, c};
        const std::optional<int32_t> service = platform::ParseIntegerText(text);
        // The service's rule gives 32 bits and the client's 64, so the value is widened first. A
        // text that is no number stays without a value on both sides.
        const std::optional<int64_t> expected = service ? std::optional<int64_t>(*service) : std::nullopt;
        // ASSERT stops at the first text that differs, where EXPECT could print thousands of
        // failures for one broken rule.
        ASSERT_EQ(wire::ParseLengthText(text), expected) << '"' << text << '"';
      }
    }
  }
}

}  // namespace
}  // namespace quelor::client
