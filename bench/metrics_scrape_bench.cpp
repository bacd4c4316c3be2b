// The metrics endpoint of the real service beside idle connections, and the
// service's idle stop with the endpoint on, against the real service
// (quelor-service /CONSOLE, QUELOR_METRICS_ADDRESS on a free loopback port):
//  (a) per count of idle connections (0, 2, 4, 8), in a fresh service: that
//      many connections to the metrics port, the first half connected and
//      silent, the other half having sent half a request; 200 ms later, the
//      time a scrape takes from its connect through GET /metrics to the last
//      byte of its reply (the endpoint closes each connection after its
//      reply), or "not answered within" the give-up time;
//  (b) the time from SIGTERM to the service's exit (seen to within 5 ms) of
//      a service with no session open: with metrics on, without a scrape and
//      with one scrape just before the signal, and with metrics off, each the
//      median (and range) of that many starts. A service that has not exited
//      by the give-up time is killed and counted at the give-up time.
// Each is measured for the service of this build and, when the variable
// QUELOR_BASELINE_SERVICE names another quelor-service executable (an older
// build, say), for that one too, in the same run. The goal lines are
// printed, never enforced: the exit status says only whether every service
// started.
//
// Usage: metrics_scrape_bench [give up seconds=40] [stop runs=5]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "stats.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using quelor::testing::ServiceOptions;
using quelor::testing::ServiceProcess;
using quelor::testing::TestClient;
using Clock = std::chrono::steady_clock;

// What an idle connection that sent half a request has sent.
constexpr char kHalfRequest[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.";

using Binary = quelor::bench::ServiceBinary;

// A service of the executable, started, with its metrics on a free loopback
// port that accepts connections (metrics_port 0: metrics off). Another
// process may take the picked metrics port first; then the service runs
// without metrics, and it is started again with another port.
struct Started {
  std::unique_ptr<ServiceProcess> service;
  uint16_t metrics_port = 0;
};
std::optional<Started> StartService(const std::string& label, const std::string& executable, bool metrics) {
  std::string error = "no free metrics port";
  for (int attempt = 0; attempt < 4; ++attempt) {
    Started s;
    ServiceOptions options;
    options.executable = executable;
    if (metrics) {
      s.metrics_port = quelor::testing::FreePort();
      if (s.metrics_port == 0) continue;
      options.env = {{"QUELOR_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(s.metrics_port)}};
    }
    s.service = std::make_unique<ServiceProcess>(options);
    if (!s.service->Start()) {
      std::fprintf(stderr, "%s: %s\n", label.c_str(), s.service->error().c_str());
      return std::nullopt;
    }
    if (!metrics || quelor::testing::WaitUntilAccepting(s.metrics_port, 5000ms)) return s;
    error = "metrics port " + std::to_string(s.metrics_port) + " not accepting: " + s.service->StderrText();
  }
  std::fprintf(stderr, "%s: %s\n", label.c_str(), error.c_str());
  return std::nullopt;
}

// One scrape: connect, GET /metrics, the reply read to the endpoint's close.
// Its time from the connect, or nothing when no whole HTTP 200 reply with
// metrics came within the bound.
std::optional<double> TimeScrape(uint16_t port, std::chrono::seconds give_up) {
  const auto start = Clock::now();
  const auto deadline = start + give_up;
  TestClient http;
  if (!http.Connect(port, give_up)) return std::nullopt;
  if (!http.Send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::optional<std::string> reply = http.ReadUntilEof(left);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!reply || reply->rfind("HTTP/1.1 200", 0) != 0 || reply->find("# TYPE ") == std::string::npos) {
    return std::nullopt;
  }
  return ms;
}

// (a) for one executable and one count of idle connections. Prints the
// figure; the scrape's time (nothing: not answered), or false in `started`
// when the service would not start.
std::optional<double> MeasureScrape(const Binary& b, int idle_count, std::chrono::seconds give_up,
                                    bool* started) {
  *started = false;
  std::optional<Started> s = StartService(b.label, b.path, true);
  if (!s) return std::nullopt;
  *started = true;
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < idle_count; ++i) {
    auto c = std::make_unique<TestClient>();
    if (!c->Connect(s->metrics_port) || (i >= idle_count / 2 && !c->Send(kHalfRequest))) {
      std::fprintf(stderr, "%s: idle connection %d to the metrics port failed\n", b.label.c_str(), i);
    }
    idle.push_back(std::move(c));
  }
  // Let the endpoint take them all up before the scrape comes.
  std::this_thread::sleep_for(200ms);
  const std::optional<double> ms = TimeScrape(s->metrics_port, give_up);
  if (ms) {
    std::printf("%-9s %d idle: scrape answered in %9.1f ms\n", b.label.c_str(), idle_count, *ms);
  } else {
    std::printf("%-9s %d idle: scrape not answered within %lld s\n", b.label.c_str(), idle_count,
                static_cast<long long>(give_up.count()));
  }
  std::fflush(stdout);
  s->service->Kill();
  return ms;
}

enum class StopCase { kMetrics, kMetricsAfterScrape, kNoMetrics };

const char* StopCaseName(StopCase c) {
  switch (c) {
    case StopCase::kMetrics:
      return "metrics on, no scrape";
    case StopCase::kMetricsAfterScrape:
      return "metrics on, scrape just before";
    case StopCase::kNoMetrics:
      return "metrics off";
  }
  return "";
}

// (b) for one executable and one case: the seconds of each run's stop, the
// give-up time for a run that did not exit by then. Empty when a service
// would not start.
std::vector<double> MeasureStops(const Binary& b, StopCase c, int runs, std::chrono::seconds give_up,
                                 int* not_exited) {
  std::vector<double> seconds;
  *not_exited = 0;
  for (int run = 0; run < runs; ++run) {
    std::optional<Started> s = StartService(b.label, b.path, c != StopCase::kNoMetrics);
    if (!s) return {};
    // The start's probe of the service port is a session; let it end, so
    // that the stop finds the service idle.
    std::this_thread::sleep_for(200ms);
    if (c == StopCase::kMetricsAfterScrape && !TimeScrape(s->metrics_port, give_up)) {
      std::fprintf(stderr, "%s: the scrape before the stop was not answered\n", b.label.c_str());
    }
    const auto start = Clock::now();
    s->service->Stop(SIGTERM);
    const bool exited = s->service->Wait(give_up).has_value();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!exited) {
      ++*not_exited;
      s->service->Kill();
    }
    seconds.push_back(exited ? took : static_cast<double>(give_up.count()));
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds give_up(argc > 1 ? std::atoi(argv[1]) : 40);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (give_up.count() < 1 || runs < 1) {
    std::fprintf(stderr, "usage: metrics_scrape_bench [give up seconds=40] [stop runs=5]\n");
    return 2;
  }
  const std::vector<Binary> binaries = quelor::bench::ServiceBinaries("this");
  bool ok = true;

  std::printf("(a) one scrape (connect, GET /metrics, whole reply) beside idle connections to the metrics port,\n"
              "    half silent and half having sent half a request\n");
  std::vector<std::optional<double>> with_four(binaries.size());
  for (int idle_count : {0, 2, 4, 8}) {
    for (size_t i = 0; i < binaries.size(); ++i) {
      bool started = false;
      const std::optional<double> ms = MeasureScrape(binaries[i], idle_count, give_up, &started);
      ok = ok && started;
      if (idle_count == 4) with_four[i] = ms;
    }
  }
  std::printf("goal: with 4 idle connections a scrape answers within 5 s:");
  for (size_t i = 0; i < binaries.size(); ++i) {
    const std::optional<double>& ms = with_four[i];
    std::printf(" %s %s", binaries[i].label.c_str(),
                ms ? (*ms < 5000 ? "met" : "missed") : "missed (not answered)");
    std::printf(i + 1 < binaries.size() ? "," : "\n");
  }

  std::printf("\n(b) idle stop: SIGTERM to exit with no session open, median [min, max] of %d run(s)\n", runs);
  std::vector<std::optional<double>> metrics_median(binaries.size());
  for (StopCase c : {StopCase::kMetrics, StopCase::kMetricsAfterScrape, StopCase::kNoMetrics}) {
    for (size_t i = 0; i < binaries.size(); ++i) {
      int not_exited = 0;
      const std::vector<double> s = MeasureStops(binaries[i], c, runs, give_up, &not_exited);
      if (s.empty()) {
        ok = false;
        continue;
      }
      const double median = quelor::bench::Median(s);
      if (c == StopCase::kMetrics) metrics_median[i] = median;
      std::printf("%-9s %-31s %7.3f s [%.3f, %.3f]", binaries[i].label.c_str(), StopCaseName(c), median,
                  quelor::bench::Min(s), quelor::bench::Max(s));
      if (not_exited > 0) {
        std::printf(", %d run(s) not exited within %lld s (killed)", not_exited,
                    static_cast<long long>(give_up.count()));
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("goal: an idle stop with metrics on within 0.5 s:");
  for (size_t i = 0; i < binaries.size(); ++i) {
    const std::optional<double>& m = metrics_median[i];
    if (m) {
      std::printf(" %s %.3f s (%s)", binaries[i].label.c_str(), *m, *m < 0.5 ? "met" : "missed");
    } else {
      std::printf(" %s not measured", binaries[i].label.c_str());
    }
    std::printf(i + 1 < binaries.size() ? "," : "\n");
  }
  return ok ? 0 : 1;
}
