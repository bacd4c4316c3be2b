// Revocation traffic of the real service: many verifications of many
// signers of one CA from concurrent clients, and what reached the OCSP
// responder and the CRL distribution point meanwhile.
//
// The PKI comes from tests/pki/make_signers_pki.sh, made at start in a
// temporary directory; its OCSP responder and CRL server sit behind
// counting fronts on free loopback ports. quelor-service /CONSOLE trusts the
// generated root only (SSL_CERT_FILE), has no revocation store file and a
// revocation cache directory of its own (QUELOR_REVOCATION_CACHE_DIR). The
// clients take verification k = 0, 1, ... in turn, of signer k % signers + 1,
// so every signer is asked for about as often and all of them early on.
//
// Three phases, each with the counts of the fronts reset:
//   cold     a fresh service with an empty cache directory;
//   warm     the same service again;
//   restart  the service stopped and started again, the cache directory kept.
// Each prints the verifications done, how many did not answer "OK", the wall
// time and rate, the OCSP requests and CRL downloads that reached the
// servers, and the time per verification (median, 99th percentile, most).
//
// Usage: revocation_bench [verifications, default 10000] [signers, default 100]
//                         [clients, default 16] [responder delay in ms, default 0]
// The delay holds every OCSP request and CRL download that long before it is
// answered (concurrent ones each wait it once).
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/quelor_client.h"
#include "support/service_process.h"
#include "support/signers_pki.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct PhaseResult {
  long done = 0, failed = 0;
  double seconds = 0;
  int ocsp = 0, crl = 0;
  std::vector<double> ms;  // per verification, sorted
  std::map<std::string, long> failures;  // reply (or client error) -> count
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
  return sorted[i];
}

// count verifications from clients threads against the service on port.
PhaseResult RunPhase(quelor::testing::SignersPki& pki, uint16_t port, long count, int clients) {
  pki.ocsp().Reset();
  pki.crl().Reset();
  PhaseResult result;
  std::atomic<long> next{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      std::vector<double> ms;
      std::map<std::string, long> failures;
      long done = 0, failed = 0;
      try {
        quelor::client::Options options;
        options.port = port;
        options.read_timeout = std::chrono::seconds(60);
        quelor::client::Client client(options);
        for (long k = next++; k < count; k = next++) {
          const int signer = static_cast<int>(k % pki.signers()) + 1;
          const auto begin = Clock::now();
          const std::string reply =
              client.Verify(pki.content(), pki.signature(signer), quelor::testing::SignersPki::kSigningDate).raw;
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
          ++done;
          if (reply != "OK") {
            ++failed;
            ++failures[reply];
          }
        }
        client.Quit();
      } catch (const std::exception& e) {
        ++failures[std::string("client: ") + e.what()];
      }
      std::lock_guard<std::mutex> lock(mu);
      result.done += done;
      result.failed += failed;
      result.ms.insert(result.ms.end(), ms.begin(), ms.end());
      for (const auto& [what, n] : failures) result.failures[what] += n;
    });
  }
  for (auto& th : threads) th.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.ocsp = pki.ocsp().ocsp_requests();
  result.crl = pki.crl().crl_requests();
  std::sort(result.ms.begin(), result.ms.end());
  return result;
}

void Print(const char* phase, const PhaseResult& r) {
  std::printf("%-8s %13ld %7ld %8.2f %10.0f %6d %6d %8.1f %8.1f %8.1f\n", phase, r.done, r.failed, r.seconds,
              r.seconds > 0 ? static_cast<double>(r.done) / r.seconds : 0.0, r.ocsp, r.crl, Percentile(r.ms, 0.5),
              Percentile(r.ms, 0.99), r.ms.empty() ? 0.0 : r.ms.back());
  for (const auto& [what, n] : r.failures) std::printf("         %ld x %s\n", n, what.c_str());
  std::fflush(stdout);
}

bool StartService(quelor::testing::ServiceProcess& service) {
  if (service.Start()) return true;
  std::fprintf(stderr, "service: %s\n", service.error().c_str());
  return false;
}

void StopService(quelor::testing::ServiceProcess& service, const char* when) {
  service.Stop();
  const auto status = service.Wait(std::chrono::milliseconds(20000));
  if (!status || !status->exited || status->code != 0) {
    std::fprintf(stderr, "the service did not end well %s: %s\n", when,
                 status ? status->ToString().c_str() : "still running");
    service.Kill();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::max(1L, std::atol(argv[1])) : 10000;
  const int signers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const int clients = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;
  const int delay_ms = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;

  quelor::testing::SignersPki::Options pki_options;
  pki_options.signers = signers;
  quelor::testing::SignersPki pki(pki_options);
  std::string error;
  if (!pki.Start(&error)) {
    std::fprintf(stderr, "PKI: %s\n", error.c_str());
    return 1;
  }
  pki.ocsp().SetDelay(std::chrono::milliseconds(delay_ms));
  pki.crl().SetDelay(std::chrono::milliseconds(delay_ms));
  const std::string cache_dir = pki.Path("revocation-cache");
  fs::create_directories(cache_dir);

  quelor::testing::ServiceOptions options;
  options.env = pki.ServiceEnv();
  options.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", cache_dir);

  std::printf("Revocation traffic: %ld verifications of %d signers of one CA from %d clients, "
              "responder delay %d ms (PKI made in %.2f s, %u hardware threads)\n",
              count, signers, clients, delay_ms, static_cast<double>(pki.make_time().count()) / 1000.0,
              std::thread::hardware_concurrency());
  std::printf("%-8s %13s %7s %8s %10s %6s %6s %8s %8s %8s\n", "phase", "verifications", "failed", "wall s",
              "per second", "OCSP", "CRL", "p50 ms", "p99 ms", "max ms");

  auto service = std::make_unique<quelor::testing::ServiceProcess>(options);
  if (!StartService(*service)) return 1;
  Print("cold", RunPhase(pki, service->port(), count, clients));
  Print("warm", RunPhase(pki, service->port(), count, clients));
  StopService(*service, "before the restart");
  size_t kept = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(cache_dir)) ++kept;
  service = std::make_unique<quelor::testing::ServiceProcess>(options);
  if (!StartService(*service)) return 1;
  Print("restart", RunPhase(pki, service->port(), count, clients));
  StopService(*service, "at the end");
  std::printf("(the cache directory held %zu entries across the restart)\n", kept);
  return 0;
}
