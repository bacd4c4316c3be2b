// The metrics endpoint of the real service process: quelor-service /CONSOLE
// with QUELOR_METRICS_ADDRESS on a free loopback port, scraped over HTTP
// after a known set of verifications; off when the address is empty; and a
// service whose metrics port is taken that still serves; scrapes answered
// while idle connections hold the endpoint; an eviction at the session bound
// counted; an idle stop that does not wait for the endpoint's poll period.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/quelor_client.h"
#include "support/chain_fixtures.h"
#include "support/run_time_pki_rev.h"
#include "support/service_process.h"

namespace quelor {
namespace {

namespace fs = std::filesystem;
using testing::ServiceOptions;
using testing::ServiceProcess;

// The body of GET /metrics at 127.0.0.1:port; nothing when no HTTP 200 came
// within bound.
std::optional<std::string> Scrape(uint16_t port, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  testing::TestClient http;
  if (!http.Connect(port)) return std::nullopt;
  if (!http.Send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
  const std::optional<std::string> response = http.ReadUntilEof(bound);
  if (!response || response->rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  const size_t body = response->find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return response->substr(body + 4);
}

// The value of the sample line "<series> <value>" (series with its labels
// as the text format writes them, sorted by name); nothing without one.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// The TCP ports that the process's own sockets listen on (IPv4 and IPv6).
std::set<uint16_t> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const fs::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// The caches every scrape names, each with a hit and a miss series.
const char* const kChainCaches[] = {"trust_gate", "issuer", "chain", "store_file", "message_certificate"};

std::string ChainCacheSeries(const std::string& cache, const char* result) {
  return R"(quelor_chain_cache_lookups_total{cache=")" + cache + R"(",result=")" + result + R"("})";
}

// Every revocation series of a scrape with its value, by the series as the
// text format writes it.
std::map<std::string, double> RevocationSeries(const std::string& text) {
  std::map<std::string, double> series;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.rfind(' ');
    if (line.rfind("quelor_revocation_", 0) != 0 || space == std::string::npos) continue;
    series[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return series;
}

// Polls until text() holds needle, at most 10 s.
bool WaitForText(const std::function<std::string()>& text, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class MetricsService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quelor-metrics-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "certs");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The service trusts the revocation test root only (the fixture's, or the
  // one of root_file) and writes its reports below the temporary directory;
  // metrics_address as given.
  ServiceOptions Options(const std::string& metrics_address,
                         const std::string& root_file = chaintest::PkiRev("root.pem")) const {
    ServiceOptions options;
    options.env = {
        {"SSL_CERT_FILE", root_file},
        {"SSL_CERT_DIR", (root_ / "certs").string()},
        {"QUELOR_REPORT_DIR", (root_ / "reports").string()},
        {"QUELOR_REVOCATION_STORE", (root_ / "no-store.sto").string()},
        {"QUELOR_METRICS_ADDRESS", metrics_address},
    };
    return options;
  }

  // The revocation fixture PKI made again at run time, with its servers, and
  // a service of it with its metrics on a free loopback port, which accepts
  // connections once StartWithMetrics returns.
  struct Running {
    testing::RunTimePkiRev pki;
    uint16_t metrics_port = 0;
    std::unique_ptr<ServiceProcess> service;
  };
  void StartWithMetrics(Running* r) const {
    std::string error;
    ASSERT_TRUE(r->pki.Start(&error)) << error;
    r->metrics_port = testing::FreePort();
    ASSERT_NE(r->metrics_port, 0);
    r->service = std::make_unique<ServiceProcess>(
        Options("127.0.0.1:" + std::to_string(r->metrics_port), r->pki.Path("root.pem")));
    ASSERT_TRUE(r->service->Start()) << r->service->error();
    ASSERT_TRUE(testing::WaitUntilAccepting(r->metrics_port, std::chrono::milliseconds(5000)));
  }

  client::Client Connect(uint16_t port) const {
    client::Options options;
    options.port = port;
    options.read_timeout = std::chrono::milliseconds(30000);
    return client::Client(options);
  }

  // Scrapes until quelor_sessions_active reads active (a session's thread
  // counts its start after the greeting and its end just after the
  // connection closes); the last body.
  std::string ScrapeWhenActive(uint16_t port, double active) const {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = Scrape(port).value_or("");
      if (Sample(text, "quelor_sessions_active") == active) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  fs::path root_;
};

// Two passes, one coded failure with its report and one error reply over one
// session: each counter says exactly that, and every family is there.
TEST_F(MetricsService, ScrapeCountsTheVerificationsOfASession) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(StartWithMetrics(&running));
  const uint16_t metrics_port = running.metrics_port;
  ServiceProcess& service = *running.service;

  // The start's own probe of the service port is a session too, begun
  // before any later one; once a held session is the only one open, the
  // probe's is over and counted.
  auto held = Connect(service.port());
  const std::string before = ScrapeWhenActive(metrics_port, 1);
  ASSERT_EQ(Sample(before, "quelor_sessions_active"), 1.0) << before;
  const std::optional<double> sessions_before = Sample(before, "quelor_sessions_total");
  ASSERT_TRUE(sessions_before.has_value()) << before;

  const std::string content = running.pki.Read("content.txt");
  const std::string good = running.pki.Read("msg-good.b64");
  struct Request {
    std::string content, signature, date, reply;  // reply: its first bytes
  };
  const Request requests[] = {
      {content, good, "3240131", "OK"},
      {content, good, "", "OK"},
      {"content", "AAECAwQF", "3240131", "-1^89802015^Digital signature corrupted."},
      {content, good, "3241345", "-2^Error: '13/45/2024' is not a valid date"},
  };
  double transfer_bytes = 0;
  {
    auto client = Connect(service.port());
    for (const Request& r : requests) {
      const std::string reply = client.Verify(r.content, r.signature, r.date).raw;
      EXPECT_EQ(reply.substr(0, r.reply.size()), r.reply);
      transfer_bytes += static_cast<double>(r.content.size() + r.signature.size() + r.date.size());
    }
  }

  held.Quit();
  const std::string text = ScrapeWhenActive(metrics_port, 0);
  const struct {
    std::string series;
    double value;
  } expected[] = {
      {R"(quelor_verifications_total{outcome="ok"})", 2},
      {R"(quelor_verifications_total{code="89802015",outcome="fail"})", 1},
      {R"(quelor_verifications_total{code="89802017",outcome="fail"})", 0},
      {R"(quelor_verifications_total{code="none",outcome="fail"})", 0},
      {R"(quelor_verifications_total{outcome="error"})", 1},
      {"quelor_verification_duration_seconds_count", 4},
      {R"(quelor_verification_duration_seconds_bucket{le="30"})", 4},
      {R"(quelor_verification_duration_seconds_bucket{le="+Inf"})", 4},
      {"quelor_sessions_active", 0},
      {"quelor_sessions_total", *sessions_before + 1},
      {"quelor_reports_written_total", 1},
      {"quelor_report_failures_total", 0},
      {"quelor_transfer_bytes_total", transfer_bytes},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(Sample(text, e.series), e.value) << e.series << "\n" << text;
  }
  // The build line carries the greeting's checksum.
  const std::string checksum = Connect(service.port()).server_checksum();
  EXPECT_EQ(Sample(text, R"(quelor_build_info{checksum=")" + checksum + R"(",version="0.1.0"})"), 1.0) << text;
  for (const char* family : {"quelor_verifications_total counter", "quelor_verification_duration_seconds histogram",
                             "quelor_sessions_active gauge", "quelor_sessions_total counter",
                             "quelor_reports_written_total counter", "quelor_report_failures_total counter",
                             "quelor_transfer_bytes_total counter", "quelor_build_info gauge"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
  // The two passes asked the fixture responder once: the second found the
  // answer in the cache. Nothing was revoked, and no CRL was fetched. One
  // check at a time: none waited for another's fetch. The responder's answers
  // last an hour: none came near its expiry to be refreshed.
  const struct {
    std::string series;
    double value;
  } revocation[] = {
      {R"(quelor_revocation_lookups_total{result="good",source="ocsp"})", 1},
      {R"(quelor_revocation_lookups_total{result="revoked",source="ocsp"})", 0},
      {R"(quelor_revocation_lookups_total{result="revoked",source="cache"})", 0},
      {R"(quelor_revocation_lookups_total{result="good",source="crl"})", 0},
      {R"(quelor_revocation_fetch_duration_seconds_count{source="ocsp"})", 1},
      {R"(quelor_revocation_fetch_duration_seconds_count{source="crl"})", 0},
      {R"(quelor_revocation_waits_total{source="cache"})", 0},
      {R"(quelor_revocation_waits_total{source="store_file"})", 0},
      {R"(quelor_revocation_waits_total{source="ocsp"})", 0},
      {R"(quelor_revocation_waits_total{source="crl"})", 0},
      {R"(quelor_revocation_refreshes_total{result="refreshed"})", 0},
      {R"(quelor_revocation_refreshes_total{result="failed"})", 0},
  };
  for (const auto& e : revocation) {
    EXPECT_EQ(Sample(text, e.series), e.value) << e.series << "\n" << text;
  }
  const std::optional<double> cache_good = Sample(text, R"(quelor_revocation_lookups_total{result="good",source="cache"})");
  ASSERT_TRUE(cache_good.has_value()) << text;
  EXPECT_GE(*cache_good, 1.0) << text;
  for (const char* family : {"quelor_revocation_lookups_total counter",
                             "quelor_revocation_fetch_duration_seconds summary",
                             "quelor_revocation_waits_total counter", "quelor_revocation_refreshes_total counter",
                             "quelor_chain_cache_lookups_total counter", "quelor_chain_cache_entries gauge"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
  // Every cache has both series; the two passes went through the trust gate
  // (the issuer's path to the root), the second at least finding it there.
  for (const char* cache : kChainCaches) {
    for (const char* result : {"hit", "miss"}) {
      EXPECT_TRUE(Sample(text, ChainCacheSeries(cache, result)).has_value()) << cache << " " << result << "\n" << text;
    }
  }
  EXPECT_TRUE(Sample(text, "quelor_chain_cache_entries").has_value()) << text;
  EXPECT_GE(Sample(text, ChainCacheSeries("trust_gate", "miss")).value_or(0), 1.0) << text;
  EXPECT_GE(Sample(text, ChainCacheSeries("trust_gate", "hit")).value_or(0), 1.0) << text;
  // The first pass parsed the message's certificates (the second may run
  // under another library context, with certificates of its own).
  EXPECT_GE(Sample(text, ChainCacheSeries("message_certificate", "miss")).value_or(0), 1.0) << text;

  service.Stop();
  ASSERT_TRUE(service.Wait(std::chrono::milliseconds(10000)).has_value());
}

// A reload (SIGHUP) puts a new API with empty caches in place: the cache and
// revocation counters carry on from what the replaced API counted, never
// lower, and the cache counters go on growing with the new one's; the
// entries are the new API's alone.
TEST_F(MetricsService, CountersAddUpAcrossAReload) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(StartWithMetrics(&running));
  const uint16_t metrics_port = running.metrics_port;
  ServiceProcess& service = *running.service;
  const std::string content = running.pki.Read("content.txt");
  const std::string good = running.pki.Read("msg-good.b64");
  auto client = Connect(service.port());
  // The trust gate's lookups: hits and misses together.
  const auto gate_lookups = [](const std::string& text) {
    return Sample(text, ChainCacheSeries("trust_gate", "hit")).value_or(-1) +
           Sample(text, ChainCacheSeries("trust_gate", "miss")).value_or(-1);
  };

  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Verify(content, good, "3240131").raw, "OK");
  const std::string before = Scrape(metrics_port).value_or("");
  const double gate_before = gate_lookups(before);
  EXPECT_GE(gate_before, 3.0) << before;

  ASSERT_TRUE(service.Signal(SIGHUP));
  ASSERT_TRUE(WaitForText([&service] { return service.StdoutText(); }, "QuelorService: Reloaded the trusted roots"))
      << service.StdoutText();
  const std::string reloaded = Scrape(metrics_port).value_or("");
  for (const char* cache : kChainCaches) {
    for (const char* result : {"hit", "miss"}) {
      const std::string series = ChainCacheSeries(cache, result);
      const std::optional<double> was = Sample(before, series), is = Sample(reloaded, series);
      ASSERT_TRUE(was.has_value() && is.has_value()) << series << "\n" << before << "\n" << reloaded;
      EXPECT_EQ(*is, *was) << series << "\n" << reloaded;
    }
  }
  EXPECT_EQ(Sample(reloaded, "quelor_chain_cache_entries"), 0.0) << reloaded;
  // Every revocation series, the waits and refreshes among them, as the
  // replaced API left it: the first pass asked the responder, the others
  // found its answer in the cache.
  const std::map<std::string, double> revocation_before = RevocationSeries(before);
  EXPECT_EQ(Sample(before, R"(quelor_revocation_lookups_total{result="good",source="ocsp"})"), 1.0) << before;
  EXPECT_GE(Sample(before, R"(quelor_revocation_lookups_total{result="good",source="cache"})").value_or(0), 2.0)
      << before;
  for (const char* series : {R"(quelor_revocation_waits_total{source="ocsp"})",
                             R"(quelor_revocation_refreshes_total{result="refreshed"})"}) {
    EXPECT_EQ(revocation_before.count(series), 1u) << series << "\n" << before;
  }
  EXPECT_EQ(RevocationSeries(reloaded), revocation_before) << before << "\n" << reloaded;

  // The new API's first pass misses its empty trust gate, the next ones hit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Verify(content, good, "3240131").raw, "OK");
  const std::string after = Scrape(metrics_port).value_or("");
  EXPECT_GE(gate_lookups(after), gate_before + 3.0) << after;
  EXPECT_GE(Sample(after, ChainCacheSeries("trust_gate", "miss")).value_or(-1),
            Sample(before, ChainCacheSeries("trust_gate", "miss")).value_or(0) + 1.0)
      << before << "\n" << after;
  for (const char* cache : kChainCaches) {
    for (const char* result : {"hit", "miss"}) {
      const std::string series = ChainCacheSeries(cache, result);
      EXPECT_GE(Sample(after, series).value_or(-1), Sample(before, series).value_or(0)) << series << "\n" << after;
    }
  }

  client.Quit();
  service.Stop();
  ASSERT_TRUE(service.Wait(std::chrono::milliseconds(10000)).has_value());
}

// An empty address turns the endpoint off: the process listens on its
// service port alone. With an address it listens there as well.
TEST_F(MetricsService, EmptyAddressListensOnTheServicePortAlone) {
  ServiceProcess off(Options(""));
  ASSERT_TRUE(off.Start()) << off.error();
  EXPECT_EQ(ListeningPorts(off.pid()), std::set<uint16_t>{off.port()});

  const uint16_t metrics_port = testing::FreePort();
  ASSERT_NE(metrics_port, 0);
  ServiceProcess on(Options("127.0.0.1:" + std::to_string(metrics_port)));
  ASSERT_TRUE(on.Start()) << on.error();
  ASSERT_TRUE(testing::WaitUntilAccepting(metrics_port, std::chrono::milliseconds(5000)));
  EXPECT_EQ(ListeningPorts(on.pid()), (std::set<uint16_t>{on.port(), metrics_port}));
}

// A metrics port that another socket holds costs the metrics only: the start
// writes one event-log line and the service serves its sessions.
TEST_F(MetricsService, TakenMetricsPortIsLoggedAndTheServiceRunsWithoutMetrics) {
  testing::PortHolder taken;
  ASSERT_NE(taken.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(taken.port());
  ServiceProcess service(Options(address));
  ASSERT_TRUE(service.Start()) << service.error();
  EXPECT_EQ(Connect(service.port()).Verify("content", "AAECAwQF", "3240131").raw,
            "-1^89802015^Digital signature corrupted.");
  EXPECT_EQ(ListeningPorts(service.pid()), std::set<uint16_t>{service.port()});
  const std::string log = service.StderrText();
  EXPECT_NE(log.find("QUELOR_METRICS_ADDRESS: '" + address + "' cannot be served ("), std::string::npos) << log;
  EXPECT_NE(log.find("); the service runs without metrics\n"), std::string::npos) << log;
  service.Stop();
  const auto status = service.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << status->ToString();
}

// A connection that comes while silent ones hold every place of the session
// bound evicts the one that waited longest: the scrape counts it under
// evicted and none turned away.
TEST_F(MetricsService, AnEvictionAtTheSessionBoundIsCounted) {
  constexpr int kBound = 2;
  const uint16_t metrics_port = testing::FreePort();
  ASSERT_NE(metrics_port, 0);
  ServiceOptions options = Options("127.0.0.1:" + std::to_string(metrics_port));
  options.env.emplace_back("QUELOR_MAX_SESSIONS", std::to_string(kBound));
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();
  ASSERT_TRUE(testing::WaitUntilAccepting(metrics_port, std::chrono::milliseconds(5000)));
  const char kEvicted[] = R"(quelor_sessions_refused_total{reason="evicted"})";
  const char kTurnedAway[] = R"(quelor_sessions_refused_total{reason="turned_away"})";
  // The start's own probe of the service port holds a place until its
  // session has ended and, a moment later, its socket is closed.
  const std::string before = ScrapeWhenActive(metrics_port, 0);
  ASSERT_EQ(Sample(before, "quelor_sessions_active"), 0.0) << before;
  EXPECT_EQ(Sample(before, kEvicted), 0.0) << before;
  EXPECT_EQ(Sample(before, kTurnedAway), 0.0) << before;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<std::unique_ptr<testing::TestClient>> held;
  for (int i = 0; i < kBound; ++i) {
    held.push_back(std::make_unique<testing::TestClient>());
    ASSERT_TRUE(held.back()->Connect(service.port()));
  }
  // Once every session has begun, and a moment more, each waits in a read
  // on its silent client: one can be evicted.
  ASSERT_EQ(Sample(ScrapeWhenActive(metrics_port, kBound), "quelor_sessions_active"), kBound);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::TestClient late;
  ASSERT_TRUE(late.Connect(service.port()));
  EXPECT_EQ(late.ReadLine(), "230 Welcome to the Quelor Verify Server");

  const std::string text = Scrape(metrics_port).value_or("");
  EXPECT_NE(text.find("# TYPE quelor_sessions_refused_total counter\n"), std::string::npos) << text;
  EXPECT_EQ(Sample(text, kEvicted), 1.0) << text;
  EXPECT_EQ(Sample(text, kTurnedAway), 0.0) << text;
  service.Stop();
  ASSERT_TRUE(service.Wait(std::chrono::milliseconds(10000)).has_value());
}

// Connections that send nothing, or half a request, and then wait hold none
// of the endpoint's threads for long: a scrape among four of them is answered
// at once, and the endpoint closes each of them after its short request
// timeout.
TEST_F(MetricsService, IdleConnectionsNeitherDelayAScrapeNorStayOpen) {
  const uint16_t metrics_port = testing::FreePort();
  ASSERT_NE(metrics_port, 0);
  ServiceProcess service(Options("127.0.0.1:" + std::to_string(metrics_port)));
  ASSERT_TRUE(service.Start()) << service.error();
  ASSERT_TRUE(testing::WaitUntilAccepting(metrics_port, std::chrono::milliseconds(5000)));

  std::vector<std::unique_ptr<testing::TestClient>> idle;
  for (const char* sent : {"", "", "GET /metrics HTTP/1.1\r\nHost: 127.0.", "GET /met"}) {
    auto c = std::make_unique<testing::TestClient>();
    ASSERT_TRUE(c->Connect(metrics_port));
    if (*sent != '\0') {
      ASSERT_TRUE(c->Send(sent));
    }
    idle.push_back(std::move(c));
  }
  // Let the endpoint take them all up before the scrape comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto begin = std::chrono::steady_clock::now();
  const std::optional<std::string> text = Scrape(metrics_port, std::chrono::milliseconds(10000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_TRUE(text.has_value()) << "no scrape within 10 s beside " << idle.size() << " idle connections";
  EXPECT_NE(text->find("# TYPE quelor_sessions_active gauge\n"), std::string::npos) << *text;
  EXPECT_LT(seconds, 10.0);

  for (size_t i = 0; i < idle.size(); ++i) {
    EXPECT_TRUE(idle[i]->WaitClosed(std::chrono::milliseconds(10000))) << "idle connection " << i << " still open";
  }
  service.Stop();
  const auto status = service.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << status->ToString();
}

// A stop with no session open does not wait for the endpoint's HTTP server,
// whose listening thread sees a stop only when its poll of the listener ends:
// at a connection, else after 2 s. A scrape just before the signal starts a
// fresh period, so a stop that waited would take about 2 s; the bound of
// 1.5 s leaves room for a loaded machine. With the any-address the stop
// wakes the listener over loopback.
TEST_F(MetricsService, AnIdleStopRightAfterAScrapeDoesNotWaitForTheEndpointsPoll) {
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    const uint16_t metrics_port = testing::FreePort();
    ASSERT_NE(metrics_port, 0);
    ServiceProcess service(Options(std::string(host) + ":" + std::to_string(metrics_port)));
    ASSERT_TRUE(service.Start()) << service.error();
    ASSERT_TRUE(testing::WaitUntilAccepting(metrics_port, std::chrono::milliseconds(5000)));
    ASSERT_TRUE(Scrape(metrics_port).has_value());
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.Stop());
    const auto status = service.Wait(std::chrono::milliseconds(10000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << status->ToString();
    EXPECT_LT(seconds, 1.5);
  }
}

}  // namespace
}  // namespace quelor
