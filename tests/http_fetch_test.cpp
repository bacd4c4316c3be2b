// The revocation fetches against loopback HTTP servers on ports of their own:
// a canceller that is cancelled (or whose parent is) ends a fetch waiting on
// a server that never answers at once, however far its deadline lies; a
// fetch that would start after the cancel does not connect; a canceller left
// alone changes nothing. A connect-to table moves the connection of the URLs
// it names, and only that. Host names are looked up under the fetch's
// deadline and canceller: over a loopback name server that never answers,
// a fetch ends at its deadline, or at once when cancelled; names that
// resolve are fetched as addresses are.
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
#include "support/loopback_name_server.h"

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

// One fetch of url by the deadline.
Outcome FetchUrl(Method method, const std::string& url, Clock::time_point deadline, const NetworkCanceller* cancel,
                 const ConnectTo* connect_to = nullptr, const NameServers* name_servers = nullptr) {
  if (method == Method::kGet) {
    return OutcomeOf(HttpGetDer(url, deadline, kMaxBytes, cancel, connect_to, name_servers));
  }
  std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> req(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(req.get(), reinterpret_cast<const unsigned char*>("q"), 1);
  return OutcomeOf(HttpPostDer(url, "application/octet-stream", ASN1_ITEM_rptr(ASN1_OCTET_STRING),
                               reinterpret_cast<const ASN1_VALUE*>(req.get()), "application/octet-stream", deadline,
                               kMaxBytes, cancel, connect_to, name_servers));
}

// One fetch of the server's root with the far deadline.
Outcome Fetch(Method method, uint16_t port, const NetworkCanceller* cancel, const ConnectTo* connect_to = nullptr) {
  return FetchUrl(method, "http://127.0.0.1:" + std::to_string(port) + "/", Clock::now() + kFarDeadline, cancel,
                  connect_to);
}

// A server that answers every request with kDerBody and keeps the last
// request's Host header.
class AnsweringServer {
 public:
  AnsweringServer()
      : server_([this](const testing::HttpRequest& req) {
          std::lock_guard<std::mutex> lock(mu_);
          host_seen_ = req.host;
          testing::HttpResponse r;
          r.body = kDerBody;
          return r;
        }) {}
  bool Start(std::string* error) { return server_.Start(0, error); }
  uint16_t port() const { return server_.port(); }
  int requests() const { return server_.requests(); }
  std::string host_seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return host_seen_;
  }

 private:
  std::mutex mu_;
  std::string host_seen_;
  testing::LoopbackHttpServer server_;
};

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
  AnsweringServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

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

// A canceller made under a parent: the parent's cancel ends the child's
// waits at once, while a sibling's own cancel leaves the parent and the
// child alone.
TEST_P(HttpFetchCancel, ParentsCancelEndsTheWaitsOfItsChildAtOnce) {
  testing::LoopbackHttpServer server(testing::Hang);
  std::string error;
  ASSERT_TRUE(server.Start(0, &error)) << error;
  auto parent = std::make_shared<NetworkCanceller>();
  NetworkCanceller child(parent), sibling(parent);
  Outcome result;
  Clock::time_point ended;
  std::thread fetch([&] {
    result = Fetch(GetParam(), server.port(), &child);
    ended = Clock::now();
  });
  const bool waiting = WaitForRequests(server, 1);
  sibling.Cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_FALSE(parent->cancelled());
  EXPECT_FALSE(child.cancelled());
  std::this_thread::sleep_for(milliseconds(100));  // room for a wrongly woken fetch to end
  const auto cancelled_at = Clock::now();
  parent->Cancel();
  fetch.join();
  ASSERT_TRUE(waiting) << "the request never reached the server";
  EXPECT_TRUE(child.cancelled());
  EXPECT_EQ(result.status, Got::kCancelled) << result.error;
  EXPECT_EQ(result.error.rfind("cancelled while waiting for http://127.0.0.1:", 0), 0u) << result.error;
  EXPECT_GE(ended, cancelled_at) << "the sibling's cancel ended the fetch";
  EXPECT_LT(ended - cancelled_at, kPromptly);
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
  AnsweringServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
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
      EXPECT_EQ(server.host_seen(), url_key);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, HttpFetchConnectTo, ::testing::Values(Method::kGet, Method::kPost), MethodName);

// Host names looked up through the fetches' name-server seam, against a
// loopback name server: a silent one, or one that answers
// crl.example.test with 127.0.0.1.
class HttpFetchLookup : public ::testing::TestWithParam<Method> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_TRUE(silent.Start(0, &error)) << error;
    ASSERT_TRUE(answering.Start(0, &error)) << error;
    silent_servers = silent.address();
    answering_servers = answering.address();
  }
  std::string UrlOf(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(server.port()) + "/";
  }

  AnsweringServer server;
  testing::LoopbackNameServer silent = testing::LoopbackNameServer::Silent();
  testing::LoopbackNameServer answering{{{"crl.example.test", "127.0.0.1"}}};
  NameServers silent_servers, answering_servers;
};

// What a lookup that ends at the deadline may overrun it by.
constexpr auto kDeadlineSlack = milliseconds(500);

TEST_P(HttpFetchLookup, NameServerThatNeverAnswersIsCutAtTheDeadline) {
  constexpr auto kDeadline = milliseconds(500);
  const std::string url = UrlOf("some.name.invalid");
  const auto start = Clock::now();
  const Outcome r = FetchUrl(GetParam(), url, start + kDeadline, nullptr, nullptr, &silent_servers);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.status, Got::kTimedOut) << r.error;
  EXPECT_EQ(r.error, "looking up some.name.invalid for " + url);
  EXPECT_GE(elapsed, kDeadline);
  EXPECT_LT(elapsed, kDeadline + kDeadlineSlack);
  EXPECT_GE(silent.queries(), 1) << "the lookup never reached the name server";
  EXPECT_EQ(server.requests(), 0);
}

TEST_P(HttpFetchLookup, CancelEndsALookupAtOnce) {
  const std::string url = UrlOf("some.name.invalid");
  NetworkCanceller cancel;
  Outcome result;
  Clock::time_point ended;
  std::thread fetch([&] {
    result = FetchUrl(GetParam(), url, Clock::now() + kFarDeadline, &cancel, nullptr, &silent_servers);
    ended = Clock::now();
  });
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (silent.queries() == 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  const auto cancelled_at = Clock::now();
  cancel.Cancel();
  fetch.join();
  ASSERT_GE(silent.queries(), 1) << "the lookup never reached the name server";
  EXPECT_EQ(result.status, Got::kCancelled) << result.error;
  EXPECT_EQ(result.error, "cancelled while looking up some.name.invalid for " + url);
  EXPECT_LT(ended - cancelled_at, kPromptly);
  EXPECT_EQ(server.requests(), 0);
}

// Names that resolve are fetched as addresses are, the Host header still
// naming the URL; an address is looked up nowhere; a name the name server
// does not know fails at once; a connect-to table may name a host name.
TEST_P(HttpFetchLookup, NamesThatResolveAreFetchedAsAddressesAre) {
  const std::string port = std::to_string(server.port());
  const uint16_t closed = chaintest::StandIn(chaintest::kDownPort);  // held, never listening
  const std::string closed_key = "127.0.0.1:" + std::to_string(closed);
  const ConnectTo to_name{{closed_key, "crl.example.test:" + port}};
  struct Case {
    const char* what;
    std::string url;
    const NameServers* name_servers;  // null: the system's resolver
    const ConnectTo* connect_to;
    Got status;
    std::string error;  // the whole error; the Host header seen when kOk
    bool asks_name_server;
  };
  const Case cases[] = {
      {"a name the name server answers", UrlOf("crl.example.test"), &answering_servers, nullptr, Got::kOk,
       "crl.example.test:" + port, true},
      {"a name in capitals", UrlOf("CRL.Example.Test"), &answering_servers, nullptr, Got::kOk,
       "CRL.Example.Test:" + port, true},
      {"localhost, through the system's resolver", UrlOf("localhost"), nullptr, nullptr, Got::kOk,
       "localhost:" + port, false},
      {"an address", UrlOf("127.0.0.1"), &answering_servers, nullptr, Got::kOk, "127.0.0.1:" + port, false},
      {"a name the name server does not know", UrlOf("other.example.test"), &answering_servers, nullptr,
       Got::kFailed, "cannot look up other.example.test for " + UrlOf("other.example.test") + " (Domain name not found)",
       true},
      {"a connect-to table naming a host name", "http://" + closed_key + "/", &answering_servers, &to_name, Got::kOk,
       closed_key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int queries_before = answering.queries();
    const int requests_before = server.requests();
    const auto start = Clock::now();
    const Outcome r = FetchUrl(GetParam(), c.url, start + kFarDeadline, nullptr, c.connect_to, c.name_servers);
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(answering.queries() > queries_before, c.asks_name_server);
    EXPECT_EQ(server.requests() - requests_before, c.status == Got::kOk ? 1 : 0);
    if (c.status == Got::kOk) {
      EXPECT_EQ(r.body, kDerBody);
      EXPECT_EQ(server.host_seen(), c.error);
    } else {
      EXPECT_EQ(r.error, c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, HttpFetchLookup, ::testing::Values(Method::kGet, Method::kPost), MethodName);

}  // namespace
}  // namespace quelor::platform::revocation
