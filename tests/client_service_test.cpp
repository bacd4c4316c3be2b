// The client library and quelor-verify against the real quelor-service
// running in console mode on a free loopback port.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "client/quelor_client.h"
#include "support/client_run.h"
#include "support/service_process.h"

namespace quelor::client {
namespace {

using std::chrono::milliseconds;

// Each test gets its own service process and drives it through Client objects or by running
// quelor-verify, then judges the parsed Reply or the tool's exit status and output. Two inputs
// steer the service's answer: the unconvertible date gives an error reply, and the signature
// "AAAA" with an empty date gives a fail reply. Connect() needs the port of a started service, so
// it works only after SetUp(). Replies taken on separate connections are the reference for those
// taken on a shared one.
const std::string kVerify = QUELOR_BINARY_DIR "/bin/quelor-verify";
const std::string kPki = QUELOR_TESTDATA_DIR "/pki/";

// A verification the service cannot finish in any build: the signing date
// field names the 45th day of the 13th month.
constexpr const char* kBadDate = "3241345";

// Members are destroyed in reverse order, so service_ goes before dir_, whose paths the service
// was given in its environment.
class ClientAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    quelor::testing::ServiceOptions options;
    options.env = {{"QUELOR_REPORT_DIR", dir_.File("reports")},
                   {"QUELOR_REVOCATION_STORE", dir_.File("no-store.sto")},
                   {"SSL_CERT_FILE", kPki + "root.pem"}};
    service_ = std::make_unique<quelor::testing::ServiceProcess>(options);
    // A fatal failure here makes GoogleTest skip the test body, so no test asks for the port of a
    // service that did not start. TearDown() still runs.
    ASSERT_TRUE(service_->Start()) << service_->error();
  }

  void TearDown() override {
    // The pointer is null if SetUp() threw before the assignment. A test may also have stopped the
    // service itself, so Kill() can come after a finished Wait().
    if (service_) service_->Kill();
  }

  Client Connect() {
    Options options;
    options.port = service_->port();
    options.read_timeout = milliseconds(30000);
    return Client(options);
  }

  testing::TempDir dir_;
  std::unique_ptr<quelor::testing::ServiceProcess> service_;
};

TEST_F(ClientAgainstService, GreetsWithTheSameChecksumOnEveryConnection) {
  Client first = Connect();
  Client second = Connect();
  // regex_match has to cover the whole string, so seven or nine digits or a lower-case letter
  // fail.
  EXPECT_TRUE(std::regex_match(first.server_checksum(), std::regex("[0-9A-F]{8}")))
      << first.server_checksum();
  EXPECT_EQ(first.server_checksum(), second.server_checksum());
}

// quelor-verify --check says a running service is healthy, with the
// checksum it greets with, which is the one quelor-service --version prints
// for the same executable.
TEST_F(ClientAgainstService, CheckSeesTheServiceAndTheChecksumItsVersionPrints) {
  const testing::RunResult check =
      testing::RunTool(kVerify, {"--check", "--port", std::to_string(service_->port()), "--timeout", "20"});
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  const testing::RunResult version =
      testing::RunTool(quelor::testing::ServiceExecutablePath(), {"--version"});
  ASSERT_EQ(version.exit_code, 0) << version.Describe();
  // The leading newline ties the match to the start of a line after the first one.
  const size_t at = version.out.find("\nExecutable CRC: ");
  ASSERT_NE(at, std::string::npos) << version.out;
  // The searched text is 17 characters long, newline and trailing space included, so at + 17 is
  // the first of the eight checksum digits.
  const std::string checksum = version.out.substr(at + 17, 8);
  EXPECT_EQ(check.out, "OK 127.0.0.1:" + std::to_string(service_->port()) + " server CRC " + checksum + "\n");
  EXPECT_EQ(Connect().server_checksum(), checksum);
  // A service that has stopped is not healthy.
  ASSERT_TRUE(service_->Stop());
  // The wait for the process to end comes before the second check, which could otherwise still
  // reach a service on its way down.
  ASSERT_TRUE(service_->Wait(milliseconds(10000)).has_value());
  const testing::RunResult stopped =
      testing::RunTool(kVerify, {"--check", "--port", std::to_string(service_->port()), "--timeout", "5"});
  EXPECT_EQ(stopped.exit_code, 3) << stopped.Describe();
  EXPECT_EQ(stopped.out, "");
}

TEST_F(ClientAgainstService, AnUnconvertibleDateGivesAnErrorReply) {
  Client client = Connect();
  const Reply reply =
      client.Verify(testing::ReadFileBytes(kPki + "content.txt"),
                    testing::ReadFileBytes(kPki + "msg-good-rsa.b64"), kBadDate);
  EXPECT_EQ(reply.form, Reply::Form::kError) << reply.raw;
  // The message, then both comments of the verifier.
  const size_t initial = reply.text.find("Initial Comment: ");
  ASSERT_NE(initial, std::string::npos) << reply.raw;
  // A position above 0 means that some message text stands before the comments. The next search
  // starts at this position, so it also proves the order of the two comments.
  EXPECT_GT(initial, 0u) << reply.raw;
  EXPECT_NE(reply.text.find("  Current Comment: ", initial), std::string::npos) << reply.raw;
}

TEST_F(ClientAgainstService, ABrokenSignatureGivesAFailReply) {
  Client client = Connect();
  const Reply reply = client.Verify("text", "AAAA", "");
  ASSERT_EQ(reply.form, Reply::Form::kFail) << reply.raw;
  EXPECT_EQ(reply.code.substr(0, 4), "8980") << reply.raw;
}

TEST_F(ClientAgainstService, RunsSeveralVerificationsOnOneConnectionThenQuits) {
  Client client = Connect();
  const Reply first = client.Verify("one", "AAAA", kBadDate);
  // Inputs of 3000 and 2500 bytes follow very short ones, so anything left over from the first
  // verification on this connection would disturb the second.
  const Reply second = client.Verify(std::string(3000, 'x'), std::string(2500, 'Q'), kBadDate);
  // Turn() sends no new inputs and is expected to give the latest reply again, so it has to stay
  // directly behind the second Verify().
  const Reply again = client.Turn();
  EXPECT_EQ(first.form, Reply::Form::kError) << first.raw;
  EXPECT_EQ(second.form, Reply::Form::kError) << second.raw;
  EXPECT_EQ(again, second);
  client.Quit();
  EXPECT_FALSE(client.connected());
  // The service is still there for the next client.
  EXPECT_EQ(Connect().Verify("two", "AAAA", kBadDate).form, Reply::Form::kError);
}

TEST_F(ClientAgainstService, QuelorVerifyExitsWith2ForAnErrorReply) {
  const testing::RunResult r =
      testing::RunTool(kVerify, {"--port", std::to_string(service_->port()), "--content",
                             kPki + "content.txt", "--signature", kPki + "msg-good-rsa.b64",
                             "--date", kBadDate});
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  EXPECT_TRUE(r.out.starts_with("ERROR ")) << r.out;
}

TEST_F(ClientAgainstService, SubmittedVerificationsAreAnsweredInOrderAsOneAtATime) {
  struct Request {
    std::string content, signature, date;
  };
  const std::vector<Request> requests = {
      {"text", "AAAA", ""},  // a broken signature: a fail reply
      {testing::ReadFileBytes(kPki + "content.txt"), testing::ReadFileBytes(kPki + "msg-good-rsa.b64"),
       kBadDate},            // an error reply
      {"other text", "AAAA", ""},
  };
  std::vector<Reply> alone;
  // Each request gets a temporary Client that is gone at the end of the statement, so no reference
  // reply can depend on an earlier verification on its connection.
  for (const Request& r : requests) alone.push_back(Connect().Verify(r.content, r.signature, r.date));

  Client client = Connect();
  for (const Request& r : requests) client.Submit(r.content, r.signature, r.date);
  EXPECT_EQ(client.in_flight(), requests.size());
  // The forms are fail, error, fail. Replies shifted by one place would therefore compare a fail
  // reply with an error reply and be noticed.
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(client.Collect(), alone[i]) << "verification " << i;
  }
  EXPECT_EQ(client.in_flight(), 0u);
  EXPECT_EQ(alone[0].form, Reply::Form::kFail) << alone[0].raw;
  EXPECT_EQ(alone[1].form, Reply::Form::kError) << alone[1].raw;
  // The connection goes on one at a time afterwards.
  EXPECT_EQ(client.Verify("text", "AAAA", ""), alone[0]);
  client.Quit();
}

}  // namespace
}  // namespace quelor::client
