// The line rules and the buffering of LineReader over scripted input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/line_reader.h"
#include "support/protocol_fake_connection.h"

namespace quelor::protocol {
namespace {

using testing::FakeConnection;

constexpr size_t kMax = LineReader::kMaxLineLength;

// How a run of ReadLine calls over one input ends.
enum class Outcome { kInputEnd, kTooLong };

// One input with the lines it must yield and how reading then ends; the tests below feed it cut
// into pieces in different ways, and the result must not depend on the cuts.
struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;  // the lines read before the outcome
  Outcome outcome;
};

// The limit counts a CR before the LF although the CR is stripped from the line: kMax - 1 bytes
// plus CR LF pass, kMax bytes plus CR LF are too long.
std::vector<LineCase> LineCases() {
  const std::string max(kMax, 'a');
  return {
      {.name = "lf", .input = "abc\n", .lines = {"abc"}, .outcome = Outcome::kInputEnd},
      {.name = "cr_lf", .input = "abc\r\n", .lines = {"abc"}, .outcome = Outcome::kInputEnd},
      {.name = "cr_cr_lf_keeps_one_cr", .input = "abc\r\r\n", .lines = {"abc\r"}, .outcome = Outcome::kInputEnd},
      {.name = "cr_inside_stays", .input = "a\rb\n", .lines = {"a\rb"}, .outcome = Outcome::kInputEnd},
      {.name = "empty_lines", .input = "\n\r\n", .lines = {"", ""}, .outcome = Outcome::kInputEnd},
      {.name = "bytes_pass_unchanged", .input = std::string("\0\x92\xff \t\n", 6),
       .lines = {std::string("\0\x92\xff \t", 5)}, .outcome = Outcome::kInputEnd},
      {.name = "several_lines", .input = "one\ntwo\r\nthree\n", .lines = {"one", "two", "three"},
       .outcome = Outcome::kInputEnd},
      {.name = "unterminated_tail_is_not_a_line", .input = "one\ntw", .lines = {"one"}, .outcome = Outcome::kInputEnd},
      {.name = "max_length_accepted", .input = max + "\n", .lines = {max}, .outcome = Outcome::kInputEnd},
      {.name = "max_length_with_cr_counted", .input = max.substr(1) + "\r\n", .lines = {max.substr(1)},
       .outcome = Outcome::kInputEnd},
      {.name = "one_byte_over", .input = max + "a\n", .lines = {}, .outcome = Outcome::kTooLong},
      {.name = "max_then_cr_lf", .input = max + "\r\n", .lines = {}, .outcome = Outcome::kTooLong},
      {.name = "too_long_after_good_line", .input = "ok\n" + max + "ab\n", .lines = {"ok"},
       .outcome = Outcome::kTooLong},
  };
}

// Reads lines until the input ends or a line is too long.
void ExpectLines(const LineCase& c, std::vector<std::string> pieces, const std::string& how) {
  // Names the case and the cut, since one test body runs through many of both.
  SCOPED_TRACE(std::string(c.name) + " " + how);
  FakeConnection conn(std::move(pieces));
  LineReader reader(conn);
  std::vector<std::string> got;
  Outcome outcome;
  try {
    // Only an exception leaves this loop, so outcome is set on each path that reaches the checks.
    // A line is stored only once ReadLine has returned, so an unfinished tail never gets into got.
    for (;;) got.push_back(reader.ReadLine());
  } catch (const LineTooLong&) {
    outcome = Outcome::kTooLong;
  } catch (const ConnectionLost&) {
    outcome = Outcome::kInputEnd;
  }
  // Good lines ahead of a failure must still have come out, such as "ok" before the line that is
  // too long.
  EXPECT_EQ(got, c.lines);
  EXPECT_EQ(outcome, c.outcome);
  // Reading with nothing queued must not send anything.
  EXPECT_TRUE(conn.output.empty());
}

TEST(LineReader, LineRulesWithInputInOnePiece) {
  for (const LineCase& c : LineCases()) ExpectLines(c, {c.input}, "whole");
}

TEST(LineReader, LineRulesWithInputByteByByte) {
  // With one byte per piece, each line has to be assembled over many receives, and CR and LF never
  // arrive together.
  for (const LineCase& c : LineCases()) ExpectLines(c, FakeConnection::ByteByByte(c.input), "bytes");
}

TEST(LineReader, LineRulesWithInputSplitAtEveryByte) {
  for (const LineCase& c : LineCases()) {
    if (c.input.size() > 64) continue;  // the long cases are covered around their limit below
    for (size_t at = 1; at < c.input.size(); ++at) {
      ExpectLines(c, {c.input.substr(0, at), c.input.substr(at)}, "split at " + std::to_string(at));
    }
  }
}

TEST(LineReader, LongLinesSplitAroundTheLimit) {
  for (const LineCase& c : LineCases()) {
    // The complement of the size filter in the test above: change both together, or some cases are
    // split by neither.
    if (c.input.size() <= 64) continue;
    // These cuts fall just before, at and just past the limit, so the length check is met with the
    // LF or CR LF still outstanding as well as already received.
    for (size_t at : {kMax - 1, kMax, kMax + 1, kMax + 2}) {
      // A cut at or past the end would leave no second piece; an input of kMax + 1 bytes is cut
      // only at kMax - 1 and kMax.
      if (at >= c.input.size()) continue;
      ExpectLines(c, {c.input.substr(0, at), c.input.substr(at)}, "split at " + std::to_string(at));
    }
  }
}

// More than the limit without an LF fails as soon as those bytes are in, not
// when the LF finally arrives.
TEST(LineReader, TooLongWithoutLfFailsBeforeTheLfArrives) {
  struct Case {
    std::vector<std::string> pieces;
    size_t delivered_at_failure;
  };
  // The count is the piece that brings the total to kMax + 1 bytes without an LF. In the last row
  // "x" plus kMax bytes gets there with piece two, so the line end in piece three is never
  // fetched.
  const Case cases[] = {
      {{std::string(kMax + 1, 'a'), "\n"}, 1},
      {{std::string(kMax, 'a'), "b", "\n"}, 2},
      {{"x", std::string(kMax, 'a'), "\r\n"}, 2},
  };
  for (const Case& c : cases) {
    FakeConnection conn(c.pieces);
    LineReader reader(conn);
    EXPECT_THROW(reader.ReadLine(), LineTooLong);
    EXPECT_EQ(conn.pieces_delivered(), c.delivered_at_failure);
  }
  // Exactly the limit without an LF is still waiting for more.
  FakeConnection conn({std::string(kMax, 'a')});
  LineReader reader(conn);
  EXPECT_THROW(reader.ReadLine(), ConnectionLost);
}

TEST(LineReader, BytesBehindTheLineStayForTheNextRead) {
  // Cuts run from none at all (0) to just before TURN (12), so each of the reads below gets its
  // bytes split between two receives at some point.
  for (size_t at = 0; at <= 12; ++at) {
    const std::string input = "DATA\r\n003abcTURN\n";
    std::vector<std::string> pieces = {input.substr(0, at), input.substr(at)};
    // At 0 the first piece would be empty; dropping it delivers the whole input at once.
    if (at == 0) pieces.erase(pieces.begin());
    SCOPED_TRACE(at);
    FakeConnection conn(pieces);
    LineReader reader(conn);
    EXPECT_EQ(reader.ReadLine(), "DATA");
    // Starts non-empty to show that ReadExact appends to out instead of replacing it.
    std::string out = "x";
    reader.ReadExact(3, out);
    EXPECT_EQ(out, "x003");
    // Drops the "a", so the next two bytes are "bc".
    reader.Skip(1);
    reader.ReadExact(2, out);
    EXPECT_EQ(out, "x003bc");
    EXPECT_EQ(reader.ReadLine(), "TURN");
    EXPECT_EQ(reader.Buffered(), 0u);
    EXPECT_THROW(reader.ReadLine(), ConnectionLost);
  }
}

TEST(LineReader, ExactReadWaitsForEveryByte) {
  FakeConnection conn(FakeConnection::ByteByByte("abcdefgh"));
  LineReader reader(conn);
  std::string out;
  reader.ReadExact(5, out);
  EXPECT_EQ(out, "abcde");
  // Five one-byte pieces for five bytes: the read takes no more from the connection than it needs.
  // A read of zero bytes then receives nothing.
  EXPECT_EQ(conn.pieces_delivered(), 5u);
  reader.ReadExact(0, out);
  EXPECT_EQ(conn.pieces_delivered(), 5u);
  // Only "fgh" is left, so four bytes cannot be had. The Skip after it fails too: the failed read
  // leaves no bytes behind for later calls.
  EXPECT_THROW(reader.ReadExact(4, out), ConnectionLost);
  EXPECT_THROW(reader.Skip(1), ConnectionLost);
}

TEST(LineReader, ReadsFailWhenTheConnectionBreaksOrIsClosedHere) {
  {
    FakeConnection conn({"ab"}, FakeConnection::End::kBroken);
    LineReader reader(conn);
    // The "ab" received before the break is not handed out as a line.
    EXPECT_THROW(reader.ReadLine(), ConnectionLost);
    EXPECT_FALSE(reader.Connected());
  }
  {
    FakeConnection conn({"abc\n"});
    LineReader reader(conn);
    reader.Disconnect();
    EXPECT_FALSE(reader.Connected());
    // Input that was waiting, even a complete line, cannot be read after Disconnect.
    EXPECT_THROW(reader.ReadLine(), ConnectionLost);
  }
}

TEST(LineReader, WritesAreQueuedAndSentTogetherByFlush) {
  FakeConnection conn({});
  LineReader reader(conn);
  reader.WriteLine("220 ");
  reader.Write("");
  reader.Write("002OK");
  reader.WriteLine("");
  EXPECT_EQ(conn.sends, 0);
  // "220 " with CR LF is 6 bytes, "002OK" is 5 and the empty line's CR LF is 2, 13 in all.
  EXPECT_EQ(reader.Pending(), 13u);
  reader.Flush();
  reader.Flush();  // nothing queued: nothing sent
  EXPECT_EQ(conn.output, "220 \r\n002OK\r\n");
  EXPECT_EQ(conn.sends, 1);
  EXPECT_EQ(reader.Pending(), 0u);
}

// A read served from received bytes sends nothing; a read that has to receive
// sends the queued output first, even when the receive then fails.
TEST(LineReader, ReceivingSendsTheQueuedOutputFirst) {
  FakeConnection conn({"one\ntwo\n"});
  LineReader reader(conn);
  EXPECT_EQ(reader.ReadLine(), "one");
  reader.WriteLine("a");
  // Both lines came in with the first receive, so this read needs no new bytes and "a" stays
  // queued.
  EXPECT_EQ(reader.ReadLine(), "two");
  EXPECT_EQ(conn.sends, 0);
  reader.WriteLine("b");
  // The buffer is empty now, so the reader has to receive: "a" and "b" go out in one send before
  // the end of input throws.
  EXPECT_THROW(reader.ReadLine(), ConnectionLost);
  EXPECT_EQ(conn.output, "a\r\nb\r\n");
  EXPECT_EQ(conn.sends, 1);
}

TEST(LineReader, OutputReachingTheFlushSizeGoesOutAtOnce) {
  FakeConnection conn({});
  LineReader reader(conn);
  const std::string part(LineReader::kFlushBytes / 2, 'x');
  reader.Write(part);
  EXPECT_EQ(conn.sends, 0);
  // Two halves plus CR LF reach kFlushBytes, and the line goes out whole, its line end included,
  // in a single send.
  reader.WriteLine(part);
  EXPECT_EQ(conn.sends, 1);
  EXPECT_EQ(conn.output, part + part + "\r\n");
  EXPECT_EQ(reader.Pending(), 0u);
}

// A failed send throws and drops what was queued, so nothing is sent later.
TEST(LineReader, FailedSendsThrowAndSendNothingMore) {
  {
    FakeConnection conn({});
    LineReader reader(conn);
    reader.WriteLine("220 ");
    conn.fail_sends_after = 0;
    EXPECT_THROW(reader.Flush(), ConnectionLost);
    EXPECT_EQ(reader.Pending(), 0u);
    // Sending works again from here, so a leftover "220 " would show up as a send in the next
    // Flush.
    conn.fail_sends_after = -1;
    reader.Flush();
    EXPECT_EQ(conn.sends, 0);
  }
  {
    FakeConnection conn({});
    conn.fail_sends_after = 0;
    LineReader reader(conn);
    // One byte short of the flush size nothing is sent, so the failing connection goes unnoticed;
    // the next byte triggers the send that throws.
    EXPECT_NO_THROW(reader.Write(std::string(LineReader::kFlushBytes - 1, 'x')));
    EXPECT_THROW(reader.Write("x"), ConnectionLost);
    EXPECT_TRUE(conn.output.empty());
  }
  {
    FakeConnection conn({"x\n"});
    conn.fail_sends_after = 0;
    LineReader reader(conn);
    reader.WriteLine("220 ");
    EXPECT_THROW(reader.ReadLine(), ConnectionLost);
    // Input was ready, yet nothing was received: the failed send of the queued output ends the
    // read first.
    EXPECT_EQ(conn.receive_calls, 0);
  }
}

TEST(LineReader, DisconnectSendsTheQueuedOutputThenCloses) {
  for (bool send_fails : {false, true}) {
    SCOPED_TRACE(send_fails);
    FakeConnection conn({});
    if (send_fails) conn.fail_sends_after = 0;
    LineReader reader(conn);
    reader.WriteLine("220 Quit");
    if (send_fails) {
      EXPECT_THROW(reader.Disconnect(), ConnectionLost);
    } else {
      EXPECT_NO_THROW(reader.Disconnect());
    }
    // The connection ends up closed in both runs, even when Disconnect throws because the queued
    // output could not be sent.
    EXPECT_EQ(conn.output, send_fails ? "" : "220 Quit\r\n");
    EXPECT_TRUE(conn.closed());
  }
}

}  // namespace
}  // namespace quelor::protocol
