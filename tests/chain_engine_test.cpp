// The chain engine over the fixture PKI: the trust status of each fixture
// chain (at now and at chosen times, with and without the end certificate's
// revocation check and the additional store), the engine's own retrieval
// timeout, and refused arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/os/last_error.h"
#include "platform/crypto/revocation.h"
#include "support/chain_fixtures.h"
#include "support/made_pki.h"

namespace quelor::platform {
namespace {

using chaintest::FileTimeOfDay;
using chaintest::PkiRev;

constexpr DWORD kEndCert = CERT_CHAIN_REVOCATION_CHECK_END_CERT;

// The trust status of a chain built for cert through an engine whose one
// additional store is store_file (or an empty store).
struct Built {
  bool ok = false;
  DWORD error = 0, info = 0, size = 0, chains = 0;
};

Built BuildChain(CryptoApi* api, PCCERT_CONTEXT cert, const char* store_file, const FILETIME* time, DWORD flags,
                 DWORD timeout_ms = 15000) {
  Built b;
  HCERTSTORE store = store_file ? api->CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0,
                                                     PkiRev(store_file).c_str())
                                : api->CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return b;
  CERT_CHAIN_ENGINE_CONFIG config;
  config.cbSize = 40;
  config.cAdditionalStore = 1;
  config.rghAdditionalStore = &store;
  config.dwFlags = CERT_CHAIN_CACHE_END_CERT;
  config.dwUrlRetrievalTimeout = timeout_ms;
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

class ChainOutcomes : public ChainEngine, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainOutcomes, ReportTheTrustStatus) {
  const ChainCase& c = GetParam();
  chaintest::SignedMessage msg(api, c.message);
  ASSERT_TRUE(msg.ok());
  Built b = BuildChain(api, msg.signer(), c.store_file, c.time ? &*c.time : nullptr, c.flags);
  ASSERT_TRUE(b.ok) << GetLastError();
  EXPECT_EQ(b.error, c.error) << std::hex << b.error;
  EXPECT_EQ(b.info, c.info) << std::hex << b.info;
  EXPECT_EQ(b.size, sizeof(CERT_CHAIN_CONTEXT));
  EXPECT_EQ(b.chains, 1u);
}

// Every fixture certificate carries an authority key identifier (key match,
// 0x2); 0x100 marks a path that ends at the trusted root.
const FILETIME kMid2020 = FileTimeOfDay(2020, 6, 15);
const FILETIME kBefore2020 = FileTimeOfDay(2019, 6, 1);

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ChainOutcomes,
    ::testing::Values(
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
    [](const auto& info) { return std::string(info.param.name); });

// A self-signed end certificate, trusted or not.
TEST_F(ChainEngine, SelfSignedEndCertificate) {
  struct Case {
    const char* cert;
    DWORD error, info;
  } cases[] = {{.cert = "root.pem", .error = 0, .info = 0x108}, {.cert = "other-root.pem", .error = 0x20, .info = 0x8}};
  for (const Case& c : cases) {
    chaintest::X509Ptr x = chaintest::LoadCert(c.cert);
    ossl::CertContextImpl* context = own.NewCertContext(x.get(), nullptr);
    ASSERT_NE(context, nullptr);
    Built b = BuildChain(api, context, nullptr, nullptr, 0);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.error, c.error) << c.cert;
    EXPECT_EQ(b.info, c.info) << c.cert;
    api->CertFreeCertificateContext(context);
  }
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
  own.env()->revocation.cache().Clear();
  EXPECT_EQ(BuildChain(api, msg.signer(), nullptr, nullptr, kEndCert, 3).error, 0x40u);
}

TEST_F(ChainEngine, EngineTimeoutIsMilliseconds) {
  servers.StopOcsp();
  testing::LoopbackHttpServer silent(testing::Hang);
  std::string error;
  ASSERT_TRUE(silent.Start(chaintest::kOcspPort, &error)) << error;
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
