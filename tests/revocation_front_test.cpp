// The front of the loopback revocation servers: what it counts, that a
// delay holds up only its own request while concurrent requests are served
// concurrently, and each way it misbehaves; and the OCSP responder behind it
// answering concurrent requests, each status at the time of its clock.
#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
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

// The responder's statuses, read back in process: each answer is made at the
// time of the responder's clock (this update and produced-at), its next
// update as far after as set (none for 0), a revoked one with the time and
// reason of the CA database.
TEST(RevocationFront, OcspResponderAnswersAtTheTimeOfItsClock) {
  const time_t at = chaintest::UtcSeconds(2031, 5, 6, 7, 8, 9);
  OcspResponder::Config config = chaintest::Servers::ResponderConfig();
  config.now = [at] { return at; };
  OcspResponder responder(config);
  chaintest::X509Ptr issuer = chaintest::LoadCert("int.pem");
  ASSERT_TRUE(issuer);
  struct Case {
    const char* signer;
    int lifetime_seconds;
    int status;
    int reason;  // when revoked
  };
  const Case cases[] = {
      {"signer-good.pem", 60, V_OCSP_CERTSTATUS_GOOD, 0},
      {"signer-revoked.pem", 3600, V_OCSP_CERTSTATUS_REVOKED, OCSP_REVOKED_STATUS_KEYCOMPROMISE},
      {"signer-unknown.pem", 60, V_OCSP_CERTSTATUS_UNKNOWN, 0},
      {"signer-good.pem", 0, V_OCSP_CERTSTATUS_GOOD, 0},
  };
  const auto seconds_of = [](const ASN1_GENERALIZEDTIME* t) {
    struct tm tm {};
    return t != nullptr && ASN1_TIME_to_tm(t, &tm) ? timegm(&tm) : time_t{-1};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signer) + ", lifetime " + std::to_string(c.lifetime_seconds));
    responder.set_next_update_seconds(c.lifetime_seconds);
    chaintest::X509Ptr cert = chaintest::LoadCert(c.signer);
    ASSERT_TRUE(cert);
    std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> request(OCSP_REQUEST_new(), OCSP_REQUEST_free);
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, cert.get(), issuer.get());
    ASSERT_NE(OCSP_request_add0_id(request.get(), id), nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_OCSP_REQUEST(request.get(), &der);
    ASSERT_GT(n, 0);
    HttpRequest post;
    post.method = "POST";
    post.body.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);

    const HttpResponse answer = responder.Answer(post);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "application/ocsp-response");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(answer.body.data());
    std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> response(
        d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(answer.body.size())), OCSP_RESPONSE_free);
    ASSERT_TRUE(response);
    ASSERT_EQ(OCSP_response_status(response.get()), OCSP_RESPONSE_STATUS_SUCCESSFUL);
    std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(OCSP_response_get1_basic(response.get()),
                                                                         OCSP_BASICRESP_free);
    ASSERT_TRUE(basic);
    EXPECT_EQ(seconds_of(OCSP_resp_get0_produced_at(basic.get())), at);
    int status = -1, reason = -1;
    ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
    ASSERT_EQ(OCSP_resp_find_status(basic.get(), id, &status, &reason, &revoked_at, &this_update, &next_update), 1);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(seconds_of(this_update), at);
    if (c.lifetime_seconds > 0) {
      EXPECT_EQ(seconds_of(next_update), at + c.lifetime_seconds);
    } else {
      EXPECT_EQ(next_update, nullptr);
    }
    if (c.status == V_OCSP_CERTSTATUS_REVOKED) {
      EXPECT_EQ(reason, c.reason);
      EXPECT_GT(seconds_of(revoked_at), chaintest::UtcSeconds(2020, 1, 1));
      EXPECT_LT(seconds_of(revoked_at), at);
    }
  }
}

}  // namespace
}  // namespace quelor::testing
