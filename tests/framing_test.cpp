// The field transfer reader and the reply frame.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/framing.h"
#include "support/protocol_fake_connection.h"

namespace quelor::protocol {
namespace {

using testing::FakeConnection;

constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

struct TransferCase {
  const char* name;
  std::string input;
  std::optional<TransferFields> fields;  // nothing: the transfer fails
};

std::vector<TransferCase> TransferCases() {
  const std::string chunk999(999, 'z');
  return {
      {"three_empty_fields", "000000-10", TransferFields{}},
      {"terminator_alone", "-10", TransferFields{}},
      {"all_three_fields", "003abc000008MIAGCSqG0000073240131-10", TransferFields{"abc", "MIAGCSqG", "3240131"}},
      {"blank_plus_and_hex_lengths", "  5abcde000+05fghij000$0A0123456789-10",
       TransferFields{"abcde", "fghij", "0123456789"}},
      {"x_and_0x_markers", "x0A0123456789000" "0x3abc-10", TransferFields{"0123456789", "abc", ""}},
      {"minus_zero_ends_a_field", "003abc-00002de-10", TransferFields{"abc", "de", ""}},
      {"minus_one_ends_the_transfer", "003abc-01", TransferFields{"abc", "", ""}},
      {"field_split_over_chunks", "003abc002de-10", TransferFields{"abcde", "", ""}},
      {"cr_lf_in_data_is_data", "004a\r\nb000002\n\n-10", TransferFields{"a\r\nb", "\n\n", ""}},
      {"chunks_after_the_fourth_zero_dropped", "001a000001b000001c000001d000000002ef-10",
       TransferFields{"a", "b", "c"}},
      {"longest_chunk", "999" + chunk999 + "-10", TransferFields{chunk999, "", ""}},
      {"any_byte_value", std::string("003\0\x92\xff-10", 9), TransferFields{std::string("\0\x92\xff", 3), "", ""}},
      {"three_blanks", "003abc   ", std::nullopt},
      {"digits_then_blank", "12 ", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"marker_without_hex_digits", "$G0", std::nullopt},
      {"sign_then_blank", "- 1", std::nullopt},
      {"bad_length_after_fields", "003abc000002de000x1-", std::nullopt},
      {"ends_inside_a_length", "003abc00", std::nullopt},
      {"ends_inside_data", "005ab", std::nullopt},
      {"ends_without_terminator", "003abc000", std::nullopt},
      {"nothing_at_all", "", std::nullopt},
  };
}

// Reads one transfer followed by the line "NEXT"; a good transfer leaves that
// line as the next thing to read.
void ExpectTransfer(const TransferCase& c, std::vector<std::string> pieces, const char* how) {
  SCOPED_TRACE(std::string(c.name) + " " + how);
  FakeConnection conn(std::move(pieces));
  LineReader reader(conn);
  if (c.fields) {
    EXPECT_EQ(ReadFieldTransfer(reader, kNoBound), *c.fields);
    EXPECT_EQ(reader.ReadLine(), "NEXT");
  } else {
    EXPECT_THROW(ReadFieldTransfer(reader, kNoBound), SessionFailure);
  }
}

TEST(FieldTransfer, CasesWithInputInOnePiece) {
  for (const TransferCase& c : TransferCases()) {
    ExpectTransfer(c, {c.fields ? c.input + "NEXT\n" : c.input}, "whole");
  }
}

TEST(FieldTransfer, CasesWithInputByteByByte) {
  for (const TransferCase& c : TransferCases()) {
    ExpectTransfer(c, FakeConnection::ByteByByte(c.fields ? c.input + "NEXT\n" : c.input), "bytes");
  }
}

TEST(FieldTransfer, NonIntegerLengthIsMalformedAndLostConnectionIsNot) {
  {
    FakeConnection conn({"003abc12 "});
    LineReader reader(conn);
    EXPECT_THROW(ReadFieldTransfer(reader, kNoBound), MalformedTransfer);
  }
  {
    FakeConnection conn({"003ab"}, FakeConnection::End::kBroken);
    LineReader reader(conn);
    EXPECT_THROW(ReadFieldTransfer(reader, kNoBound), ConnectionLost);
  }
}

// The bound counts every data byte, dropped chunks included, and is enforced
// before the chunk that would pass it is read.
TEST(FieldTransfer, BoundOnTheTransferSize) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool passes;
    size_t delivered;  // pieces the reader has taken when it returns or fails
  };
  const Case cases[] = {
      {.name = "exactly_the_bound", .pieces = {"005abcde005fghij", "-10"}, .passes = true, .delivered = 2},
      {.name = "one_byte_over", .pieces = {"005abcde006", "abcdef", "-10"}, .passes = false, .delivered = 1},
      {.name = "dropped_chunks_count", .pieces = {"000000000008xxxxxxxx003", "abc", "-10"}, .passes = false,
       .delivered = 1},
      {.name = "big_chunk_first", .pieces = {"011", "abcdefghijk", "-10"}, .passes = false, .delivered = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn(c.pieces);
    LineReader reader(conn);
    if (c.passes) {
      EXPECT_EQ(ReadFieldTransfer(reader, 10), (TransferFields{"abcdefghij", "", ""}));
    } else {
      EXPECT_THROW(ReadFieldTransfer(reader, 10), MalformedTransfer);
    }
    EXPECT_EQ(conn.pieces_delivered(), c.delivered);
  }
}

// The overall budget takes each stored chunk before it is read; a chunk it
// cannot take fails the transfer like one over the bound. Dropped chunks are
// never stored and take nothing from it.
TEST(FieldTransfer, BudgetTakesStoredChunksBeforeTheyAreRead) {
  struct Case {
    const char* name;
    uint64_t already_reserved;  // by other transfers
    std::vector<std::string> pieces;
    bool passes;
    size_t delivered;  // pieces the reader has taken when it returns or fails
    uint64_t reserved;  // by this transfer afterwards
  };
  const Case cases[] = {
      {"exactly_the_budget", 0, {"005abcde005fghij", "-10"}, true, 2, 10},
      {"others_leave_room", 4, {"003abc003def", "-10"}, true, 2, 6},
      {"one_byte_over", 0, {"005abcde006", "abcdef", "-10"}, false, 1, 5},
      {"others_take_the_room", 6, {"003abc002", "de", "-10"}, false, 1, 3},
      {"dropped_chunks_take_nothing", 0, {"003abc000003def000004ghij000008xxxxxxxx", "-10"}, true, 2, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferBudget budget(10);
    ASSERT_TRUE(budget.TryReserve(c.already_reserved));
    FakeConnection conn(c.pieces);
    LineReader reader(conn);
    {
      TransferReservation reservation(&budget);
      if (c.passes) {
        const TransferFields fields = ReadFieldTransfer(reader, kNoBound, &reservation);
        EXPECT_EQ(fields[0].size() + fields[1].size() + fields[2].size(), c.reserved);
      } else {
        EXPECT_THROW(ReadFieldTransfer(reader, kNoBound, &reservation), MalformedTransfer);
      }
      EXPECT_EQ(conn.pieces_delivered(), c.delivered);
      EXPECT_EQ(reservation.bytes(), c.reserved);
      EXPECT_EQ(budget.reserved(), c.already_reserved + c.reserved);
    }
    // The reservation gives its bytes back, and only its own.
    EXPECT_EQ(budget.reserved(), c.already_reserved);
  }
}

// Distinct bytes, so that a chunk out of order or cut wrongly shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + i % 90);
  return s;
}

TEST(ReplyFrame, FramesAndReadsBackAsFieldZero) {
  const std::string r999 = Pattern(999), r1000 = Pattern(1000), r1998 = Pattern(1998), r2500 = Pattern(2500);
  struct Case {
    std::string reply;
    std::string frame;
  };
  const Case cases[] = {
      {"", "000-10"},
      {"OK", "002OK-10"},
      {"-1^89802017^Certificate Revoked", "031-1^89802017^Certificate Revoked-10"},
      {r999, "999" + r999 + "-10"},
      {r1000, "999" + r1000.substr(0, 999) + "001" + r1000.substr(999) + "-10"},
      {r1998, "999" + r1998.substr(0, 999) + "999" + r1998.substr(999) + "-10"},
      {r2500, "999" + r2500.substr(0, 999) + "999" + r2500.substr(999, 999) + "502" + r2500.substr(1998) + "-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    FakeConnection out({});
    LineReader writer(out);
    DoWriteStr(writer, c.reply);
    writer.Flush();
    EXPECT_EQ(out.output, c.frame);

    FakeConnection in({out.output});
    LineReader reader(in);
    EXPECT_EQ(ReadFieldTransfer(reader, kNoBound), (TransferFields{c.reply, "", ""}));
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

// The frame is queued as a whole; a frame too big to queue goes out as it is
// written, and a failed send then throws.
TEST(ReplyFrame, IsQueuedUntilFlushAndAFailedSendThrows) {
  FakeConnection conn({});
  LineReader writer(conn);
  DoWriteStr(writer, "OK");
  EXPECT_EQ(conn.sends, 0);
  writer.Flush();
  EXPECT_EQ(conn.output, "002OK-10");

  const std::string big(LineReader::kFlushBytes, 'r');
  FakeConnection broken({});
  broken.fail_sends_after = 0;
  LineReader w(broken);
  EXPECT_THROW(DoWriteStr(w, big), ConnectionLost);
  EXPECT_TRUE(broken.output.empty());
}

}  // namespace
}  // namespace quelor::protocol
