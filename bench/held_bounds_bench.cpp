// What clients that hold the service's bounds and then fall silent cost the
// others, against the real service:
//  (a) four transfers of 64 MiB less a few bytes that then stall hold the
//      overall transfer budget (256 MiB by default): how many of N ordinary
//      verifications, one after another on new connections, get their
//      answer, and their latency;
//  (b) the service's VmRSS, with the system's trusted roots, across 20
//      rounds of: eight verifications at once (the API of now lends each a
//      library context, every trusted root parsed under it, and keeps them
//      idle afterwards), a session that sends a DATA line and part of its
//      transfer and then never reads, a reload (SIGHUP). A session that
//      held the API it found would keep each replaced API alive with its
//      idle contexts; the goal is below 50 MB.
// Each part runs against the baseline service given in QUELOR_BASELINE_SERVICE
// (a path; left out when unset) and then against this build's service.
//   held_bounds_bench [N=20]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/quelor_client.h"
#include "support/field_transfer.h"
#include "support/run_time_pki_rev.h"
#include "support/service_process.h"

namespace {

namespace fs = std::filesystem;
using quelor::testing::FieldTransfer;
using quelor::testing::ServiceOptions;
using quelor::testing::ServiceProcess;
using quelor::testing::TestClient;
using Clock = std::chrono::steady_clock;

// n data bytes as chunks of at most 999.
std::string Chunks(size_t n) {
  std::string out;
  out.reserve(n + n / 999 * 3 + 3);
  const std::string full = "999" + std::string(999, 'x');
  for (; n >= 999; n -= 999) out += full;
  if (n > 0) {
    char length[8];
    std::snprintf(length, sizeof length, "%03zu", n);
    out += length + std::string(n, 'x');
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

using Run = quelor::bench::ServiceBinary;

ServiceOptions Options(const Run& run, const fs::path& root, const std::string& trust_file) {
  ServiceOptions options;
  options.executable = run.path;
  options.env = {{"SSL_CERT_FILE", trust_file},
                 {"SSL_CERT_DIR", (root / "certs").string()},
                 {"QUELOR_REPORT_DIR", (root / "reports").string()},
                 {"QUELOR_REVOCATION_STORE", (root / "no-store.sto").string()}};
  return options;
}

void HeldBudget(const Run& run, const fs::path& root, const quelor::testing::RunTimePkiRev& pki, int n) {
  ServiceProcess service(Options(run, root, pki.Path("root.pem")));
  if (!service.Start()) {
    std::printf("%s: service did not start: %s\n", run.label.c_str(), service.error().c_str());
    return;
  }
  const std::string stalled_transfer = "DATA\r\n" + Chunks((64u << 20) - 16);
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    auto& c = stalled.emplace_back(std::make_unique<TestClient>());
    if (!c->Connect(service.port()) || !c->Send(stalled_transfer)) std::printf("%s: stalled transfer %d not sent\n", run.label.c_str(), i);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string content = pki.Read("content.txt"), signature = pki.Read("msg-good.b64");
  int answered = 0;
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    try {
      quelor::client::Options o;
      o.port = service.port();
      o.read_timeout = std::chrono::milliseconds(10000);
      quelor::client::Client client(o);
      if (client.Verify(content, signature, "3240131").raw == "OK") ++answered;
    } catch (const std::exception&) {
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  int open = 0;
  for (auto& c : stalled) open += c->WaitClosed(std::chrono::milliseconds(50)) ? 0 : 1;
  std::printf("%s (a): %d of %d verifications answered OK with 4 stalled 64 MiB transfers; latency median %.1f ms, "
              "max %.1f ms; %d stalled connections still open; VmRSS %.1f MiB\n",
              run.label.c_str(), answered, n, ms[ms.size() / 2], ms.back(), open, quelor::bench::ProcStatusField(service.pid(), "VmRSS") / 1024.0);
}

// kConcurrent ordinary verifications at once, each on its own connection and
// to its end: the API of now lends a library context to each (every trusted
// root parsed under it) and keeps them idle afterwards, up to its bound.
constexpr int kConcurrent = 8;
void ConcurrentVerifications(uint16_t port, const std::string& verification) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kConcurrent; ++i) {
    threads.emplace_back([port, &verification] {
      TestClient c;
      if (c.Connect(port) && c.Send("DATA\r\n" + verification + "TURN\r\nack\r\nQUIT\r\n")) {
        c.WaitClosed(std::chrono::milliseconds(20000));
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

void NeverReadAcrossReloads(const Run& run, const fs::path& root, const quelor::testing::RunTimePkiRev& pki) {
  const std::string system_roots = "/etc/ssl/certs/ca-certificates.crt";
  ServiceProcess service(Options(run, root, system_roots));
  if (!service.Start()) {
    std::printf("%s: service did not start: %s\n", run.label.c_str(), service.error().c_str());
    return;
  }
  const long started = quelor::bench::ProcStatusField(service.pid(), "VmRSS");
  const std::string verification = FieldTransfer(pki.Read("content.txt"), pki.Read("msg-good.b64"), "3240131");
  const std::string reloaded = "QuelorService: Reloaded the trusted roots";
  std::vector<std::unique_ptr<TestClient>> sessions;
  int reloads = 0;
  long before_reloads = -1;
  for (int i = 0; i < 20; ++i) {
    ConcurrentVerifications(service.port(), verification);
    if (i == 0) before_reloads = quelor::bench::ProcStatusField(service.pid(), "VmRSS");
    // Never reads: a transfer that stops part way, sent while the API of
    // now (its idle contexts) is the one in the slot.
    auto& c = sessions.emplace_back(std::make_unique<TestClient>());
    if (!c->Connect(service.port()) || !c->Send("DATA\r\n" + Chunks(3000))) {
      std::printf("%s: session %d not started\n", run.label.c_str(), i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    service.Signal(SIGHUP);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Occurrences(service.StdoutText(), reloaded) < static_cast<size_t>(reloads + 1) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Occurrences(service.StdoutText(), reloaded) >= static_cast<size_t>(reloads + 1)) ++reloads;
  }
  // The last reload's API made its contexts too, as the others did.
  ConcurrentVerifications(service.port(), verification);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("%s (b): VmRSS %.1f MiB started, %.1f MiB after %d verifications at once, %.1f MiB with 20 sessions "
              "that never read across %d reloads, %d verifications at once after each (goal < 50 MB)\n",
              run.label.c_str(), started / 1024.0, before_reloads / 1024.0, kConcurrent, quelor::bench::ProcStatusField(service.pid(), "VmRSS") / 1024.0,
              reloads, kConcurrent);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string tmpl = (fs::temp_directory_path() / "quelor-held-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  fs::create_directory(root / "certs");
  quelor::testing::RunTimePkiRev pki;
  std::string error;
  if (!pki.Start(&error)) {
    std::printf("revocation PKI: %s\n", error.c_str());
    return 1;
  }
  const std::vector<Run> runs = quelor::bench::ServiceBinaries("this build");
  for (const Run& run : runs) HeldBudget(run, root, pki, n);
  for (const Run& run : runs) NeverReadAcrossReloads(run, root, pki);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
