// Figures of the running service over loopback:
//  1. sessions per second: connect, greeting, NOOP, QUIT, with several
//     client threads at once;
//  2. resident memory (VmRSS) of the service holding many idle connections;
//  3. in a service of its own, what sessions that sent "DATA" and nothing
//     more cost beyond idle ones: VmRSS with the connections idle, then once
//     each has sent "DATA\r\n", and the difference. The service trusts the
//     roots OpenSSL's defaults name (the system's trust store) unless
//     SSL_CERT_FILE or SSL_CERT_DIR says otherwise, and has run one
//     verification per CPU at once before, so that it holds the library
//     contexts (each with every root parsed) a busy service keeps.
//
// Usage: service_bench [client_threads=8] [seconds=3] [idle_connections=5000]
//                      [data_connections=1000]
#include <openssl/x509.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "support/field_transfer.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using quelor::testing::ServiceOptions;
using quelor::testing::ServiceProcess;
using quelor::testing::TestClient;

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

// VmRSS once it has stopped moving: read every 200 ms until five readings
// in a row lie within 256 kB of each other, at most 30 s. The service answers
// nothing to a bare DATA line, so this is how the bench knows every session
// has dealt with it.
long SettledRss(pid_t pid) {
  std::vector<long> last;
  auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::this_thread::sleep_for(200ms);
    last.push_back(quelor::bench::ProcStatusField(pid, "VmRSS"));
    if (last.size() > 5) last.erase(last.begin());
    auto [lo, hi] = std::minmax_element(last.begin(), last.end());
    if ((last.size() == 5 && *hi - *lo < 256) || std::chrono::steady_clock::now() > until) return last.back();
  }
}

const char* EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// One whole verification of a signature that does not decode (it fails, and
// the service writes its report); false when a reply differs.
bool OneVerification(uint16_t port) {
  TestClient c;
  if (!c.Connect(port) || !c.ReadLine() || !c.ReadLine()) return false;
  if (!c.Send("DATA\r\n" + quelor::testing::FieldTransfer("content", "AAECAwQF", "3240131"))) return false;
  if (c.ReadLine(30s) != "220 Data") return false;
  return c.Send("QUIT\r\n") && c.ReadLine() == "220 Quit";
}

// The CPUs this process may run on, as the service counts them for its
// library contexts.
int UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Figure 3 (see the top): VmRSS of a fresh service that has verified before, with n idle
// connections, then with the same n after each sent "DATA\r\n". False when
// the service could not be run or a connection or verification failed.
bool DataSessionMemory(int n) {
  std::printf("trusted roots: file %s, directories %s\n",
              EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
              EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
  // The failed verifications write their reports here.
  std::string reports = (std::filesystem::temp_directory_path() / "quelor-bench-XXXXXX").string();
  if (mkdtemp(reports.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a report directory\n");
    return false;
  }
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_reports{reports};
  ServiceOptions options;
  options.env = {{"QUELOR_REPORT_DIR", reports + "/QuelorServer"}};
  ServiceProcess service(options);
  if (!service.Start()) {
    std::fprintf(stderr, "cannot start the service: %s\n", service.error().c_str());
    return false;
  }
  const long rss_started = SettledRss(service.pid());

  // One verification per CPU at once: the service then holds the library
  // contexts it keeps for reuse, each with every trusted root parsed.
  const int cpus = UsableCpus();
  std::atomic<int> verified{0};
  std::vector<std::thread> verifiers;
  for (int i = 0; i < cpus; ++i) {
    verifiers.emplace_back([&] {
      if (OneVerification(service.port())) ++verified;
    });
  }
  for (auto& t : verifiers) t.join();
  if (verified != cpus) {
    std::fprintf(stderr, "%d of %d verifications failed\n", cpus - verified.load(), cpus);
    return false;
  }
  const long rss_verified = SettledRss(service.pid());
  std::printf("service VmRSS: %ld kB started, %ld kB after %d verifications at once\n", rss_started, rss_verified,
              cpus);

  std::vector<std::unique_ptr<TestClient>> held;
  held.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<TestClient>();
    if (!c->Connect(service.port()) || !c->ReadLine() || !c->ReadLine()) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return false;
    }
    held.push_back(std::move(c));
  }
  const long rss_idle = SettledRss(service.pid());
  for (auto& c : held) {
    if (!c->Send("DATA\r\n")) {
      std::fprintf(stderr, "sending DATA failed\n");
      return false;
    }
  }
  const long rss_data = SettledRss(service.pid());
  const long threads = quelor::bench::ProcStatusField(service.pid(), "Threads");
  std::printf("service VmRSS: %ld kB with %d idle connections, %ld kB once each sent DATA (%ld threads)\n",
              rss_idle, n, rss_data, threads);
  std::printf("DATA sessions cost %ld kB (%.1f MiB, %.1f kB per session) more than idle ones\n",
              rss_data - rss_idle, double(rss_data - rss_idle) / 1024.0, double(rss_data - rss_idle) / double(n));
  held.clear();
  service.Stop(SIGTERM);
  auto status = service.Wait(20s);
  return status && status->exited && status->code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int data = argc > 4 ? std::atoi(argv[4]) : 1000;

  // Every idle connection costs a descriptor here and one in the service,
  // which inherits this limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = static_cast<rlim_t>(std::max(idle, data)) + 1024;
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
  long rss_before = quelor::bench::ProcStatusField(service.pid(), "VmRSS");
  long threads_before = quelor::bench::ProcStatusField(service.pid(), "Threads");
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
  long rss_after = quelor::bench::ProcStatusField(service.pid(), "VmRSS");
  long threads_after = quelor::bench::ProcStatusField(service.pid(), "Threads");
  std::printf("idle connections: %zu; service threads %ld -> %ld\n", held.size(), threads_before, threads_after);
  std::printf("service VmRSS: %ld kB before, %ld kB with the connections (%.1f kB per connection)\n", rss_before,
              rss_after, held.empty() ? 0.0 : double(rss_after - rss_before) / double(held.size()));

  auto stop_begin = std::chrono::steady_clock::now();
  service.Stop(SIGTERM);
  auto status = service.Wait(20s);
  double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_begin).count();
  std::printf("stop with %zu open connections: %s after %.2f s\n", held.size(),
              status ? status->ToString().c_str() : "still running", stop_s);
  bool stopped = status && status->exited && status->code == 0;

  // 3. Sessions that sent only DATA against idle ones.
  bool data_ok = DataSessionMemory(data);
  return stopped && data_ok ? 0 : 1;
}
