// Warm verifications on one thread through the service's own verifier
// (tCryptography::VerifySignature over the OpenSSL CryptoApi, configured as
// the service configures it), for a profiler to look at: it prints the wall
// and CPU time per verification of the measured loop, and nothing else is
// done while that loop runs.
//
// The PKI is signers_bench's (tests/support/signers_pki.h, 12 signers by
// default), on one of its two mixes:
//   p256  every key ECDSA P-256; the OCSP responder is down (its front
//         closes every connection), so every signer is judged by the CA's
//         CRL, downloaded once;
//   rsa   root, CA and signers RSA-2048 but the last signer, P-256; the
//         first seven twelfths of the signers judged by the responder's
//         answers, which the revocation service then holds in memory, the
//         others' certificates naming only the CRL.
// Before measuring, every signer is verified once (the OCSP ones first, as
// signers_bench does: once the CA's CRL is held it decides for any signer
// without an answer), each must pass, and then the warm-up verifications
// run. The measured loop takes the signers in turn.
//
// Under callgrind, collect the measured loop alone:
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*MeasuredLoop*' build/bin/warm_profile 2000 rsa
// (one command line)
// Every cost callgrind reports is then that of the loop's verifications
// (divide by the count printed).
//
// Usage: warm_profile [verifications, default 2000] [mix: p256 or rsa,
//                     default p256] [warm-up verifications, default 200]
//                     [signers, default 12]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"
#include "support/revocation_front.h"
#include "support/signers_pki.h"
#include "verify/cryptography.h"

namespace {

using quelor::testing::SignersPki;

struct Verifier {
  quelor::platform::CryptoApi* api;
  quelor::verify::VerifierSettings settings;
  const SignersPki* pki;
};

// One verification of signer i, as the service runs one; its result text.
std::string Verify(const Verifier& in, int i) {
  quelor::verify::tCryptography v(in.api, in.settings);
  v.fContent = in.pki->content();
  v.fSignature = in.pki->signature(i);
  v.fSigningDate = SignersPki::kSigningDate;
  const bool passed = v.VerifySignature();
  v.Release();
  return passed ? std::string() : (v.fResultText.empty() ? std::string("(no result text)") : v.fResultText);
}

double ThreadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The loop a profiler collects (by this name): count verifications, the
// signers in turn. False when one does not pass.
__attribute__((noinline)) bool MeasuredLoop(const Verifier& in, int signers, long count) {
  for (long k = 0; k < count; ++k) {
    if (!Verify(in, static_cast<int>(k % signers) + 1).empty()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::max(1L, std::atol(argv[1])) : 2000;
  const std::string mix = argc > 2 ? argv[2] : "p256";
  const long warm_up = argc > 3 ? std::max(0L, std::atol(argv[3])) : 200;
  const int signers = argc > 4 ? std::max(1, std::atoi(argv[4])) : 12;
  if (mix != "p256" && mix != "rsa") {
    std::fprintf(stderr, "mix: p256 or rsa\n");
    return 2;
  }
  const bool rsa = mix == "rsa";

  SignersPki::Options options;
  options.signers = signers;
  int by_ocsp = 0;
  if (rsa) {
    by_ocsp = std::max(1, (7 * signers + 6) / 12);
    options.rsa = true;
    options.p256_signers = {signers};
    for (int i = by_ocsp + 1; i <= signers; ++i) options.crl_only.push_back(i);
  }
  SignersPki pki(options);
  std::string error;
  if (!pki.Start(&error)) {
    std::fprintf(stderr, "PKI: %s\n", error.c_str());
    return 1;
  }
  if (!rsa && !pki.ocsp().SetMode(quelor::testing::RevocationFront::Mode::kClose, &error)) {
    std::fprintf(stderr, "OCSP front: %s\n", error.c_str());
    return 1;
  }

  // As the service configures it from pki.ServiceEnv(), revocation answers
  // kept in memory only.
  quelor::platform::OpenSslConfig config;
  config.files = quelor::platform::DefaultFileSystem();
  config.trust_file = pki.Path("root.pem");
  config.trust_dir = pki.Path("certs");
  config.revocation_store = pki.Path("no-store.sto");
  const std::unique_ptr<quelor::platform::CryptoApi> api = quelor::platform::NewOpenSslCryptoApi(config);
  Verifier in{api.get(), {}, &pki};
  in.settings.revocation_store = pki.Path("no-store.sto");

  for (int i = 1; i <= signers; ++i) {
    const std::string text = Verify(in, i);
    if (!text.empty()) {
      std::fprintf(stderr, "signer %d does not pass: %s\n", i, text.c_str());
      return 1;
    }
  }
  const int ocsp_asked = pki.ocsp().ocsp_requests(), crl_downloads = pki.crl().crl_requests();
  // The warm-up, not by MeasuredLoop: a profiler collecting that alone
  // leaves it out.
  for (long k = 0; k < warm_up; ++k) {
    const std::string text = Verify(in, static_cast<int>(k % signers) + 1);
    if (!text.empty()) {
      std::fprintf(stderr, "warm-up: %s\n", text.c_str());
      return 1;
    }
  }
  pki.ocsp().Reset();
  pki.crl().Reset();

  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuSeconds();
  if (!MeasuredLoop(in, signers, count)) {
    std::fprintf(stderr, "a measured verification does not pass\n");
    return 1;
  }
  const double cpu = ThreadCpuSeconds() - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s mix, %d signers of one CA: %d OCSP requests and %d CRL downloads reached the fronts\n"
              "while every signer first passed; %ld warm-up verifications, then %ld measured on one thread:\n"
              "%.1f us wall, %.1f us CPU per verification; %d OCSP requests and %d CRL downloads reached the\n"
              "fronts while measuring\n",
              mix.c_str(), signers, ocsp_asked, crl_downloads, warm_up, count, 1e6 * wall / static_cast<double>(count),
              1e6 * cpu / static_cast<double>(count), pki.ocsp().ocsp_requests(), pki.crl().crl_requests());
  return 0;
}
