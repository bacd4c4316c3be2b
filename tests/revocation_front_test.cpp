// The front of the loopback revocation servers: what it counts, that a
// delay holds up only its own request while concurrent requests are served
// concurrently, and each way it misbehaves; and the OCSP responder behind it
// answering concurrent requests.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/chain_fixtures.h"
#include "support/loopback.h"
#include "support/loopback_http_server.h"
#include "support/ocsp_responder.h"
#include "support/revocation_front.h"
#include "support/service_process.h"

namespace quelor::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Echoes the method and path.
HttpResponse Echo(const HttpRequest& req) {
  HttpResponse r;
  r.body = req.method + " " + req.path;
  return r;
}

// One HTTP/1.0 exchange: everything the server sent before closing, or
// nothing when the connection was refused or nothing ended within bound.
std::optional<std::string> Exchange(uint16_t port, const std::string& method, const std::string& path,
                                    milliseconds bound = milliseconds(5000)) {
  TestClient client;
  if (!client.Connect(port, milliseconds(1000))) return std::nullopt;
  const std::string body = method == "POST" ? "x" : "";
  if (!client.Send(method + " " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body)) {
    return std::nullopt;
  }
  return client.ReadUntilEof(bound);
}

// Polls until pred holds, at most bound; whether it held.
template <typename Pred>
bool Eventually(Pred pred, milliseconds bound = milliseconds(3000)) {
  const auto deadline = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

bool Answered(const std::optional<std::string>& reply, const std::string& body) {
  return reply && reply->starts_with("HTTP/1.0 200 ") && reply->ends_with("\r\n\r\n" + body);
}

TEST(RevocationFront, CountsRequestsByKindAndPath) {
  RevocationFront front(Echo);
  std::string error;
  ASSERT_TRUE(front.Start(0, &error)) << error;
  EXPECT_TRUE(Answered(Exchange(front.port(), "POST", "/"), "POST /"));
  EXPECT_TRUE(Answered(Exchange(front.port(), "POST", "/"), "POST /"));
  EXPECT_TRUE(Answered(Exchange(front.port(), "GET", "/int.crl"), "GET /int.crl"));
  EXPECT_TRUE(Answered(Exchange(front.port(), "GET", "/other.crl"), "GET /other.crl"));
  EXPECT_EQ(front.requests(), 4);
  EXPECT_EQ(front.ocsp_requests(), 2);
  EXPECT_EQ(front.crl_requests(), 2);
  EXPECT_EQ(front.requests_for("/"), 2);
  EXPECT_EQ(front.requests_for("/int.crl"), 1);
  EXPECT_EQ(front.requests_for("/nothing"), 0);
  front.Reset();
  EXPECT_EQ(front.requests(), 0);
  EXPECT_EQ(front.ocsp_requests(), 0);
  EXPECT_EQ(front.requests_for("/"), 0);
}

// 16 requests at once with a delay of 600 ms: each waits the delay, and all
// are answered in far less than 16 delays, so none waited for another.
TEST(RevocationFront, DelayHoldsOnlyItsOwnRequest) {
  RevocationFront front(Echo);
  std::string error;
  ASSERT_TRUE(front.Start(0, &error)) << error;
  front.SetDelay(milliseconds(600));
  constexpr int kClients = 16;
  std::latch go(kClients);
  std::vector<std::thread> threads;
  std::vector<char> ok(kClients, 0);
  std::vector<milliseconds> took(kClients);
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      const auto begin = Clock::now();
      ok[i] = Answered(Exchange(front.port(), "GET", "/int.crl"), "GET /int.crl");
      took[i] = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
    });
  }
  for (auto& t : threads) t.join();
  const auto all = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(ok[i]) << "client " << i;
    EXPECT_GE(took[i], milliseconds(590)) << "client " << i;
  }
  EXPECT_LT(all, milliseconds(3000));
  EXPECT_EQ(front.crl_requests(), kClients);

  // Without the delay the next one is answered at once.
  front.SetDelay(milliseconds(0));
  const auto begin = Clock::now();
  EXPECT_TRUE(Answered(Exchange(front.port(), "GET", "/int.crl"), "GET /int.crl"));
  EXPECT_LT(Clock::now() - begin, milliseconds(500));
}

TEST(RevocationFront, HangKeepsTheRequestUntilTheModeChanges) {
  RevocationFront front(Echo);
  std::string error;
  ASSERT_TRUE(front.Start(0, &error)) << error;
  front.SetMode(RevocationFront::Mode::kHang);
  std::optional<std::string> late;
  std::thread waiting([&] { late = Exchange(front.port(), "POST", "/", milliseconds(10000)); });
  // A hanging request does not keep others from being read and counted.
  EXPECT_FALSE(Exchange(front.port(), "POST", "/", milliseconds(700)));
  EXPECT_TRUE(Eventually([&] { return front.waiting() == 2; })) << front.waiting();
  EXPECT_EQ(front.ocsp_requests(), 2);
  // Released, the one still waiting is answered (and the one whose client
  // gave up goes too).
  front.SetMode(RevocationFront::Mode::kForward);
  waiting.join();
  EXPECT_TRUE(Answered(late, "POST /"));
  EXPECT_TRUE(Eventually([&] { return front.waiting() == 0; })) << front.waiting();

  // A stop cuts a hanging request.
  front.SetMode(RevocationFront::Mode::kHang);
  std::optional<std::string> cut;
  std::thread hanging([&] { cut = Exchange(front.port(), "POST", "/", milliseconds(10000)); });
  EXPECT_TRUE(Eventually([&] { return front.waiting() == 1; })) << front.waiting();
  const auto stop_at = Clock::now();
  front.Stop();
  hanging.join();
  EXPECT_LT(Clock::now() - stop_at, milliseconds(2000));
  EXPECT_EQ(cut.value_or("(no end)"), "");
}

TEST(RevocationFront, CloseAndRefuseAreTwoWaysOfBeingDown) {
  RevocationFront front(Echo);
  std::string error;
  ASSERT_TRUE(front.Start(0, &error)) << error;
  const uint16_t port = front.port();

  // Closed: the request is read and counted, and nothing comes back.
  ASSERT_TRUE(front.SetMode(RevocationFront::Mode::kClose, &error)) << error;
  EXPECT_EQ(Exchange(port, "POST", "/").value_or("(no end)"), "");
  EXPECT_EQ(front.ocsp_requests(), 1);

  // Refused: nothing accepts on the port, and nothing is counted.
  ASSERT_TRUE(front.SetMode(RevocationFront::Mode::kRefuse, &error)) << error;
  EXPECT_TRUE(LoopbackPortIsClosed(port));
  EXPECT_FALSE(Exchange(port, "GET", "/int.crl"));
  EXPECT_EQ(front.requests(), 1);

  // Back up on the same port.
  ASSERT_TRUE(front.SetMode(RevocationFront::Mode::kForward, &error)) << error;
  EXPECT_EQ(front.port(), port);
  EXPECT_TRUE(Answered(Exchange(port, "GET", "/int.crl"), "GET /int.crl"));
  EXPECT_EQ(front.crl_requests(), 1);
}

// The fixture responder behind a front answers concurrent requests, each
// with its own answer (openssl's client checks the nonce and the status).
TEST(RevocationFront, OcspResponderAnswersConcurrentRequests) {
  OcspResponder responder(chaintest::Servers::ResponderConfig());
  RevocationFront front([&](const HttpRequest& req) { return responder.Answer(req); });
  std::string error;
  ASSERT_TRUE(front.Start(0, &error)) << error;
  front.SetDelay(milliseconds(300));
  struct Case {
    const char* signer;
    const char* status;
  };
  const Case cases[] = {{"signer-good.pem", ": good"}, {"signer-revoked.pem", ": revoked"}};
  constexpr int kEach = 4;
  std::vector<ProgramResult> results(2 * kEach);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kEach; ++i) {
    threads.emplace_back([&, i] {
      ProcessOptions ask;
      ask.path = "/usr/bin/openssl";
      ask.args = {"ocsp", "-issuer", chaintest::PkiRev("int.pem"), "-cert", chaintest::PkiRev(cases[i % 2].signer),
                  "-CAfile", chaintest::PkiRev("root.pem"), "-url", "http://127.0.0.1:" + std::to_string(front.port()) + "/"};
      results[i] = RunProgram(ask, milliseconds(20000));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2 * kEach; ++i) {
    SCOPED_TRACE(cases[i % 2].signer);
    EXPECT_EQ(results[i].status.ToString(), "exit 0") << results[i].err;
    EXPECT_NE(results[i].out.find(cases[i % 2].status), std::string::npos) << results[i].out;
    EXPECT_NE(results[i].err.find("Response verify OK"), std::string::npos) << results[i].err;
  }
  EXPECT_EQ(front.ocsp_requests(), 2 * kEach);
}

}  // namespace
}  // namespace quelor::testing
