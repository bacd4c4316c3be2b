// Warm verifications per second of many signers of one CA, two ways, in one
// run, on two PKI mixes:
//   service  the real quelor-service /CONSOLE over loopback; each client on
//            its own connection keeps two verifications in flight (Submit
//            the next before it Collects the last), for the whole round;
//   loop     plain OpenSSL in this process on as many threads, each with a
//            library context of its own (OSSL_LIB_CTX_new), the trusted
//            root and the CA's CRL parsed once per thread into its store,
//            and the held OCSP answers parsed once per thread (d2i, the
//            basic response); per verification: Base64 decoding, d2i of the
//            message, SHA-256 of the content compared with the signed
//            content, CMS_verify (the signer's signature and signed
//            attributes), X509_verify_cert from the signer to the root with
//            the message's intermediate, then the signer's revocation:
//              CRL signers   X509_V_FLAG_CRL_CHECK against that CRL, within
//                            X509_verify_cert;
//              OCSP signers  X509_verify_cert without the CRL check, then
//                            the held answer: OCSP_cert_to_id (SHA-1) of the
//                            signer and its issuer from the validated path,
//                            OCSP_basic_verify against that issuer as the one
//                            trust anchor (a store made per verification,
//                            partial chain), OCSP_resp_find_status (good
//                            wanted) and OCSP_check_validity (5 minutes of
//                            slack) now.
//            It keeps nothing else from one verification to the next.
//
// The mixes, each with a PKI of its own from tests/pki/make_signers_pki.sh
// (12 signers by default), made at start in a temporary directory, and a
// service of its own:
//   p256  root, CA and signers ECDSA P-256, every signer judged by the CRL:
//         the OCSP responder is down (its front closes every connection
//         unanswered), so the service falls back to the CRL distribution
//         point the certificates name. One more signer, which the CRL lists
//         as revoked: before measuring, both columns must reject it.
//   rsa   root and CA RSA-2048, signers RSA-2048 but the last one, P-256;
//         the first seven twelfths of them (7 of 12) judged by the answers
//         of a stand-in OCSP responder, which answers good for them and
//         which the service holds in memory; the certificates of the others
//         name no OCSP responder, only the CRL. Two more signers: one whose
//         certificate names only the CRL, which lists it as revoked, and one
//         that the OCSP answers revoke and the CRL does not list; before
//         measuring, both columns must reject each (the loop the first by
//         its CRL check, the second by its OCSP status). The OCSP signers
//         and the one they revoke are verified first: once the service holds
//         the CA's CRL it judges by it any certificate of the CA it holds no
//         answer for. That the OCSP answers decided is checked: the service
//         asked the responder once for each and downloaded no CRL.
// The OCSP requests and CRL downloads that reach the fronts while measuring
// are printed. The service trusts the generated root only, has no
// revocation store file and keeps revocation answers in memory. Each client
// (and loop thread) takes the signers' messages in turn, starting at its
// own, so every signature is verified many times. Before measuring, every
// signer is verified once by both and the service gets a short warm-up from
// all clients.
//
// A round measures the service column and the loop column once each, the
// two taking turns at going first; the rates and service/loop are medians
// over the rounds, and so are p50 and p99 of the time per verification
// (from Submit to Collect, so it includes the wait behind the other
// verification in flight on the connection); max is the largest of all
// rounds. Compare figures within one run only: the host is shared.
//
// It also prints the CPU time per verification of each side: the service
// process's and its clients' (this process, while the service column runs),
// and the loop's. Those do not depend on how the host shares its CPUs among
// the service, the clients and everything else running, so loop/service
// there is the work the service saves per verification; the wall-clock
// service/loop above is what reaches the clients.
//
// The goals these figures track, reported per run and mix but never
// enforced: service >= 2 x loop at 16 clients, >= 3 x loop at 1 client, a
// p99 under 3 ms at 16 clients (two in flight per client), on both mixes;
// and on the RSA mix at most 250 us of the service's CPU per verification
// (printed for every client count measured).
//
// Usage: signers_bench [seconds per column and round, default 2]
//                      [client counts, default 1,16] [rounds, default 5]
//                      [signers, default 12] [mixes, default p256,rsa]
// The mixes run one after the other, in the order named.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "client/quelor_client.h"
#include "bench/cms_loop.h"
#include "support/revocation_front.h"
#include "support/service_process.h"
#include "support/signers_pki.h"

namespace {

using Clock = std::chrono::steady_clock;
using quelor::bench::Max;
using quelor::bench::Median;
using quelor::bench::Min;
using quelor::testing::SignersPki;

double g_seconds = 2.0;  // per column and round

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
  return sorted[i];
}

// What one thread of a column did: verifications finished (-1 on a
// failure, which ends the program) and, for the service, the milliseconds
// each took.
struct ThreadResult {
  long done = 0;
  std::vector<double> ms;
};

struct ColumnResult {
  double rate = 0;
  std::vector<double> ms;  // sorted
  long done = 0;           // verifications
  double own_cpu = 0;      // CPU seconds of this process (its clients, or the loop)
  double peer_cpu = 0;     // CPU seconds of the peer process (the service), when one is named
};

// User plus system CPU seconds of this process so far.
double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// User plus system CPU seconds of process pid so far (its /proc stat), 0 when
// it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Runs work(thread index, stop flag) on threads threads for stop_after.
// With peer set, the CPU that process spent meanwhile is taken too.
ColumnResult Run(int threads, std::chrono::duration<double> stop_after,
                 const std::function<ThreadResult(int, const std::atomic<bool>&)>& work, pid_t peer = -1) {
  const double own_before = OwnCpuSeconds();
  const double peer_before = peer > 0 ? ProcessCpuSeconds(peer) : 0;
  std::atomic<bool> stop{false};
  std::vector<ThreadResult> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { results[static_cast<size_t>(t)] = work(t, stop); });
  }
  std::this_thread::sleep_for(stop_after);
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ColumnResult column;
  column.own_cpu = OwnCpuSeconds() - own_before;
  if (peer > 0) column.peer_cpu = ProcessCpuSeconds(peer) - peer_before;
  long total = 0;
  for (ThreadResult& r : results) {
    if (r.done < 0) {
      std::fprintf(stderr, "a verification failed\n");
      std::exit(1);
    }
    total += r.done;
    column.ms.insert(column.ms.end(), r.ms.begin(), r.ms.end());
  }
  std::sort(column.ms.begin(), column.ms.end());
  column.rate = static_cast<double>(total) / elapsed;
  column.done = total;
  return column;
}

// --- Through the service ---------------------------------------------------

constexpr size_t kInFlight = 2;

// One client: verifications of signer first, first + 1, ... (cycling) with
// two in flight until stop, each timed from its Submit to its Collect.
ThreadResult ServiceWork(const SignersPki& pki, int signers, uint16_t port, int first,
                         const std::atomic<bool>& stop) {
  ThreadResult result;
  try {
    quelor::client::Options options;
    options.port = port;
    quelor::client::Client client(options);
    std::deque<Clock::time_point> submitted;
    auto collect = [&] {
      const auto reply = client.Collect();
      result.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - submitted.front()).count());
      submitted.pop_front();
      if (reply.raw != "OK") {
        std::fprintf(stderr, "service replied %s\n", reply.raw.c_str());
        return false;
      }
      ++result.done;
      return true;
    };
    for (int k = first; !stop.load(std::memory_order_relaxed); ++k) {
      submitted.push_back(Clock::now());
      client.Submit(pki.content(), pki.signature(k % signers + 1), SignersPki::kSigningDate);
      if (client.in_flight() >= kInFlight && !collect()) return {-1, {}};
    }
    while (client.in_flight() > 0) {
      if (!collect()) return {-1, {}};
    }
    client.Quit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client: %s\n", e.what());
    return {-1, {}};
  }
  return result;
}

// --- Plain OpenSSL in this process ---------------------------------------------

using quelor::bench::CertStackFree;
using quelor::bench::LoopContext;
using quelor::bench::StoreCtxFree;

struct OcspBasicFree {
  void operator()(OCSP_BASICRESP* b) const { OCSP_BASICRESP_free(b); }
};
struct OcspIdFree {
  void operator()(OCSP_CERTID* id) const { OCSP_CERTID_free(id); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, OcspBasicFree>;

// The basic response of a DER OCSP response that reports success; null
// otherwise.
OcspBasicPtr ParseOcsp(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
  if (resp == nullptr) return nullptr;
  OcspBasicPtr basic(OCSP_response_status(resp) == OCSP_RESPONSE_STATUS_SUCCESSFUL ? OCSP_response_get1_basic(resp)
                                                                                    : nullptr);
  OCSP_RESPONSE_free(resp);
  return basic;
}

// What each loop thread holds: its library context with the trusted root and
// the CA's CRL (LoopContext), SHA-1 for OCSP certificate ids, and the held
// OCSP answers of the signers judged by OCSP, parsed once (null for the
// others).
struct LoopThread {
  LoopThread(const std::string& root_pem, const std::string& crl_pem, const std::vector<std::string>& ocsp_der)
      : lc(root_pem, crl_pem), sha1(EVP_MD_fetch(lc.libctx, "SHA1", nullptr)) {
    for (const std::string& der : ocsp_der) {
      ocsp.push_back(der.empty() ? nullptr : ParseOcsp(der));
      if (!der.empty() && !ocsp.back()) {
        std::fprintf(stderr, "a held OCSP response does not parse\n");
        std::exit(1);
      }
    }
  }
  ~LoopThread() { EVP_MD_free(sha1); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  LoopContext lc;
  EVP_MD* sha1;
  std::vector<OcspBasicPtr> ocsp;  // by signer - 1
};

// How one loop verification ended: passed, or the step that failed, with
// the path validation's error and the OCSP status where they were reached.
struct LoopOutcome {
  bool passed = false;
  const char* failed = nullptr;
  int path_error = X509_V_OK;
  int ocsp_status = -1;
};

// One verification of the Base64 signature over content, signer's
// revocation judged by the held OCSP answer ocsp when given, by the CRL
// otherwise.
LoopOutcome LoopVerify(const std::string& content, const std::string& signature, const LoopThread& th,
                       OCSP_BASICRESP* ocsp) {
  LoopOutcome out;
  const LoopContext& lc = th.lc;
  // Base64 text -> DER -> message; its content (the SHA-256 of content),
  // signature, signed attributes and message digest. The path is validated
  // once, below.
  quelor::bench::CmsPtr cms = quelor::bench::DecodeBase64Message(signature, lc.libctx);
  if (!cms) return out.failed = "decoding", out;
  quelor::bench::SignerStackPtr signers;
  X509* signer = quelor::bench::VerifiedSigner(cms.get(), content, lc.sha256, &signers);
  if (signer == nullptr) return out.failed = "the signature", out;

  // The path to the root, the message's intermediate as untrusted; for a
  // signer of the CRL, checked against it (at the current time: the CRL was
  // issued today, after the signing day, and is not valid before it; every
  // certificate is valid on both days).
  std::unique_ptr<STACK_OF(X509), CertStackFree> certs(CMS_get1_certs(cms.get()));
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new_ex(lc.libctx, nullptr));
  if (!ctx || X509_STORE_CTX_init(ctx.get(), lc.store, signer, certs.get()) != 1) {
    return out.failed = "path set-up", out;
  }
  if (ocsp != nullptr) X509_VERIFY_PARAM_clear_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_CRL_CHECK);
  const int verified = X509_verify_cert(ctx.get());
  out.path_error = X509_STORE_CTX_get_error(ctx.get());
  if (verified != 1) return out.failed = "path validation", out;
  if (ocsp == nullptr) return out.passed = true, out;

  // The held answer: signed by the signer's issuer or a responder it
  // certified (the issuer its one trust anchor), naming the signer good,
  // within its update window now.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  X509* issuer = sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : nullptr;
  std::unique_ptr<X509_STORE, StoreFree> anchor(X509_STORE_new());
  if (issuer == nullptr || !anchor || X509_STORE_add_cert(anchor.get(), issuer) != 1 ||
      X509_STORE_set_flags(anchor.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return out.failed = "OCSP set-up", out;
  }
  std::unique_ptr<OCSP_CERTID, OcspIdFree> id(OCSP_cert_to_id(th.sha1, signer, issuer));
  if (!id) return out.failed = "OCSP certificate id", out;
  if (OCSP_basic_verify(ocsp, certs.get(), anchor.get(), 0) != 1) return out.failed = "OCSP signature", out;
  int reason = -1;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  if (OCSP_resp_find_status(ocsp, id.get(), &out.ocsp_status, &reason, &revoked_at, &this_update, &next_update) !=
      1) {
    return out.failed = "OCSP: signer not named", out;
  }
  if (OCSP_check_validity(this_update, next_update, 300, -1) != 1) return out.failed = "OCSP update window", out;
  if (out.ocsp_status != V_OCSP_CERTSTATUS_GOOD) return out.failed = "OCSP status", out;
  return out.passed = true, out;
}

struct LoopInput {
  const SignersPki* pki;
  int signers;  // the good ones, 1 ... signers
  std::string root_pem, crl_pem;
  std::vector<std::string> ocsp_der;  // by signer - 1: the held OCSP answer, empty for the CRL's signers
};

OCSP_BASICRESP* HeldOcsp(const LoopThread& th, int signer) { return th.ocsp.at(static_cast<size_t>(signer - 1)).get(); }

ThreadResult LoopWork(const LoopInput& in, int first, const std::atomic<bool>& stop) {
  const LoopThread th(in.root_pem, in.crl_pem, in.ocsp_der);
  ThreadResult result;
  for (int k = first; !stop.load(std::memory_order_relaxed); ++k) {
    const int signer = k % in.signers + 1;
    const LoopOutcome out = LoopVerify(in.pki->content(), in.pki->signature(signer), th, HeldOcsp(th, signer));
    if (!out.passed) {
      std::fprintf(stderr, "loop, signer %d: %s fails (%s)\n", signer, out.failed,
                   X509_verify_cert_error_string(out.path_error));
      ERR_print_errors_fp(stderr);
      return {-1, {}};
    }
    ++result.done;
  }
  return result;
}

// The OCSP response for signer i that the responder behind port answers to
// a request naming it (no nonce), fetched over HTTP; empty on any failure.
std::string FetchOcsp(const SignersPki& pki, int i, uint16_t port) {
  const std::string signer_pem = ReadFile(pki.Path("signer-" + std::to_string(i) + ".pem"));
  const std::string int_pem = ReadFile(pki.Path("int.pem"));
  auto parse = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
  };
  X509* signer = parse(signer_pem);
  X509* issuer = parse(int_pem);
  OCSP_REQUEST* req = OCSP_REQUEST_new();
  OCSP_CERTID* id = signer != nullptr && issuer != nullptr ? OCSP_cert_to_id(nullptr, signer, issuer) : nullptr;
  std::string der;
  if (req != nullptr && id != nullptr && OCSP_request_add0_id(req, id) != nullptr) {
    id = nullptr;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    BIO* conn = BIO_new_connect(host.c_str());
    OCSP_RESPONSE* resp = conn != nullptr && BIO_do_connect(conn) == 1 ? OCSP_sendreq_bio(conn, "/", req) : nullptr;
    unsigned char* out = nullptr;
    const int len = resp != nullptr ? i2d_OCSP_RESPONSE(resp, &out) : -1;
    if (len > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    OCSP_RESPONSE_free(resp);
    BIO_free_all(conn);
  }
  OCSP_CERTID_free(id);
  OCSP_REQUEST_free(req);
  X509_free(signer);
  X509_free(issuer);
  return der;
}

const char* Met(bool met) { return met ? "met" : "NOT met"; }

// The two PKI mixes.
struct Mix {
  const char* name;  // as the mixes argument names it
  bool rsa;
};
constexpr Mix kMixes[] = {{"p256", false}, {"rsa", true}};

struct Settings {
  std::vector<int> client_counts;
  int rounds;
  int signers;  // good ones
};

// The service's reply and the loop's outcome for a signer both must reject
// before measuring; false, printed, when either passes it or the loop
// rejects it for another reason than its revocation.
bool RejectsRevoked(const SignersPki& pki, quelor::client::Client& client, const LoopThread& th, int signer,
                    bool by_ocsp) {
  const std::string reply = client.Verify(pki.content(), pki.signature(signer), SignersPki::kSigningDate).raw;
  const LoopOutcome out = LoopVerify(pki.content(), pki.signature(signer), th, HeldOcsp(th, signer));
  ERR_clear_error();
  const bool loop_rejects = by_ocsp ? out.path_error == X509_V_OK && out.ocsp_status == V_OCSP_CERTSTATUS_REVOKED
                                    : out.path_error == X509_V_ERR_CERT_REVOKED;
  const std::string loop_says = by_ocsp ? (out.ocsp_status >= 0 ? std::string("OCSP status ") +
                                                                      OCSP_cert_status_str(out.ocsp_status)
                                                                : std::string(out.failed ? out.failed : "passes"))
                                        : X509_verify_cert_error_string(out.path_error);
  std::printf("the signer revoked by %s (%d): the service answers %s, the loop %s\n",
              by_ocsp ? "its OCSP answer" : "the CRL", signer, reply.c_str(), loop_says.c_str());
  return reply != "OK" && !out.passed && loop_rejects;
}

// Makes the mix's PKI and service, checks both columns, measures and prints.
// False when the set-up does not verify as it should.
bool RunMix(const Mix& mix, const Settings& settings) {
  const int signers = settings.signers;
  const int rounds = settings.rounds;
  // The P-256 mix: every signer judged by the CRL (the OCSP responder down),
  // one more revoked in the CRL. The RSA mix: the first seven twelfths by
  // OCSP answers, the others' certificates naming no OCSP responder, the
  // last good one P-256; then one signer the CRL revokes, and one the CRL
  // does not list but the OCSP answers revoke.
  SignersPki::Options pki_options;
  int by_ocsp = 0;  // signers 1 ... by_ocsp are judged by OCSP answers
  int crl_revoked = signers + 1, ocsp_revoked = 0;
  if (!mix.rsa) {
    pki_options.signers = signers + 1;
    pki_options.revoked = 1;
  } else {
    by_ocsp = std::max(1, (7 * signers + 6) / 12);
    ocsp_revoked = signers + 2;
    pki_options.signers = signers + 2;
    pki_options.revoked = 2;
    pki_options.rsa = true;
    pki_options.p256_signers = {signers};
    for (int i = by_ocsp + 1; i <= signers + 1; ++i) pki_options.crl_only.push_back(i);
    pki_options.revoked_after_crl = {ocsp_revoked};
  }
  SignersPki pki(pki_options);
  auto judged_by_ocsp = [&](int i) { return mix.rsa && pki.names_ocsp(i); };
  std::string error;
  if (!pki.Start(&error)) {
    std::fprintf(stderr, "PKI: %s\n", error.c_str());
    return false;
  }
  // In the P-256 mix the OCSP responder is down; the CRL decides.
  if (!mix.rsa && !pki.ocsp().SetMode(quelor::testing::RevocationFront::Mode::kClose, &error)) {
    std::fprintf(stderr, "OCSP front: %s\n", error.c_str());
    return false;
  }

  quelor::testing::ServiceOptions options;
  options.env = pki.ServiceEnv();
  options.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", "");
  quelor::testing::ServiceProcess service(options);
  if (!service.Start()) {
    std::fprintf(stderr, "service: %s\n", service.error().c_str());
    return false;
  }
  const uint16_t port = service.port();

  // The loop's OCSP answers, fetched once from the responder.
  LoopInput loop{&pki, signers, ReadFile(pki.Path("root.pem")), ReadFile(pki.Path("int.crl.pem")), {}};
  loop.ocsp_der.resize(static_cast<size_t>(pki.signers()));
  for (int i = 1; i <= pki.signers(); ++i) {
    if (!judged_by_ocsp(i)) continue;
    loop.ocsp_der[static_cast<size_t>(i - 1)] = FetchOcsp(pki, i, pki.ocsp().port());
    if (loop.ocsp_der[static_cast<size_t>(i - 1)].empty()) {
      std::fprintf(stderr, "no OCSP response for signer %d\n", i);
      ERR_print_errors_fp(stderr);
      return false;
    }
  }
  pki.ocsp().Reset();
  {
    // Every signer once through each, which also fills the service's
    // revocation cache. Those of OCSP answers and the one they revoke come
    // first: once the service holds the CA's CRL it judges by it every
    // certificate of the CA it holds no answer for, OCSP responder named or
    // not, and that CRL does not list the signer the OCSP answers revoke.
    const LoopThread th(loop.root_pem, loop.crl_pem, loop.ocsp_der);
    quelor::client::Options o;
    o.port = port;
    o.read_timeout = std::chrono::seconds(60);
    quelor::client::Client client(o);
    auto both_pass = [&](int first, int last) {
      for (int i = first; i <= last; ++i) {
        const std::string reply = client.Verify(pki.content(), pki.signature(i), SignersPki::kSigningDate).raw;
        if (reply != "OK") {
          std::fprintf(stderr, "the service answers %s for signer %d\n", reply.c_str(), i);
          return false;
        }
        const LoopOutcome out = LoopVerify(pki.content(), pki.signature(i), th, HeldOcsp(th, i));
        if (!out.passed) {
          std::fprintf(stderr, "the in-process loop does not pass signer %d: %s fails (%s)\n", i, out.failed,
                       X509_verify_cert_error_string(out.path_error));
          ERR_print_errors_fp(stderr);
          return false;
        }
      }
      return true;
    };
    if (!both_pass(1, by_ocsp)) return false;
    if (ocsp_revoked > 0) {
      bool rejected = RejectsRevoked(pki, client, th, ocsp_revoked, true);
      // The service asked the responder for each of them and fetched no CRL,
      // and the CRL does not list the revoked one: OCSP answers decided.
      const int asked = pki.ocsp().ocsp_requests(), downloads = pki.crl().crl_requests();
      const LoopThread crl_only(loop.root_pem, loop.crl_pem, std::vector<std::string>(loop.ocsp_der.size()));
      const bool crl_passes = LoopVerify(pki.content(), pki.signature(ocsp_revoked), crl_only, nullptr).passed;
      ERR_clear_error();
      std::printf("  for these %d signers the service asked the OCSP responder %d times and downloaded %d CRLs;\n"
                  "  by the CRL alone the loop %s the revoked one\n",
                  by_ocsp + 1, asked, downloads, crl_passes ? "passes" : "rejects");
      if (!rejected || asked != by_ocsp + 1 || downloads != 0 || !crl_passes) {
        std::fprintf(stderr, "the signer the OCSP answers revoke is not rejected by its OCSP answer\n");
        return false;
      }
    }
    if (!both_pass(by_ocsp + 1, signers)) return false;
    if (!RejectsRevoked(pki, client, th, crl_revoked, false)) {
      std::fprintf(stderr, "the signer the CRL revokes is not rejected\n");
      return false;
    }
    client.Quit();
  }
  const int most_clients = *std::max_element(settings.client_counts.begin(), settings.client_counts.end());
  Run(most_clients, std::chrono::milliseconds(500),
      [&](int t, const std::atomic<bool>& stop) { return ServiceWork(pki, signers, port, t, stop); });
  const int warm_ocsp = pki.ocsp().ocsp_requests(), warm_crl = pki.crl().crl_requests();
  pki.ocsp().Reset();
  pki.crl().Reset();

  if (!mix.rsa) {
    std::printf("P-256 mix: warm verifications per second of %d signers of one CA (P-256), revocation by its CRL "
                "(OCSP responder down);\n",
                signers);
  } else {
    std::printf("RSA mix: warm verifications per second of %d signers of one CA (root and CA RSA-2048; signers %d "
                "RSA-2048, 1 P-256),\nrevocation of %d by OCSP answers held in memory, of %d by the CRL (their "
                "certificates name no OCSP responder);\n",
                signers, signers - 1, by_ocsp, signers - by_ocsp);
  }
  std::printf("median of %d rounds of %.1f s per column, the two columns taking turns at going first; "
              "%u hardware threads; PKI made in %.2f s\n",
              rounds, g_seconds, std::thread::hardware_concurrency(),
              static_cast<double>(pki.make_time().count()) / 1000.0);
  std::printf("warming up, %d OCSP requests (%s) and %d CRL downloads reached the fronts\n", warm_ocsp,
              mix.rsa ? "answered" : "left unanswered", warm_crl);
  std::printf("  service  the service, each client with %zu verifications in flight\n", kInFlight);
  if (!mix.rsa) {
    std::printf("  loop     plain OpenSSL on as many threads: a library context per thread, CMS_verify and\n"
                "           X509_verify_cert with the CRL per verification, nothing kept between verifications\n");
  } else {
    std::printf("  loop     plain OpenSSL on as many threads: a library context per thread, CMS_verify and\n"
                "           X509_verify_cert per verification, with the CRL for the CRL's signers; for the others\n"
                "           OCSP_basic_verify, OCSP_resp_find_status and OCSP_check_validity of the held answer\n"
                "           (parsed once per thread); nothing kept between verifications\n");
  }
  std::printf("  p50/p99  medians over the rounds of the service's time per verification, Submit to Collect;\n"
              "           max the largest of all rounds\n");
  std::printf("%7s %9s %9s %12s %16s %8s %8s %8s\n", "clients", "service", "loop", "service/loop",
              "(rounds)", "p50 ms", "p99 ms", "max ms");

  struct Row {
    int clients;
    double ratio, p99;
  };
  std::vector<Row> rows;
  struct CpuRow {
    int clients;
    double service, client, loop;
  };
  std::vector<CpuRow> cpu_rows;
  for (int clients : settings.client_counts) {
    std::vector<double> s, l, r, p50, p99;
    std::vector<double> service_us, client_us, loop_us;  // CPU per verification
    double most = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto service_column = [&] {
        const ColumnResult c =
            Run(clients, std::chrono::duration<double>(g_seconds),
                [&](int t, const std::atomic<bool>& stop) { return ServiceWork(pki, signers, port, t, stop); },
                service.pid());
        s.push_back(c.rate);
        if (c.done > 0) {
          service_us.push_back(c.peer_cpu * 1e6 / static_cast<double>(c.done));
          client_us.push_back(c.own_cpu * 1e6 / static_cast<double>(c.done));
        }
        p50.push_back(Percentile(c.ms, 0.5));
        p99.push_back(Percentile(c.ms, 0.99));
        most = std::max(most, c.ms.empty() ? 0.0 : c.ms.back());
      };
      const auto loop_column = [&] {
        const ColumnResult c = Run(clients, std::chrono::duration<double>(g_seconds),
                                   [&](int t, const std::atomic<bool>& stop) { return LoopWork(loop, t, stop); });
        l.push_back(c.rate);
        if (c.done > 0) loop_us.push_back(c.own_cpu * 1e6 / static_cast<double>(c.done));
      };
      if (round % 2 == 0) {
        service_column();
        loop_column();
      } else {
        loop_column();
        service_column();
      }
      r.push_back(s.back() / l.back());
      if (std::getenv("SIGNERS_BENCH_ROUNDS") != nullptr) {
        std::printf("%7d round %d: service %.0f, loop %.0f, service/loop %.3f, p99 %.2f ms\n", clients, round + 1,
                    s.back(), l.back(), r.back(), p99.back());
      }
    }
    char range[32];
    std::snprintf(range, sizeof range, "%.3f-%.3f", Min(r), Max(r));
    std::printf("%7d %9.0f %9.0f %12.3f %16s %8.2f %8.2f %8.2f\n", clients, Median(s), Median(l), Median(r), range,
                Median(p50), Median(p99), most);
    cpu_rows.push_back({clients, Median(service_us), Median(client_us), Median(loop_us)});
    std::fflush(stdout);
    rows.push_back({clients, Median(r), Median(p99)});
  }
  // CPU time per verification does not depend on how the host shares its
  // CPUs: it tells the work each column does from the wall-clock rates, which
  // at many clients also carry the clients' own CPU and the wakeups.
  std::printf("CPU microseconds per verification (medians over the rounds; user + system):\n"
              "%7s %9s %9s %9s %14s\n",
              "clients", "service", "clients", "loop", "loop/service");
  for (const CpuRow& row : cpu_rows) {
    std::printf("%7d %9.1f %9.1f %9.1f %14.3f\n", row.clients, row.service, row.client, row.loop,
                row.service > 0 ? row.loop / row.service : 0.0);
  }
  std::printf("while measuring, %d OCSP requests and %d CRL downloads reached the fronts\n",
              pki.ocsp().ocsp_requests(), pki.crl().crl_requests());

  // The goals, as far as this run measured the client counts they name.
  const char* tag = mix.rsa ? "RSA mix" : "P-256 mix";
  for (const Row& row : rows) {
    if (row.clients == 16) {
      std::printf("goal (%s) at 16 clients: service/loop %.3f >= 2 %s; p99 %.2f ms < 3 ms %s\n", tag, row.ratio,
                  Met(row.ratio >= 2.0), row.p99, Met(row.p99 < 3.0));
    } else if (row.clients == 1) {
      std::printf("goal (%s) at 1 client: service/loop %.3f >= 3 %s\n", tag, row.ratio, Met(row.ratio >= 3.0));
    }
  }
  if (mix.rsa) {
    for (const CpuRow& row : cpu_rows) {
      std::printf("goal (%s) at %d client%s: service CPU %.1f us per verification <= 250 us %s\n", tag, row.clients,
                  row.clients == 1 ? "" : "s", row.service, Met(row.service <= 250.0));
    }
  }

  service.Stop();
  const auto status = service.Wait(std::chrono::milliseconds(20000));
  if (!status || !status->exited || status->code != 0) {
    std::fprintf(stderr, "the service did not end well: %s\n", status ? status->ToString().c_str() : "still running");
    service.Kill();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (g_seconds <= 0) g_seconds = 2.0;
  Settings settings;
  settings.client_counts = {1, 16};
  if (argc > 2) {
    settings.client_counts = quelor::bench::CountList(argv[2]);
    if (settings.client_counts.empty()) settings.client_counts = {1, 16};
  }
  settings.rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  settings.signers = argc > 4 ? std::max(1, std::atoi(argv[4])) : 12;
  // The mixes named, in the order named; both unless named.
  std::vector<const Mix*> mixes;
  const std::string named = std::string(argc > 5 ? argv[5] : "p256,rsa") + ",";
  for (size_t at = 0, comma; (comma = named.find(',', at)) != std::string::npos; at = comma + 1) {
    const std::string name = named.substr(at, comma - at);
    const Mix* mix = nullptr;
    for (const Mix& m : kMixes) {
      if (name == m.name) mix = &m;
    }
    if (mix == nullptr) {
      mixes.clear();
      break;
    }
    mixes.push_back(mix);
  }
  if (mixes.empty()) {
    std::fprintf(stderr, "mixes: p256, rsa or p256,rsa\n");
    return 64;
  }
  for (size_t m = 0; m < mixes.size(); ++m) {
    if (m > 0) std::printf("\n");
    if (!RunMix(*mixes[m], settings)) return 1;
    std::fflush(stdout);
  }
  return 0;
}
