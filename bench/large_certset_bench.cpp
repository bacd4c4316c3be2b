// What a verification costs when its message carries thousands of
// certificates besides the signer's: the time from handing over the fields
// to the verdict, per count of extra certificates, through the real service
// over loopback and through the service's own verifier in this process.
//
// The PKI is made at start with OpenSSL calls (tests/support/made_pki.h): a
// root, a signer under it (EC P-256) naming no revocation source, and a CRL
// of the root listing nothing, in the revocation store file, so the store
// file decides revocation and a plain message verifies "OK". The extra
// certificates are self-signed fillers of one key, made once; each message
// signs the SHA-256 of one content text and carries the signer and the
// first n fillers (support/large_certset.h). Nothing is fetched: the
// verifications stay in this process and on loopback.
//
// The default counts start with 999: the signer and 999 more is the most
// the service's default bound (QUELOR_MAX_MESSAGE_CERTIFICATES) lets through,
// the slowest message it still decodes.
//
// For each count it prints the message's DER size and, per column, the
// median over the repetitions of one verification's wall time (DATA sent to
// TURN answered) and the reply. Columns: `service` (this build's
// quelor-service), `baseline` (the executable given with --baseline or in
// QUELOR_BASELINE_SERVICE, for example a build of an earlier revision;
// measured in the same run, one verification after the other with
// `service`), `pipeline` (the verifier in
// this process, no transfer).
//
// Usage: large_certset_bench [--baseline PATH] [counts, default
//                             999,1000,3000,10000,30000] [repetitions, default 3]
//                            [columns, default service,baseline,pipeline]
#include <openssl/err.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/in_process_verify.h"
#include "client/quelor_client.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"
#include "stats.h"
#include "support/large_certset.h"
#include "support/made_pki.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "verify/cryptography.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace madepki = quelor::madepki;

const char kSigningDate[] = "3240131";  // 31 January 2024: every certificate is valid then
const char kContent[] = "The content text every message signs the SHA-256 of.\n";

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figure {
  double ms = 0;
  std::string reply;
};

// One verification through a running service on a fresh connection.
Figure ServiceVerify(uint16_t port, const std::string& signature) {
  Figure f;
  try {
    quelor::client::Options options;
    options.port = port;
    options.read_timeout = std::chrono::milliseconds(120000);
    quelor::client::Client client(options);
    const auto start = Clock::now();
    f.reply = client.VerifyRaw(kContent, signature, kSigningDate);
    f.ms = MsSince(start);
    client.Quit();
  } catch (const std::exception& e) {
    f.reply = std::string("client: ") + e.what();
  }
  return f;
}

// One verification through the verifier in this process.
Figure PipelineVerify(quelor::platform::CryptoApi* api, const quelor::verify::VerifierSettings& settings,
                      const std::string& signature) {
  Figure f;
  const auto start = Clock::now();
  const quelor::bench::InProcessVerdict verdict =
      quelor::bench::VerifyInProcess(api, settings, kContent, signature, kSigningDate);
  f.ms = MsSince(start);
  f.reply = verdict.passed ? "OK" : "-1^" + verdict.result_text;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline = quelor::bench::BaselineService();
  std::vector<const char*> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::vector<int> counts = quelor::bench::CountList(rest.size() > 0 ? rest[0] : "999,1000,3000,10000,30000");
  const int repetitions = rest.size() > 1 ? std::max(1, std::atoi(rest[1])) : 3;
  const std::string columns = rest.size() > 2 ? rest[2] : "service,baseline,pipeline";
  const bool want_service = columns.find("service") != std::string::npos;
  const bool want_baseline = !baseline.empty() && columns.find("baseline") != std::string::npos;
  const bool want_pipeline = columns.find("pipeline") != std::string::npos;
  if (counts.empty()) {
    std::fprintf(stderr, "usage: large_certset_bench [--baseline PATH] [counts] [repetitions] [columns]\n");
    return 2;
  }

  quelor::testing::TempDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    return 1;
  }
  std::filesystem::create_directory(dir / "certs");

  madepki::KeyPtr root_key = madepki::NewKey(), signer_key = madepki::NewKey();
  madepki::X509Ptr root = madepki::MakeCert(madepki::CaSpec("Large Certificate Set Root"), root_key.get(), nullptr,
                                            nullptr);
  madepki::X509Ptr signer =
      root ? madepki::MakeCert(madepki::SignerSpec("Large Certificate Set Signer"), signer_key.get(), root.get(),
                               root_key.get())
           : nullptr;
  const time_t now = time(nullptr);
  madepki::CrlPtr crl = root ? madepki::MakeCrl(root.get(), root_key.get(), now - 3600, now + 20L * 365 * 86400)
                             : nullptr;
  if (!signer || !crl || !WriteFile(dir / "root.pem", madepki::Pem(root.get())) ||
      !WriteFile(dir / "crlstore.sto", madepki::Pem(crl.get()))) {
    std::fprintf(stderr, "cannot make the PKI\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  int most = 0;
  for (int n : counts) most = std::max(most, n);
  const auto make_start = Clock::now();
  const std::vector<madepki::X509Ptr> fillers = madepki::MakeFillerCerts(most);
  if (fillers.size() != static_cast<size_t>(most)) {
    std::fprintf(stderr, "cannot make the filler certificates\n");
    return 1;
  }
  std::printf("made %d filler certificates in %.1f s\n", most, MsSince(make_start) / 1000);

  auto start_service = [&](const std::string& executable, const std::string& name,
                           std::unique_ptr<quelor::testing::ServiceProcess>* out) {
    quelor::testing::ServiceOptions options;
    options.executable = executable;
    options.env = {{"SSL_CERT_FILE", dir / "root.pem"},
                   {"SSL_CERT_DIR", dir / "certs"},
                   {"QUELOR_REPORT_DIR", dir / ("reports-" + name)},
                   {"QUELOR_REVOCATION_STORE", dir / "crlstore.sto"}};
    *out = std::make_unique<quelor::testing::ServiceProcess>(options);
    if (!(*out)->Start()) {
      std::fprintf(stderr, "cannot start %s: %s\n", executable.empty() ? "the service" : executable.c_str(),
                   (*out)->error().c_str());
      return false;
    }
    return true;
  };
  std::unique_ptr<quelor::testing::ServiceProcess> service, base;
  if (want_service && !start_service("", "service", &service)) return 1;
  if (want_baseline && !start_service(baseline, "baseline", &base)) return 1;

  quelor::platform::OpenSslConfig config;
  config.files = quelor::platform::DefaultFileSystem();
  config.trust_file = dir / "root.pem";
  config.trust_dir = dir / "certs";
  config.revocation_store = dir / "crlstore.sto";
  const std::unique_ptr<quelor::platform::CryptoApi> api = quelor::platform::NewOpenSslCryptoApi(config);
  quelor::verify::VerifierSettings settings;
  settings.revocation_store = dir / "crlstore.sto";

  // A plain message first: the setup must verify.
  const std::string plain = madepki::Base64(
      madepki::SignDerCarrying(signer.get(), signer_key.get(), fillers, 0, madepki::Sha256(kContent)));
  const Figure check = PipelineVerify(api.get(), settings, plain);
  if (check.reply != "OK") {
    std::fprintf(stderr, "the plain message does not verify: %s\n", check.reply.c_str());
    return 1;
  }

  std::printf("%-8s %-10s", "extra", "DER bytes");
  if (service) std::printf(" %-44s", "service ms (reply)");
  if (base) std::printf(" %-44s", "baseline ms (reply)");
  if (want_pipeline) std::printf(" %-44s", "pipeline ms (reply)");
  std::printf("\n");
  for (int n : counts) {
    const std::string der =
        madepki::SignDerCarrying(signer.get(), signer_key.get(), fillers, static_cast<size_t>(n),
                                 madepki::Sha256(kContent));
    if (der.empty()) {
      std::fprintf(stderr, "cannot sign a message with %d certificates\n", n);
      return 1;
    }
    const std::string signature = madepki::Base64(der);
    std::vector<double> service_ms, base_ms, pipeline_ms;
    std::string service_reply, base_reply, pipeline_reply;
    for (int r = 0; r < repetitions; ++r) {
      if (service) {
        const Figure f = ServiceVerify(service->port(), signature);
        service_ms.push_back(f.ms);
        service_reply = f.reply;
      }
      if (base) {
        const Figure f = ServiceVerify(base->port(), signature);
        base_ms.push_back(f.ms);
        base_reply = f.reply;
      }
      if (want_pipeline) {
        const Figure f = PipelineVerify(api.get(), settings, signature);
        pipeline_ms.push_back(f.ms);
        pipeline_reply = f.reply;
      }
    }
    auto cell = [](const std::vector<double>& ms, const std::string& reply) {
      char text[256];
      std::snprintf(text, sizeof text, "%9.1f (%.32s)", quelor::bench::Median(ms), reply.c_str());
      std::printf(" %-44s", text);
    };
    std::printf("%-8d %-10zu", n, der.size());
    if (service) cell(service_ms, service_reply);
    if (base) cell(base_ms, base_reply);
    if (want_pipeline) cell(pipeline_ms, pipeline_reply);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
