// The chain engine over the fixture PKI: the trust status of each fixture
// chain (at now and at chosen times, with and without the end certificate's
// revocation check and the additional store), the engine's own retrieval
// timeout, and refused arguments.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/last_error.h"
#include "platform/revocation/revocation.h"
#include "support/chain_fixtures.h"
#include "support/made_pki.h"
#include "support/temp_dir.h"

namespace quelor::platform {
namespace {

using chaintest::FileTimeOfDay;
using chaintest::PkiRev;

constexpr DWORD kEndCert = CERT_CHAIN_REVOCATION_CHECK_END_CERT;

// The trust status of a chain built for cert through an engine whose one
// additional store is store_file, a fixture name or an absolute path (or an
// empty store).
struct Built {
  bool ok = false;
  DWORD error = 0, info = 0, size = 0, chains = 0;
};

Built BuildChain(CryptoApi* api, PCCERT_CONTEXT cert, const char* store_file, const FILETIME* time, DWORD flags,
                 DWORD timeout_ms = 15000) {
  Built b;
  const std::string store_path = !store_file ? "" : store_file[0] == '/' ? store_file : PkiRev(store_file);
  HCERTSTORE store = store_file ? api->CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0,
                                                     store_path.c_str())
                                : api->CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return b;
  const CERT_CHAIN_ENGINE_CONFIG config = chaintest::OneStoreEngineConfig(&store, timeout_ms);
  HCERTCHAINENGINE engine = nullptr;
  if (api->CertCreateCertificateChainEngine(&config, &engine)) {
    CERT_CHAIN_PARA para;
    para.cbSize = 16;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (api->CertGetCertificateChain(engine, cert, time, nullptr, &para, flags, nullptr, &chain)) {
      b.ok = true;
      b.error = chain->TrustStatus.dwErrorStatus;
      b.info = chain->TrustStatus.dwInfoStatus;
      b.size = chain->cbSize;
      b.chains = chain->cChain;
      api->CertFreeCertificateChain(chain);
    }
    api->CertFreeCertificateChainEngine(engine);
  }
  api->CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
  return b;
}

class ChainEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(servers.Start(&error)) << error;
  }
  ossl::OpenSslCryptoApi own{chaintest::ChainConfig()};  // a fresh one, with empty caches, for each test
  CryptoApi* api = &own;
  chaintest::Servers servers;
};

struct ChainCase {
  const char* name;
  const char* message;
  const char* store_file;  // null: an empty additional store
  std::optional<FILETIME> time;
  DWORD flags;
  DWORD error;
  DWORD info;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Each case runs with the API's path-validation caches cold, warm (the same
// message's chain built once before) and cleared after that: the trust
// status is the case's in all three.
enum class CachePass { kCold, kWarm, kCleared };
const char* PassName(CachePass p) {
  return p == CachePass::kCold ? "Cold" : p == CachePass::kWarm ? "Warm" : "Cleared";
}

class ChainOutcomes : public ChainEngine,
                      public ::testing::WithParamInterface<std::tuple<ChainCase, CachePass>> {};

TEST_P(ChainOutcomes, ReportTheTrustStatus) {
  const ChainCase& c = std::get<0>(GetParam());
  const CachePass pass = std::get<1>(GetParam());
  auto build = [&] {
    chaintest::SignedMessage msg(api, c.message);  // decoded afresh each time
    EXPECT_TRUE(msg.ok());
    return msg.ok() ? BuildChain(api, msg.signer(), c.store_file, c.time ? &*c.time : nullptr, c.flags) : Built{};
  };
  if (pass != CachePass::kCold) {
    Built earlier = build();
    ASSERT_TRUE(earlier.ok) << GetLastError();
    EXPECT_EQ(earlier.error, c.error) << std::hex << earlier.error;
    EXPECT_EQ(earlier.info, c.info) << std::hex << earlier.info;
    if (pass == CachePass::kCleared) ClearChainCaches(api);
  }
  Built b = build();
  ASSERT_TRUE(b.ok) << GetLastError();
  EXPECT_EQ(b.error, c.error) << std::hex << b.error;
  EXPECT_EQ(b.info, c.info) << std::hex << b.info;
  EXPECT_EQ(b.size, sizeof(CERT_CHAIN_CONTEXT));
  EXPECT_EQ(b.chains, 1u);
  // The store file is opened under the same context on every pass: its
  // objects are parsed on the first, handed out again on the second unless
  // the caches were cleared in between. A path validated at a given time is
  // remembered (the warm pass had it from there), one as of now never is.
  const std::optional<ChainCacheFigures> f = ChainCacheFiguresOf(api);
  ASSERT_TRUE(f);
  const uint64_t reads = c.store_file == nullptr ? 0 : pass == CachePass::kCold ? 1 : 2;
  const uint64_t hits = c.store_file != nullptr && pass == CachePass::kWarm ? 1 : 0;
  EXPECT_EQ(f->store_file_hits, hits);
  EXPECT_EQ(f->store_file_misses, reads - hits);
  const uint64_t runs = pass == CachePass::kCold ? 1 : 2;
  EXPECT_EQ(f->chain_hits, c.time && pass == CachePass::kWarm ? 1u : 0u);
  EXPECT_EQ(f->chain_misses, !c.time ? 0u : pass == CachePass::kWarm ? 1u : runs);
  if (c.time) {
    EXPECT_NE(f->entries, 0u);
  }
}

// Every fixture certificate carries an authority key identifier (key match,
// 0x2); 0x100 marks a path that ends at the trusted root.
const FILETIME kMid2020 = FileTimeOfDay(2020, 6, 15);
const FILETIME kBefore2020 = FileTimeOfDay(2019, 6, 1);

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ChainOutcomes,
    ::testing::Combine(::testing::Values(
        ChainCase{.name = "Good", .message = "msg-good.der", .store_file = nullptr, .time = std::nullopt,
                  .flags = kEndCert, .error = 0, .info = 0x102},
        ChainCase{.name = "RevokedEndCert", .message = "msg-revoked.der", .store_file = nullptr, .time = std::nullopt,
                  .flags = kEndCert, .error = 0x4, .info = 0x102},
        ChainCase{.name = "RevokedWithoutRevocationCheck", .message = "msg-revoked.der", .store_file = nullptr,
                  .time = std::nullopt, .flags = 0, .error = 0, .info = 0x102},
        // Revocation is judged now, whatever the time of the path.
        ChainCase{.name = "RevokedAtAnEarlierTime", .message = "msg-revoked.der", .store_file = nullptr,
                  .time = kMid2020, .flags = kEndCert, .error = 0x4, .info = 0x102},
        ChainCase{.name = "NoRevocationSource", .message = "msg-nosource.der", .store_file = nullptr,
                  .time = std::nullopt, .flags = kEndCert, .error = 0x40, .info = 0x102},
        ChainCase{.name = "ResponderDown", .message = "msg-ocspdown.der", .store_file = nullptr, .time = std::nullopt,
                  .flags = kEndCert, .error = 0x40, .info = 0x102},
        ChainCase{.name = "StoreFileCrlAnswers", .message = "msg-nosource.der", .store_file = "store-crl.der",
                  .time = std::nullopt, .flags = kEndCert, .error = 0, .info = 0x102},
        ChainCase{.name = "UntrustedRoot", .message = "msg-otherroot.der", .store_file = nullptr, .time = std::nullopt,
                  .flags = 0, .error = 0x20, .info = 0x2},
        ChainCase{.name = "MissingIntermediate", .message = "msg-missing.der", .store_file = nullptr,
                  .time = std::nullopt, .flags = 0, .error = 0x10000, .info = 0},
        ChainCase{.name = "IntermediateFromPemStore", .message = "msg-missing.der", .store_file = "store.pem",
                  .time = std::nullopt, .flags = 0, .error = 0, .info = 0x102},
        ChainCase{.name = "IntermediateFromSerializedStore", .message = "msg-missing.der", .store_file = "store.sst",
                  .time = std::nullopt, .flags = 0, .error = 0, .info = 0x102},
        ChainCase{.name = "IntermediateFromPkcs7Store", .message = "msg-missing.der", .store_file = "store.p7b",
                  .time = std::nullopt, .flags = 0, .error = 0, .info = 0x102},
        ChainCase{.name = "NonCaIntermediate", .message = "msg-noca.der", .store_file = nullptr, .time = std::nullopt,
                  .flags = 0, .error = 0x10, .info = 0x102},
        ChainCase{.name = "ExpiredIntermediateNow", .message = "msg-expiredint.der", .store_file = nullptr,
                  .time = std::nullopt, .flags = 0, .error = 0x1, .info = 0x102},
        ChainCase{.name = "ExpiredIntermediateWhileValid", .message = "msg-expiredint.der", .store_file = nullptr,
                  .time = kMid2020, .flags = 0, .error = 0, .info = 0x102},
        ChainCase{.name = "BeforeEveryValidity", .message = "msg-good.der", .store_file = nullptr, .time = kBefore2020,
                  .flags = 0, .error = 0x1, .info = 0x102},
        ChainCase{.name = "BeforeEveryValidityRevocationNow", .message = "msg-good.der", .store_file = nullptr,
                  .time = kBefore2020, .flags = kEndCert, .error = 0x1, .info = 0x102}),
        ::testing::Values(CachePass::kCold, CachePass::kWarm, CachePass::kCleared)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + PassName(std::get<1>(info.param));
    });

// --- Remembered path validations ----------------------------------------------

// The chain engine's remembered validations: one per signing time, none
// with a capacity of 0, never a revocation answer, none across APIs.
class ChainPathCache : public ChainEngine {
 protected:
  static Built Dated(CryptoApi* on, const char* message, const FILETIME& at, DWORD flags = 0) {
    chaintest::SignedMessage msg(on, message);
    EXPECT_TRUE(msg.ok());
    return msg.ok() ? BuildChain(on, msg.signer(), nullptr, &at, flags) : Built{};
  }
  static ChainCacheFigures Figures(CryptoApi* on) {
    std::optional<ChainCacheFigures> f = ChainCacheFiguresOf(on);
    EXPECT_TRUE(f);
    return f.value_or(ChainCacheFigures{});
  }
};

// The same end certificate at two signing times: two entries, each with its
// own outcome (the intermediate expired at the start of 2021).
TEST_F(ChainPathCache, EachSigningTimeHasItsOwnEntry) {
  const FILETIME expired = FileTimeOfDay(2022, 6, 15);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Built valid = Dated(api, "msg-expiredint.der", kMid2020);
    EXPECT_TRUE(valid.ok);
    EXPECT_EQ(valid.error, 0u) << std::hex << valid.error;
    EXPECT_EQ(valid.info, 0x102u) << std::hex << valid.info;
    Built late = Dated(api, "msg-expiredint.der", expired);
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.error, 0x1u) << std::hex << late.error;
    EXPECT_EQ(late.info, 0x102u) << std::hex << late.info;
  }
  const ChainCacheFigures f = Figures(api);
  EXPECT_EQ(f.chain_misses, 2u);
  EXPECT_EQ(f.chain_hits, 2u);
  EXPECT_EQ(f.entries, 2u);
}

// A capacity of 0 remembers and counts nothing, with the same outcomes.
TEST_F(ChainPathCache, CapacityZeroRemembersNothing) {
  OpenSslConfig config = chaintest::ChainConfig();
  config.chain_cache_capacity = 0;
  ossl::OpenSslCryptoApi off(config);
  const struct {
    const char* message;
    DWORD error;
  } cases[] = {{"msg-good.der", 0}, {"msg-expiredint.der", 0}, {"msg-noca.der", 0x10}, {"msg-missing.der", 0x10000}};
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      Built b = Dated(&off, c.message, kMid2020);
      EXPECT_TRUE(b.ok) << c.message;
      EXPECT_EQ(b.error, c.error) << c.message << std::hex << " " << b.error;
    }
  }
  const ChainCacheFigures f = Figures(&off);
  EXPECT_EQ(f.chain_hits + f.chain_misses + f.entries, 0u);
}

// Threads that each hold a provider context (so each validates under a
// library context of its own) share the remembered paths: a path one
// context remembered is mapped to another's certificates and roots, and
// every thread gets its case's outcome.
TEST_F(ChainPathCache, ContextsShareRememberedPaths) {
  const FILETIME expired = FileTimeOfDay(2022, 6, 15);
  const struct {
    const char* message;
    const FILETIME* at;
    DWORD error;
  } cases[] = {{"msg-good.der", &kMid2020, 0},
               {"msg-expiredint.der", &expired, 0x1},
               {"msg-noca.der", &kMid2020, 0x10},
               {"msg-missing.der", &kMid2020, 0x10000}};
  constexpr int kThreads = 8, kRounds = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HCRYPTPROV prov = 0;
      ASSERT_TRUE(api->CryptAcquireContextA(&prov, "MY", "", PROV_RSA_AES, 0));
      for (int i = 0; i < kRounds; ++i) {
        const auto& c = cases[static_cast<size_t>(t + i) % std::size(cases)];
        Built b = Dated(api, c.message, *c.at);
        EXPECT_TRUE(b.ok) << c.message;
        EXPECT_EQ(b.error, c.error) << c.message << std::hex << " " << b.error;
      }
      EXPECT_TRUE(api->CryptReleaseContext(prov, 0));
    });
  }
  for (std::thread& t : threads) t.join();
  const ChainCacheFigures f = Figures(api);
  EXPECT_EQ(f.chain_hits + f.chain_misses, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_GE(f.chain_misses, std::size(cases));
  EXPECT_GT(f.chain_hits, 0u);
  EXPECT_EQ(f.entries, std::size(cases));
}

// Two intermediates of one name and key under the fixture root, one a CA
// and one not: X509_verify_cert takes the first that fits in the order
// offered (the message's certificates, then the engine's store), so the
// same certificates in the other order build the other path. Each order is
// remembered apart and keeps its own outcome.
TEST_F(ChainPathCache, OrderOfTheCertificatesOfferedIsPartOfTheKey) {
  chaintest::X509Ptr root = chaintest::LoadCert("root.pem");
  madepki::KeyPtr root_key = madepki::LoadFixtureKey("root.key");
  madepki::KeyPtr int_key = madepki::NewKey(), signer_key = madepki::NewKey();
  madepki::CertSpec not_ca = madepki::CaSpec("Quelor Test Ordered Intermediate");
  not_ca.basic_constraints = "critical, CA:FALSE";
  madepki::X509Ptr ca =
      madepki::MakeCert(madepki::CaSpec("Quelor Test Ordered Intermediate"), int_key.get(), root.get(), root_key.get());
  madepki::X509Ptr no_ca = madepki::MakeCert(not_ca, int_key.get(), root.get(), root_key.get());
  madepki::X509Ptr signer =
      madepki::MakeCert(madepki::SignerSpec("Quelor Test Ordered Signer"), signer_key.get(), ca.get(), int_key.get());
  ASSERT_TRUE(ca && no_ca && signer);
  testing::TempDir dir;
  const std::string content = chaintest::ReadFixture("content.txt");
  const struct {
    X509* in_message;
    X509* in_store;
    DWORD error;
  } orders[] = {{ca.get(), no_ca.get(), 0}, {no_ca.get(), ca.get(), 0x10}};
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(orders); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", order " << i);
      const std::string store = dir / ("store-" + std::to_string(i) + ".pem");
      std::ofstream(store) << madepki::Pem(orders[i].in_store);
      chaintest::SignedMessage msg(
          api, chaintest::SignedMessage::Der{madepki::SignDer(signer.get(), signer_key.get(), {orders[i].in_message},
                                                              madepki::Sha256(content))});
      ASSERT_TRUE(msg.ok());
      Built b = BuildChain(api, msg.signer(), store.c_str(), &kMid2020, 0);
      EXPECT_TRUE(b.ok);
      EXPECT_EQ(b.error, orders[i].error) << std::hex << b.error;
    }
  }
  const ChainCacheFigures f = Figures(api);
  EXPECT_EQ(f.chain_misses, 2u);
  EXPECT_EQ(f.chain_hits, 2u);
  EXPECT_EQ(f.entries, 2u);
}

// A CRL of the fixture intermediate, updated at last and next, listing
// revoked (null: nothing).
std::string IntermediateCrl(X509* revoked, time_t last, time_t next) {
  chaintest::X509Ptr issuer = chaintest::LoadCert("int.pem");
  madepki::KeyPtr key = madepki::LoadFixtureKey("int.key");
  madepki::CrlPtr crl = madepki::MakeCrl(issuer.get(), key.get(), last, next);
  if (!crl) return std::string();
  if (revoked != nullptr) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_TIME* when = ASN1_TIME_set(nullptr, last);
    const bool ok = entry != nullptr && when != nullptr &&
                    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked)) &&
                    X509_REVOKED_set_revocationDate(entry, when) && X509_CRL_add0_revoked(crl.get(), entry);
    ASN1_TIME_free(when);
    if (!ok) {
      X509_REVOKED_free(entry);
      return std::string();
    }
    if (!X509_CRL_sort(crl.get()) || !X509_CRL_sign(crl.get(), key.get(), EVP_sha256())) return std::string();
  }
  return chaintest::DerOf(crl.get());
}

// The path stays remembered while the revocation answer it was asked with
// expires: the next chain after each expiry, built from the remembered path,
// has the new answer (good, then revoked, then good again).
TEST_F(ChainPathCache, RevocationAnswerThatChangesIsSeenWithTheRememberedPath) {
  const time_t start = time(nullptr);
  std::atomic<time_t> now{start};
  OpenSslConfig config = chaintest::ChainConfig();
  config.revocation.now = [&now] { return now.load(); };
  ossl::OpenSslCryptoApi clocked(config);
  chaintest::X509Ptr signer = chaintest::LoadCert("signer-crlonly.pem");
  ASSERT_TRUE(signer);
  const struct {
    time_t at;             // the revocation clock, from start
    bool revoked;          // the CRL served from then on lists the signer
    DWORD error;
  } steps[] = {{0, false, 0}, {3601, true, 0x4}, {7202, false, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    now = start + step.at;
    const std::string crl = IntermediateCrl(step.revoked ? signer.get() : nullptr, now - 60, now + 3600 - 60);
    ASSERT_FALSE(crl.empty());
    servers.ServeCrl(crl);
    Built b = Dated(&clocked, "msg-crlonly.der", kMid2020, kEndCert);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.error, step.error) << std::hex << b.error;
    EXPECT_EQ(b.info, 0x102u) << std::hex << b.info;
    // Within the answer's life it is given again, with the path.
    Built again = Dated(&clocked, "msg-crlonly.der", kMid2020, kEndCert);
    EXPECT_EQ(again.error, step.error) << std::hex << again.error;
  }
  EXPECT_EQ(servers.crl_requests(), 3);
  const ChainCacheFigures f = Figures(&clocked);
  EXPECT_EQ(f.chain_misses, 1u);
  EXPECT_EQ(f.chain_hits, 5u);
}

// A reload makes a new API: over other trusted roots it validates the path
// again and finds what an API that remembers nothing finds, not what the
// old API remembered.
TEST_F(ChainPathCache, NewApiOverOtherTrustDoesNotSeeTheOldPaths) {
  Built before = Dated(api, "msg-good.der", kMid2020);
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.error, 0u) << std::hex << before.error;
  testing::TempDir dir;
  const std::string other_roots = dir / "roots.pem";
  std::ofstream(other_roots) << madepki::Pem(chaintest::LoadCert("other-root.pem").get());
  OpenSslConfig config = chaintest::ChainConfig();
  config.trust_file = other_roots;
  ossl::OpenSslCryptoApi reloaded(config);
  config.chain_cache_capacity = 0;
  ossl::OpenSslCryptoApi uncached(config);
  Built after = Dated(&reloaded, "msg-good.der", kMid2020);
  Built expected = Dated(&uncached, "msg-good.der", kMid2020);
  ASSERT_TRUE(after.ok);
  EXPECT_NE(after.error, 0u);
  EXPECT_EQ(after.error, expected.error) << std::hex << after.error;
  EXPECT_EQ(after.info, expected.info) << std::hex << after.info;
  EXPECT_EQ(Figures(&reloaded).chain_hits, 0u);
  EXPECT_EQ(Figures(&reloaded).chain_misses, 1u);
}

// A self-signed end certificate, trusted or not, as of now and twice at a
// signing time (the second from the remembered path, whose one certificate
// is the trusted root itself for the trusted one).
TEST_F(ChainEngine, SelfSignedEndCertificate) {
  struct Case {
    const char* cert;
    DWORD error, info;
  } cases[] = {{.cert = "root.pem", .error = 0, .info = 0x108}, {.cert = "other-root.pem", .error = 0x20, .info = 0x8}};
  const FILETIME* times[] = {nullptr, &kMid2020, &kMid2020};
  for (const Case& c : cases) {
    for (const FILETIME* at : times) {
      chaintest::X509Ptr x = chaintest::LoadCert(c.cert);
      ossl::CertContextImpl* context = own.NewCertContext(x.get(), nullptr);
      ASSERT_NE(context, nullptr);
      Built b = BuildChain(api, context, nullptr, at, 0);
      EXPECT_TRUE(b.ok);
      EXPECT_EQ(b.error, c.error) << c.cert << (at ? " dated" : "");
      EXPECT_EQ(b.info, c.info) << c.cert << (at ? " dated" : "");
      api->CertFreeCertificateContext(context);
    }
  }
  const std::optional<ChainCacheFigures> f = ChainCacheFiguresOf(api);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->chain_hits, 2u);
  EXPECT_EQ(f->chain_misses, 2u);
}

// The end certificate's revocation check of a path that reaches no trusted
// root asks nothing, although the self-made signer names both fixture
// servers; the revocation status is unknown beside the path's own failure.
TEST_F(ChainEngine, PathToNoTrustedRootIsNeverAskedAbout) {
  madepki::MadeChain self = madepki::MakeSelfMadeChain();
  ASSERT_TRUE(self.signer);
  const std::string content = chaintest::ReadFixture("content.sha256");
  struct Case {
    const char* name;
    std::vector<X509*> extra;
    DWORD error;
  } cases[] = {
      {.name = "RootInTheMessage", .extra = {self.intermediate.get(), self.root.get()}, .error = 0x20 | 0x40},
      {.name = "RootLeftOut", .extra = {self.intermediate.get()}, .error = 0x10000 | 0x40},
  };
  for (const Case& c : cases) {
    chaintest::SignedMessage msg(api, chaintest::SignedMessage::Der{
                                          madepki::SignDer(self.signer.get(), self.signer_key.get(), c.extra, content)});
    ASSERT_TRUE(msg.ok()) << c.name;
    Built b = BuildChain(api, msg.signer(), nullptr, nullptr, kEndCert);
    ASSERT_TRUE(b.ok) << c.name;
    EXPECT_EQ(b.error, c.error) << c.name << std::hex << " " << b.error;
  }
  EXPECT_EQ(servers.ocsp_requests(), 0);
  EXPECT_EQ(servers.crl_requests(), 0);
}

// A path valid at a signing time to come, whose CA starts in 2040: the
// end certificate's revocation, judged now, is asked nothing, although the
// signer names both fixture servers.
TEST_F(ChainEngine, PathNotYetValidNowIsNeverAskedAbout) {
  chaintest::X509Ptr root = chaintest::LoadCert("root.pem");
  madepki::KeyPtr root_key = madepki::LoadFixtureKey("root.key");
  madepki::KeyPtr ca_key = madepki::NewKey(), signer_key = madepki::NewKey();
  madepki::CertSpec ca_spec = madepki::CaSpec("Quelor Revocation Test CA From 2040");
  ca_spec.not_before = "20400101000000Z";
  chaintest::X509Ptr ca = madepki::MakeCert(ca_spec, ca_key.get(), root.get(), root_key.get());
  madepki::CertSpec signer_spec =
      madepki::SignerSpec("Quelor Revocation Test Signer From 2040",
                          "http://127.0.0.1:" + std::to_string(chaintest::kOcspPort) + "/",
                          "http://127.0.0.1:" + std::to_string(chaintest::kCrlPort) + "/int.crl");
  signer_spec.not_before = "20400101000000Z";
  chaintest::X509Ptr signer = madepki::MakeCert(signer_spec, signer_key.get(), ca.get(), ca_key.get());
  ASSERT_TRUE(signer);
  chaintest::SignedMessage msg(api, chaintest::SignedMessage::Der{madepki::SignDer(
                                        signer.get(), signer_key.get(), {ca.get()},
                                        chaintest::ReadFixture("content.sha256"))});
  ASSERT_TRUE(msg.ok());
  const FILETIME in2041 = FileTimeOfDay(2041, 6, 1);
  EXPECT_EQ(BuildChain(api, msg.signer(), nullptr, &in2041, 0).error, 0u);  // the path itself is good then
  Built b = BuildChain(api, msg.signer(), nullptr, &in2041, kEndCert);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.error, 0x40u);
  EXPECT_EQ(b.info, 0x102u);
  EXPECT_EQ(servers.ocsp_requests(), 0);
  EXPECT_EQ(servers.crl_requests(), 0);
}

// --- Days before 1970 ---------------------------------------------------------

using chaintest::UtcSeconds;

// The first second of a UTC day, as the signing date field gives it.
FILETIME Midnight(int year, int month, int day) { return chaintest::FileTimeOfSeconds(UtcSeconds(year, month, day)); }

// What the engine's path validation rests on: OpenSSL compares certificate
// times with time_t values before 1970 (negative) as with any other.
TEST(OpenSslTimes, NegativeTimesCompareAsTheirDays) {
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> june68(ASN1_TIME_new(), ASN1_TIME_free);
  ASSERT_TRUE(ASN1_TIME_set_string_X509(june68.get(), "680601000000Z"));  // UTCTime 68: 1968
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> year1601(ASN1_TIME_new(), ASN1_TIME_free);
  ASSERT_TRUE(ASN1_TIME_set_string_X509(year1601.get(), "16010101000000Z"));
  struct Case {
    const ASN1_TIME* cert_time;
    time_t t;
    int cmp;  // X509_cmp_time: -1 when the certificate time is not after t
  } cases[] = {
      {june68.get(), UtcSeconds(1965, 6, 1), 1},
      {june68.get(), UtcSeconds(1968, 5, 31, 23, 59, 59), 1},
      {june68.get(), UtcSeconds(1968, 6, 1), -1},
      {june68.get(), UtcSeconds(1969, 12, 31, 23, 59, 59), -1},
      {june68.get(), UtcSeconds(1970, 1, 1), -1},
      {year1601.get(), UtcSeconds(1601, 1, 1), -1},
      {year1601.get(), UtcSeconds(1600, 12, 31, 23, 59, 59), 1},
  };
  for (const Case& c : cases) {
    ASSERT_LE(c.t, 0);  // none after 1970-01-01 00:00:00
    time_t t = c.t;
    EXPECT_EQ(X509_cmp_time(c.cert_time, &t), c.cmp) << c.t;
  }
}

// The chain of 1968 (its intermediate starts on 1 June 1968) in a message,
// and an API that trusts its root.
class PreEpochChain : public ::testing::Test {
 protected:
  void SetUp() override {
    chain = madepki::MakeChainOf1968();
    ASSERT_TRUE(chain.signer);
    X509* intermediate = chain.intermediate.get();
    // The intermediate's first day is written as UTCTime, whose year 68 is 1968.
    ASSERT_EQ(ASN1_STRING_type(X509_get0_notBefore(intermediate)), V_ASN1_UTCTIME);
    const ASN1_TIME* start = X509_get0_notBefore(intermediate);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(start)),
                          static_cast<size_t>(ASN1_STRING_length(start))),
              "680601000000Z");
    std::ofstream(dir / "root.pem") << madepki::Pem(chain.root.get());
    platform::OpenSslConfig config = chaintest::ChainConfig();
    config.trust_file = dir / "root.pem";
    api = std::make_unique<ossl::OpenSslCryptoApi>(config);
    message = std::make_unique<chaintest::SignedMessage>(
        api.get(), chaintest::SignedMessage::Der{madepki::SignDer(chain.signer.get(), chain.signer_key.get(),
                                                                  {intermediate}, chaintest::ReadFixture("content.sha256"))});
    ASSERT_TRUE(message->ok());
  }

  testing::TempDir dir;
  madepki::MadeChain chain;
  std::unique_ptr<ossl::OpenSslCryptoApi> api;
  std::unique_ptr<chaintest::SignedMessage> message;
};

// The path is judged on the day asked for: before the intermediate's first
// day it is not time-valid (0x1), from that day on it is, before 1970 as
// after; the ends of the signing date field's range are days like others.
TEST_F(PreEpochChain, IsJudgedOnTheDayAsked) {
  struct Case {
    const char* name;
    FILETIME time;
    DWORD error;
  } cases[] = {
      {.name = "1601-01-01, before every validity", .time = Midnight(1601, 1, 1), .error = 0x1},
      {.name = "1965-06-01, before the intermediate", .time = Midnight(1965, 6, 1), .error = 0x1},
      {.name = "1968-05-31, its last day before", .time = Midnight(1968, 5, 31), .error = 0x1},
      {.name = "1968-06-01, its first day", .time = Midnight(1968, 6, 1), .error = 0},
      {.name = "1969-06-01", .time = Midnight(1969, 6, 1), .error = 0},
      {.name = "1970-01-01", .time = Midnight(1970, 1, 1), .error = 0},
      {.name = "2699-12-31, after every validity", .time = Midnight(2699, 12, 31), .error = 0x1},
  };
  for (const Case& c : cases) {
    Built b = BuildChain(api.get(), message->signer(), nullptr, &c.time, 0);
    ASSERT_TRUE(b.ok) << c.name;
    EXPECT_EQ(b.error, c.error) << c.name;
    EXPECT_EQ(b.info, 0x102u) << c.name;
  }
}

// The validity check of one certificate compares the same days.
TEST_F(PreEpochChain, TimeValidityOfACertificateBefore1970) {
  ossl::CertContextImpl* context = api->NewCertContext(chain.intermediate.get(), nullptr);
  ASSERT_NE(context, nullptr);
  struct Case {
    FILETIME time;
    LONG want;
  } cases[] = {
      {Midnight(1965, 6, 1), -1}, {Midnight(1968, 5, 31), -1}, {Midnight(1968, 6, 1), 0},
      {Midnight(1969, 6, 1), 0},  {Midnight(2050, 1, 2), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api->CertVerifyTimeValidity(&c.time, context->pCertInfo), c.want) << FileTimeToU64(c.time);
  }
  api->CertFreeCertificateContext(context);
}

TEST_F(ChainEngine, EndCertRevocationUsesTheCacheAndTheEngineTimeout) {
  chaintest::SignedMessage msg(api, "msg-crlonly.der");
  ASSERT_TRUE(msg.ok());
  // A revocation query of the service's own fills the cache...
  CERT_REVOCATION_STATUS status;
  status.cbSize = 24;
  void* contexts[1] = {const_cast<CERT_CONTEXT*>(msg.signer())};
  ASSERT_TRUE(api->CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, nullptr,
                                        &status));
  servers.StopCrl();
  // ...which the engine's 3 ms query then finds with the server gone.
  EXPECT_EQ(BuildChain(api, msg.signer(), nullptr, nullptr, kEndCert, 3).error, 0u);
  own.env()->revocation.ForgetAnswers();
  EXPECT_EQ(BuildChain(api, msg.signer(), nullptr, nullptr, kEndCert, 3).error, 0x40u);
}

TEST_F(ChainEngine, EngineTimeoutIsMilliseconds) {
  servers.StopOcsp();
  servers.StopCrl();  // else the distribution point's share of the 3 ms decides
  testing::LoopbackHttpServer silent(testing::Hang);
  std::string error;
  ASSERT_TRUE(silent.Start(chaintest::StandIn(chaintest::kOcspPort), &error)) << error;
  chaintest::SignedMessage msg(api, "msg-good.der");
  ASSERT_TRUE(msg.ok());
  auto start = std::chrono::steady_clock::now();
  Built b = BuildChain(api, msg.signer(), nullptr, nullptr, kEndCert, 3);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(b.error, 0x40u);
  // Far below the one-second steps of a timeout counted in seconds.
  EXPECT_LT(elapsed, std::chrono::milliseconds(900));
}

TEST_F(ChainEngine, DefaultEngineHasNoAdditionalStore) {
  chaintest::SignedMessage good(api, "msg-good.der"), missing(api, "msg-missing.der");
  ASSERT_TRUE(good.ok() && missing.ok());
  CERT_CHAIN_PARA para;
  para.cbSize = 16;
  for (auto [msg, want] : {std::pair{&good, DWORD{0}}, std::pair{&missing, DWORD{0x10000}}}) {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(api->CertGetCertificateChain(nullptr, msg->signer(), nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, want);
    api->CertFreeCertificateChain(chain);
  }
}

TEST_F(ChainEngine, RefusesWhatItDoesNotOffer) {
  HCERTSTORE store = api->CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  struct EngineCase {
    const char* name;
    void (*change)(CERT_CHAIN_ENGINE_CONFIG&, HCERTSTORE&);
    uint32_t code;
  } engine_cases[] = {
      {"ShortRecord", [](CERT_CHAIN_ENGINE_CONFIG& c, HCERTSTORE&) { c.cbSize = 39; }, win32::kInvalidParameter},
      {"NoStoreList", [](CERT_CHAIN_ENGINE_CONFIG& c, HCERTSTORE&) { c.rghAdditionalStore = nullptr; },
       win32::kInvalidParameter},
      {"RestrictedRoot", [](CERT_CHAIN_ENGINE_CONFIG& c, HCERTSTORE& s) { c.hRestrictedRoot = s; },
       win32::kNotSupported},
      {"RestrictedTrust", [](CERT_CHAIN_ENGINE_CONFIG& c, HCERTSTORE& s) { c.hRestrictedTrust = s; },
       win32::kNotSupported},
  };
  for (const EngineCase& c : engine_cases) {
    CERT_CHAIN_ENGINE_CONFIG config;
    config.cbSize = 40;
    config.cAdditionalStore = 1;
    config.rghAdditionalStore = &store;
    c.change(config, store);
    HCERTCHAINENGINE engine = reinterpret_cast<HCERTCHAINENGINE>(1);
    EXPECT_FALSE(api->CertCreateCertificateChainEngine(&config, &engine)) << c.name;
    EXPECT_EQ(GetLastError(), c.code) << c.name;
    EXPECT_EQ(engine, nullptr) << c.name;
  }
  EXPECT_FALSE(api->CertCreateCertificateChainEngine(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);

  chaintest::SignedMessage msg(api, "msg-good.der");
  ASSERT_TRUE(msg.ok());
  CERT_CHAIN_ENGINE_CONFIG config;
  config.cbSize = 40;
  HCERTCHAINENGINE engine = nullptr;
  ASSERT_TRUE(api->CertCreateCertificateChainEngine(&config, &engine));
  CERT_CHAIN_PARA para;
  para.cbSize = 16;
  char oid[] = "1.3.6.1.5.5.7.3.4";
  char* oids[] = {oid};
  CERT_CHAIN_PARA with_usage = para;
  with_usage.RequestedUsage.Usage.cUsageIdentifier = 1;
  with_usage.RequestedUsage.Usage.rgpszUsageIdentifier = oids;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  int reserved = 0;
  struct ChainCallCase {
    const char* name;
    HCERTCHAINENGINE engine;
    PCCERT_CONTEXT cert;
    const CERT_CHAIN_PARA* para;
    void* reserved;
    PCCERT_CHAIN_CONTEXT* out;
    uint32_t code;
  } chain_cases[] = {
      {.name = "NoCertificate", .engine = engine, .cert = nullptr, .para = &para, .reserved = nullptr, .out = &chain,
       .code = win32::kInvalidParameter},
      {.name = "NoOutput", .engine = engine, .cert = msg.signer(), .para = &para, .reserved = nullptr, .out = nullptr,
       .code = win32::kInvalidParameter},
      {.name = "Reserved", .engine = engine, .cert = msg.signer(), .para = &para, .reserved = &reserved, .out = &chain,
       .code = win32::kInvalidParameter},
      {.name = "RequiredUsage", .engine = engine, .cert = msg.signer(), .para = &with_usage, .reserved = nullptr,
       .out = &chain, .code = win32::kNotSupported},
      {.name = "UnknownEngine", .engine = reinterpret_cast<HCERTCHAINENGINE>(&reserved), .cert = msg.signer(),
       .para = &para, .reserved = nullptr, .out = &chain, .code = win32::kInvalidHandle},
  };
  for (const ChainCallCase& c : chain_cases) {
    EXPECT_FALSE(api->CertGetCertificateChain(c.engine, c.cert, nullptr, nullptr, c.para, 0, c.reserved, c.out))
        << c.name;
    EXPECT_EQ(GetLastError(), c.code) << c.name;
    EXPECT_EQ(chain, nullptr) << c.name;
  }
  api->CertFreeCertificateChainEngine(engine);
  // A freed engine is an unknown handle, and freeing it again does nothing.
  EXPECT_FALSE(api->CertGetCertificateChain(engine, msg.signer(), nullptr, nullptr, &para, 0, nullptr, &chain));
  EXPECT_EQ(GetLastError(), win32::kInvalidHandle);
  api->CertFreeCertificateChainEngine(engine);
  api->CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
}

}  // namespace
}  // namespace quelor::platform
