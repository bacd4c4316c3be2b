// Warm verifications per second of many signers of one CA, two ways, in one
// run, with the CRL deciding revocation:
//   service  the real quelor-service /CONSOLE over loopback; each client on
//            its own connection keeps two verifications in flight (Submit
//            the next before it Collects the last), for the whole round;
//   loop     plain OpenSSL in this process on as many threads, each with a
//            library context of its own (OSSL_LIB_CTX_new), the trusted
//            root and the CA's CRL parsed once per thread into its store;
//            per verification: Base64 decoding, d2i of the message, SHA-256
//            of the content compared with the signed content, CMS_verify
//            (the signer's signature and signed attributes), then
//            X509_verify_cert from the signer to the root with the message's
//            intermediate and X509_V_FLAG_CRL_CHECK against that CRL. It
//            keeps nothing from one verification to the next.
//
// The PKI comes from tests/pki/make_signers_pki.sh (12 signers by default),
// made at start in a temporary directory, with one more signer that the CRL
// lists as revoked: before measuring, both columns must reject it. Its OCSP responder is down (its
// front closes every connection unanswered), so the service falls back to
// the CRL distribution point the certificates name; the OCSP requests and
// CRL downloads that reach the fronts while measuring are printed. The
// service trusts the generated root only, has no revocation store file and
// keeps revocation answers in memory. Each client (and loop thread) takes
// the signers' messages in turn, starting at its own, so every signature is
// verified many times. Before measuring, every signer is verified once by
// both and the service gets a short warm-up from all clients.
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
// The goal these figures track, reported per run but never enforced:
// service >= 1.25 x loop at 16 clients, >= 0.9 x loop at 1 client, and a
// p99 under 5 ms at 16 clients.
//
// Usage: signers_bench [seconds per column and round, default 2]
//                      [client counts, default 1,16] [rounds, default 5]
//                      [signers, default 12]
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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

// One verification of the Base64 signature over content; false when any
// step does not pass. *path_error, when given, gets the path validation's
// error, which is then not printed.
bool LoopVerify(const std::string& content, const std::string& signature, const LoopContext& lc,
                int* path_error = nullptr) {
  // Base64 text -> DER -> message; its content (the SHA-256 of content),
  // signature, signed attributes and message digest. The path is validated
  // once, below.
  quelor::bench::CmsPtr cms = quelor::bench::DecodeBase64Message(signature, lc.libctx);
  if (!cms) return false;
  quelor::bench::SignerStackPtr signers;
  X509* signer = quelor::bench::VerifiedSigner(cms.get(), content, lc.sha256, &signers);
  if (signer == nullptr) return false;

  // The path to the root, the message's intermediate as untrusted, the
  // signer checked against the CRL. At the current time: the CRL was issued
  // today, after the signing day, and is not valid before it; every
  // certificate is valid on both days.
  std::unique_ptr<STACK_OF(X509), CertStackFree> certs(CMS_get1_certs(cms.get()));
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new_ex(lc.libctx, nullptr));
  if (!ctx || X509_STORE_CTX_init(ctx.get(), lc.store, signer, certs.get()) != 1) return false;
  const int verified = X509_verify_cert(ctx.get());
  if (path_error != nullptr) {
    *path_error = X509_STORE_CTX_get_error(ctx.get());
  } else if (verified != 1) {
    std::fprintf(stderr, "loop path validation: %s\n",
                 X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return verified == 1;
}

struct LoopInput {
  const SignersPki* pki;
  int signers;  // the good ones, 1 ... signers
  std::string root_pem, crl_pem;
};

ThreadResult LoopWork(const LoopInput& in, int first, const std::atomic<bool>& stop) {
  const LoopContext lc(in.root_pem, in.crl_pem);
  ThreadResult result;
  for (int k = first; !stop.load(std::memory_order_relaxed); ++k) {
    if (!LoopVerify(in.pki->content(), in.pki->signature(k % in.signers + 1), lc)) {
      ERR_print_errors_fp(stderr);
      return {-1, {}};
    }
    ++result.done;
  }
  return result;
}

const char* Met(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (g_seconds <= 0) g_seconds = 2.0;
  std::vector<int> client_counts = {1, 16};
  if (argc > 2) {
    client_counts = quelor::bench::CountList(argv[2]);
    if (client_counts.empty()) client_counts = {1, 16};
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const int signers = argc > 4 ? std::max(1, std::atoi(argv[4])) : 12;
  // One more, revoked in the CRL, to show before measuring that the CRL
  // decides in both columns.
  SignersPki::Options pki_options;
  pki_options.signers = signers + 1;
  pki_options.revoked = 1;

  SignersPki pki(pki_options);
  std::string error;
  if (!pki.Start(&error)) {
    std::fprintf(stderr, "PKI: %s\n", error.c_str());
    return 1;
  }
  // The OCSP responder is down; the CRL decides.
  if (!pki.ocsp().SetMode(quelor::testing::RevocationFront::Mode::kClose, &error)) {
    std::fprintf(stderr, "OCSP front: %s\n", error.c_str());
    return 1;
  }

  quelor::testing::ServiceOptions options;
  options.env = pki.ServiceEnv();
  options.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", "");
  quelor::testing::ServiceProcess service(options);
  if (!service.Start()) {
    std::fprintf(stderr, "service: %s\n", service.error().c_str());
    return 1;
  }
  const uint16_t port = service.port();

  const LoopInput loop{&pki, signers, ReadFile(pki.Path("root.pem")), ReadFile(pki.Path("int.crl.pem"))};
  {
    // Every signer once through each, which also fills the service's
    // revocation cache from the CRL.
    const LoopContext lc(loop.root_pem, loop.crl_pem);
    quelor::client::Options o;
    o.port = port;
    o.read_timeout = std::chrono::seconds(60);
    quelor::client::Client client(o);
    for (int i = 1; i <= signers; ++i) {
      const std::string reply = client.Verify(pki.content(), pki.signature(i), SignersPki::kSigningDate).raw;
      if (reply != "OK") {
        std::fprintf(stderr, "the service answers %s for signer %d\n", reply.c_str(), i);
        return 1;
      }
      if (!LoopVerify(pki.content(), pki.signature(i), lc)) {
        std::fprintf(stderr, "the in-process loop does not pass signer %d\n", i);
        ERR_print_errors_fp(stderr);
        return 1;
      }
    }
    const std::string revoked_reply =
        client.Verify(pki.content(), pki.signature(signers + 1), SignersPki::kSigningDate).raw;
    int revoked_error = 0;
    if (revoked_reply == "OK" || LoopVerify(pki.content(), pki.signature(signers + 1), lc, &revoked_error) ||
        revoked_error != X509_V_ERR_CERT_REVOKED) {
      std::fprintf(stderr, "the revoked signer: the service answers %s, the loop %s\n", revoked_reply.c_str(),
                   X509_verify_cert_error_string(revoked_error));
      return 1;
    }
    std::printf("the revoked signer: the service answers %s, the loop %s\n", revoked_reply.c_str(),
                X509_verify_cert_error_string(revoked_error));
    client.Quit();
  }
  const int most_clients = *std::max_element(client_counts.begin(), client_counts.end());
  Run(most_clients, std::chrono::milliseconds(500),
      [&](int t, const std::atomic<bool>& stop) { return ServiceWork(pki, signers, port, t, stop); });
  const int warm_ocsp = pki.ocsp().ocsp_requests(), warm_crl = pki.crl().crl_requests();
  pki.ocsp().Reset();
  pki.crl().Reset();

  std::printf("Warm verifications per second of %d signers of one CA, revocation by its CRL (OCSP responder down);\n"
              "median of %d rounds of %.1f s per column, the two columns taking turns at going first; "
              "%u hardware threads; PKI made in %.2f s\n",
              signers, rounds, g_seconds, std::thread::hardware_concurrency(),
              static_cast<double>(pki.make_time().count()) / 1000.0);
  std::printf("warming up, %d OCSP requests (left unanswered) and %d CRL downloads reached the fronts\n", warm_ocsp,
              warm_crl);
  std::printf("  service  the service, each client with %zu verifications in flight\n"
              "  loop     plain OpenSSL on as many threads: a library context per thread, CMS_verify and\n"
              "           X509_verify_cert with the CRL per verification, nothing kept between verifications\n"
              "  p50/p99  medians over the rounds of the service's time per verification, Submit to Collect;\n"
              "           max the largest of all rounds\n",
              kInFlight);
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
  for (int clients : client_counts) {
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

  // The goal, as far as this run measured the client counts it names.
  for (const Row& row : rows) {
    if (row.clients == 16) {
      std::printf("goal at 16 clients: service/loop %.3f >= 1.25 %s; p99 %.2f ms < 5 ms %s\n", row.ratio,
                  Met(row.ratio >= 1.25), row.p99, Met(row.p99 < 5.0));
    } else if (row.clients == 1) {
      std::printf("goal at 1 client: service/loop %.3f >= 0.9 %s\n", row.ratio, Met(row.ratio >= 0.9));
    }
  }

  service.Stop();
  const auto status = service.Wait(std::chrono::milliseconds(20000));
  if (!status || !status->exited || status->code != 0) {
    std::fprintf(stderr, "the service did not end well: %s\n", status ? status->ToString().c_str() : "still running");
    service.Kill();
  }
  return 0;
}
