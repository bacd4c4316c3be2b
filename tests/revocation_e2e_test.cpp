// Revocation against the real service process: quelor-service /CONSOLE on a
// free port with a PKI of many signers under one CA (made at run time by
// tests/pki/make_signers_pki.sh) whose OCSP responder and CRL distribution
// point sit behind counting fronts on free loopback ports, and a revocation
// cache directory of each test's own (QUELOR_REVOCATION_CACHE_DIR).
//
// The cases assert how the revocation service behaves: each source gets its
// share of the 15 s bound, concurrent verifications that need the same OCSP
// answer or CRL share one fetch, a CRL is kept per distribution point until
// its next update, and answers survive a restart in the cache directory
// (where altered files are not believed). That answers in use are refreshed
// ahead of their expiry under steady traffic is a case of revocation_test,
// on a clock it moves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/quelor_client.h"
#include "support/held_verifications.h"
#include "support/revocation_front.h"
#include "support/service_process.h"
#include "support/signers_pki.h"
#include "support/temp_dir.h"

namespace quelor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::RevocationFront;
using testing::ServiceProcess;
using testing::SignersPki;
using Clock = std::chrono::steady_clock;
using Mode = RevocationFront::Mode;

const std::string kOffline = "-1^Network can\x92t validate certificate: Try in 5 min";
const std::string kRevoked = "-1^89802017^Certificate Revoked";
constexpr int kSigners = 20;  // signer 20 is revoked

// A reply and how long it took.
struct Timed {
  std::string reply;
  milliseconds took{0};
};

class RevocationE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SignersPki::Options options;
    options.signers = kSigners;
    options.revoked = 1;
    pki_ = new SignersPki(options);
    std::string error;
    if (!pki_->Start(&error)) setup_error_ = new std::string("signers PKI: " + error);
  }

  static void TearDownTestSuite() {
    delete pki_;
    delete setup_error_;
    pki_ = nullptr;
    setup_error_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    ASSERT_FALSE(cache_dir_.path().empty());
    pki_->ResetServers();
  }

  // A service of the PKI that keeps its answers in cache_dir.
  static std::unique_ptr<ServiceProcess> StartService(const std::string& cache_dir) {
    testing::ServiceOptions options;
    options.env = pki_->ServiceEnv();
    options.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", cache_dir);
    auto service = std::make_unique<ServiceProcess>(options);
    if (!service->Start()) {
      ADD_FAILURE() << "service: " << service->error();
      return nullptr;
    }
    return service;
  }

  // Stops the service and expects it to end well.
  static void StopService(ServiceProcess& service) {
    ASSERT_TRUE(service.Stop());
    const auto status = service.Wait(milliseconds(20000));
    ASSERT_TRUE(status) << "still running after a stop";
    EXPECT_EQ(status->ToString(), "exit 0") << service.StderrText();
  }

  static client::Client Connect(const ServiceProcess& service) {
    client::Options options;
    options.port = service.port();
    options.read_timeout = milliseconds(30000);
    return client::Client(options);
  }

  // One verification of signer i on a connection of its own.
  static Timed Verify(const ServiceProcess& service, int signer) {
    Timed t;
    const auto begin = Clock::now();
    try {
      auto client = Connect(service);
      t.reply = client.Verify(pki_->content(), pki_->signature(signer), SignersPki::kSigningDate).raw;
    } catch (const std::exception& e) {
      t.reply = std::string("client: ") + e.what();
    }
    t.took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
    return t;
  }

  static void SetModes(Mode ocsp, Mode crl) {
    std::string error;
    ASSERT_TRUE(pki_->ocsp().SetMode(ocsp, &error)) << error;
    ASSERT_TRUE(pki_->crl().SetMode(crl, &error)) << error;
  }

  static void ResetCounts() {
    pki_->ocsp().Reset();
    pki_->crl().Reset();
  }

  testing::TempDir cache_dir_;

  static SignersPki* pki_;
  static std::string* setup_error_;
};

SignersPki* RevocationE2e::pki_ = nullptr;
std::string* RevocationE2e::setup_error_ = nullptr;

// The regular files under dir, at any depth.
std::vector<fs::path> FilesUnder(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The plain behaviour, which the cases below build on: every source of the
// generated PKI answers through its front, and each front counts what it got.
TEST_F(RevocationE2e, GeneratedSignersAreJudgedByTheirResponderThenByTheirCrl) {
  auto service = StartService(cache_dir_.path());
  ASSERT_TRUE(service);
  EXPECT_EQ(Verify(*service, 1).reply, "OK");
  EXPECT_EQ(Verify(*service, kSigners).reply, kRevoked);
  EXPECT_EQ(pki_->ocsp().ocsp_requests(), 2);
  EXPECT_EQ(pki_->crl().crl_requests(), 0);
  // An answer in hand is not asked for again.
  EXPECT_EQ(Verify(*service, 1).reply, "OK");
  EXPECT_EQ(pki_->ocsp().ocsp_requests(), 2);

  // With the responder down the CRL decides.
  SetModes(Mode::kRefuse, Mode::kForward);
  EXPECT_EQ(Verify(*service, 2).reply, "OK");
  EXPECT_EQ(pki_->crl().crl_requests(), 1);
  EXPECT_EQ(pki_->crl().requests_for("/int.crl"), 1);
  // With both down the CRL kept for the distribution point still decides;
  // a service that has none has nothing to go by.
  SetModes(Mode::kRefuse, Mode::kClose);
  EXPECT_EQ(Verify(*service, 3).reply, "OK");
  EXPECT_EQ(pki_->crl().crl_requests(), 1);
  StopService(*service);
  testing::TempDir empty;
  auto fresh = StartService(empty.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Verify(*fresh, 3).reply, kOffline);
  EXPECT_EQ(pki_->crl().crl_requests(), 2);
  StopService(*fresh);
}

// 16 verifications that start together on a cold service, each needing an
// answer that one slow fetch gives: the fetch is made once and all wait for
// it.
TEST_F(RevocationE2e, ConcurrentColdVerificationsShareOneFetch) {
  struct Case {
    const char* what;
    bool same_signer;  // all of signer 1, or signers 1 to 16
    Mode ocsp;
    RevocationFront* slow;
    int ocsp_requests;  // expected; -1: not counted
    int crl_requests;
  };
  const Case cases[] = {
      {"one signer's OCSP answer", true, Mode::kForward, &pki_->ocsp(), 1, 0},
      {"16 signers' CRL, the responder closing", false, Mode::kClose, &pki_->crl(), -1, 1},
  };
  constexpr int kClients = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pki_->ResetServers();
    SetModes(c.ocsp, Mode::kForward);
    c.slow->SetDelay(milliseconds(1000));
    testing::TempDir cache;
    auto service = StartService(cache.path());
    ASSERT_TRUE(service);
    std::vector<client::Client> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(Connect(*service));
    std::latch go(kClients);
    std::vector<std::string> replies(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        try {
          replies[i] = clients[i]
                           .Verify(pki_->content(), pki_->signature(c.same_signer ? 1 : i + 1),
                                   SignersPki::kSigningDate)
                           .raw;
        } catch (const std::exception& e) {
          replies[i] = std::string("client: ") + e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(replies[i], "OK") << "client " << i;
    if (c.ocsp_requests >= 0) {
      EXPECT_EQ(pki_->ocsp().ocsp_requests(), c.ocsp_requests);
    }
    EXPECT_EQ(pki_->crl().crl_requests(), c.crl_requests);
    StopService(*service);
  }
}

// The responder is down, so the CRL decides: it is downloaded once for the
// first signer and then kept for every signer of its distribution point
// until its next update, revoked ones included.
TEST_F(RevocationE2e, CrlIsKeptForEverySignerOfItsDistributionPoint) {
  SetModes(Mode::kRefuse, Mode::kForward);
  auto service = StartService(cache_dir_.path());
  ASSERT_TRUE(service);
  EXPECT_EQ(Verify(*service, 1).reply, "OK");
  EXPECT_EQ(pki_->crl().crl_requests(), 1);
  EXPECT_EQ(Verify(*service, 2).reply, "OK");
  EXPECT_EQ(Verify(*service, kSigners).reply, kRevoked);
  EXPECT_EQ(pki_->crl().crl_requests(), 1) << "a second signer of the same CA downloaded the CRL again";
  StopService(*service);
}

// A responder that accepts and never answers must leave the CRL
// distribution point its share of the 15 s: the CRL decides well within
// the bound.
TEST_F(RevocationE2e, HangingResponderLeavesTheCrlTimeToDecide) {
  SetModes(Mode::kHang, Mode::kForward);
  auto service = StartService(cache_dir_.path());
  ASSERT_TRUE(service);
  const Timed t = Verify(*service, 1);
  EXPECT_EQ(t.reply, "OK");
  EXPECT_LT(t.took, milliseconds(14500));
  EXPECT_EQ(pki_->ocsp().ocsp_requests(), 1);
  EXPECT_EQ(pki_->crl().crl_requests(), 1);
  SetModes(Mode::kForward, Mode::kForward);  // lets the hanging request go
  StopService(*service);
}

// Verifications asleep on a responder that accepts and never answers (and a
// distribution point that does the same) hold no place in the library
// contexts' pool: with twice as many of them as the service's pool lends at
// once (the CPUs it may run on), and one more, some of them waiting for
// another's fetch of the same answer, a verification of a signer whose
// answer is kept and one of a tampered signature are answered well within
// the bound.
TEST_F(RevocationE2e, VerificationsHangingOnTheNetworkLeaveOthersTheLibraryContexts) {
  auto service = StartService(cache_dir_.path());
  ASSERT_TRUE(service);
  ASSERT_EQ(Verify(*service, 1).reply, "OK");  // its answer is kept
  const std::string tampered = pki_->TamperedSignature(1);
  ASSERT_FALSE(tampered.empty());
  SetModes(Mode::kHang, Mode::kHang);
  const int hanging = 2 * testing::AffinityCpus() + 1;
  testing::HeldVerifications held(*pki_, service->port(), hanging, milliseconds(30000));
  EXPECT_TRUE(held.WaitUntilHeld(*pki_, milliseconds(8000)))
      << pki_->ocsp().waiting() << " of " << held.fetches() << " fetches reached the responder";

  constexpr milliseconds kBound(10000);
  testing::TimedReply cached, bad;
  const uint16_t port = service->port();
  std::thread good_thread([&] { cached = testing::TimedVerify(port, pki_->content(), pki_->signature(1), kBound); });
  std::thread bad_thread([&] { bad = testing::TimedVerify(port, pki_->content(), tampered, kBound); });
  good_thread.join();
  bad_thread.join();
  EXPECT_EQ(cached.reply, "OK");
  EXPECT_LT(cached.took, kBound);
  EXPECT_EQ(bad.reply.rfind("-1^89802018^Digital signature verification failed", 0), 0u) << bad.reply;
  EXPECT_LT(bad.took, kBound);

  SetModes(Mode::kForward, Mode::kForward);  // lets the held ones go
  const std::vector<std::string> replies = held.Join();
  for (size_t i = 0; i < replies.size(); ++i) {
    const bool revoked = pki_->revoked(2 + static_cast<int>(i) % (kSigners - 1));
    EXPECT_EQ(replies[i], revoked ? kRevoked : "OK") << "held verification " << i;
  }
  StopService(*service);
}

// Answers survive a restart in the cache directory: with every responder
// down, a restarted service still judges the signers it had answers for,
// each as before, without a single request.
TEST_F(RevocationE2e, KeptAnswersDecideAfterARestartWithEverySourceDown) {
  {
    auto service = StartService(cache_dir_.path());
    ASSERT_TRUE(service);
    EXPECT_EQ(Verify(*service, 1).reply, "OK");
    EXPECT_EQ(Verify(*service, kSigners).reply, kRevoked);
    StopService(*service);
  }
  SetModes(Mode::kClose, Mode::kClose);
  ResetCounts();
  auto service = StartService(cache_dir_.path());
  ASSERT_TRUE(service);
  EXPECT_EQ(Verify(*service, 1).reply, "OK");
  EXPECT_EQ(Verify(*service, kSigners).reply, kRevoked);
  EXPECT_EQ(pki_->ocsp().requests(), 0);
  EXPECT_EQ(pki_->crl().requests(), 0);
  // A signer it had no answer for has to ask, and cannot be judged.
  EXPECT_EQ(Verify(*service, 2).reply, kOffline);
  EXPECT_GT(pki_->ocsp().requests() + pki_->crl().requests(), 0);
  StopService(*service);
}

// Kept files that were altered while the service was stopped are not
// believed: with every source down the reply is the revocation failure, the
// service goes on serving, and once the sources are back it judges again.
TEST_F(RevocationE2e, AlteredKeptFilesAreNotBelieved) {
  struct Case {
    const char* what;
    std::string (*alter)(const std::string&);
  };
  const Case cases[] = {
      {"emptied", [](const std::string&) { return std::string(); }},
      {"cut to half", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"one byte in the middle flipped",
       [](const std::string& b) {
         std::string c = b;
         if (!c.empty()) c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x5a);
         return c;
       }},
      {"every byte replaced",
       [](const std::string& b) {
         std::string c = b;
         for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(0xa5 ^ (i * 31));
         return c;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pki_->ResetServers();
    testing::TempDir cache;
    {
      auto service = StartService(cache.path());
      ASSERT_TRUE(service);
      EXPECT_EQ(Verify(*service, 1).reply, "OK");
      StopService(*service);
    }
    const auto files = FilesUnder(cache.path());
    ASSERT_FALSE(files.empty()) << "the service kept nothing in its cache directory";
    for (const auto& f : files) WriteAll(f, c.alter(ReadAll(f)));

    SetModes(Mode::kClose, Mode::kClose);
    auto service = StartService(cache.path());
    ASSERT_TRUE(service);
    EXPECT_EQ(Verify(*service, 1).reply, kOffline);
    EXPECT_TRUE(service->Running());
    EXPECT_EQ(Verify(*service, 1).reply, kOffline);
    SetModes(Mode::kForward, Mode::kForward);
    EXPECT_EQ(Verify(*service, 1).reply, "OK");
    EXPECT_EQ(Verify(*service, kSigners).reply, kRevoked);
    StopService(*service);
  }
}

// FIFOs in the place of the kept answers' identities: a restarted service
// takes each for a miss and asks its sources again, nothing hangs on them,
// and a stop ends the process at once.
TEST_F(RevocationE2e, FifosInTheCacheDirectoryNeitherHangVerificationsNorTheStop) {
  {
    auto service = StartService(cache_dir_.path());
    ASSERT_TRUE(service);
    EXPECT_EQ(Verify(*service, 1).reply, "OK");
    EXPECT_EQ(Verify(*service, kSigners).reply, kRevoked);
    StopService(*service);
  }
  int fifos = 0;
  for (const fs::path& p : FilesUnder(cache_dir_.path())) {
    if (p.extension() != ".id") continue;
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
    ++fifos;
  }
  ASSERT_EQ(fifos, 2);
  ResetCounts();
  auto service = StartService(cache_dir_.path());
  ASSERT_TRUE(service);
  // A bound of its own, well under the test's: a read stuck on a FIFO would
  // hold the verification for good.
  auto verify = [&](int signer) {
    client::Options options;
    options.port = service->port();
    options.read_timeout = milliseconds(6000);
    try {
      client::Client c(options);
      return c.Verify(pki_->content(), pki_->signature(signer), SignersPki::kSigningDate).raw;
    } catch (const std::exception& e) {
      return std::string("client: ") + e.what();
    }
  };
  EXPECT_EQ(verify(1), "OK");
  EXPECT_EQ(verify(kSigners), kRevoked);
  EXPECT_EQ(pki_->ocsp().ocsp_requests(), 2);  // what the FIFOs stood for was asked for again
  ASSERT_TRUE(service->Stop());
  const auto status = service->Wait(milliseconds(10000));
  ASSERT_TRUE(status) << "still running 10 s after a stop: " << service->StderrText();
  EXPECT_EQ(status->ToString(), "exit 0") << service->StderrText();
  EXPECT_NE(service->StderrText().find("is no regular file"), std::string::npos) << service->StderrText();
  for (const auto& e : fs::directory_iterator(cache_dir_.path())) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path()))) << e.path();
  }
}

}  // namespace
}  // namespace quelor
