// How long a new honest client waits to be served while quiet connections
// hold every place of the session bound, against the real service:
//  1. a service with QUELOR_MAX_SESSIONS=bound gets that many connections,
//     each greeted, that never complete a command: silent ones, then (in a
//     fresh service) tricklers that send one byte of a line every 200 ms;
//  2. after holding them for the hold time, an honest client connects, reads
//     the greeting and sends NOOP; a connection closed before its answer is
//     tried again, until the give-up time;
//  3. printed: the time from its first connect to the NOOP answer, and how
//     many of its connections were turned away first.
// Each is measured for the service of this build and, when the variable
// QUELOR_BASELINE_SERVICE names another quelor-service executable (an older
// build, say), for that one too, in the same run.
//
// Usage: idle_sessions_bench [bound=20] [hold seconds=3] [give up seconds=10]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using quelor::testing::ServiceOptions;
using quelor::testing::ServiceProcess;
using quelor::testing::TestClient;
using Clock = std::chrono::steady_clock;

struct Served {
  bool ok = false;
  double ms = 0;       // first connect to the NOOP answer, or to giving up
  int turned_away = 0;  // connections closed before their answer
};

// One honest session, tried again while connections are closed before the
// answer.
Served ServeHonest(uint16_t port, std::chrono::seconds give_up) {
  Served out;
  const auto start = Clock::now();
  const auto deadline = start + give_up;
  while (Clock::now() < deadline) {
    TestClient c;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (c.Connect(port, left) && c.ReadLine(left) && c.ReadLine(left) && c.Send("NOOP\r\n") &&
        c.ReadLine(left) == "220 NOOP") {
      out.ok = true;
      break;
    }
    ++out.turned_away;
    std::this_thread::sleep_for(10ms);
  }
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return out;
}

// One measurement; false when the service would not start.
bool Measure(const std::string& label, const std::string& executable, bool trickle, int bound,
             std::chrono::seconds hold, std::chrono::seconds give_up) {
  ServiceOptions options;
  options.executable = executable;
  options.env = {{"QUELOR_MAX_SESSIONS", std::to_string(bound)}};
  ServiceProcess service(options);
  if (!service.Start()) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), service.error().c_str());
    return false;
  }
  // Each held connection is greeted, so that every place is taken (the
  // connection by which Start saw the service accept may still hold one for
  // a moment).
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < bound; ++i) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto c = std::make_unique<TestClient>();
      if (c->Connect(service.port()) && c->ReadLine() && c->ReadLine()) {
        held.push_back(std::move(c));
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  if (static_cast<int>(held.size()) != bound) {
    std::fprintf(stderr, "%s: only %zu of %d connections were greeted\n", label.c_str(), held.size(), bound);
    return false;
  }
  const auto until = Clock::now() + hold;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    if (trickle) {
      for (auto& h : held) h->Send("N");
    }
  }
  const Served s = ServeHonest(service.port(), give_up);
  if (s.ok) {
    std::printf("%-9s %-9s served after %9.1f ms, %d connection(s) turned away first\n", label.c_str(),
                trickle ? "trickling" : "silent", s.ms, s.turned_away);
  } else {
    std::printf("%-9s %-9s not served within %lld s, %d connection(s) turned away\n", label.c_str(),
                trickle ? "trickling" : "silent", static_cast<long long>(give_up.count()), s.turned_away);
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int bound = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::chrono::seconds hold(argc > 2 ? std::atoi(argv[2]) : 3);
  const std::chrono::seconds give_up(argc > 3 ? std::atoi(argv[3]) : 10);
  if (bound < 1 || hold.count() < 0 || give_up.count() < 1) {
    std::fprintf(stderr, "usage: idle_sessions_bench [bound=20] [hold seconds=3] [give up seconds=10]\n");
    return 2;
  }
  std::printf("session bound %d held by quiet connections for %lld s; an honest client: connect, greeting, NOOP\n",
              bound, static_cast<long long>(hold.count()));
  const std::vector<quelor::bench::ServiceBinary> binaries = quelor::bench::ServiceBinaries("this");
  bool ok = true;
  for (bool trickle : {false, true}) {
    for (const quelor::bench::ServiceBinary& b : binaries) ok = Measure(b.label, b.path, trickle, bound, hold, give_up) && ok;
  }
  return ok ? 0 : 1;
}
