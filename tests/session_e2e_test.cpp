// The command session against the real service process, over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace quelor::protocol {
namespace {

using quelor::testing::milliseconds;
using quelor::testing::ServiceOptions;
using quelor::testing::ServiceProcess;
using quelor::testing::TestClient;

// The reply of a transfer whose signature field is no signed message.
const std::string kCorruptedReply = "-1^89802015^Digital signature corrupted.";
const std::string kCorruptedFrame = "040" + kCorruptedReply + "-10";
const std::string kTurn = "220 TURN\r\nDATA \r\n";

// A directory for the error reports of failed verifications, removed with
// the object.
struct TempReportDir {
  TempReportDir() {
    std::string dir = (std::filesystem::temp_directory_path() / "quelor-session-XXXXXX").string();
    if (::mkdtemp(dir.data()) != nullptr) root = dir;
  }
  ~TempReportDir() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::pair<std::string, std::string> Env() const { return {"QUELOR_REPORT_DIR", root + "/reports"}; }
  std::string root;
};

// Connects and reads the two greeting lines.
void ConnectAndGreet(TestClient& client, uint16_t port) {
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.ReadLine(), "230 Welcome to the Quelor Verify Server");
  auto crc = client.ReadLine();
  ASSERT_TRUE(crc);
  ASSERT_EQ(crc->size(), 24u) << *crc;
  EXPECT_EQ(crc->substr(0, 16), "230 Server CRC: ");
  EXPECT_EQ(crc->find_first_not_of("0123456789ABCDEF", 16), std::string::npos) << *crc;
}

class ServiceSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reports_ = new TempReportDir();
    ServiceOptions options;
    options.env = {reports_->Env()};
    service_ = new ServiceProcess(options);
    if (!service_->Start()) {
      start_error_ = service_->error();
    }
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete reports_;
    reports_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    ConnectAndGreet(client_, service_->port());
  }

  // Sends input and expects exactly want, then the connection still open and
  // answering.
  void ExpectAnswerAndOpen(const std::string& input, const std::string& want) {
    ASSERT_TRUE(client_.Send(input + "NOOP\r\n"));
    EXPECT_EQ(client_.ReadExactly(want.size() + 10), want + "220 NOOP\r\n");
  }

  static ServiceProcess* service_;
  static std::string start_error_;
  static TempReportDir* reports_;
  TestClient client_;
};

ServiceProcess* ServiceSession::service_ = nullptr;
std::string ServiceSession::start_error_;
TempReportDir* ServiceSession::reports_ = nullptr;

TEST_F(ServiceSession, CommandsThatKeepTheSession) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"HELO\r\n", "220 \r\n"},
      {"helo and more\n", "220 \r\n"},
      {"NOOP\r\r\n", "220 NOOP\r\n"},
      {"HEL\r\n", "440 Unknown \"HEL\"\r\n"},
      {"\r\n", "440 Unknown \"\"\r\n"},
      {"ABCD\r\r\n", "440 Unknown \"ABCD\r\"\r\n"},
      {"SERV 12\r\nSERV $1F\r\nSERVX12\r\nSERV -2147483648\r\n", ""},
      {"TURN\r\nack\r\n", kTurn + "000-10"},
      {std::string(16384, 'z') + "\n", "440 Unknown \"" + std::string(16384, 'z') + "\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    ExpectAnswerAndOpen(c.input, c.want);
  }
}

TEST_F(ServiceSession, QuitAnswersAndClosesWithoutReadingFurther) {
  ASSERT_TRUE(client_.Send("QUIT\r\nNOOP\r\n"));
  EXPECT_EQ(client_.ReadUntilEof(), "220 Quit\r\n");
}

// Each of these ends the session with nothing more sent; the NOOP that follows
// is never answered.
TEST_F(ServiceSession, FailuresEndTheSessionSilently) {
  const std::string inputs[] = {
      "SERV\r\n",
      "SERV 2147483648\r\n",
      std::string(16385, 'a') + "\n",
      std::string(16384, 'a') + "\r\n",
      "DATA\r\n003abc 1x",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 20));
    TestClient client;
    ConnectAndGreet(client, service_->port());
    ASSERT_TRUE(client.Send(input + "NOOP\r\n"));
    EXPECT_EQ(client.ReadUntilEof(), "");
  }
}

TEST_F(ServiceSession, TurnBeforeDataSendsTheEmptyFrameAndWaitsForALine) {
  ASSERT_TRUE(client_.Send("TURN\r\n"));
  EXPECT_EQ(client_.ReadExactly(kTurn.size() + 6), kTurn + "000-10");
  // Waits for the acknowledgement: nothing more comes until it is sent.
  EXPECT_FALSE(client_.ReadExactly(1, milliseconds(300)));
  EXPECT_EQ(client_.status(), TestClient::Status::kTimeout);
  ExpectAnswerAndOpen("NOOP\r\n", "");
}

TEST_F(ServiceSession, DataInSplitChunksThenTurnGivesTheKeptReply) {
  for (const char* piece : {"DATA\r\n0", "03ab", "c002de000", "0", "04MIAG", "000007324", "0131-", "10"}) {
    ASSERT_TRUE(client_.Send(piece));
  }
  EXPECT_EQ(client_.ReadLine(), "220 Data");
  // A command right behind the terminator is the next command; a second TURN
  // sends the same reply again.
  ASSERT_TRUE(client_.Send("TURN\r\nack\r\nTURN\r\n\r\n"));
  const std::string frame = kTurn + kCorruptedFrame;
  EXPECT_EQ(client_.ReadExactly(2 * frame.size()), frame + frame);
  ExpectAnswerAndOpen("DATA\r\n-10NOOP\r\n", "220 Data\r\n220 NOOP\r\n");
}

TEST_F(ServiceSession, PipelinedCommandsAnsweredInOrder) {
  ExpectAnswerAndOpen("HELO\r\nDATA\r\n003abc-10NOOP\nTURN\r\nHELO\r\nxyz\r\n",
                      "220 \r\n220 Data\r\n220 NOOP\r\n" + kTurn + kCorruptedFrame +
                          "440 Unknown \"xyz\"\r\n");
}

// A session waiting for its client holds up no other session.
TEST_F(ServiceSession, SessionsProceedIndependently) {
  ASSERT_TRUE(client_.Send("DATA\r\n005ab"));
  TestClient other;
  ConnectAndGreet(other, service_->port());
  ASSERT_TRUE(other.Send("NOOP\r\n"));
  EXPECT_EQ(other.ReadLine(), "220 NOOP");
  ASSERT_TRUE(client_.Send("cde-10"));
  EXPECT_EQ(client_.ReadLine(), "220 Data");
}

// The transfer bound comes from the environment; passing it ends the session
// like a malformed length.
TEST(ServiceSessionBound, TransferOverTheBoundEndsTheSession) {
  TempReportDir reports;
  ServiceOptions options;
  options.env = {{"QUELOR_MAX_TRANSFER_BYTES", "10"}, reports.Env()};
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();
  TestClient client;
  ConnectAndGreet(client, service.port());
  ASSERT_TRUE(client.Send("DATA\r\n005abcde000005fghij-10"));
  EXPECT_EQ(client.ReadLine(), "220 Data");
  ASSERT_TRUE(client.Send("DATA\r\n005abcde000006fghijk-10NOOP\r\n"));
  EXPECT_EQ(client.ReadUntilEof(), "");
}

// n data bytes in chunks of at most 999, each behind its length text.
std::string Chunks(size_t n) {
  std::string out;
  while (n > 0) {
    const size_t len = n < 999 ? n : 999;
    char length[8];
    std::snprintf(length, sizeof length, "%03zu", len);
    out += length + std::string(len, 'c');
    n -= len;
  }
  return out;
}

// The overall budget counts the bytes beyond each transfer's first 64 KiB
// that every session's transfer holds at once. A transfer that finds it full
// ends the one that has stalled longest and takes its room; one with nothing
// to end ends its own session, exactly as a transfer over the bound of one
// transfer does.
TEST(ServiceSessionBound, TransfersOverTheOverallBudgetEndTheStalledOrTheirSession) {
  constexpr size_t kAllowance = 65536;
  TempReportDir reports;
  ServiceOptions options;
  options.env = {{"QUELOR_MAX_TOTAL_TRANSFER_BYTES", "2000"}, reports.Env()};
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();

  // 1499 bytes of the budget held by a transfer that then stalls. Its
  // session has started on the transfer once the NOOP's answer arrives and
  // has the rest of it in its socket; the pause lets it take them.
  TestClient holder;
  ConnectAndGreet(holder, service.port());
  ASSERT_TRUE(holder.Send("NOOP\r\nDATA\r\n" + Chunks(kAllowance + 1499)));
  EXPECT_EQ(holder.ReadLine(), "220 NOOP");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // A transfer within its own 64 KiB never waits on the budget.
  TestClient small;
  ConnectAndGreet(small, service.port());
  ASSERT_TRUE(small.Send("DATA\r\n" + Chunks(kAllowance) + "-10NOOP\r\n"));
  EXPECT_EQ(small.ReadExactly(20), "220 Data\r\n220 NOOP\r\n");

  // 600 more would pass 2000: the stalled transfer's session is closed and
  // this one goes on.
  TestClient over;
  ConnectAndGreet(over, service.port());
  ASSERT_TRUE(over.Send("DATA\r\n" + Chunks(kAllowance + 600) + "-10NOOP\r\n"));
  EXPECT_EQ(over.ReadExactly(20), "220 Data\r\n220 NOOP\r\n");
  EXPECT_TRUE(holder.WaitClosed());

  // Alone over the budget, with nothing to end: its own session ends, with
  // nothing sent; the next transfer has the whole budget again.
  TestClient alone;
  ConnectAndGreet(alone, service.port());
  ASSERT_TRUE(alone.Send("DATA\r\n" + Chunks(kAllowance + 2001) + "-10NOOP\r\n"));
  EXPECT_EQ(alone.ReadUntilEof(), "");
  TestClient later;
  ConnectAndGreet(later, service.port());
  ASSERT_TRUE(later.Send("DATA\r\n" + Chunks(kAllowance + 2000) + "-10NOOP\r\n"));
  EXPECT_EQ(later.ReadExactly(20), "220 Data\r\n220 NOOP\r\n");
}

// Stopping the service closes a session that waits in a read.
TEST(ServiceSessionStop, StopClosesWaitingSessions) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.error();
  TestClient idle, in_transfer;
  ConnectAndGreet(idle, service.port());
  ConnectAndGreet(in_transfer, service.port());
  ASSERT_TRUE(in_transfer.Send("DATA\r\n003a"));
  ASSERT_TRUE(idle.Send("NOOP\r\n"));
  EXPECT_EQ(idle.ReadLine(), "220 NOOP");
  ASSERT_TRUE(service.Stop());
  EXPECT_EQ(idle.ReadUntilEof(), "");
  EXPECT_EQ(in_transfer.ReadUntilEof(), "");
  auto status = service.Wait(milliseconds(10000));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited) << status->ToString();
}

// Connections that hold every place of the session bound and never complete
// a command, silent or trickling a byte now and then, keep no honest client
// out: it evicts the one that has waited longest and is served.
TEST(ServiceSessionHeld, AnHonestClientIsServedWhileQuietConnectionsHoldTheBound) {
  constexpr int kBound = 20;
  struct Case {
    const char* what;
    bool trickle;  // each held connection sends one byte of a line every 200 ms
  };
  for (const Case& c : {Case{"silent", false}, Case{"trickling", true}}) {
    SCOPED_TRACE(c.what);
    ServiceOptions options;
    options.env = {{"QUELOR_MAX_SESSIONS", std::to_string(kBound)}};
    ServiceProcess service(options);
    ASSERT_TRUE(service.Start()) << service.error();
    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < kBound; ++i) {
      held.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(held.back()->Connect(service.port()));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(200));
      if (!c.trickle) continue;
      for (auto& h : held) h->Send("N");
    }
    TestClient honest;
    ConnectAndGreet(honest, service.port());
    ASSERT_TRUE(honest.Send("NOOP\r\n"));
    EXPECT_EQ(honest.ReadLine(), "220 NOOP");
    // Only one place was needed: the others still hold theirs.
    int open = 0;
    for (auto& h : held) open += h->Send(c.trickle ? "N" : "") && !h->WaitClosed(milliseconds(50));
    EXPECT_EQ(open, kBound - 1);
  }
}

// With QUELOR_IDLE_TIMEOUT_SECONDS set, a session whose client says nothing
// for that long is closed; one that talks stays.
TEST(ServiceSessionIdle, IdleTimeoutClosesASilentSession) {
  ServiceOptions options;
  options.env = {{"QUELOR_IDLE_TIMEOUT_SECONDS", "1"}};
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();
  TestClient silent, talking;
  ConnectAndGreet(silent, service.port());
  ConnectAndGreet(talking, service.port());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(talking.Send("NOOP\r\n"));
    ASSERT_EQ(talking.ReadLine(), "220 NOOP") << i;
  }
  EXPECT_TRUE(silent.WaitClosed(milliseconds(8000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900));
  EXPECT_TRUE(talking.WaitClosed(milliseconds(8000)));
}

// A client that sends NOOP lines from a socket with a small receive buffer
// and never reads what they are answered: without blocking, while the
// service keeps taking them, and stops once nothing more has been taken
// for a moment (the service no longer reads: its reply is stuck).
class UnreadingClient {
 public:
  ~UnreadingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    const int rcvbuf = 4096;  // before connect, so the window stays small
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT) != 0;
  }
  // Sends NOOP lines until none has been taken for quiet, or limit bytes
  // went; the bytes sent.
  size_t SendNoopsUntilStuck(milliseconds quiet, size_t limit) {
    std::string lines;
    for (int i = 0; i < 4096; ++i) lines += "NOOP\r\n";
    size_t sent = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (sent < limit && std::chrono::steady_clock::now() - last_progress < quiet) {
      const ssize_t n = ::send(fd_, lines.data() + sent % lines.size(), lines.size() - sent % lines.size(),
                               MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        last_progress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return sent;
  }
  // True when the service ends the connection (closes or resets it) within
  // the bound; nothing is read.
  bool WaitEnded(milliseconds bound) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_ = -1;
};

// With QUELOR_IDLE_TIMEOUT_SECONDS set, a session whose client stops
// reading while the service owes it more than the socket buffers hold is
// ended once its reply has made no progress for that long, and the service
// serves the next client.
TEST(ServiceSessionIdle, AClientThatDoesNotReadIsDisconnected) {
  ServiceOptions options;
  options.env = {{"QUELOR_IDLE_TIMEOUT_SECONDS", "1"}};
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();
  UnreadingClient unreading;
  ASSERT_TRUE(unreading.Connect(service.port()));
  // The replies are 10 bytes to each 6-byte line: well before the limit the
  // replies fill the buffers, the service's send waits and it reads no more.
  const size_t limit = size_t{256} << 20;
  const size_t sent = unreading.SendNoopsUntilStuck(milliseconds(500), limit);
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, limit) << "the service went on reading";
  EXPECT_TRUE(unreading.WaitEnded(milliseconds(15000))) << "still open after " << sent << " bytes of NOOP lines";

  TestClient next;
  ConnectAndGreet(next, service.port());
  ASSERT_TRUE(next.Send("NOOP\r\n"));
  EXPECT_EQ(next.ReadLine(), "220 NOOP");
}

}  // namespace
}  // namespace quelor::protocol
