// The revocation fetches against loopback HTTP servers on ports of their own:
// a canceller that is cancelled ends a fetch waiting on a server that never
// answers at once, however far its deadline lies; a fetch that would start
// after the cancel does not connect; a canceller left alone changes nothing.
// A connect-to table moves the connection of the URLs it names, and only
// that.
#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/openssl/openssl_ptr.h"
#include "platform/revocation/http_fetch.h"
#include "platform/revocation/network_cancel.h"
#include "support/chain_fixtures.h"
#include "support/loopback_http_server.h"

namespace quelor::platform::revocation {
namespace {

using namespace ::quelor::platform::ossl;

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Far beyond anything a case waits: a fetch that ends by its deadline fails
// the test by its timing.
constexpr auto kFarDeadline = std::chrono::seconds(60);
// What "at once" allows for a fetch woken by the cancel, on a loaded machine
// under a sanitizer too.
constexpr auto kPromptly = milliseconds(2000);
constexpr size_t kMaxBytes = 1 << 20;

// The DER of SEQUENCE { INTEGER 5 }: what the answering server sends (the
// HTTP client takes only a SEQUENCE for a DER answer).
const std::string kDerBody("\x30\x03\x02\x01\x05", 5);

struct OctetStringFree {
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};

enum class Method { kGet, kPost };

// What a fetch gave, flattened for the tables: how it ended, the body when it
// came, the failure's text otherwise.
enum class Got { kOk, kTimedOut, kFailed, kCancelled };
struct Outcome {
  Got status;
  std::string body;
  std::string error;
};
Outcome OutcomeOf(const FetchResult& r) {
  if (r.ok()) return {Got::kOk, *r, ""};
  switch (r.reason()) {
    case FetchFailure::kTimedOut: return {Got::kTimedOut, "", r.detail()};
    case FetchFailure::kFailed: return {Got::kFailed, "", r.detail()};
    case FetchFailure::kCancelled: return {Got::kCancelled, "", r.detail()};
  }
  return {Got::kFailed, "", r.detail()};
}

// One fetch of the server's root with the far deadline.
Outcome Fetch(Method method, uint16_t port, const NetworkCanceller* cancel, const ConnectTo* connect_to = nullptr) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto deadline = Clock::now() + kFarDeadline;
  if (method == Method::kGet) return OutcomeOf(HttpGetDer(url, deadline, kMaxBytes, cancel, connect_to));
  std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> req(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(req.get(), reinterpret_cast<const unsigned char*>("q"), 1);
  return OutcomeOf(HttpPostDer(url, "application/octet-stream", ASN1_ITEM_rptr(ASN1_OCTET_STRING),
                               reinterpret_cast<const ASN1_VALUE*>(req.get()), "application/octet-stream", deadline,
                               kMaxBytes, cancel, connect_to));
}

// Waits (bounded) until server has read count requests.
bool WaitForRequests(const testing::LoopbackHttpServer& server, int count) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (server.requests() < count) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class HttpFetchCancel : public ::testing::TestWithParam<Method> {};

TEST_P(HttpFetchCancel, EndsTheWaitsOnHangingServersAtOnce) {
  // Several fetches, each waiting on a server of its own for an answer that
  // never comes: one Cancel ends them all, not just the first that looks.
  constexpr int kFetches = 4;
  std::vector<std::unique_ptr<testing::LoopbackHttpServer>> servers;
  for (int i = 0; i < kFetches; ++i) {
    servers.push_back(std::make_unique<testing::LoopbackHttpServer>(testing::Hang));
    std::string error;
    ASSERT_TRUE(servers.back()->Start(0, &error)) << error;
  }
  NetworkCanceller cancel;
  std::vector<Outcome> results(kFetches);
  std::vector<Clock::time_point> ended(kFetches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i) {
    threads.emplace_back([&, i] {
      results[i] = Fetch(GetParam(), servers[i]->port(), &cancel);
      ended[i] = Clock::now();
    });
  }
  bool all_waiting = true;
  for (const auto& s : servers) all_waiting = WaitForRequests(*s, 1) && all_waiting;
  const auto cancelled_at = Clock::now();
  cancel.Cancel();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all_waiting) << "a request never reached its server";
  for (int i = 0; i < kFetches; ++i) {
    EXPECT_EQ(results[i].status, Got::kCancelled) << i << ": " << results[i].error;
    EXPECT_EQ(results[i].error.rfind("cancelled while waiting for http://127.0.0.1:", 0), 0u) << results[i].error;
    EXPECT_LT(ended[i] - cancelled_at, kPromptly) << i;
  }
}

TEST_P(HttpFetchCancel, OnlyACancelledCancellerStopsAFetch) {
  testing::LoopbackHttpServer server([](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.body = kDerBody;
    return r;
  });
  std::string error;
  ASSERT_TRUE(server.Start(0, &error)) << error;

  NetworkCanceller cancel;
  Outcome before = Fetch(GetParam(), server.port(), &cancel);
  EXPECT_EQ(before.status, Got::kOk) << before.error;
  EXPECT_EQ(before.body, kDerBody);
  EXPECT_EQ(server.requests(), 1);

  cancel.Cancel();
  cancel.Cancel();  // a second call is no error and undoes nothing
  EXPECT_TRUE(cancel.cancelled());
  Outcome after = Fetch(GetParam(), server.port(), &cancel);
  EXPECT_EQ(after.status, Got::kCancelled) << after.error;
  EXPECT_EQ(after.error.rfind("cancelled before fetching ", 0), 0u) << after.error;
  EXPECT_TRUE(after.body.empty());
  EXPECT_EQ(server.requests(), 1) << "a fetch started after the cancel reached the server";

  // Another API's fetches, without the canceller, go on as before.
  Outcome unwatched = Fetch(GetParam(), server.port(), nullptr);
  EXPECT_EQ(unwatched.status, Got::kOk) << unwatched.error;
}

std::string MethodName(const ::testing::TestParamInfo<Method>& info) {
  return info.param == Method::kGet ? "Get" : "Post";
}

INSTANTIATE_TEST_SUITE_P(Methods, HttpFetchCancel, ::testing::Values(Method::kGet, Method::kPost), MethodName);

class HttpFetchConnectTo : public ::testing::TestWithParam<Method> {};

// A URL names a port where nothing listens; the table may send its
// connection to the answering server. Only the table's key for the URL's
// own host and port does; the request still names the URL's host and port,
// and so does a failure.
TEST_P(HttpFetchConnectTo, MovesTheConnectionOfTheUrlItNamesOnly) {
  std::mutex mu;
  std::string host_seen;  // the last request's Host header
  testing::LoopbackHttpServer server([&](const testing::HttpRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    host_seen = req.host;
    testing::HttpResponse r;
    r.body = kDerBody;
    return r;
  });
  std::string error;
  ASSERT_TRUE(server.Start(0, &error)) << error;
  const uint16_t closed = chaintest::StandIn(chaintest::kDownPort);  // held, never listening
  const std::string url_key = "127.0.0.1:" + std::to_string(closed);
  const std::string to_server = "127.0.0.1:" + std::to_string(server.port());
  const std::string cannot_connect = "cannot connect to http://" + url_key + "/";
  struct Case {
    const char* what;
    std::optional<ConnectTo> table;  // none: no table at all
    Got status;
    std::string error;  // the error's beginning
  };
  const Case cases[] = {
      {"no table", std::nullopt, Got::kFailed, cannot_connect},
      {"an empty table", ConnectTo{}, Got::kFailed, cannot_connect},
      {"another port's key", ConnectTo{{to_server, to_server}}, Got::kFailed, cannot_connect},
      {"another host's key", ConnectTo{{"localhost:" + std::to_string(closed), to_server}}, Got::kFailed,
       cannot_connect},
      {"the URL's key", ConnectTo{{url_key, to_server}}, Got::kOk, ""},
      {"the URL's key, to another closed port", ConnectTo{{url_key, url_key}}, Got::kFailed, cannot_connect},
      {"the URL's key, to an address without a port", ConnectTo{{url_key, "127.0.0.1"}}, Got::kFailed,
       "no port in the connect-to address 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = server.requests();
    const Outcome r = Fetch(GetParam(), closed, nullptr, c.table ? &*c.table : nullptr);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_EQ(server.requests() - before, c.status == Got::kOk ? 1 : 0);
    if (c.status == Got::kOk) {
      EXPECT_EQ(r.body, kDerBody);
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(host_seen, url_key);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, HttpFetchConnectTo, ::testing::Values(Method::kGet, Method::kPost), MethodName);

}  // namespace
}  // namespace quelor::platform::revocation
