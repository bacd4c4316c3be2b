// Figures of the running service over loopback:
//  1. sessions per second: connect, greeting, NOOP, QUIT, with several
//     client threads at once;
//  2. resident memory (VmRSS) of the service holding many idle connections.
//
// Usage: service_bench [client_threads=8] [seconds=3] [idle_connections=5000]
#include <sys/resource.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using quelor::testing::ServiceProcess;
using quelor::testing::TestClient;

// A field of /proc/<pid>/status, such as "VmRSS" (in kB) or "Threads".
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// One whole short session; false when anything differs from the expected
// replies.
bool OneSession(uint16_t port) {
  TestClient c;
  if (!c.Connect(port)) return false;
  if (!c.ReadLine() || !c.ReadLine()) return false;
  if (!c.Send("NOOP\r\n") || c.ReadLine() != "220 NOOP") return false;
  if (!c.Send("QUIT\r\n") || c.ReadLine() != "220 Quit") return false;
  return c.WaitClosed(5s);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 5000;

  // Every idle connection costs a descriptor here and one in the service,
  // which inherits this limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = static_cast<rlim_t>(idle) + 1024;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > want ? want : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("RLIMIT_NOFILE soft limit: %llu\n", static_cast<unsigned long long>(lim.rlim_cur));

  ServiceProcess service;
  if (!service.Start()) {
    std::fprintf(stderr, "cannot start the service: %s\n", service.error().c_str());
    return 1;
  }
  const uint16_t port = service.port();

  // 1. Sessions per second.
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) (OneSession(port) ? done : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("sessions: %ld in %.2f s with %d client threads = %.0f sessions/s (%ld failed)\n", done.load(),
              elapsed, threads, done.load() / elapsed, failed.load());

  // 2. Memory with idle connections, each greeted so its thread runs.
  std::this_thread::sleep_for(500ms);  // let the session threads of part 1 end
  long rss_before = StatusField(service.pid(), "VmRSS");
  long threads_before = StatusField(service.pid(), "Threads");
  std::vector<std::unique_ptr<TestClient>> held;
  held.reserve(static_cast<size_t>(idle));
  for (int i = 0; i < idle; ++i) {
    auto c = std::make_unique<TestClient>();
    if (!c->Connect(port) || !c->ReadLine() || !c->ReadLine()) {
      std::fprintf(stderr, "connection %d failed\n", i);
      break;
    }
    held.push_back(std::move(c));
  }
  std::this_thread::sleep_for(500ms);
  long rss_after = StatusField(service.pid(), "VmRSS");
  long threads_after = StatusField(service.pid(), "Threads");
  std::printf("idle connections: %zu; service threads %ld -> %ld\n", held.size(), threads_before, threads_after);
  std::printf("service VmRSS: %ld kB before, %ld kB with the connections (%.1f kB per connection)\n", rss_before,
              rss_after, held.empty() ? 0.0 : double(rss_after - rss_before) / double(held.size()));

  auto stop_begin = std::chrono::steady_clock::now();
  service.Stop(SIGTERM);
  auto status = service.Wait(20s);
  double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_begin).count();
  std::printf("stop with %zu open connections: %s after %.2f s\n", held.size(),
              status ? status->ToString().c_str() : "still running", stop_s);
  return status && status->exited && status->code == 0 ? 0 : 1;
}
