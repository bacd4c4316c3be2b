// Peak resident memory of the real service when the revocation store file is
// large and does not parse: 16 verifications at once (then as many rounds
// again) against a service whose QUELOR_REVOCATION_STORE is a sparse file of
// zeros of 256 MB (no store-file form). Each verification's chain check
// opens the store file; a service that reads it whole holds one copy per
// verification in flight. The same run is made with a baseline executable
// (the argument, or QUELOR_BASELINE_SERVICE; skipped when neither names one)
// and this build's, and for each it prints the peak (VmHWM of /proc/<pid>/status),
// the resident set at the end, the wall time and the replies (which must be
// the same for both).
//
// Usage: store_file_bench [rounds=4] [clients=16] [store MiB=256] [baseline executable]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/quelor_client.h"
#include "support/service_process.h"
#include "support/signers_pki.h"

namespace {

namespace fs = std::filesystem;
using quelor::testing::ServiceProcess;
using quelor::testing::SignersPki;

struct Run {
  bool ok = false;
  long peak_kb = -1, end_kb = -1;
  double seconds = 0;
  std::map<std::string, int> replies;
};

Run Measure(const SignersPki& pki, const std::string& executable, const std::string& store, int rounds,
            int clients) {
  Run run;
  quelor::testing::ServiceOptions options;
  options.env = pki.ServiceEnv();
  options.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", "");
  for (auto& [name, value] : options.env) {
    if (name == "QUELOR_REVOCATION_STORE") value = store;
  }
  options.executable = executable;
  ServiceProcess service(options);
  if (!service.Start()) {
    std::fprintf(stderr, "%s: %s\n", executable.c_str(), service.error().c_str());
    return run;
  }
  const auto begin = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::latch go(clients);
    std::vector<std::string> replies(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        quelor::client::Options o;
        o.port = service.port();
        o.read_timeout = std::chrono::milliseconds(120000);
        go.arrive_and_wait();
        try {
          quelor::client::Client c(o);
          replies[i] = c.Verify(pki.content(), pki.signature(1 + i % 4), SignersPki::kSigningDate).raw;
        } catch (const std::exception& e) {
          replies[i] = std::string("client: ") + e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const std::string& reply : replies) ++run.replies[reply];
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  run.peak_kb = quelor::bench::ProcStatusField(service.pid(), "VmHWM");
  run.end_kb = quelor::bench::ProcStatusField(service.pid(), "VmRSS");
  service.Stop();
  const auto status = service.Wait(std::chrono::milliseconds(20000));
  if (!status) service.Kill();
  run.ok = true;
  return run;
}

void Print(const char* what, const Run& run) {
  if (!run.ok) {
    std::printf("%-9s did not run\n", what);
    return;
  }
  std::printf("%-9s peak %8.1f MiB  at the end %8.1f MiB  %7.2f s\n", what, run.peak_kb / 1024.0,
              run.end_kb / 1024.0, run.seconds);
  for (const auto& [reply, n] : run.replies) std::printf("          %3d x %s\n", n, reply.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  const long mib = argc > 3 ? std::max(1L, std::atol(argv[3])) : 256;
  const std::string baseline = argc > 4 ? argv[4] : quelor::bench::BaselineService();

  SignersPki::Options pki_options;
  pki_options.signers = 4;
  SignersPki pki(pki_options);
  std::string error;
  if (!pki.Start(&error)) {
    std::fprintf(stderr, "PKI: %s\n", error.c_str());
    return 1;
  }
  const std::string store = pki.Path("big-store.sto");
  { std::ofstream(store, std::ios::binary | std::ios::trunc); }
  fs::resize_file(store, static_cast<uintmax_t>(mib) << 20);  // sparse zeros: in no store-file form

  std::printf("Store file of %ld MiB that does not parse: %d rounds of %d verifications at once\n", mib, rounds,
              clients);
  if (!baseline.empty() && fs::exists(baseline)) {
    Print("baseline", Measure(pki, baseline, store, rounds, clients));
  } else {
    std::printf("baseline  %s: not measured\n", baseline.empty() ? "none named" : (baseline + " is missing").c_str());
  }
  Print("this", Measure(pki, quelor::testing::ServiceExecutablePath(), store, rounds, clients));
  fs::remove(store);
  return 0;
}
