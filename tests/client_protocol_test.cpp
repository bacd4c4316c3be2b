// The client library against a scripted fake service: greeting, the bytes
// of a DATA transfer, reply frames, errors, sessions and retries. The wire
// format alone (no connection) is tested in client_wire_format_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/quelor_client.h"
#include "support/client_fake_server.h"

namespace quelor::client {
namespace {

using testing::FakePeer;
using testing::FakeServer;
using std::chrono::milliseconds;

// Five seconds is far longer than a local exchange needs, so a client that hangs ends in kTimeout
// instead of blocking the run. Retries stay at the default of Options; tests that need other
// limits change the returned copy.
Options OptionsFor(uint16_t port) {
  Options options;
  options.port = port;
  options.connect_timeout = milliseconds(5000);
  options.read_timeout = milliseconds(5000);
  return options;
}

// Runs fn and returns the kind of the ClientError it throws (nothing when it
// throws none).
template <typename Fn>
std::optional<ErrorKind> ErrorOf(Fn&& fn) {
  // Only ClientError is caught. Misuse of the client is reported as std::logic_error, which is why
  // the tests for it use EXPECT_THROW and not this helper.
  try {
    fn();
  } catch (const ClientError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// The service side of one DATA: reads the line and the transfer, answers
// "220 Data". Returns the chunks of the three fields.
std::vector<std::vector<FakePeer::Chunk>> ServeData(FakePeer& peer) {
  // Throwing leaves the script at once, so a client that sends the wrong line is not served any
  // further.
  if (peer.ReadLine() != "DATA") throw testing::PeerError("expected DATA");
  // The whole transfer is read before the answer goes out, so the client sees "220 Data" only
  // after its last byte has been taken.
  auto fields = peer.ReadTransfer();
  peer.Send("220 Data\r\n");
  return fields;
}

// The service side of one TURN with the given frame bytes; returns the
// acknowledgement line.
std::string ServeTurn(FakePeer& peer, const std::string& frame) {
  if (peer.ReadLine() != "TURN") throw testing::PeerError("expected TURN");
  // The blank after DATA belongs to the line: the reply frame tests expect kUnexpectedLine when it
  // is absent. Both lines and the frame go out in one send, so the client has to find the borders
  // between them itself.
  peer.Send("220 TURN\r\nDATA \r\n" + frame);
  // The line is returned unchecked; a caller that cares compares it with "ACK". This read also
  // keeps the script from moving on before the client has taken the frame.
  return peer.ReadLine();
}

// A field may be split over several chunks, so its value is their data in order. An empty field
// gives "". In a transfer, index 0 is the content, 1 the signature and 2 the date, the order of
// the arguments of Verify.
std::string Joined(const std::vector<FakePeer::Chunk>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c.data;
  return all;
}

// ---------------------------------------------------------------- greeting

TEST(ClientGreeting, KeepsTheChecksumOfAConformingGreeting) {
  FakeServer server([](FakePeer& peer) {
    peer.Send(FakeServer::Greeting("9F3A00C1"));
    // Holds the connection open until the client goes away; otherwise connected() could be checked
    // against a peer that had already left.
    peer.WaitClosed();
  });
  {
    // The inner block destroys the client before Finish() is called. The script sits in
    // WaitClosed() until then, so a client that stayed alive would keep it from ending.
    Client client(OptionsFor(server.port()));
    EXPECT_EQ(client.server_checksum(), "9F3A00C1");
    EXPECT_EQ(client.welcome_line(), "230 Welcome to the Quelor Verify Server");
    EXPECT_EQ(client.checksum_line(), "230 Server CRC: 9F3A00C1");
    EXPECT_TRUE(client.connected());
  }
  EXPECT_EQ(server.Finish(), "");
}

TEST(ClientGreeting, RejectsOtherGreetings) {
  struct Case {
    const char* name;
    std::string sent;
    ErrorKind kind;
  };
  // The first two cases break one line each and keep the other end of the greeting well formed or
  // present, which shows that both lines are checked. In the other three the client is still
  // waiting for a line when the connection ends, so the result is kClosed and not kUnexpectedLine.
  const std::vector<Case> cases = {
      {"other welcome", "220 Hello\r\n230 Server CRC: 0123ABCD\r\n", ErrorKind::kUnexpectedLine},
      {"no checksum line", "230 Welcome to the Quelor Verify Server\r\n220 \r\n",
       ErrorKind::kUnexpectedLine},
      {"closed after one line", "230 Welcome to the Quelor Verify Server\r\n", ErrorKind::kClosed},
      {"nothing", "", ErrorKind::kClosed},
      // LF-only lines are lines too; a line without end is not.
      {"checksum line never ends", "230 Welcome to the Quelor Verify Server\n230 Server CRC: 01",
       ErrorKind::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script returns right after sending, and that closes the connection. The cases that
    // expect kClosed depend on it; with the connection held open they would run into the read
    // timeout.
    FakeServer server([&](FakePeer& peer) { peer.Send(c.sent); });
    // The constructor itself reads the greeting, so the error comes out of it and no Client object
    // ever exists.
    EXPECT_EQ(ErrorOf([&] { Client client(OptionsFor(server.port())); }), c.kind);
    EXPECT_EQ(server.Finish(), "");
  }
}

TEST(ClientConnect, NoListenerIsAConnectFailure) {
  EXPECT_EQ(ErrorOf([] { Client client(OptionsFor(testing::UnusedPort())); }),
            ErrorKind::kConnectFailed);
}

// ---------------------------------------------------------------- DATA transfer

TEST(ClientTransfer, SendsTheWorkedExampleByteForByteAndAcknowledges) {
  // The script fills these while the test's own thread drives the client, so they are compared
  // only after Finish() has returned.
  std::string transfer, ack;
  FakeServer server([&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    if (peer.ReadLine() != "DATA") throw testing::PeerError("expected DATA");
    // Reads raw bytes instead of using ReadTransfer(), so that the comparison below covers the
    // framing too. The 36 bytes split into 003 abc, 000, 008 MIAGCSqG, 000, 007 3240131 and -10: a
    // three-digit length before each chunk, 000 between fields, and -10 after the last one.
    transfer = peer.ReadExactly(std::string("003abc000008MIAGCSqG0000073240131-10").size());
    peer.Send("220 Data\r\n");
    ack = ServeTurn(peer, "002OK-10");
    peer.WaitClosed();
  });
  {
    Client client(OptionsFor(server.port()));
    const Reply reply = client.Verify("abc", "MIAGCSqG", "3240131");
    EXPECT_EQ(reply.form, Reply::Form::kOk);
  }
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(transfer, "003abc000008MIAGCSqG0000073240131-10");
  EXPECT_EQ(ack, "ACK");
}

TEST(ClientTransfer, VerifySendsDataTurnAndAcknowledgementInOneGo) {
  // The service answers nothing until it has read the whole request, TURN and
  // its acknowledgement included: a client that waited for "220 Data" before
  // sending TURN would never get a reply here.
  std::string turn, ack;
  FakeServer server([&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    if (peer.ReadLine() != "DATA") throw testing::PeerError("expected DATA");
    peer.ReadTransfer();
    turn = peer.ReadLine();
    ack = peer.ReadLine();
    // The answers to both commands may reach the client in a single read. It must keep the bytes
    // that follow "220 Data" for the next step and not drop them.
    peer.Send("220 Data\r\n220 TURN\r\nDATA \r\n002OK-10");
    peer.WaitClosed();
  });
  {
    Client client(OptionsFor(server.port()));
    EXPECT_EQ(client.Verify("abc", "MIAGCSqG", "3240131").form, Reply::Form::kOk);
  }
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(turn, "TURN");
  EXPECT_EQ(ack, "ACK");
}

TEST(ClientTransfer, SubmitSendsWithoutWaitingAndCollectReadsAnswersInOrder) {
  // The fake service reads all three verifications before it answers any: a
  // client whose Submit waited for an answer would never get one.
  std::vector<std::string> contents;
  FakeServer server([&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    for (int i = 0; i < 3; ++i) {
      if (peer.ReadLine() != "DATA") throw testing::PeerError("expected DATA");
      // The first chunk of the first field is enough here, since the contents are a few bytes long
      // and not empty. A longer content would need Joined().
      contents.push_back(peer.ReadTransfer()[0][0].data);
      if (peer.ReadLine() != "TURN") throw testing::PeerError("expected TURN");
      if (peer.ReadLine() != "ACK") throw testing::PeerError("expected the acknowledgement");
    }
    // One reply of each form, all different, so an answer handed to the wrong Collect would show.
    // Collect returns the failure and error forms as ordinary replies and does not throw for them.
    for (const char* reply : {"OK", "-1^89802016^Mismatched", "-2^Error: x"}) {
      peer.Send("220 Data\r\n220 TURN\r\nDATA \r\n" + FakeServer::Frame(reply));
    }
    peer.WaitClosed();
  });
  {
    Client client(OptionsFor(server.port()));
    client.Submit("one", "s", "");
    client.Submit("two", "s", "");
    client.Submit("three", "s", "");
    // The count rises with each Submit and falls by one with each Collect, whatever the form of
    // the reply.
    EXPECT_EQ(client.in_flight(), 3u);
    EXPECT_EQ(client.Collect().raw, "OK");
    EXPECT_EQ(client.in_flight(), 2u);
    EXPECT_EQ(client.Collect().raw, "-1^89802016^Mismatched");
    EXPECT_EQ(client.Collect().raw, "-2^Error: x");
    EXPECT_EQ(client.in_flight(), 0u);
  }
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ClientTransfer, CallsThatWaitForTheirOwnAnswerRefuseWhileVerificationsAreInFlight) {
  FakeServer server([&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    // The submitted request is never answered, so exactly one verification stays in flight during
    // the calls below.
    peer.WaitClosed();
  });
  {
    Client client(OptionsFor(server.port()));
    // With nothing in flight there is no answer to wait for. This is refused as misuse instead of
    // blocking until the read timeout.
    EXPECT_THROW(client.Collect(), std::logic_error);
    client.Submit("one", "s", "");
    // Answers carry no identifier and are matched to requests by their order alone. Any of these
    // calls would take the answer to "one" for its own, so they must be refused while it is
    // outstanding.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"Verify", [&] { client.Verify("c", "s", ""); }},
        {"SendData", [&] { client.SendData("c", "s", ""); }},
        {"Turn", [&] { client.Turn(); }},
        {"Quit", [&] { client.Quit(); }},
    };
    for (const auto& [name, call] : calls) {
      EXPECT_THROW(call(), std::logic_error) << name;
      // A refusal must have no side effects: the connection stays open and the submitted
      // verification can still be collected.
      EXPECT_TRUE(client.connected()) << name;
      EXPECT_EQ(client.in_flight(), 1u) << name;
    }
  }
  EXPECT_EQ(server.Finish(), "");
}

TEST(ClientTransfer, AFailureForgetsWhatWasInFlight) {
  FakeServer server([&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    peer.ReadLine();
    peer.ReadTransfer();
    // Closes after the first request without a word of answer; the second one is not read by the
    // script.
    peer.Close();
  });
  Client client(OptionsFor(server.port()));
  client.Submit("one", "s", "");
  client.Submit("two", "s", "");
  EXPECT_EQ(ErrorOf([&] { client.Collect(); }), ErrorKind::kClosed);
  // One failed Collect takes the count from 2 to 0, because the answer to the second request is
  // lost with the same connection. A count left at 1 would make later calls refuse for an answer
  // that can't come.
  EXPECT_EQ(client.in_flight(), 0u);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(server.Finish(), "");
}

// ---------------------------------------------------------------- reply frames

TEST(ClientReplyFrame, ReportsBrokenExchanges) {
  struct Case {
    const char* name;
    std::string after_data;   // sent once the transfer is read ("" = closes instead)
    std::string turn_answer;  // sent after reading TURN ("" = TURN is not read)
    ErrorKind kind;
  };
  // Lengths decide most of the frame cases. In "closed mid-reply", 010 promises ten bytes but
  // "-1^8980" has seven, so the client is still reading when the connection ends. "00" is one
  // digit short of a length. "abc" and "12 " are complete but not three digits, which makes them
  // malformed, not closed.
  const std::vector<Case> cases = {
      {.name = "closed before 220 Data", .after_data = "", .turn_answer = "", .kind = ErrorKind::kClosed},
      {.name = "other line for DATA", .after_data = "440 Unknown \"DATA\"\r\n", .turn_answer = "",
       .kind = ErrorKind::kUnexpectedLine},
      {.name = "other line for TURN", .after_data = "220 Data\r\n", .turn_answer = "220 NOOP\r\n",
       .kind = ErrorKind::kUnexpectedLine},
      {.name = "DATA line without its blank", .after_data = "220 Data\r\n",
       .turn_answer = "220 TURN\r\nDATA\r\n002OK-10", .kind = ErrorKind::kUnexpectedLine},
      {.name = "closed mid-reply", .after_data = "220 Data\r\n", .turn_answer = "220 TURN\r\nDATA \r\n010-1^8980",
       .kind = ErrorKind::kClosed},
      {.name = "closed mid-length", .after_data = "220 Data\r\n", .turn_answer = "220 TURN\r\nDATA \r\n00",
       .kind = ErrorKind::kClosed},
      {.name = "letters as length", .after_data = "220 Data\r\n", .turn_answer = "220 TURN\r\nDATA \r\nabcOK-10",
       .kind = ErrorKind::kMalformedFrame},
      {.name = "length with trailing blank", .after_data = "220 Data\r\n",
       .turn_answer = "220 TURN\r\nDATA \r\n12 OK-10", .kind = ErrorKind::kMalformedFrame},
      {.name = "frame above the bound", .after_data = "220 Data\r\n",
       .turn_answer = "220 TURN\r\nDATA \r\n999" + std::string(999, 'x'), .kind = ErrorKind::kMalformedFrame},
      {.name = "empty reply", .after_data = "220 Data\r\n", .turn_answer = "220 TURN\r\nDATA \r\n000-10",
       .kind = ErrorKind::kUnexpectedReply},
      {.name = "reply of no form", .after_data = "220 Data\r\n",
       .turn_answer = "220 TURN\r\nDATA \r\n" + FakeServer::Frame("-9^what"), .kind = ErrorKind::kUnexpectedReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](FakePeer& peer) {
      peer.Send(FakeServer::Greeting());
      peer.ReadLine();
      peer.ReadTransfer();
      // Returning closes the connection, which stands in for a service that dies before its first
      // answer.
      if (c.after_data.empty()) return;
      peer.Send(c.after_data);
      if (c.turn_answer.empty()) {
        // The script waits here so that the wrong line is followed by the client's own closing and
        // not by the service's.
        peer.WaitClosed();
        return;
      }
      peer.ReadLine();
      peer.Send(c.turn_answer);
      // A complete frame is acknowledged; otherwise the service goes away.
      if (c.kind == ErrorKind::kUnexpectedReply) {
        // Takes the acknowledgement, then keeps the connection up, so that connected() can be true
        // after the error.
        peer.ReadLine();
        peer.WaitClosed();
      }
    });
    Options options = OptionsFor(server.port());
    // Places the 999-byte frame above the bound while the other complete replies stay far below
    // it.
    options.max_reply_bytes = 500;
    {
      Client client(options);
      EXPECT_EQ(ErrorOf([&] { client.Verify("c", "s", ""); }), c.kind);
      // Only a complete exchange with a reply of no form leaves the
      // connection usable.
      EXPECT_EQ(client.connected(), c.kind == ErrorKind::kUnexpectedReply);
      if (!client.connected()) {
        // With the default retries a client that has lost its connection does not open a new one:
        // the next call fails with kClosed. ClientRetries covers the case where it does reconnect.
        EXPECT_EQ(ErrorOf([&] { client.Verify("c", "s", ""); }), ErrorKind::kClosed);
      }
    }
    EXPECT_EQ(server.Finish(), "");
  }
}

TEST(ClientReplyFrame, GivesUpAfterTheReadTimeout) {
  FakeServer server([](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    ServeData(peer);
    peer.ReadLine();  // TURN, never answered
    peer.WaitClosed();
  });
  Options options = OptionsFor(server.port());
  Client client(options);
  // SendData waits for "220 Data", so the DATA exchange is finished before the timeout is
  // shortened. Only the wait inside Turn runs under the 200 ms limit, and a slow start can't cause
  // the expected kTimeout.
  client.SendData("c", "s", "");
  client.set_read_timeout(milliseconds(200));
  EXPECT_EQ(ErrorOf([&] { client.Turn(); }), ErrorKind::kTimeout);
  // After a timeout the answer could still arrive and would then be read as the answer to the next
  // request, so the connection can't be kept.
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(server.Finish(), "");
}

// ---------------------------------------------------------------- sessions

TEST(ClientSession, RunsSeveralVerificationsOnOneConnectionThenQuits) {
  std::vector<std::string> contents, dates, acks;
  std::string quit_line;
  FakeServer server([&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    const std::vector<std::string> replies = {
        "OK", "-1^89802016^Mismatched digital signature hash values.",
        "-2^Error: 'ABC' is not a valid integer value"};
    for (const std::string& reply : replies) {
      auto fields = ServeData(peer);
      contents.push_back(Joined(fields[0]));
      dates.push_back(Joined(fields[2]));
      acks.push_back(ServeTurn(peer, FakeServer::Frame(reply)));
    }
    // A second TURN gets the kept reply again.
    acks.push_back(ServeTurn(peer, FakeServer::Frame(replies.back())));
    quit_line = peer.ReadLine();
    peer.Send("220 Quit\r\n");
  });
  Client client(OptionsFor(server.port()));
  const Reply ok = client.Verify("first", "sig", "3240131");
  // An empty date is still sent as a field of its own; the script sees it as "" in the second
  // entry of dates.
  const Reply fail = client.Verify("second", "sig", "");
  const Reply error = client.Verify("third", "sig", "ABC0101");
  const Reply again = client.Turn();
  client.Quit();
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(server.Finish(), "");

  EXPECT_EQ(ok.form, Reply::Form::kOk);
  EXPECT_EQ(fail.form, Reply::Form::kFail);
  // "-1^89802016^Mismatched..." is split at the carets, and the middle part becomes the code. For
  // "-2^Error: 'ABC'..." the text starts after "Error: ", so that prefix is not part of it.
  EXPECT_EQ(fail.code, "89802016");
  EXPECT_EQ(error.form, Reply::Form::kError);
  EXPECT_EQ(error.text, "'ABC' is not a valid integer value");
  EXPECT_EQ(again, error);
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(dates, (std::vector<std::string>{"3240131", "", "ABC0101"}));
  // Three verifications and the extra Turn make four acknowledgements.
  EXPECT_EQ(acks, (std::vector<std::string>(4, "ACK")));
  EXPECT_EQ(quit_line, "QUIT");
}

TEST(ClientSession, QuitWithoutItsAnswerIsAnUnexpectedLine) {
  FakeServer server([](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    peer.ReadLine();
    peer.Send("440 Unknown \"QUIT\"\r\n");
    peer.WaitClosed();
  });
  Client client(OptionsFor(server.port()));
  EXPECT_EQ(ErrorOf([&] { client.Quit(); }), ErrorKind::kUnexpectedLine);
  EXPECT_EQ(server.Finish(), "");
}

// ---------------------------------------------------------------- retries

TEST(ClientRetries, StartOverOnlyWhenTheConnectionIsLostBeforeTheAnswer) {
  // Every connection that got a request records its content field.
  std::vector<std::string> contents;
  // Scripts of different connections share contents, so record() takes this lock for every append.
  std::mutex contents_mutex;
  auto record = [&](const std::vector<std::vector<FakePeer::Chunk>>& fields) {
    std::lock_guard<std::mutex> lock(contents_mutex);
    contents.push_back(Joined(fields[0]));
  };
  // Ends before sending anything, so the client loses the connection while waiting for the
  // greeting. Nothing is recorded, and the connection does not count in requests.
  const FakeServer::Script closes_before_greeting = [](FakePeer&) {};
  const FakeServer::Script closes_mid_request = [&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    if (peer.ReadLine() != "DATA") throw testing::PeerError("expected DATA");
    record(peer.ReadTransfer());
  };
  // Gets one step further than closes_mid_request: DATA is answered and a frame has begun, but
  // three of its ten promised bytes never come. An incomplete reply still counts as no answer, so
  // the client may start over.
  const FakeServer::Script closes_mid_reply = [&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    record(ServeData(peer));
    if (peer.ReadLine() != "TURN") throw testing::PeerError("expected TURN");
    peer.Send("220 TURN\r\nDATA \r\n010-1^8980");
  };
  // Stays connected and silent after "220 Data", so the client meets its read timeout and not a
  // closed connection.
  const FakeServer::Script never_answers = [&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    record(ServeData(peer));
    peer.WaitClosed();
  };
  const FakeServer::Script answers_out_of_protocol = [&](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    if (peer.ReadLine() != "DATA") throw testing::PeerError("expected DATA");
    record(peer.ReadTransfer());
    peer.Send("440 Unknown \"DATA\"\r\n");
    peer.WaitClosed();
  };
  auto answers = [&](const std::string& reply) -> FakeServer::Script {
    // The reply is copied because the returned script outlives this call and its parameter. record
    // is a local of the test and can be held by reference.
    return [&, reply](FakePeer& peer) {
      peer.Send(FakeServer::Greeting());
      record(ServeData(peer));
      ServeTurn(peer, FakeServer::Frame(reply));
      peer.WaitClosed();
    };
  };
  const std::string kFail = "-1^89802016^Mismatched digital signature hash values.";

  struct Case {
    const char* name;
    unsigned retries;
    std::vector<FakeServer::Script> connections;  // one script per connection expected
    std::optional<ErrorKind> kind;                // nothing: the reply arrives
    std::string reply;
    size_t requests;  // connections that got the verification
  };
  // A client makes at most retries + 1 connections. Two retries after two broken replies give
  // three connections and three requests; five retries with one broken connection still give two.
  // With a lost greeting there are two connections but one request, since the first never got that
  // far.
  const std::vector<Case> cases = {
      {.name = "closed mid-request, then answered", .retries = 1,
       .connections = {closes_mid_request, answers("OK")}, .kind = std::nullopt, .reply = "OK", .requests = 2},
      {.name = "closed mid-reply twice, then answered", .retries = 2,
       .connections = {closes_mid_reply, closes_mid_reply, answers(kFail)}, .kind = std::nullopt,
       .reply = kFail, .requests = 3},
      {.name = "closed before the greeting, then answered", .retries = 1,
       .connections = {closes_before_greeting, answers("OK")}, .kind = std::nullopt, .reply = "OK",
       .requests = 1},
      {.name = "more retries than needed", .retries = 5,
       .connections = {closes_mid_request, answers("OK")}, .kind = std::nullopt, .reply = "OK", .requests = 2},
      {.name = "retries used up", .retries = 1, .connections = {closes_mid_request, closes_mid_reply},
       .kind = ErrorKind::kClosed, .reply = "", .requests = 2},
      {.name = "no retries", .retries = 0, .connections = {closes_mid_request}, .kind = ErrorKind::kClosed,
       .reply = "", .requests = 1},
      {.name = "greeting lost without retries", .retries = 0, .connections = {closes_before_greeting},
       .kind = ErrorKind::kClosed, .reply = "", .requests = 0},
      // The answer may still come: not sent again.
      {.name = "timeout", .retries = 3, .connections = {never_answers}, .kind = ErrorKind::kTimeout,
       .reply = "", .requests = 1},
      // The service answered; a second attempt would not change that.
      {.name = "unexpected line", .retries = 3, .connections = {answers_out_of_protocol},
       .kind = ErrorKind::kUnexpectedLine, .reply = "", .requests = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contents.clear();
    FakeServer server(c.connections);
    Options options = OptionsFor(server.port());
    // Keeps the timeout case short. The scripts that do answer have to do so within this limit, or
    // their cases would end in kTimeout.
    options.read_timeout = milliseconds(300);
    options.retries = c.retries;
    options.retry_pause = milliseconds(10);
    std::string raw;
    // The client is built inside the lambda because without retries a lost greeting is thrown by
    // the constructor, before VerifyRaw is reached.
    const std::optional<ErrorKind> kind = ErrorOf([&] {
      Client client(options);
      raw = client.VerifyRaw("the content", "sig", "");
    });
    EXPECT_EQ(kind, c.kind);
    // When an error is thrown the assignment to raw never happens, so it stays empty, as the
    // failing cases expect.
    EXPECT_EQ(raw, c.reply);
    // Exactly the scripted connections were made, one after another.
    EXPECT_EQ(server.Finish(), "");
    // An attempt that starts over sends the whole content again, so the same text appears once per
    // connection that received a request. Zero requests compare with an empty vector.
    EXPECT_EQ(contents, std::vector<std::string>(c.requests, "the content"));
  }
}

TEST(ClientRetries, AConnectionClosedByAnEarlierFailureIsReplaced) {
  FakeServer server(std::vector<FakeServer::Script>{
      [](FakePeer& peer) {
        peer.Send(FakeServer::Greeting());
        ServeData(peer);
        peer.ReadLine();
        peer.Send("220 TURN\r\nDATA \r\n" + FakeServer::Frame("-9^what"));
        peer.ReadLine();
        // These bytes have no line end and belong to no request. The script then returns, which
        // leaves the client with an open-looking connection that fails on its next use.
        peer.Send("bye");  // out of protocol, then gone
      },
      [](FakePeer& peer) {
        peer.Send(FakeServer::Greeting());
        ServeData(peer);
        ServeTurn(peer, FakeServer::Frame("OK"));
        peer.WaitClosed();
      }});
  Options options = OptionsFor(server.port());
  // One retry is exactly what the second Verify needs: its first attempt is lost on the old
  // connection, and the repeat runs on the new one, served by the second script.
  options.retries = 1;
  options.retry_pause = milliseconds(0);
  {
    Client client(options);
    // A complete exchange with a reply of no form is not retried...
    EXPECT_EQ(ErrorOf([&] { client.Verify("c", "s", ""); }), ErrorKind::kUnexpectedReply);
    // ...and leaves the connection open; the next verification finds the
    // stray bytes and the connection gone, and a new connection answers.
    EXPECT_EQ(client.Verify("c", "s", "").form, Reply::Form::kOk);
  }
  EXPECT_EQ(server.Finish(), "");
}

}  // namespace
}  // namespace quelor::client
