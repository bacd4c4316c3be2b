// The greeting and the command loop over scripted connections.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"
#include "platform/os/settings.h"
#include "protocol/session.h"
#include "support/protocol_fake_connection.h"

namespace quelor::protocol {
namespace {

using testing::FakeConnection;

// The reply of a transfer without a signature field.
const std::string kCorruptedReply = "-1^89802015^Digital signature corrupted.";
// The three digits are the length of the reply in bytes: the reply above is 40 bytes long, so the
// frame opens with 040. The closing -10 is the terminator, and changing the reply text means
// changing the digits too.
const std::string kCorruptedFrame = "040" + kCorruptedReply + "-10";

class SessionTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the pointers handed to ctx_ here already
  // refer to complete objects.
  SessionTest() {
    ctx_.server_checksum = "1A2B3C4D";
    ctx_.settings = &settings_;
    ctx_.crypto = crypto_.get();
    // Failed verifications leave their error reports here.
    std::string dir = (std::filesystem::temp_directory_path() / "quelor-session-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why dir is a modifiable string. On
    // failure report_root_ stays empty.
    if (::mkdtemp(dir.data()) != nullptr) report_root_ = dir;
    settings_.report_dir = report_root_ + "/reports";
  }
  ~SessionTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // empty check skips the removal when no directory was created.
    if (!report_root_.empty()) std::filesystem::remove_all(report_root_, ec);
  }

  // Runs the command loop over the pieces and returns what was sent.
  std::string Run(std::vector<std::string> pieces) {
    // Each piece stands for bytes arriving together, so a test chooses how its input is cut up.
    FakeConnection conn(std::move(pieces));
    IdTCPServer1Execute(conn, ctx_);
    // Every test that goes through here also checks that the loop has closed its connection by the
    // time it returns, whatever ended the session.
    EXPECT_TRUE(conn.closed());
    return conn.output;
  }

  // What DATA verifies with: the OpenSSL layer over the test PKI.
  static platform::OpenSslConfig CryptoConfig() {
    platform::OpenSslConfig config;
    config.files = platform::DefaultFileSystem();
    config.trust_file = std::string(QUELOR_TESTDATA_DIR) + "/pki/root.pem";
    return config;
  }

  // ctx_ points at this object, so a test can change a limit after construction and the session
  // sees it. gtest builds a new fixture for each test, so such a change does not reach the others.
  platform::Settings settings_;
  std::string report_root_;
  std::unique_ptr<platform::CryptoApi> crypto_ = platform::NewOpenSslCryptoApi(CryptoConfig());
  // Declared last so that it is destroyed before the settings and crypto objects it points to.
  SessionContext ctx_;
};

TEST_F(SessionTest, GreetingIsTheFirstTwoLines) {
  FakeConnection conn({});
  EXPECT_TRUE(IdTCPServer1Connect(conn, ctx_));
  EXPECT_EQ(conn.output, "230 Welcome to the Quelor Verify Server\r\n230 Server CRC: 1A2B3C4D\r\n");
  // The server speaks first: the greeting must go out without waiting for any client input.
  EXPECT_EQ(conn.receive_calls, 0);

  EXPECT_EQ(conn.sends, 1);

  FakeConnection gone({});
  // With zero sends allowed, the greeting itself fails. The caller learns of it from the false
  // result, and the connection is closed.
  gone.fail_sends_after = 0;
  EXPECT_FALSE(IdTCPServer1Connect(gone, ctx_));
  EXPECT_TRUE(gone.closed());
}

// Each line is sent, then NOOP: the NOOP reply shows whether the session
// went on.
TEST_F(SessionTest, CommandLines) {
  struct Case {
    std::string line;  // as sent, line end included
    std::string reply;
    bool goes_on;
  };
  // The first four bytes select the command, ignoring case, so QUITE quits. One CR before the LF
  // belongs to the line end; a second stays in the line, as the echo of ABCD shows. SERV skips one
  // byte after its name, whatever it is, and parses the rest as a number: SERVX12 gives 12, while
  // SERV1 leaves nothing and ends the session. Leading blanks, a plus sign and the hex prefixes $
  // and 0x pass; a trailing blank does not. The range is 32-bit signed, so 2147483648 is one too
  // many.
  const Case cases[] = {
      {.line = "helo\r\n", .reply = "220 \r\n", .goes_on = true},
      {.line = "HeLo\r\n", .reply = "220 \r\n", .goes_on = true},
      {.line = "HELO and more\r\n", .reply = "220 \r\n", .goes_on = true},
      {.line = "HELO\n", .reply = "220 \r\n", .goes_on = true},
      {.line = "HEL\r\n", .reply = "440 Unknown \"HEL\"\r\n", .goes_on = true},
      {.line = "\r\n", .reply = "440 Unknown \"\"\r\n", .goes_on = true},
      {.line = "NOOP\r\r\n", .reply = "220 NOOP\r\n", .goes_on = true},
      {.line = "noop\n", .reply = "220 NOOP\r\n", .goes_on = true},
      {.line = "ABCD\r\r\n", .reply = "440 Unknown \"ABCD\r\"\r\n", .goes_on = true},
      {.line = "h\xe9lo x\n", .reply = "440 Unknown \"h\xe9lo x\"\r\n", .goes_on = true},
      {.line = "QUITE\r\n", .reply = "220 Quit\r\n", .goes_on = false},
      {.line = "SERV 12\r\n", .reply = "", .goes_on = true},
      {.line = "SERV  12\r\n", .reply = "", .goes_on = true},
      {.line = "SERV +12\r\n", .reply = "", .goes_on = true},
      {.line = "SERV $1F\r\n", .reply = "", .goes_on = true},
      {.line = "SERV 0x1F\r\n", .reply = "", .goes_on = true},
      {.line = "SERVX12\r\n", .reply = "", .goes_on = true},
      {.line = "SERVa12\r\n", .reply = "", .goes_on = true},
      {.line = "serv -2147483648\r\n", .reply = "", .goes_on = true},
      {.line = "SERV\r\n", .reply = "", .goes_on = false},
      {.line = "SERV \r\n", .reply = "", .goes_on = false},
      {.line = "SERV1\r\n", .reply = "", .goes_on = false},
      {.line = "SERV 12 \r\n", .reply = "", .goes_on = false},
      {.line = "SERV x\r\n", .reply = "", .goes_on = false},
      {.line = "SERV 2147483648\r\n", .reply = "", .goes_on = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The NOOP travels in the same piece, so a case that ends the session also proves that input
    // already received behind the failing line goes unanswered.
    EXPECT_EQ(Run({c.line + "NOOP\r\n"}), c.reply + (c.goes_on ? "220 NOOP\r\n" : ""));
  }
}

TEST_F(SessionTest, TurnSendsTheKeptReplyAndDiscardsOneLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const std::string turn = "220 TURN\r\nDATA \r\n";
  // The line after TURN is discarded unread as a command, so a QUIT there does not quit. The frame
  // goes out before that line is awaited, so it arrives even when the line is missing or, at 16385
  // bytes, one over the limit. Before any DATA the kept reply is empty, giving 000-10; sending a
  // reply does not use it up, so a second TURN repeats it.
  const Case cases[] = {
      {"before_any_data", "TURN\r\nack\r\nNOOP\r\n", turn + "000-10220 NOOP\r\n"},
      {"acknowledgement_that_is_a_command", "TURN\r\nQUIT\r\nNOOP\r\n", turn + "000-10220 NOOP\r\n"},
      {"acknowledgement_too_long", "TURN\r\n" + std::string(16385, 'a') + "\nNOOP\r\n", turn + "000-10"},
      {"no_acknowledgement", "TURN\r\n", turn + "000-10"},
      {"after_data_twice", "DATA\r\n003abc-10TURN\r\n\r\nturn\nx\n",
       "220 Data\r\n" + turn + kCorruptedFrame + turn + kCorruptedFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run({c.input}), c.output);
  }
}

TEST_F(SessionTest, DataReadsTheTransferBeforeItAnswers) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // A chunk is three length digits and that many raw bytes, so line ends inside it are plain data.
  // A zero length, as in 003abc000002de-10, does not end the transfer; -10 does. The 220 Data line
  // waits for that terminator, so a transfer that fails earlier produces no output.
  const Case cases[] = {
      {"command_right_behind_the_terminator", "DATA\r\n003abc000002de-10NOOP\r\n", "220 Data\r\n220 NOOP\r\n"},
      {"data_holding_line_ends", "DATA\n004\r\n\r\n-10NOOP\n", "220 Data\r\n220 NOOP\r\n"},
      {"malformed_length", "DATA\r\n003abc 1xNOOP\r\n", ""},
      {"transfer_cut_off", "DATA\r\n003abc000", ""},
      {"over_the_bound", "DATA\r\n005abcde005fghij001k-10NOOP\r\n", ""},
  };
  // The bound covers the sum of the chunks: 005abcde and 005fghij reach exactly 10, and 001k makes
  // 11. The other cases carry at most 5 bytes.
  settings_.max_transfer_bytes = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run({c.input}), c.output);
  }
}

// One script of every command, whose answers must not depend on how the
// bytes are cut into receives.
TEST_F(SessionTest, PipelinedScriptAnsweredInOrderHoweverItArrives) {
  const std::string script =
      "HELO\r\nSERV 7\nDATA\r\n002OK000-10TURN\r\nack\r\nNOOP\r\r\nxyz\nQUIT\r\nNOOP\r\n";
  // SERV 7 and the ack line add nothing here, and the NOOP behind QUIT stays unanswered.
  const std::string expected = "220 \r\n220 Data\r\n220 TURN\r\nDATA \r\n" + kCorruptedFrame +
                               "220 NOOP\r\n440 Unknown \"xyz\"\r\n220 Quit\r\n";
  EXPECT_EQ(Run({script}), expected);
  EXPECT_EQ(Run(FakeConnection::ByteByByte(script)), expected);
  // Starting at 1 and stopping before the size keeps both pieces non-empty. The cuts fall inside
  // line ends, chunk lengths and the terminator as well as between commands.
  for (size_t at = 1; at < script.size(); ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Run({script.substr(0, at), script.substr(at)}), expected);
  }
}

TEST_F(SessionTest, EveryWayASessionEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    FakeConnection::End end;
    // The number of sends that succeed before one fails; -1 means none fails.
    int fail_sends_after;
    std::string output;
    size_t delivered;  // pieces taken before the session ended
    int sends;         // answers arriving together take one send
  };
  using End = FakeConnection::End;
  // Answers collect until the session needs more input or ends, so sends follows how the pieces
  // arrive: NOOP and QUIT take two sends in separate pieces and one when together. An overlong
  // line fails as soon as 16385 bytes are in, before its line end is delivered, hence delivered is
  // 1 there. A failed send is not counted and stops the session from taking further pieces.
  const Case cases[] = {
      {.name = "quit_reads_nothing_more", .pieces = {"NOOP\r\n", "QUIT\r\n", "NOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = -1, .output = "220 NOOP\r\n220 Quit\r\n", .delivered = 2, .sends = 2},
      {.name = "quit_in_one_piece", .pieces = {"NOOP\r\nQUIT\r\nNOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = -1, .output = "220 NOOP\r\n220 Quit\r\n", .delivered = 1, .sends = 1},
      {.name = "client_closes", .pieces = {"NOOP\r\n"}, .end = End::kPeerClosed, .fail_sends_after = -1,
       .output = "220 NOOP\r\n", .delivered = 1, .sends = 1},
      {.name = "connection_breaks", .pieces = {"NOOP\r\n", "NO"}, .end = End::kBroken, .fail_sends_after = -1,
       .output = "220 NOOP\r\n", .delivered = 2, .sends = 1},
      {.name = "line_too_long", .pieces = {std::string(16385, 'a'), "\r\n", "NOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = -1, .output = "", .delivered = 1, .sends = 0},
      {.name = "bad_serv", .pieces = {"SERV\r\n", "NOOP\r\n"}, .end = End::kPeerClosed, .fail_sends_after = -1,
       .output = "", .delivered = 1, .sends = 0},
      {.name = "bad_chunk_length", .pieces = {"DATA\r\n", "0-1", "NOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = -1, .output = "", .delivered = 2, .sends = 0},
      // A failure behind answers not yet sent still delivers them.
      {.name = "line_too_long_behind_answers", .pieces = {"NOOP\r\nHELO\r\n" + std::string(16385, 'a') + "\r\n"},
       .end = End::kPeerClosed, .fail_sends_after = -1, .output = "220 NOOP\r\n220 \r\n", .delivered = 1, .sends = 1},
      {.name = "bad_serv_behind_answers", .pieces = {"NOOP\r\nHELO\r\nSERV\r\nNOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = -1, .output = "220 NOOP\r\n220 \r\n", .delivered = 1, .sends = 1},
      {.name = "bad_chunk_length_behind_answer", .pieces = {"NOOP\r\nDATA\r\n0-1NOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = -1, .output = "220 NOOP\r\n", .delivered = 1, .sends = 1},
      {.name = "write_fails", .pieces = {"NOOP\r\n", "NOOP\r\n", "NOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = 1, .output = "220 NOOP\r\n", .delivered = 2, .sends = 1},
      {.name = "answers_together_cannot_be_sent", .pieces = {"NOOP\r\nNOOP\r\n", "NOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = 0, .output = "", .delivered = 1, .sends = 0},
      {.name = "data_reply_cannot_be_sent", .pieces = {"DATA\r\n-10", "NOOP\r\n"}, .end = End::kPeerClosed,
       .fail_sends_after = 0, .output = "", .delivered = 1, .sends = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built here instead of through Run because the checks below need the connection's counters.
    FakeConnection conn(c.pieces, c.end);
    conn.fail_sends_after = c.fail_sends_after;
    IdTCPServer1Execute(conn, ctx_);
    EXPECT_EQ(conn.output, c.output);
    EXPECT_EQ(conn.pieces_delivered(), c.delivered);
    EXPECT_EQ(conn.sends, c.sends);
    EXPECT_TRUE(conn.closed());
  }
}

// A client that sends DATA, its transfer, TURN and the acknowledgement at
// once gets the whole answer in one send, and the answers to the commands
// before it go out before the verification starts.
TEST_F(SessionTest, PipelinedRequestIsAnsweredInOneSend) {
  const std::string request = "DATA\r\n002OK000-10TURN\r\nack\r\n";
  const std::string answer = "220 Data\r\n220 TURN\r\nDATA \r\n" + kCorruptedFrame;
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    int sends;
  };
  // Pending answers are flushed before a verification, so the first request's answer leaves before
  // the second transfer is verified: two requests take two sends, as does a NOOP ahead of one.
  const Case cases[] = {
      {.name = "alone", .input = request, .output = answer, .sends = 1},
      {.name = "twice", .input = request + request, .output = answer + answer, .sends = 2},
      {.name = "behind_noop", .input = "NOOP\r\n" + request, .output = "220 NOOP\r\n" + answer, .sends = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn({c.input});
    IdTCPServer1Execute(conn, ctx_);
    EXPECT_EQ(conn.output, c.output);
    EXPECT_EQ(conn.sends, c.sends);
  }
}

// A connection whose reads block until input is pushed or the connection is
// closed from another thread, as the server does when it stops.
class BlockingConnection : public platform::Connection {
 public:
  ptrdiff_t Receive(char* buf, size_t cap) override {
    std::unique_lock lock(mu_);
    // Set and announced under the lock, so a waiting test thread can tell that the session has
    // come back for more input.
    waiting_ = true;
    cv_.notify_all();
    // The predicate also covers input pushed or a close made before this call, when no further
    // notification would come.
    cv_.wait(lock, [&] { return closed_ || !input_.empty(); });
    waiting_ = false;
    // Woken without input means closed. Bytes pushed before the close are still handed out first.
    if (input_.empty()) return -1;
    size_t n = std::min(cap, input_.size());
    input_.copy(buf, n);
    input_.erase(0, n);
    return static_cast<ptrdiff_t>(n);
  }
  bool Send(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    output_.append(data);
    cv_.notify_all();
    return true;
  }
  bool Connected() const override {
    std::lock_guard lock(mu_);
    return !closed_;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    // The notification is what releases a Receive blocked in another thread.
    closed_ = true;
    cv_.notify_all();
  }
  std::string PeerName() const override { return "127.0.0.1:0"; }

  void Push(std::string_view bytes) {
    std::lock_guard lock(mu_);
    // Appending means two pushes may reach the session as one receive.
    input_.append(bytes);
    cv_.notify_all();
  }
  // Waits until the session has sent want and blocks in a read again.
  bool WaitForOutputAndRead(const std::string& want) {
    std::unique_lock lock(mu_);
    // Matching output is not enough, since the session may still be working through later input.
    // waiting_ alone can be stale too: it stays true after a Push until Receive wakes, so input_
    // must also be empty. The timeout turns a stuck session into a test failure.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return output_ == want && waiting_ && input_.empty(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string input_, output_;
  bool waiting_ = false;
  bool closed_ = false;
};

TEST_F(SessionTest, ClosingFromAnotherThreadEndsASessionWaitingInARead) {
  // The blocked read is, in order, between commands, inside a chunk with two of its three bytes
  // received, at the acknowledgement of a TURN, and in an unfinished line.
  for (const char* pending : {"", "DATA\r\n003ab", "TURN\r\n", "NOO"}) {
    SCOPED_TRACE(pending);
    BlockingConnection conn;
    std::thread session([&] { IdTCPServer1Execute(conn, ctx_); });
    conn.Push("NOOP\r\n");
    conn.Push(pending);
    std::string want = "220 NOOP\r\n";
    // Of the pending inputs, TURN alone produces output before it blocks.
    if (std::string(pending) == "TURN\r\n") want += "220 TURN\r\nDATA \r\n000-10";
    // A non-fatal check, so that a failure still reaches Close and join; destroying a joinable
    // std::thread terminates the process.
    EXPECT_TRUE(conn.WaitForOutputAndRead(want));
    conn.Close();
    session.join();
    EXPECT_FALSE(conn.Connected());
  }
}

}  // namespace
}  // namespace quelor::protocol
