// Resident memory (VmRSS) of the running service while many large field
// transfers arrive at once, and how much of it the service still holds once
// they have ended.
//
// Each client sends DATA with a content field of the given size, a signed
// message over other content and a good date (the verification fails on the
// hash and leaves a report in a temporary directory), reads "220 Data" and
// quits. A transfer that passes the overall transfer budget ends its session:
// the client sees the connection close instead of "220 Data". A sampler
// reads the service's VmRSS every 5 ms.
//
// Usage: transfer_bench [clients=16] [mebibytes=60] [total_budget_bytes]
// Without total_budget_bytes the service runs with its default budget; the
// figures are printed for that run and, for comparison, for one with the
// budget out of the way (every transfer admitted).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "support/file_bytes.h"
#include "support/field_transfer.h"
#include "support/service_process.h"

namespace {

namespace fs = std::filesystem;
using quelor::testing::ReadFileBytes;
using quelor::testing::TrimLineEnds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quelor::testing::ServiceOptions;
using quelor::testing::ServiceProcess;
using quelor::testing::TestClient;

double Mib(long kb) { return static_cast<double>(kb) / 1024.0; }

struct RunResult {
  long idle_kb = 0, peak_kb = 0;
  std::vector<std::pair<double, long>> after;  // seconds after the last transfer ended, VmRSS
  int completed = 0, ended = 0, failed = 0;
  double seconds = 0;
};

// One run against a fresh service with env; request is the whole DATA
// request every client sends.
bool Run(const std::vector<std::pair<std::string, std::string>>& env, int clients, const std::string& request,
         RunResult& r) {
  std::string dir = (fs::temp_directory_path() / "quelor-transfer-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return false;
  ServiceOptions options;
  options.env = env;
  options.env.emplace_back("QUELOR_REPORT_DIR", dir + "/reports");
  options.env.emplace_back("QUELOR_REVOCATION_STORE", dir + "/no-store.sto");
  ServiceProcess service(options);
  if (!service.Start()) {
    std::fprintf(stderr, "cannot start the service: %s\n", service.error().c_str());
    fs::remove_all(dir);
    return false;
  }
  std::this_thread::sleep_for(300ms);
  r.idle_kb = quelor::bench::ProcStatusField(service.pid(), "VmRSS");

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{r.idle_kb};
  std::thread sampler([&] {
    while (sampling.load()) {
      const long kb = quelor::bench::ProcStatusField(service.pid(), "VmRSS");
      if (kb > peak.load()) peak = kb;
      std::this_thread::sleep_for(5ms);
    }
  });

  std::mutex m;
  std::latch start(clients);
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      TestClient c;
      enum { kCompleted, kEnded, kFailed } outcome = kFailed;
      if (c.Connect(service.port()) && c.ReadLine() && c.ReadLine()) {
        start.arrive_and_wait();
        bool sent = true;
        for (size_t at = 0; sent && at < request.size(); at += 1 << 20) {
          sent = c.Send(std::string_view(request).substr(at, 1 << 20));
        }
        const auto line = sent ? c.ReadLine(60000ms) : std::nullopt;
        if (line == "220 Data") {
          outcome = kCompleted;
          c.Send("QUIT\r\n");
          c.WaitClosed(10000ms);
        } else if (!sent || c.status() == TestClient::Status::kClosed || c.status() == TestClient::Status::kError) {
          outcome = kEnded;
        }
      } else {
        start.count_down();
      }
      std::lock_guard lock(m);
      (outcome == kCompleted ? r.completed : outcome == kEnded ? r.ended : r.failed)++;
    });
  }
  for (auto& t : threads) t.join();
  const auto last_end = Clock::now();
  r.seconds = std::chrono::duration<double>(last_end - begin).count();
  for (double at : {0.0, 0.5, 1.0, 2.0, 3.0}) {
    std::this_thread::sleep_until(last_end + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(at)));
    r.after.emplace_back(at, quelor::bench::ProcStatusField(service.pid(), "VmRSS"));
  }
  sampling = false;
  sampler.join();
  r.peak_kb = peak.load();
  service.Stop();
  service.Wait(20000ms);
  fs::remove_all(dir);
  return true;
}

void Print(const char* what, int clients, const RunResult& r) {
  std::printf("%s: %d clients: %d transfers completed, %d sessions ended by a bound, %d failed, in %.2f s\n", what,
              clients, r.completed, r.ended, r.failed, r.seconds);
  std::printf("  service VmRSS: idle %.1f MiB, peak %.1f MiB; after the last transfer ended:", Mib(r.idle_kb),
              Mib(r.peak_kb));
  for (const auto& [at, kb] : r.after) std::printf(" %.1f s %.1f MiB,", at, Mib(kb));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 16;
  const size_t mebibytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 60;
  const char* budget = argc > 3 ? argv[3] : nullptr;

  // A content field of the given size, and a signed message over the test
  // PKI's own content: the verification fails on the hash.
  const std::string content(mebibytes << 20, 'q');
  const std::string signature =
      TrimLineEnds(ReadFileBytes(fs::path(QUELOR_TESTDATA_DIR) / "pki" / "msg-chain.b64"));
  const std::string request = "DATA\r\n" + quelor::testing::FieldTransfer(content, signature, "3240131");
  std::printf("%d clients, each a transfer of %.1f MiB\n", clients, static_cast<double>(request.size()) / (1 << 20));

  RunResult r;
  if (budget != nullptr) {
    if (!Run({{"QUELOR_MAX_TOTAL_TRANSFER_BYTES", budget}}, clients, request, r)) return 1;
    Print((std::string("budget ") + budget).c_str(), clients, r);
    return 0;
  }
  if (!Run({}, clients, request, r)) return 1;
  Print("default budget", clients, r);
  RunResult open;
  if (!Run({{"QUELOR_MAX_TOTAL_TRANSFER_BYTES", "1000000000000"}}, clients, request, open)) return 1;
  Print("budget out of the way", clients, open);
  return 0;
}
