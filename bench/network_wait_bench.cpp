// What verifications asleep on the network cost the others: the latency of
// a verification whose revocation answer is kept, and of one whose signature
// is tampered with, while 2 x CPUs + 1 verifications of other signers hang on
// an OCSP responder (and a CRL distribution point) that accept and never
// answer. Neither of the two needs the network; each needs a library context
// of the service's pool, which lends about one per CPU at once.
//
// The PKI of 20 signers comes from tests/pki/make_signers_pki.sh, made at
// start; its servers sit behind fronts on free loopback ports. Each service
// (quelor-service /CONSOLE) trusts the generated root only and keeps its
// answers in a cache directory of its own. Per round and service: signer 1 is
// verified once (its answer is then kept), both fronts start hanging, the
// hanging verifications are started (some of the same signer, so that they
// wait for another's fetch) and reach the responder, then the kept and the
// tampered verification run at once, each on a connection of its own, with a
// 30 s bound; then the fronts answer again and the hanging ones end.
//
// The services: a baseline executable, when the environment names one
// (QUELOR_BASELINE_SERVICE=/path/to/quelor-service), and this build's.
// Prints each round's two latencies per service, their medians, and whether
// this build's are within the 2 s goal (printed, never enforced).
//
// Usage: network_wait_bench [rounds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "support/held_verifications.h"
#include "support/service_process.h"
#include "support/signers_pki.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using quelor::testing::RevocationFront;

struct Round {
  quelor::testing::TimedReply kept, tampered;
  bool held = false;  // every hanging verification's fetch reached the responder
};

bool SetModes(quelor::testing::SignersPki& pki, RevocationFront::Mode mode) {
  std::string error;
  if (pki.ocsp().SetMode(mode, &error) && pki.crl().SetMode(mode, &error)) return true;
  std::fprintf(stderr, "front: %s\n", error.c_str());
  return false;
}

// One round against the service at executable; false when it cannot be run.
bool RunRound(quelor::testing::SignersPki& pki, const std::string& executable, int hanging, Round* out) {
  pki.ResetServers();
  quelor::testing::TempDir cache;
  quelor::testing::ServiceOptions options;
  options.env = pki.ServiceEnv();
  options.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", cache.path());
  options.executable = executable;
  quelor::testing::ServiceProcess service(options);
  if (!service.Start()) {
    std::fprintf(stderr, "service %s: %s\n", executable.c_str(), service.error().c_str());
    return false;
  }
  const milliseconds bound(30000);
  using quelor::testing::TimedVerify;
  const uint16_t port = service.port();
  const quelor::testing::TimedReply first = TimedVerify(port, pki.content(), pki.signature(1), bound);
  if (first.reply != "OK") {
    std::fprintf(stderr, "signer 1 did not verify: %s\n", first.reply.c_str());
    return false;
  }
  if (!SetModes(pki, RevocationFront::Mode::kHang)) return false;
  {
    quelor::testing::HeldVerifications held(pki, port, hanging, milliseconds(60000));
    out->held = held.WaitUntilHeld(pki, milliseconds(8000));
    const std::string tampered = pki.TamperedSignature(1);
    std::thread kept([&] { out->kept = TimedVerify(port, pki.content(), pki.signature(1), bound); });
    std::thread bad([&] { out->tampered = TimedVerify(port, pki.content(), tampered, bound); });
    kept.join();
    bad.join();
    if (!SetModes(pki, RevocationFront::Mode::kForward)) return false;
    held.Join();
  }
  service.Stop();
  service.Wait(milliseconds(20000));
  return true;
}

long Median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  quelor::testing::SignersPki::Options pki_options;
  pki_options.signers = 20;
  quelor::testing::SignersPki pki(pki_options);
  std::string error;
  if (!pki.Start(&error)) {
    std::fprintf(stderr, "signers PKI: %s\n", error.c_str());
    return 1;
  }
  const int cpus = quelor::testing::AffinityCpus();
  const int hanging = 2 * cpus + 1;
  std::printf("CPUs %d: %d verifications hang on the responder; kept = a signer whose answer is kept, "
              "tampered = a tampered signature\n", cpus, hanging);

  struct Service {
    std::string name, executable;
    std::vector<long> kept, tampered;
  };
  std::vector<Service> services;
  for (quelor::bench::ServiceBinary& b : quelor::bench::ServiceBinaries("this build")) {
    services.push_back({std::move(b.label), std::move(b.path), {}, {}});
  }

  for (int r = 0; r < rounds; ++r) {
    for (Service& s : services) {  // alternating, so that both see the same host
      Round round;
      if (!RunRound(pki, s.executable, hanging, &round)) return 1;
      s.kept.push_back(round.kept.took.count());
      s.tampered.push_back(round.tampered.took.count());
      std::printf("round %d %-10s  kept %6ld ms (%s)  tampered %6ld ms (%.24s)%s\n", r + 1, s.name.c_str(),
                  static_cast<long>(round.kept.took.count()), round.kept.reply.c_str(),
                  static_cast<long>(round.tampered.took.count()), round.tampered.reply.c_str(),
                  round.held ? "" : "  [not every hanging fetch reached the responder]");
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians over %d rounds\n", rounds);
  for (const Service& s : services) {
    std::printf("  %-10s  kept %6ld ms  tampered %6ld ms\n", s.name.c_str(), Median(s.kept), Median(s.tampered));
  }
  const Service& mine = services.back();
  const bool met = Median(mine.kept) < 2000 && Median(mine.tampered) < 2000;
  std::printf("goal (this build, both within 2 s): %s\n", met ? "met" : "not met");
  return 0;
}
