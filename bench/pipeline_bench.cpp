// Whole verifications per second, three ways, in one run:
//   service   the real quelor-service /CONSOLE over loopback: 1, 4 and 16
//             clients, each on its own connection, each running verifications
//             one after another (DATA, TURN) for the whole measuring time;
//   service:2 the same, but each client sends its next verification before it
//             reads the answer to the last (two in flight), so the service
//             goes on at once instead of waiting a loopback round trip;
//   loop      the same OpenSSL work in this process on as many threads: Base64
//             decoding, CMS parsing, SHA-256 of the content and comparison
//             with the signed content, the signer's signature, its validity
//             at the signing day, a cached revocation answer (a map lookup
//             under a lock, as a warm cache is) and path validation to the
//             trusted root at the signing day;
//   pipeline  the service's own verifier (tCryptography::VerifySignature over
//             the OpenSSL CryptoApi) in this process on as many threads, to
//             tell the verifier's cost from the session's and the network's;
//   process   one `openssl cms -verify` process per verification, on as many
//             threads;
//   bare      a plain blocking loopback server, one thread per connection,
//             that reads a request of the client's size, spins for the
//             loop's time per verification (from the same round) and replies
//             with an answer's size; its clients are like the service
//             column's, one in flight each. It does no work but the spin, so
//             bare/loop is about the most service/loop can be on this host
//             at that moment, with its loopback and thread wakeups, and
//             service/bare how much of that the service reaches.
//   service:m the service column against a second service process with its
//             metrics endpoint on (QUELOR_METRICS_ADDRESS on a free loopback
//             port; the first has it off), measured beside the service
//             column in every round, the two taking turns at going first;
//             service:m/service is the cost of the counting.
// The signature is a good one of the revocation test PKI, so every
// verification passes and writes no report; the service's first revocation
// answer comes from the fixture OCSP responder on loopback and is cached.
//
// Usage: pipeline_bench [seconds per column and round, default 1]
//                       [thread counts, default 1,4,16] [rounds, default 5]
// The scale columns are relative to the first thread count.
// PIPELINE_BENCH_ROUNDS set prints every round; PIPELINE_BENCH_COLUMNS=loop,
// pipeline (say) measures only those columns, to profile one kind of work.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "client/quelor_client.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"
#include "platform/os/unique_fd.h"
#include "verify/cryptography.h"
#include "bench/cms_loop.h"
#include "bench/in_process_verify.h"
#include "support/field_transfer.h"
#include "support/loopback.h"
#include "support/run_time_pki_rev.h"
#include "support/service_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double g_seconds = 1.0;  // per column and round
int g_rounds = 5;

using quelor::bench::Max;
using quelor::bench::Median;
using quelor::bench::Min;
const char kSigningDate[] = "3240131";  // 31 January 2024

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The revocation fixture PKI made again at run time for this process's free
// ports, whose servers the service asks (set by main).
const quelor::testing::RunTimePkiRev* g_pki = nullptr;

std::string Fixture(const std::string& name) { return ReadFile(g_pki->Path(name)); }

// Runs work(thread index, stop flag) on threads threads for g_seconds; each
// returns how many verifications it finished, or -1 on a failure, which ends
// the program with a message.
double Rate(int threads, const std::function<long(int, const std::atomic<bool>&)>& work) {
  std::atomic<bool> stop{false};
  std::vector<long> counts(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { counts[static_cast<size_t>(t)] = work(t, stop); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (long c : counts) {
    if (c < 0) {
      std::fprintf(stderr, "a verification failed\n");
      std::exit(1);
    }
    total += c;
  }
  return static_cast<double>(total) / elapsed;
}

// Rate for the column name, or not a number when PIPELINE_BENCH_COLUMNS (a
// comma-separated list of column names) leaves it out, which lets a profiler
// watch one kind of work alone.
double Column(const std::string& name, int threads,
              const std::function<long(int, const std::atomic<bool>&)>& work) {
  if (const char* only = std::getenv("PIPELINE_BENCH_COLUMNS")) {
    const std::string list = std::string(",") + only + ",";
    if (list.find("," + name + ",") == std::string::npos) return std::nan("");
  }
  return Rate(threads, work);
}

// --- Through the service ---------------------------------------------------

struct ServiceRun {
  uint16_t port;
  std::string content, signature;
};

// depth: how many verifications the client keeps in flight on its
// connection (1: each waits for the last answer; 2: the next is sent before
// the last answer is read, so the service need not wait a round trip).
long ServiceWork(const ServiceRun& run, const std::atomic<bool>& stop, int depth) {
  try {
    quelor::client::Options options;
    options.port = run.port;
    quelor::client::Client client(options);
    long n = 0;
    auto collect = [&] {
      const auto reply = client.Collect();
      if (reply.raw != "OK") {
        std::fprintf(stderr, "service replied %s\n", reply.raw.c_str());
        return false;
      }
      ++n;
      return true;
    };
    while (!stop.load(std::memory_order_relaxed)) {
      client.Submit(run.content, run.signature, kSigningDate);
      if (client.in_flight() >= static_cast<size_t>(depth) && !collect()) return -1;
    }
    while (client.in_flight() > 0) {
      if (!collect()) return -1;
    }
    client.Quit();
    return n;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client: %s\n", e.what());
    return -1;
  }
}

// --- The same OpenSSL work in this process ------------------------------------

using quelor::bench::CertStackFree;
using quelor::bench::LoopContext;
using quelor::bench::StoreCtxFree;

// A warm revocation cache: serial number -> not revoked.
class RevocationCache {
 public:
  void Put(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    good_[key] = true;
  }
  bool Good(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = good_.find(key);
    return it != good_.end() && it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, bool> good_;
};

std::string SerialKey(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                     static_cast<size_t>(ASN1_STRING_length(serial)));
}

struct LoopInput {
  std::string content, signature;  // as the client sends them
  std::string root_pem;
  time_t signing_time;
  RevocationCache* cache;
};

// One verification; false when any step does not pass.
bool LoopVerify(const LoopInput& in, const LoopContext& lc) {
  // Base64 text -> DER -> message; its content, signature, signed
  // attributes and message digest.
  quelor::bench::CmsPtr cms = quelor::bench::DecodeBase64Message(in.signature, lc.libctx);
  if (!cms) return false;
  quelor::bench::SignerStackPtr signers;
  X509* signer = quelor::bench::VerifiedSigner(cms.get(), in.content, lc.sha256, &signers);
  if (signer == nullptr) return false;

  // Validity at the signing day, then the cached revocation answer.
  time_t t = in.signing_time;
  if (X509_cmp_time(X509_get0_notBefore(signer), &t) >= 0) return false;
  if (!in.cache->Good(SerialKey(signer))) return false;

  // The path to the trusted root at the signing day, the message's
  // certificates as intermediates.
  std::unique_ptr<STACK_OF(X509), CertStackFree> certs(CMS_get1_certs(cms.get()));
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new_ex(lc.libctx, nullptr));
  if (!ctx || X509_STORE_CTX_init(ctx.get(), lc.store, signer, certs.get()) != 1) return false;
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), in.signing_time);
  return X509_verify_cert(ctx.get()) == 1;
}

long LoopWork(const LoopInput& in, const std::atomic<bool>& stop) {
  const LoopContext lc(in.root_pem);
  long n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (!LoopVerify(in, lc)) {
      ERR_print_errors_fp(stderr);
      return -1;
    }
    ++n;
  }
  return n;
}

// --- The service's verifier in this process ------------------------------------

struct PipelineInput {
  std::string content, signature;
  quelor::verify::VerifierSettings settings;
  quelor::platform::CryptoApi* crypto = nullptr;
};

long PipelineWork(const PipelineInput& in, const std::atomic<bool>& stop) {
  long n = 0;
  try {
    while (!stop.load(std::memory_order_relaxed)) {
      const quelor::bench::InProcessVerdict verdict =
          quelor::bench::VerifyInProcess(in.crypto, in.settings, in.content, in.signature, kSigningDate);
      if (!verdict.passed) {
        std::fprintf(stderr, "pipeline: %s\n", verdict.result_text.c_str());
        return -1;
      }
      ++n;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipeline: %s\n", e.what());
    return -1;
  }
  return n;
}

// --- One openssl process per verification -------------------------------------

long ProcessWork(const std::vector<std::string>& argv, const std::atomic<bool>& stop) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  long n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      n = -1;
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      n = -1;
      break;
    }
    ++n;
  }
  posix_spawn_file_actions_destroy(&actions);
  return n;
}

// --- A bare loopback server: the host's ceiling -----------------------------

// Reads exactly size bytes; false at the end of the stream or on an error.
bool ReadExactly(int fd, char* buf, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = ::recv(fd, buf + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* buf, size_t size) {
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, buf + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

struct BareRun {
  int listener;                // bound to loopback, listening
  std::mutex* accept_mu;       // pairs each connect with its own accept
  size_t request_size, reply_size;
  std::chrono::nanoseconds work;  // spun per request
};

// One client on its own connection with one request in flight, served by a
// thread of its own that spins for run.work per request.
long BareWork(const BareRun& run, const std::atomic<bool>& stop) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(run.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  std::unique_lock<std::mutex> lock(*run.accept_mu);
  const quelor::platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid() || ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const quelor::platform::UniqueFd served(::accept4(run.listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!served.valid()) return -1;
  lock.unlock();
  const int one = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(served.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread server([&] {
    std::vector<char> request(run.request_size), reply(run.reply_size, 'r');
    while (ReadExactly(served.get(), request.data(), request.size())) {
      const auto until = std::chrono::steady_clock::now() + run.work;
      while (std::chrono::steady_clock::now() < until) {
      }
      if (!WriteAll(served.get(), reply.data(), reply.size())) break;
    }
  });
  std::vector<char> request(run.request_size, 'q'), reply(run.reply_size);
  long n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (!WriteAll(client.get(), request.data(), request.size()) ||
        !ReadExactly(client.get(), reply.data(), reply.size())) {
      n = -1;
      break;
    }
    ++n;
  }
  // The server thread sees the end of the stream and returns.
  ::shutdown(client.get(), SHUT_WR);
  server.join();
  return n;
}

time_t SigningTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  return timegm(&tm);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (g_seconds <= 0) g_seconds = 1.0;
  std::vector<int> thread_counts = {1, 4, 16};
  if (argc > 2) thread_counts = quelor::bench::CountList(argv[2]);
  if (argc > 3) g_rounds = std::max(1, std::atoi(argv[3]));
  // The revocation PKI with its loopback servers, then the service.
  quelor::testing::RunTimePkiRev pki;
  std::string error;
  if (!pki.Start(&error)) {
    std::fprintf(stderr, "revocation PKI: %s\n", error.c_str());
    return 1;
  }
  g_pki = &pki;
  const std::string content = Fixture("content.txt");
  std::string signature = Fixture("msg-good.b64");
  while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r')) signature.pop_back();
  std::string tmpl = (fs::temp_directory_path() / "quelor-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root(tmpl);
  fs::create_directory(root / "certs");
  quelor::testing::ServiceOptions options;
  options.env = {{"SSL_CERT_FILE", pki.Path("root.pem")},
                 {"SSL_CERT_DIR", (root / "certs").string()},
                 {"QUELOR_REPORT_DIR", (root / "reports").string()},
                 {"QUELOR_REVOCATION_STORE", (root / "no-store.sto").string()}};
  options.env.emplace_back("QUELOR_METRICS_ADDRESS", "");
  quelor::testing::ServiceProcess service(options);
  if (!service.Start()) {
    std::fprintf(stderr, "service: %s\n", service.error().c_str());
    return 1;
  }
  options.env.back().second = "127.0.0.1:" + std::to_string(quelor::testing::FreePort());
  quelor::testing::ServiceProcess metered(options);
  if (!metered.Start()) {
    std::fprintf(stderr, "service with metrics: %s\n", metered.error().c_str());
    return 1;
  }
  const ServiceRun run{service.port(), content, signature};
  const ServiceRun metered_run{metered.port(), content, signature};
  for (const ServiceRun* r : {&run, &metered_run}) {
    // Warms the service's revocation cache.
    std::atomic<bool> stop{true};
    if (ServiceWork(*r, stop, 1) < 0) return 1;
    quelor::client::Options o;
    o.port = r->port;
    quelor::client::Client c(o);
    if (c.Verify(content, signature, kSigningDate).raw != "OK") {
      std::fprintf(stderr, "the service does not pass the fixture\n");
      return 1;
    }
  }

  RevocationCache cache;
  LoopInput loop{content, signature, Fixture("root.pem"), SigningTime(), &cache};
  {
    // The loop's warm cache holds the signer.
    const std::string pem = Fixture("signer-good.pem");
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* signer = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (signer == nullptr) return 1;
    cache.Put(SerialKey(signer));
    X509_free(signer);
    const LoopContext lc(loop.root_pem);
    if (!LoopVerify(loop, lc)) {
      std::fprintf(stderr, "the in-process loop does not pass the fixture\n");
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }

  // The in-process verifier's cryptography is configured as the service's:
  // the same trusted root and (missing) revocation store.
  quelor::platform::OpenSslConfig crypto_config;
  crypto_config.files = quelor::platform::DefaultFileSystem();
  crypto_config.trust_file = pki.Path("root.pem");
  crypto_config.trust_dir = (root / "certs").string();
  crypto_config.revocation_store = (root / "no-store.sto").string();
  const std::unique_ptr<quelor::platform::CryptoApi> crypto = quelor::platform::NewOpenSslCryptoApi(crypto_config);
  PipelineInput pipeline{content, signature, {}, crypto.get()};
  pipeline.settings.revocation_store = (root / "no-store.sto").string();
  {
    // Warms this process's revocation cache.
    std::atomic<bool> stop{true};
    const quelor::bench::InProcessVerdict verdict =
        quelor::bench::VerifyInProcess(pipeline.crypto, pipeline.settings, content, signature, kSigningDate);
    if (!verdict.passed) {
      std::fprintf(stderr, "the in-process verifier does not pass the fixture: %s\n", verdict.result_text.c_str());
      return 1;
    }
  }

  const std::vector<std::string> openssl_argv = {
      "openssl", "cms", "-verify", "-inform", "DER", "-in", pki.Path("msg-good.der"),
      "-CAfile", pki.Path("root.pem"), "-purpose", "any", "-attime",
      std::to_string(static_cast<long long>(SigningTime())), "-out", "/dev/null"};

  // The bare server's listener, and its request and reply of the sizes the
  // client sends and an "OK" answer takes.
  const quelor::platform::UniqueFd bare_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in bare_addr = quelor::testing::LoopbackAddress(0);
  if (!bare_listener.valid() ||
      ::bind(bare_listener.get(), reinterpret_cast<const sockaddr*>(&bare_addr), sizeof bare_addr) != 0 ||
      ::listen(bare_listener.get(), 64) != 0) {
    std::perror("bare server");
    return 1;
  }
  std::mutex bare_accept_mu;
  const size_t bare_request = std::string("DATA\r\n").size() +
                              quelor::testing::FieldTransfer(content, signature, kSigningDate).size() +
                              std::string("TURN\r\nACK\r\n").size();
  const size_t bare_reply = std::string("220 Data\r\n220 TURN\r\nDATA 0\r\n002OK-10").size();

  // Each figure is the median over rounds; a round measures every column
  // once, one after another, so a slow spell of the machine touches all
  // columns alike, and the ratios are the medians of the ratios within a round.
  std::printf("Verifications per second: median of %d rounds of %.1f s per column, %u hardware threads\n",
              g_rounds, g_seconds, std::thread::hardware_concurrency());
  std::printf("  service    the service, each client with one verification in flight\n"
              "  service:2  the service, each client with two in flight\n"
              "  pipeline   the service's verifier in this process\n"
              "  loop       the same OpenSSL work in this process\n"
              "  process    one openssl cms -verify process per verification\n"
              "  bare       a plain loopback server that only spins the loop's time per\n"
              "             verification, one in flight per client: about the most a service gets here\n");
  std::printf("%7s %8s %9s %8s %8s %7s %7s %12s %14s %13s %15s %9s %12s %13s %10s\n", "threads", "service",
              "service:2", "pipeline", "loop", "process", "bare", "service/loop", "service:2/loop", "pipeline/loop",
              "service/process", "bare/loop", "service/bare", "service scale", "loop scale");
  double service_one = 0, loop_one = 0;
  for (int threads : thread_counts) {
    std::vector<double> s1, s2, v, l, p, b, r1, r2, rv, rp, rb, rs, sm, rm;
    for (int round = 0; round < g_rounds; ++round) {
      // Off and on take turns at going first, so that neither always gets
      // the machine as the other left it.
      const auto metered_column = [&] {
        sm.push_back(Column("service:m", threads,
                            [&](int, const std::atomic<bool>& stop) { return ServiceWork(metered_run, stop, 1); }));
      };
      if (round % 2 == 1) metered_column();
      s1.push_back(Column("service", threads, [&](int, const std::atomic<bool>& stop) { return ServiceWork(run, stop, 1); }));
      if (round % 2 == 0) metered_column();
      rm.push_back(sm.back() / s1.back());
      s2.push_back(Column("service:2", threads, [&](int, const std::atomic<bool>& stop) { return ServiceWork(run, stop, 2); }));
      v.push_back(Column("pipeline", threads, [&](int, const std::atomic<bool>& stop) { return PipelineWork(pipeline, stop); }));
      l.push_back(Column("loop", threads, [&](int, const std::atomic<bool>& stop) { return LoopWork(loop, stop); }));
      p.push_back(Column("process", threads, [&](int, const std::atomic<bool>& stop) { return ProcessWork(openssl_argv, stop); }));
      // The loop's time per verification on one of its threads, spun by the
      // bare server for each request; without the loop column there is
      // nothing to spin, and bare is left out too.
      double bare_rate = std::nan("");
      if (!std::isnan(l.back())) {
        const BareRun bare{bare_listener.get(), &bare_accept_mu, bare_request, bare_reply,
                           std::chrono::nanoseconds(static_cast<long long>(threads * 1e9 / l.back()))};
        bare_rate = Column("bare", threads, [&](int, const std::atomic<bool>& stop) { return BareWork(bare, stop); });
      }
      b.push_back(bare_rate);
      r1.push_back(s1.back() / l.back());
      r2.push_back(s2.back() / l.back());
      rv.push_back(v.back() / l.back());
      rp.push_back(s1.back() / p.back());
      rb.push_back(b.back() / l.back());
      rs.push_back(s1.back() / b.back());
      if (std::getenv("PIPELINE_BENCH_ROUNDS") != nullptr) {
        std::printf("%7d round %d: %8.0f %9.0f %8.0f %8.0f %7.0f %7.0f\n", threads, round + 1, s1.back(), s2.back(),
                    v.back(), l.back(), p.back(), b.back());
      }
    }
    const double service = Median(s1), loop_rate = Median(l);
    if (service_one == 0) {
      service_one = service;
      loop_one = loop_rate;
    }
    std::printf("%7d %8.0f %9.0f %8.0f %8.0f %7.0f %7.0f %12.3f %14.3f %13.3f %15.1f %9.3f %12.3f %13.2f %10.2f\n",
                threads, service, Median(s2), Median(v), loop_rate, Median(p), Median(b), Median(r1), Median(r2),
                Median(rv), Median(rp), Median(rb), Median(rs), service / service_one, loop_rate / loop_one);
    if (!std::isnan(Median(rm))) {
      std::printf("%7s metrics on: service:m %.0f, service:m/service %.3f (rounds %.3f-%.3f)\n", "", Median(sm),
                  Median(rm), Min(rm), Max(rm));
    }
    std::printf("%7s ratio ranges over the rounds: service/loop %.3f-%.3f, service:2/loop %.3f-%.3f, "
                "bare/loop %.3f-%.3f\n",
                "", Min(r1), Max(r1), Min(r2), Max(r2), Min(rb), Max(rb));
    std::fflush(stdout);
  }

  service.Stop();
  metered.Stop();
  service.Wait(std::chrono::milliseconds(10000));
  metered.Wait(std::chrono::milliseconds(10000));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
