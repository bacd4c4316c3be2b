// Resident memory over many verifications of many distinct signers: the
// service's own verifier (tCryptography::VerifySignature over the OpenSSL
// CryptoApi, as the pipeline column of pipeline_bench) in this process on
// several threads, the signers taken in turn from one shared counter (or
// at random), so that with more signers than the certificate-level caches
// hold (defaults::kChainCacheEntries by default) they keep evicting: in turn, each signer
// comes back only after all the others, the worst case for an LRU, which
// then misses every time. Bounded caches mean the memory stops growing once every
// signer has been seen; this shows whether it does.
//
// The PKI is made at start with OpenSSL calls (tests/support/made_pki.h):
// a root, one CA under it, the signers under the CA (EC P-256), one more
// signer that the CA's CRL lists as revoked, and one message per signer
// whose signed content is the SHA-256 of one content text, carrying the
// signer and the CA. The signers name no OCSP responder and a CRL
// distribution point on a loopback front (tests/support/revocation_front.h)
// that serves the CA's CRL, so the revocation service downloads it once and
// decides every later check from the CRL it keeps. The verifier trusts the
// root alone and has no revocation store file. Before measuring, the first
// signer must pass and the revoked one must fail.
//
// At every checkpoint (each 1/10 of the verifications, at most every
// 100,000) it prints the current resident set (/proc/self/statm) and the
// peak (getrusage), the rate since the last checkpoint, the chain cache
// figures (ChainCacheFiguresOf, the messages' parsed certificates among
// them) and the revocation figures
// (RevocationFiguresOf). At the end: the growth of the resident set from
// the first checkpoint after warm-up (twice as many verifications as
// signers: in turn, every signer twice) to the last, and whether it stayed under 10 % -- printed, never enforced.
//
// Usage: cache_memory_bench [verifications, default 1000000]
//                           [signers, default 10000]
//                           [threads, default the hardware's, at most 16]
//                           [chain cache capacity, default the service's
//                            (defaults::kChainCacheEntries); 0: off]
//                           [order: turn (default) or random]
// The capacity is what QUELOR_CHAIN_CACHE_ENTRIES sets in the service.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/in_process_verify.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/defaults.h"
#include "platform/os/files.h"
#include "support/made_pki.h"
#include "support/revocation_front.h"
#include "support/temp_dir.h"
#include "verify/cryptography.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace madepki = quelor::madepki;

const char kSigningDate[] = "3240131";  // 31 January 2024: every certificate is valid then
const char kContent[] = "The content text every message signs the SHA-256 of.\n";
constexpr double kGrowthBound = 0.10;

// The current resident set and the peak so far, in MiB.
double CurrentRssMib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}
double PeakRssMib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// The CA's CRL, listing the revoked certificate, updated an hour ago, next update in
// 20 years: it decides at the revocation service's now.
madepki::CrlPtr MakeCrlListing(X509* ca, EVP_PKEY* ca_key, X509* revoked_cert) {
  const time_t now = time(nullptr);
  madepki::CrlPtr crl(X509_CRL_new());
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(ASN1_TIME_set(nullptr, now - 3600), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(ASN1_TIME_set(nullptr, now + 20L * 365 * 86400),
                                                             ASN1_TIME_free);
  X509_REVOKED* revoked = X509_REVOKED_new();
  const bool ok = crl && last && next && revoked != nullptr && X509_CRL_set_version(crl.get(), 1) &&
                  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca)) &&
                  X509_CRL_set1_lastUpdate(crl.get(), last.get()) && X509_CRL_set1_nextUpdate(crl.get(), next.get()) &&
                  X509_REVOKED_set_serialNumber(revoked, X509_get_serialNumber(revoked_cert)) &&
                  X509_REVOKED_set_revocationDate(revoked, last.get()) && X509_CRL_add0_revoked(crl.get(), revoked);
  if (!ok) {
    X509_REVOKED_free(revoked);
    return nullptr;
  }
  if (!X509_CRL_sort(crl.get()) || !X509_CRL_sign(crl.get(), ca_key, EVP_sha256())) return nullptr;
  return crl;
}

// A signer under the CA naming crl_url, and the Base64 message it signs
// (the signer's certificate in *cert_out when given). Empty on failure.
std::string MakeSignerMessage(int i, X509* ca, EVP_PKEY* ca_key, const std::string& crl_url, const std::string& hash,
                              madepki::X509Ptr* cert_out = nullptr) {
  madepki::KeyPtr key = madepki::NewKey();
  if (!key) return {};
  madepki::X509Ptr cert =
      madepki::MakeCert(madepki::SignerSpec("Cache Memory Signer " + std::to_string(i), "", crl_url), key.get(), ca,
                        ca_key);
  if (!cert) return {};
  const std::string der = madepki::SignDer(cert.get(), key.get(), {ca}, hash);
  if (der.empty()) return {};
  if (cert_out != nullptr) *cert_out = std::move(cert);
  return madepki::Base64(der);
}

// One verification; its result text when it does not pass, nothing when it
// does.
std::optional<std::string> Verify(quelor::platform::CryptoApi* api, const quelor::verify::VerifierSettings& settings,
                                  const std::string& signature) {
  const quelor::bench::InProcessVerdict verdict =
      quelor::bench::VerifyInProcess(api, settings, kContent, signature, kSigningDate);
  if (verdict.passed) return std::nullopt;
  return verdict.result_text.empty() ? std::string("(no result text)") : verdict.result_text;
}

struct Checkpoint {
  long done = 0;
  double rss = 0, peak = 0, rate = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000000;
  const int signers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = std::min(16, argc > 3 ? std::max(1, std::atoi(argv[3])) : hardware);
  const long capacity =
      argc > 4 ? std::max(0L, std::atol(argv[4])) : static_cast<long>(quelor::platform::defaults::kChainCacheEntries);
  const bool random_order = argc > 5 && std::string(argv[5]) == "random";
  const long interval = std::max(1L, std::min(100000L, total / 10));

  quelor::testing::TempDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    return 1;
  }

  // The CRL front first: the certificates name its port.
  std::mutex crl_mu;
  std::string crl_der;
  quelor::testing::RevocationFront crl_front([&](const quelor::testing::HttpRequest& req) {
    quelor::testing::HttpResponse resp;
    if (req.method != "GET" || req.path != "/ca.crl") {
      resp.status = 404;
      return resp;
    }
    std::lock_guard<std::mutex> lock(crl_mu);
    resp.body = crl_der;
    resp.content_type = "application/pkix-crl";
    return resp;
  });
  std::string error;
  if (!crl_front.Start(0, &error)) {
    std::fprintf(stderr, "CRL front: %s\n", error.c_str());
    return 1;
  }
  const std::string crl_url = "http://127.0.0.1:" + std::to_string(crl_front.port()) + "/ca.crl";

  const auto make_start = Clock::now();
  madepki::KeyPtr root_key = madepki::NewKey(), ca_key = madepki::NewKey();
  madepki::X509Ptr root = madepki::MakeCert(madepki::CaSpec("Cache Memory Root"), root_key.get(), nullptr, nullptr);
  madepki::X509Ptr ca = root ? madepki::MakeCert(madepki::CaSpec("Cache Memory CA"), ca_key.get(), root.get(),
                                                 root_key.get())
                             : nullptr;
  if (!ca) {
    std::fprintf(stderr, "cannot make the root and the CA\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const std::string hash = madepki::Sha256(kContent);
  std::vector<std::string> messages(static_cast<size_t>(signers));
  {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> makers;
    for (int t = 0; t < threads; ++t) {
      makers.emplace_back([&] {
        for (int i = next++; i < signers && !failed; i = next++) {
          messages[static_cast<size_t>(i)] = MakeSignerMessage(i + 1, ca.get(), ca_key.get(), crl_url, hash);
          if (messages[static_cast<size_t>(i)].empty()) failed = true;
        }
      });
    }
    for (auto& m : makers) m.join();
    if (failed) {
      std::fprintf(stderr, "cannot make a signer\n");
      return 1;
    }
  }
  madepki::X509Ptr revoked_cert;
  const std::string revoked_message =
      MakeSignerMessage(signers + 1, ca.get(), ca_key.get(), crl_url, hash, &revoked_cert);
  madepki::CrlPtr crl =
      revoked_cert ? MakeCrlListing(ca.get(), ca_key.get(), revoked_cert.get()) : nullptr;
  if (revoked_message.empty() || !crl) {
    std::fprintf(stderr, "cannot make the revoked signer or the CRL\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  {
    unsigned char* buf = nullptr;
    const int n = i2d_X509_CRL(crl.get(), &buf);
    std::lock_guard<std::mutex> lock(crl_mu);
    if (n > 0) crl_der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
  }
  const std::string trust_file = dir / "root.pem";
  std::ofstream(trust_file) << madepki::Pem(root.get());
  const double make_seconds = std::chrono::duration<double>(Clock::now() - make_start).count();

  quelor::platform::OpenSslConfig config;
  config.files = quelor::platform::DefaultFileSystem();
  config.trust_file = trust_file;
  config.trust_dir = dir / "certs";
  config.revocation_store = dir / "no-store.sto";
  config.revocation.trust_cache_capacity = static_cast<size_t>(capacity);
  config.message_cert_cache_capacity = static_cast<size_t>(capacity);
  const std::unique_ptr<quelor::platform::CryptoApi> api = quelor::platform::NewOpenSslCryptoApi(config);
  quelor::verify::VerifierSettings settings;
  settings.revocation_store = dir / "no-store.sto";

  // The CRL decides: the first signer passes, the revoked one does not.
  if (const auto text = Verify(api.get(), settings, messages[0])) {
    std::fprintf(stderr, "signer 1 does not pass: %s\n", text->c_str());
    return 1;
  }
  const std::optional<std::string> revoked_text = Verify(api.get(), settings, revoked_message);
  if (!revoked_text) {
    std::fprintf(stderr, "the revoked signer passes\n");
    return 1;
  }

  std::printf("Verifications of %d signers of one CA through the service's verifier in this process, the signers\n"
              "taken %s; revocation by the CA's CRL from a loopback distribution point; %d threads of %d "
              "hardware ones;\nchain cache capacity %ld; PKI made in %.2f s\n",
              signers, random_order ? "at random" : "in turn", threads, hardware, capacity, make_seconds);
  std::printf("signer 1 passes; the revoked signer: %s\n", revoked_text->c_str());
  std::printf("  rss/peak  resident set now (/proc/self/statm) and its peak (getrusage), MiB; the kernel\n"
              "            folds each thread's page counts in lazily, so either may trail the other by a few MiB\n"
              "  gate, issuer, chain, store, msgcert  the chain caches' hits/misses (msgcert: the messages'\n"
              "            parsed certificates, the capacity shared out among the library contexts); entries what\n"
              "            the path caches hold\n"
              "  rev  revocation lookups: cache good (an earlier answer or the kept CRL) / cache unknown\n"
              "       (neither), crl good (the downloaded CRL); dl the CRL downloads\n");
  std::printf("%9s %8s %8s %8s %15s %15s %15s %15s %17s %7s %23s %5s\n", "done", "rss", "peak", "per s", "gate h/m",
              "issuer h/m", "chain h/m", "store h/m", "msgcert h/m", "entries", "rev cache g/u, crl g", "dl");

  std::atomic<long> next{0}, completed{0};
  std::atomic<bool> failed{false};
  std::mutex checkpoint_mu;
  std::vector<Checkpoint> checkpoints;
  Clock::time_point last_time = Clock::now();
  long last_done = 0;
  const auto checkpoint = [&](long done) {
    std::lock_guard<std::mutex> lock(checkpoint_mu);
    const Clock::time_point now = Clock::now();
    Checkpoint c;
    c.done = done;
    c.rss = CurrentRssMib();
    c.peak = PeakRssMib();
    c.rate = static_cast<double>(done - last_done) / std::chrono::duration<double>(now - last_time).count();
    last_time = now;
    last_done = done;
    const quelor::platform::ChainCacheFigures f = quelor::platform::ChainCacheFiguresOf(api.get()).value_or(
        quelor::platform::ChainCacheFigures{});
    const quelor::platform::revocation::RevocationFigures r =
        quelor::platform::RevocationFiguresOf(api.get()).value_or(quelor::platform::revocation::RevocationFigures{});
    const auto pair = [](uint64_t a, uint64_t b) {
      return std::to_string(a) + "/" + std::to_string(b);
    };
    std::printf("%9ld %8.1f %8.1f %8.0f %15s %15s %15s %15s %17s %7llu %23s %5llu\n", c.done, c.rss, c.peak, c.rate,
                pair(f.trust_gate_hits, f.trust_gate_misses).c_str(), pair(f.issuer_hits, f.issuer_misses).c_str(),
                pair(f.chain_hits, f.chain_misses).c_str(), pair(f.store_file_hits, f.store_file_misses).c_str(),
                pair(f.message_cert_hits, f.message_cert_misses).c_str(),
                static_cast<unsigned long long>(f.entries),
                (pair(r.cache.good, r.cache.unknown) + ", " + std::to_string(r.crl.good)).c_str(),
                static_cast<unsigned long long>(r.crl.fetches));
    std::fflush(stdout);
    checkpoints.push_back(c);
  };

  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
      std::uniform_int_distribution<long> any_signer(0, signers - 1);
      try {
        for (long k = next++; k < total && !failed; k = next++) {
          const long signer = random_order ? any_signer(random) : k % signers;
          if (const auto text = Verify(api.get(), settings, messages[static_cast<size_t>(signer)])) {
            std::fprintf(stderr, "signer %ld does not pass: %s\n", signer + 1, text->c_str());
            failed = true;
            return;
          }
          const long done = ++completed;
          if (done % interval == 0 || done == total) checkpoint(done);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "verification: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& th : pool) th.join();
  if (failed) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%ld verifications in %.1f s, %.0f per second; %d CRL downloads reached the front\n", total, seconds,
              static_cast<double>(total) / seconds, crl_front.crl_requests());

  // From the first checkpoint after twice as many verifications as signers.
  const auto warm = std::find_if(checkpoints.begin(), checkpoints.end(),
                                 [&](const Checkpoint& c) { return c.done >= 2L * signers; });
  if (warm == checkpoints.end() || warm == checkpoints.end() - 1) {
    std::printf("too few checkpoints after warm-up (twice as many verifications as signers) to judge the growth\n");
    return 0;
  }
  const Checkpoint& last = checkpoints.back();
  const double growth = (last.rss - warm->rss) / warm->rss;
  std::printf("resident set from %ld verifications (%.1f MiB) to %ld (%.1f MiB): %+.1f %%; peak %.1f MiB; "
              "bound < %.0f %%: %s\n",
              warm->done, warm->rss, last.done, last.rss, 100.0 * growth, last.peak, 100.0 * kGrowthBound,
              growth < kGrowthBound ? "within" : "NOT within");
  return 0;
}
