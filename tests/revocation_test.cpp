// The revocation service against a real OCSP responder and a CRL server on
// loopback: each source, what makes an answer unbelievable, the cache, the
// deadline, and CertVerifyRevocation over decoded messages.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/crypto/libctx_pool.h"
#include "platform/revocation/network_cancel.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/crypto/revocation_check.h"
#include "platform/revocation/revocation.h"
#include "platform/revocation/disk_cache.h"
#include "platform/openssl/cert_hash.h"
#include "platform/openssl/store_file.h"
#include "support/chain_fixtures.h"
#include "support/made_pki.h"
#include "support/revocation_front.h"
#include "support/temp_dir.h"

namespace quelor::platform::revocation {
namespace {

using namespace ::quelor::platform::ossl;

// The code the cryptography interface reports for an issuer that does not
// chain (0 for any other answer).
uint32_t ChainError(const RevocationAnswer& a) {
  return a.status == RevocationStatus::kUntrusted ? IssuerErrorCode(a.issuer_failure) : 0;
}

using chaintest::CrlPtr;
using chaintest::FixtureRevocationOptions;
using chaintest::LoadCert;
using chaintest::LoadCrl;
using chaintest::ReadFixture;
using chaintest::X509Ptr;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

time_t NextUpdateOf(const char* crl_pem) {
  CrlPtr crl = LoadCrl(crl_pem);
  struct tm tm {};
  ASN1_TIME_to_tm(X509_CRL_get0_nextUpdate(crl.get()), &tm);
  return timegm(&tm);
}

// The fixture world: both loopback servers running, the intermediate among
// the candidates and the root trusted.
class Revocation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(servers.Start(&error)) << error;
    intermediate = LoadCert("int.pem");
    trusted.reset(X509_STORE_new());
    X509Ptr root = LoadCert("root.pem");
    // Made ready for threads that share it (see ConcurrentChecksShareOneCache).
    X509_check_purpose(root.get(), -1, 0);
    X509_STORE_add_cert(trusted.get(), root.get());
  }

  RevocationRequest RequestFor(X509* cert) {
    RevocationRequest req;
    req.cert = cert;
    req.candidates = {intermediate.get()};
    req.trusted = trusted.get();
    return req;
  }

  RevocationAnswer Check(RevocationService& service, const char* signer_pem,
                         const std::function<void(RevocationRequest&)>& adjust = nullptr) {
    X509Ptr cert = LoadCert(signer_pem);
    RevocationRequest req = RequestFor(cert.get());
    if (adjust) adjust(req);
    return service.Check(req);
  }

  chaintest::Servers servers;
  X509Ptr intermediate;
  std::unique_ptr<X509_STORE, StoreFree> trusted;
  StoreFileReader store_files{DefaultFileSystem()};  // reads StorePath() where a case asks for it
};

struct SourceCase {
  const char* name;
  const char* signer;
  bool local_crl;  // int.crl offered as a local CRL
  RevocationStatus status;
  const char* source_prefix;  // which source decided ("" for none)
  bool ocsp_asked;
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class RevocationSources : public Revocation, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(RevocationSources, GiveTheExpectedAnswer) {
  const SourceCase& c = GetParam();
  RevocationService service(FixtureRevocationOptions());
  CrlPtr crl = LoadCrl("int.crl.pem");
  RevocationAnswer a = Check(service, c.signer, [&](RevocationRequest& req) {
    if (c.local_crl) req.crls = {crl.get()};
  });
  EXPECT_EQ(a.status, c.status) << a.source;
  EXPECT_EQ(a.source.rfind(c.source_prefix, 0), 0u) << a.source;
  EXPECT_FALSE(a.cached);
  EXPECT_EQ(servers.ocsp_requests() > 0, c.ocsp_asked);
  if (c.status == RevocationStatus::kRevoked) {
    EXPECT_EQ(a.reason, 1);  // keyCompromise
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RevocationSources,
    ::testing::Values(
        SourceCase{.name = "GoodByOcsp", .signer = "signer-good.pem", .local_crl = false,
                   .status = RevocationStatus::kGood, .source_prefix = "OCSP http://127.0.0.1:18961/",
                   .ocsp_asked = true},
        SourceCase{.name = "RevokedByOcsp", .signer = "signer-revoked.pem", .local_crl = false,
                   .status = RevocationStatus::kRevoked, .source_prefix = "OCSP", .ocsp_asked = true},
        SourceCase{.name = "UnknownToResponder", .signer = "signer-unknown.pem", .local_crl = false,
                   .status = RevocationStatus::kOffline,
                   .source_prefix = "OCSP responder http://127.0.0.1:18961/ does not know the certificate",
                   .ocsp_asked = true},
        SourceCase{.name = "ResponderDown", .signer = "signer-ocspdown.pem", .local_crl = false,
                   .status = RevocationStatus::kOffline, .source_prefix = "cannot connect to http://127.0.0.1:18963/",
                   .ocsp_asked = false},
        SourceCase{.name = "CrlOverHttp", .signer = "signer-crlonly.pem", .local_crl = false,
                   .status = RevocationStatus::kGood, .source_prefix = "CRL http://127.0.0.1:18962/int.crl",
                   .ocsp_asked = false},
        SourceCase{.name = "NoSource", .signer = "signer-nosource.pem", .local_crl = false,
                   .status = RevocationStatus::kNoSource, .source_prefix = "no revocation source", .ocsp_asked = false},
        SourceCase{.name = "LocalCrlGood", .signer = "signer-nosource.pem", .local_crl = true,
                   .status = RevocationStatus::kGood, .source_prefix = "local CRL", .ocsp_asked = false},
        SourceCase{.name = "LocalCrlBeforeOcsp", .signer = "signer-revoked.pem", .local_crl = true,
                   .status = RevocationStatus::kRevoked, .source_prefix = "local CRL", .ocsp_asked = false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Revocation, IssuerThatCannotBeFoundLeavesNoSource) {
  RevocationService service(FixtureRevocationOptions());
  RevocationAnswer a = Check(service, "signer-good.pem", [](RevocationRequest& req) { req.candidates.clear(); });
  EXPECT_EQ(a.status, RevocationStatus::kNoSource);
  EXPECT_EQ(servers.ocsp_requests(), 0);
}

TEST_F(Revocation, IssuerOnlyByNameIsNotTaken) {
  // int-missing has another name; the other root has neither name nor key.
  RevocationService service(FixtureRevocationOptions());
  X509Ptr other = LoadCert("int-missing.pem");
  RevocationAnswer a = Check(service, "signer-good.pem", [&](RevocationRequest& req) { req.candidates = {other.get()}; });
  EXPECT_EQ(a.status, RevocationStatus::kNoSource);
}

TEST_F(Revocation, OcspFallsBackToTheCrlWhenTheResponderIsDown) {
  servers.StopOcsp();
  RevocationService service(FixtureRevocationOptions());
  RevocationAnswer good = Check(service, "signer-good.pem");
  EXPECT_EQ(good.status, RevocationStatus::kGood);
  EXPECT_EQ(good.source, "CRL http://127.0.0.1:18962/int.crl");
  RevocationAnswer revoked = Check(service, "signer-revoked.pem");
  EXPECT_EQ(revoked.status, RevocationStatus::kRevoked);
  servers.StopCrl();
  // The CRL already fetched is kept for its distribution point and decides
  // for another certificate of the issuer; a service without it has nothing.
  RevocationAnswer kept = Check(service, "signer-crlonly.pem");
  EXPECT_EQ(kept.status, RevocationStatus::kGood) << kept.source;
  EXPECT_EQ(kept.source, "kept CRL http://127.0.0.1:18962/int.crl");
  RevocationService fresh(FixtureRevocationOptions());
  EXPECT_EQ(Check(fresh, "signer-crlonly.pem").status, RevocationStatus::kOffline);
}

TEST_F(Revocation, ResponseSignedByAnUndelegatedCertificateIsNotBelieved) {
  servers.StopOcsp();
  servers.StopCrl();
  testing::OcspResponder::Config config = chaintest::Servers::ResponderConfig();
  config.signer_cert = chaintest::PkiRev("signer-nosource.pem");  // issued by int, but no OCSP signing usage
  config.signer_key = chaintest::PkiRev("signer-nosource.key");
  testing::OcspResponder impostor(config);
  std::string error;
  ASSERT_TRUE(impostor.Start(chaintest::StandIn(chaintest::kOcspPort), &error)) << error;
  RevocationService service(FixtureRevocationOptions());
  RevocationAnswer a = Check(service, "signer-revoked.pem");
  EXPECT_EQ(a.status, RevocationStatus::kOffline);
  EXPECT_EQ(impostor.requests(), 1);
  EXPECT_NE(a.source.find("does not verify"), std::string::npos) << a.source;
}

TEST_F(Revocation, CacheAnswersWhileTheResponderIsStopped) {
  RevocationService service(FixtureRevocationOptions());
  ASSERT_EQ(Check(service, "signer-revoked.pem").status, RevocationStatus::kRevoked);
  ASSERT_EQ(Check(service, "signer-good.pem").status, RevocationStatus::kGood);
  servers.StopOcsp();
  servers.StopCrl();
  RevocationAnswer revoked = Check(service, "signer-revoked.pem");
  EXPECT_TRUE(revoked.cached);
  EXPECT_EQ(revoked.status, RevocationStatus::kRevoked);
  EXPECT_EQ(revoked.reason, 1);
  RevocationAnswer good = Check(service, "signer-good.pem");
  EXPECT_TRUE(good.cached);
  EXPECT_EQ(good.status, RevocationStatus::kGood);
  EXPECT_EQ(service.cache().Size(), 2u);
}

TEST_F(Revocation, AnswersWithoutNextUpdateAreNotCached) {
  servers.StopOcsp();
  testing::OcspResponder::Config config = chaintest::Servers::ResponderConfig();
  config.next_update_minutes = 0;
  testing::OcspResponder responder(config);
  std::string error;
  ASSERT_TRUE(responder.Start(chaintest::StandIn(chaintest::kOcspPort), &error)) << error;
  RevocationService service(FixtureRevocationOptions());
  EXPECT_EQ(Check(service, "signer-good.pem").status, RevocationStatus::kGood);
  RevocationAnswer again = Check(service, "signer-good.pem");
  EXPECT_EQ(again.status, RevocationStatus::kGood);
  EXPECT_FALSE(again.cached);
  EXPECT_EQ(responder.requests(), 2);
}

// The CRL's next update passes: a cached answer is dropped and the CRL is
// fetched again; a CRL past its next update is not believed.
TEST_F(Revocation, StaleCrlIsFetchedAgainAndNotBelieved) {
  const time_t next_update = NextUpdateOf("int.crl.pem");
  time_t now = time(nullptr);
  RevocationService::Options options = FixtureRevocationOptions();
  options.now = [&now] { return now; };
  RevocationService service(options);

  ASSERT_EQ(Check(service, "signer-crlonly.pem").status, RevocationStatus::kGood);
  ASSERT_EQ(servers.crl_requests(), 1);
  EXPECT_TRUE(Check(service, "signer-crlonly.pem").cached);
  EXPECT_EQ(servers.crl_requests(), 1);

  now = next_update + 24 * 3600;  // a day after the CRL's next update
  RevocationAnswer stale = Check(service, "signer-crlonly.pem");
  EXPECT_EQ(stale.status, RevocationStatus::kOffline) << stale.source;
  EXPECT_EQ(servers.crl_requests(), 2);

  servers.ServeCrl(ReadFixture("int-next.crl.der"));  // the CA publishes its next CRL
  RevocationAnswer fresh = Check(service, "signer-crlonly.pem");
  EXPECT_EQ(fresh.status, RevocationStatus::kGood) << fresh.source;
  EXPECT_FALSE(fresh.cached);
  EXPECT_EQ(servers.crl_requests(), 3);
}

TEST_F(Revocation, LocalCrlPastItsNextUpdateFallsThroughToTheNetwork) {
  time_t now = NextUpdateOf("int.crl.pem") + 3600;
  RevocationService::Options options = FixtureRevocationOptions();
  options.now = [&now] { return now; };
  RevocationService service(options);
  servers.ServeCrl(ReadFixture("int-next.crl.der"));
  CrlPtr stale = LoadCrl("int.crl.pem");
  RevocationAnswer a = Check(service, "signer-crlonly.pem", [&](RevocationRequest& req) { req.crls = {stale.get()}; });
  EXPECT_EQ(a.status, RevocationStatus::kGood);
  EXPECT_EQ(a.source, "CRL http://127.0.0.1:18962/int.crl");
  // With only the stale local CRL there is a source, but no answer.
  RevocationAnswer b = Check(service, "signer-nosource.pem", [&](RevocationRequest& req) { req.crls = {stale.get()}; });
  EXPECT_EQ(b.status, RevocationStatus::kOffline);
}

// A CRL made here: issued now by the given CA, valid for a day, listing
// nothing.
CrlPtr MakeCrl(X509* issuer, EVP_PKEY* key) {
  CrlPtr crl(X509_CRL_new());
  const time_t now = time(nullptr);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(ASN1_TIME_set(nullptr, now - 3600), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(ASN1_TIME_set(nullptr, now + 86400), ASN1_TIME_free);
  if (!issuer || !key || !crl || !X509_CRL_set_version(crl.get(), 1) ||
      !X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer)) ||
      !X509_CRL_set1_lastUpdate(crl.get(), last.get()) || !X509_CRL_set1_nextUpdate(crl.get(), next.get())) {
    return nullptr;
  }
  if (!X509_CRL_sign(crl.get(), key, EVP_sha256())) return nullptr;
  return crl;
}

// --- Issuers that do not chain to a trusted root -------------------------------

// Certificates made for these cases under the fixture root and intermediate,
// and a self-made CA nobody trusts. Every signer names the fixture OCSP
// responder and CRL server, so a request that reached either would count.
class UntrustedIssuers : public Revocation {
 protected:
  void SetUp() override {
    Revocation::SetUp();
    root = LoadCert("root.pem");
    root_key = madepki::LoadFixtureKey("root.key");
    int_key = madepki::LoadFixtureKey("int.key");
    ASSERT_TRUE(root && root_key && int_key);
    self = madepki::MakeSelfMadeChain();
    ASSERT_TRUE(self.signer);
  }

  // A signer (with signer_key) under issuer that names the fixture servers.
  X509Ptr SignerUnder(X509* issuer, EVP_PKEY* issuer_key, const std::string& cn) {
    return madepki::MakeCert(madepki::SignerSpec(cn, kOcspUrl, kCrlUrl), signer_key.get(), issuer, issuer_key);
  }

  const std::string kOcspUrl = "http://127.0.0.1:" + std::to_string(chaintest::kOcspPort) + "/";
  const std::string kCrlUrl = "http://127.0.0.1:" + std::to_string(chaintest::kCrlPort) + "/int.crl";
  X509Ptr root;
  madepki::KeyPtr root_key, int_key, signer_key = madepki::NewKey();
  madepki::MadeChain self;
};

TEST_F(UntrustedIssuers, AreNeverAskedAboutAndNameTheCause) {
  // An end certificate under the fixture intermediate, without key usage:
  // X509_check_issued lets it issue, but it is no CA.
  madepki::KeyPtr ee_key = madepki::NewKey();
  madepki::CertSpec ee_spec;
  ee_spec.cn = "Quelor Revocation Test End Certificate Without Key Usage";
  ee_spec.basic_constraints = "critical, CA:FALSE";
  X509Ptr ee = madepki::MakeCert(ee_spec, ee_key.get(), intermediate.get(), int_key.get());
  X509Ptr under_ee = SignerUnder(ee.get(), ee_key.get(), "Signer Under An End Certificate");
  // A CA under the fixture root that becomes valid in 2040.
  madepki::KeyPtr later_key = madepki::NewKey();
  madepki::CertSpec later_spec = madepki::CaSpec("Quelor Revocation Test CA From 2040");
  later_spec.not_before = "20400101000000Z";
  X509Ptr later = madepki::MakeCert(later_spec, later_key.get(), root.get(), root_key.get());
  X509Ptr under_later = SignerUnder(later.get(), later_key.get(), "Signer Under The CA From 2040");
  X509Ptr good = LoadCert("signer-good.pem");
  ASSERT_TRUE(under_ee && under_later && good);
  std::unique_ptr<X509_STORE, StoreFree> nothing_trusted(X509_STORE_new());

  struct Case {
    const char* name;
    X509* cert;
    std::vector<X509*> candidates;  // the issuer first
    EVP_PKEY* issuer_key;
    X509_STORE* trusted;
    uint32_t code;
  } cases[] = {
      {.name = "SelfMadeRootInTheMessage", .cert = self.signer.get(),
       .candidates = {self.intermediate.get(), self.root.get()}, .issuer_key = self.int_key.get(),
       .trusted = trusted.get(), .code = win32::kCertEUntrustedRoot},
      {.name = "SelfMadeRootLeftOut", .cert = self.signer.get(), .candidates = {self.intermediate.get()},
       .issuer_key = self.int_key.get(), .trusted = trusted.get(), .code = win32::kCertEChaining},
      {.name = "FixtureRootNotTrusted", .cert = good.get(), .candidates = {intermediate.get(), root.get()},
       .issuer_key = int_key.get(), .trusted = nothing_trusted.get(), .code = win32::kCertEUntrustedRoot},
      {.name = "NoTrustedRoots", .cert = good.get(), .candidates = {intermediate.get()}, .issuer_key = int_key.get(),
       .trusted = nullptr, .code = win32::kCertEUntrustedRoot},
      {.name = "IssuerIsNoCa", .cert = under_ee.get(), .candidates = {ee.get()}, .issuer_key = ee_key.get(),
       .trusted = trusted.get(), .code = win32::kTrustEBasicConstraints},
      {.name = "IssuerNotYetValid", .cert = under_later.get(), .candidates = {later.get()},
       .issuer_key = later_key.get(), .trusted = trusted.get(), .code = win32::kCertEExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationService service(FixtureRevocationOptions());
    // The issuer's own CRL, current and listing nothing, is offered too: a
    // local source is no more consulted than the network.
    CrlPtr crl = MakeCrl(c.candidates.front(), c.issuer_key);
    ASSERT_TRUE(crl);
    RevocationRequest req = RequestFor(c.cert);
    req.candidates = c.candidates;
    req.trusted = c.trusted;
    req.crls = {crl.get()};
    RevocationAnswer a = service.Check(req);
    EXPECT_EQ(a.status, RevocationStatus::kUntrusted) << a.source;
    EXPECT_EQ(ChainError(a), c.code) << std::hex << ChainError(a) << " " << a.source;
    EXPECT_EQ(RevocationErrorCode(a), c.code);
    EXPECT_FALSE(a.source.empty());
    EXPECT_FALSE(a.cached);
    EXPECT_EQ(service.cache().Size(), 0u);
  }
  EXPECT_EQ(servers.ocsp_requests(), 0);
  EXPECT_EQ(servers.crl_requests(), 0);
}

TEST_F(UntrustedIssuers, CachedAnswerIsNotGivenForAnIssuerThatNoLongerChains) {
  RevocationService service(FixtureRevocationOptions());
  X509Ptr good = LoadCert("signer-good.pem");
  ASSERT_EQ(service.Check(RequestFor(good.get())).status, RevocationStatus::kGood);
  ASSERT_EQ(service.cache().Size(), 1u);
  const int asked = servers.ocsp_requests();
  std::unique_ptr<X509_STORE, StoreFree> nothing_trusted(X509_STORE_new());
  RevocationRequest untrusted = RequestFor(good.get());
  untrusted.trusted = nothing_trusted.get();
  RevocationAnswer a = service.Check(untrusted);
  EXPECT_EQ(a.status, RevocationStatus::kUntrusted);
  EXPECT_FALSE(a.cached);
  // The answer is still there for the request that chains.
  RevocationAnswer again = service.Check(RequestFor(good.get()));
  EXPECT_EQ(again.status, RevocationStatus::kGood);
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(servers.ocsp_requests(), asked);
}

TEST_F(UntrustedIssuers, IssuersThatChainAreAsked) {
  // A signer directly under the trusted root, whose CRL answers.
  X509Ptr under_root = SignerUnder(root.get(), root_key.get(), "Signer Under The Root");
  CrlPtr root_crl = MakeCrl(root.get(), root_key.get());
  // The expired intermediate (valid 2020 to 2021) was valid once: what it
  // issued is still judged, by the CRL it signs.
  X509Ptr expired = LoadCert("int-expired.pem");
  madepki::KeyPtr expired_key = madepki::LoadFixtureKey("int-expired.key");
  X509Ptr under_expired = LoadCert("signer-expiredint.pem");
  CrlPtr expired_crl = MakeCrl(expired.get(), expired_key.get());
  ASSERT_TRUE(under_root && root_crl && under_expired && expired_crl);
  struct Case {
    const char* name;
    X509* cert;
    std::vector<X509*> candidates;
    X509_CRL* crl;
  } cases[] = {
      {.name = "IssuerIsTheTrustedRoot", .cert = under_root.get(), .candidates = {}, .crl = root_crl.get()},
      {.name = "IssuerExpired", .cert = under_expired.get(), .candidates = {expired.get()}, .crl = expired_crl.get()},
  };
  for (const Case& c : cases) {
    RevocationService service(FixtureRevocationOptions());
    RevocationRequest req = RequestFor(c.cert);
    req.candidates = c.candidates;
    req.crls = {c.crl};
    RevocationAnswer a = service.Check(req);
    EXPECT_EQ(a.status, RevocationStatus::kGood) << c.name << ": " << a.source;
    EXPECT_EQ(a.source, "local CRL") << c.name;
  }
}

// The issuer is in the message, the CA above it only in the store file: the
// file is read to validate the path, and without it nothing is asked.
TEST_F(UntrustedIssuers, PathMayGoThroughTheStoreFile) {
  madepki::KeyPtr sub_key = madepki::NewKey();
  X509Ptr sub = madepki::MakeCert(madepki::CaSpec("Quelor Revocation Test CA Under The Intermediate"), sub_key.get(),
                                  intermediate.get(), int_key.get());
  X509Ptr signer = SignerUnder(sub.get(), sub_key.get(), "Signer Two Levels Down");
  ASSERT_TRUE(signer);
  CrlPtr crl = MakeCrl(sub.get(), sub_key.get());
  RevocationService service(FixtureRevocationOptions());
  auto check = [&] {
    RevocationRequest req = RequestFor(signer.get());
    req.candidates = {sub.get()};
    req.crls = {crl.get()};
    req.store_path = chaintest::StorePath();
    req.store_files = &store_files;
    req.trust_id = "the fixture root";  // passing paths are remembered
    return service.Check(req);
  };
  chaintest::InstallStoreFile("");
  RevocationAnswer without = check();
  EXPECT_EQ(without.status, RevocationStatus::kUntrusted) << without.source;
  EXPECT_EQ(ChainError(without), win32::kCertEChaining);
  chaintest::InstallStoreFile("int.pem");
  RevocationAnswer with = check();
  EXPECT_EQ(with.status, RevocationStatus::kGood) << with.source;
  EXPECT_EQ(with.source, "local CRL");
  // The file no longer holds the intermediate: the path remembered with it
  // is not the one offered now.
  chaintest::InstallStoreFile("");
  RevocationAnswer gone = check();
  EXPECT_EQ(gone.status, RevocationStatus::kUntrusted) << gone.source;
  EXPECT_EQ(ChainError(gone), win32::kCertEChaining);
  EXPECT_EQ(service.TrustCacheHitsAndMisses().first, 0u);
  EXPECT_EQ(servers.ocsp_requests(), 0);
  EXPECT_EQ(servers.crl_requests(), 0);
}

// A store file that holds the self-made root and its intermediate's CRL
// completes the path, but to a root nobody trusts: the file's certificates
// are intermediates, never anchors, and its CRL is not consulted.
// The trust gate remembers a passing path for exactly the candidates
// offered: the same request again is a hit with the same answer; one that
// leaves the intermediate out is validated (and fails) as on a cold
// service; a path that is not yet valid is not remembered as failing, and
// a remembered pass does not stand for a clock set back before the path's
// start; capacity 0 remembers and counts nothing.
TEST_F(UntrustedIssuers, TrustGateRemembersOnlyPassesForTheCandidatesOffered) {
  madepki::KeyPtr later_key = madepki::NewKey();
  madepki::CertSpec later_spec = madepki::CaSpec("Quelor Revocation Test CA From 2040 For The Gate");
  later_spec.not_before = "20400101000000Z";
  X509Ptr later = madepki::MakeCert(later_spec, later_key.get(), root.get(), root_key.get());
  X509Ptr under_later = SignerUnder(later.get(), later_key.get(), "Signer Under The Gate's CA From 2040");
  // A signer under a CA under the fixture intermediate, with that CA's CRL.
  madepki::KeyPtr sub_key = madepki::NewKey();
  X509Ptr sub = madepki::MakeCert(madepki::CaSpec("Quelor Revocation Test CA Under The Intermediate For The Gate"),
                                  sub_key.get(), intermediate.get(), int_key.get());
  X509Ptr good = SignerUnder(sub.get(), sub_key.get(), "Signer Two Levels Down For The Gate");
  CrlPtr sub_crl = MakeCrl(sub.get(), sub_key.get());
  ASSERT_TRUE(under_later && good && sub_crl);

  struct Outcome {
    RevocationStatus status;
    uint32_t chain_error;
    bool operator==(const Outcome&) const = default;
  };
  auto ask = [&](RevocationService& service, X509* cert, std::vector<X509*> candidates) {
    RevocationRequest req = RequestFor(cert);
    req.candidates = std::move(candidates);
    req.crls = {sub_crl.get()};
    req.trust_id = "the fixture root";
    RevocationAnswer a = service.Check(req);
    return Outcome{a.status, ChainError(a)};
  };
  auto cold = [&](X509* cert, std::vector<X509*> candidates) {
    RevocationService fresh(FixtureRevocationOptions());
    return ask(fresh, cert, std::move(candidates));
  };

  {
    SCOPED_TRACE("omitted intermediate");
    RevocationService service(FixtureRevocationOptions());
    const Outcome with = ask(service, good.get(), {sub.get(), intermediate.get()});
    EXPECT_EQ(with.status, RevocationStatus::kGood);
    const Outcome without = ask(service, good.get(), {sub.get()});
    EXPECT_EQ(without, cold(good.get(), {sub.get()}));
    EXPECT_EQ(without.status, RevocationStatus::kUntrusted);
    EXPECT_EQ(without.chain_error, win32::kCertEChaining);
    EXPECT_EQ(service.TrustCacheHitsAndMisses(), std::make_pair(uint64_t{0}, uint64_t{2}));
    EXPECT_EQ(ask(service, good.get(), {sub.get(), intermediate.get()}), with);
    EXPECT_EQ(service.TrustCacheHitsAndMisses(), std::make_pair(uint64_t{1}, uint64_t{2}));
    service.ForgetTrustedPaths();
    EXPECT_EQ(ask(service, good.get(), {sub.get(), intermediate.get()}), with);
    EXPECT_EQ(service.TrustCacheHitsAndMisses(), std::make_pair(uint64_t{1}, uint64_t{3}));
  }
  {
    SCOPED_TRACE("not yet valid");
    time_t clock = 2208988800;  // 2040-01-01 00:00:00 UTC, the CA's first second
    RevocationService::Options options = FixtureRevocationOptions();
    options.now = [&clock] { return clock; };
    RevocationService service(options);
    clock -= 86400;
    const Outcome before = ask(service, under_later.get(), {later.get()});
    EXPECT_EQ(before.status, RevocationStatus::kUntrusted);
    EXPECT_EQ(before.chain_error, win32::kCertEExpired);
    clock += 2 * 86400;
    const Outcome after = ask(service, under_later.get(), {later.get()});
    EXPECT_NE(after.status, RevocationStatus::kUntrusted);
    EXPECT_EQ(service.TrustCacheHitsAndMisses().first, 0u);
    EXPECT_EQ(ask(service, under_later.get(), {later.get()}), after);
    EXPECT_EQ(service.TrustCacheHitsAndMisses().first, 1u);
    clock -= 2 * 86400;
    EXPECT_EQ(ask(service, under_later.get(), {later.get()}), before);
  }
  {
    SCOPED_TRACE("capacity 0");
    RevocationService::Options options = FixtureRevocationOptions();
    options.trust_cache_capacity = 0;
    RevocationService service(options);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ask(service, good.get(), {sub.get(), intermediate.get()}).status, RevocationStatus::kGood);
      EXPECT_EQ(ask(service, good.get(), {sub.get()}).status, RevocationStatus::kUntrusted);
    }
    EXPECT_EQ(service.TrustCacheHitsAndMisses(), std::make_pair(uint64_t{0}, uint64_t{0}));
  }
}

// The SHA-256 of x's encoding.
std::string Sha256Of(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(x, EVP_sha256(), md, &len)) return std::string();
  return std::string(reinterpret_cast<char*>(md), len);
}

// The issuer found for a certificate is remembered for exactly the
// candidates offered, in their order: two CAs with one name and one key fit
// the same signer, and the first offered is its issuer. The one valid now
// passes the trust gate, the one from 2040 does not, so the answer shows
// which was taken. Another order, one candidate fewer or one more never
// meets an entry made for the others; capacity 0 remembers and counts
// nothing.
TEST_F(UntrustedIssuers, IssuerCacheKeysTheCandidatesInTheirOrder) {
  madepki::KeyPtr twin_key = madepki::NewKey();
  const madepki::CertSpec now_spec = madepki::CaSpec("Quelor Revocation Test CA With A Twin From 2040");
  madepki::CertSpec later_spec = now_spec;
  later_spec.not_before = "20400101000000Z";
  X509Ptr valid = madepki::MakeCert(now_spec, twin_key.get(), root.get(), root_key.get());
  X509Ptr later = madepki::MakeCert(later_spec, twin_key.get(), root.get(), root_key.get());
  X509Ptr signer = SignerUnder(valid.get(), twin_key.get(), "Signer Under Twin CAs");
  CrlPtr crl = MakeCrl(valid.get(), twin_key.get());
  ASSERT_TRUE(valid && later && signer && crl);

  struct Outcome {
    RevocationStatus status;
    uint32_t chain_error;
    bool operator==(const Outcome&) const = default;
  };
  const Outcome kValidTaken{RevocationStatus::kGood, 0};
  const Outcome kLaterTaken{RevocationStatus::kUntrusted, win32::kCertEExpired};
  auto ask = [&](RevocationService& service, std::vector<X509*> candidates) {
    RevocationRequest req = RequestFor(signer.get());
    req.candidates = std::move(candidates);
    req.crls = {crl.get()};
    req.trust_id = "the fixture root";
    RevocationAnswer a = service.Check(req);
    return Outcome{a.status, ChainError(a)};
  };
  using Counts = std::pair<uint64_t, uint64_t>;

  {
    SCOPED_TRACE("order");
    RevocationService service(FixtureRevocationOptions());
    EXPECT_EQ(ask(service, {valid.get(), later.get()}), kValidTaken);
    EXPECT_EQ(ask(service, {valid.get(), later.get()}), kValidTaken);
    EXPECT_EQ(service.IssuerCacheHitsAndMisses(), Counts(1, 1));
    EXPECT_EQ(ask(service, {later.get(), valid.get()}), kLaterTaken);
    EXPECT_EQ(ask(service, {later.get(), valid.get()}), kLaterTaken);
    EXPECT_EQ(service.IssuerCacheHitsAndMisses(), Counts(2, 2));
    EXPECT_EQ(ask(service, {valid.get(), later.get()}), kValidTaken);
    EXPECT_EQ(service.IssuerCacheHitsAndMisses(), Counts(3, 2));
  }
  {
    SCOPED_TRACE("one fewer, one more");
    RevocationService service(FixtureRevocationOptions());
    EXPECT_EQ(ask(service, {later.get(), valid.get()}), kLaterTaken);
    EXPECT_EQ(ask(service, {valid.get()}), kValidTaken);
    EXPECT_EQ(ask(service, {later.get()}), kLaterTaken);
    EXPECT_EQ(ask(service, {valid.get(), later.get()}), kValidTaken);
    EXPECT_EQ(ask(service, {intermediate.get(), later.get(), valid.get()}), kLaterTaken);
    EXPECT_EQ(service.IssuerCacheHitsAndMisses(), Counts(0, 5));
    service.ForgetIssuers();
    EXPECT_EQ(ask(service, {later.get()}), kLaterTaken);
    EXPECT_EQ(service.IssuerCacheHitsAndMisses(), Counts(0, 6));
  }
  {
    SCOPED_TRACE("capacity 0");
    RevocationService::Options options = FixtureRevocationOptions();
    options.trust_cache_capacity = 0;
    RevocationService service(options);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ask(service, {valid.get(), later.get()}), kValidTaken);
      EXPECT_EQ(ask(service, {later.get(), valid.get()}), kLaterTaken);
    }
    EXPECT_EQ(service.IssuerCacheHitsAndMisses(), Counts(0, 0));
    EXPECT_EQ(service.PathCacheEntries(), 0u);
  }
}

// An issuer that is a trusted root (a signer issued by the root itself) is
// remembered by its hash and found again through the roots offered by hash,
// in the request's own store: another store holding another copy of the
// same root serves. Without the roots by hash the entry cannot be used, and
// the roots are searched as on a cold service.
TEST_F(UntrustedIssuers, IssuerThatIsARootIsFoundAgainByItsHash) {
  X509Ptr signer = madepki::MakeCert(madepki::SignerSpec("Signer Issued By The Fixture Root"), signer_key.get(),
                                     root.get(), root_key.get());
  CrlPtr crl = MakeCrl(root.get(), root_key.get());
  ASSERT_TRUE(signer && crl);
  struct Roots {
    X509Ptr root = LoadCert("root.pem");
    std::unique_ptr<X509_STORE, StoreFree> store{X509_STORE_new()};
    std::unordered_map<std::string, X509*> by_sha256;
  };
  auto roots = [] {
    auto r = std::make_unique<Roots>();
    X509_STORE_add_cert(r->store.get(), r->root.get());
    r->by_sha256.emplace(Sha256Of(r->root.get()), r->root.get());
    return r;
  };
  const std::unique_ptr<Roots> first = roots(), second = roots();
  ASSERT_NE(first->root.get(), second->root.get());
  RevocationService service(FixtureRevocationOptions());
  auto ask = [&](Roots& r, bool by_hash) {
    RevocationRequest req = RequestFor(signer.get());  // the intermediate fits not
    req.crls = {crl.get()};
    req.trusted = r.store.get();
    req.roots_by_sha256 = by_hash ? &r.by_sha256 : nullptr;
    req.trust_id = "the fixture root";
    service.ForgetAnswers();  // the root's CRL judges each time
    return service.Check(req);
  };
  using Counts = std::pair<uint64_t, uint64_t>;
  for (auto [r, by_hash, counts] : {std::tuple{first.get(), true, Counts(0, 1)},
                                    std::tuple{second.get(), true, Counts(1, 1)},
                                    std::tuple{second.get(), false, Counts(1, 2)},
                                    std::tuple{first.get(), true, Counts(2, 2)}}) {
    RevocationAnswer a = ask(*r, by_hash);
    EXPECT_EQ(a.status, RevocationStatus::kGood) << a.source;
    EXPECT_EQ(a.source, "local CRL");
    EXPECT_EQ(service.IssuerCacheHitsAndMisses(), counts);
  }
}

TEST_F(UntrustedIssuers, StoreFileMakesNoRootTrusted) {
  const time_t now = time(nullptr);
  CrlPtr crl = madepki::MakeCrl(self.intermediate.get(), self.int_key.get(), now - 3600, now + 86400);
  ASSERT_TRUE(crl);
  std::ofstream(chaintest::StorePath()) << madepki::Pem(self.root.get()) << madepki::Pem(crl.get());
  RevocationService service(FixtureRevocationOptions());
  RevocationRequest req = RequestFor(self.signer.get());
  req.candidates = {self.intermediate.get()};
  req.store_path = chaintest::StorePath();
  req.store_files = &store_files;
  RevocationAnswer a = service.Check(req);
  chaintest::InstallStoreFile("");
  EXPECT_EQ(a.status, RevocationStatus::kUntrusted) << a.source;
  EXPECT_EQ(ChainError(a), win32::kCertEUntrustedRoot) << std::hex << ChainError(a) << " " << a.source;
  EXPECT_EQ(servers.ocsp_requests(), 0);
  EXPECT_EQ(servers.crl_requests(), 0);
}

TEST_F(Revocation, CrlOfAnotherIssuerIsNoSource) {
  RevocationService service(FixtureRevocationOptions());
  // int.crl is the intermediate's; signer-missing's issuer is int-missing.
  X509Ptr issuer = LoadCert("int-missing.pem");
  CrlPtr crl = LoadCrl("int.crl.pem");
  RevocationAnswer a = Check(service, "signer-missing.pem", [&](RevocationRequest& req) {
    req.candidates = {issuer.get()};
    req.crls = {crl.get()};
  });
  EXPECT_EQ(a.status, RevocationStatus::kNoSource);
}

TEST_F(Revocation, HangingResponderIsCutAtTheDeadline) {
  servers.StopOcsp();
  servers.StopCrl();
  testing::LoopbackHttpServer silent(testing::Hang);
  std::string error;
  ASSERT_TRUE(silent.Start(chaintest::StandIn(chaintest::kOcspPort), &error)) << error;
  RevocationService service(FixtureRevocationOptions());
  auto start = std::chrono::steady_clock::now();
  RevocationAnswer a = Check(service, "signer-good.pem",
                             [](RevocationRequest& req) { req.timeout = std::chrono::milliseconds(200); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, RevocationStatus::kOffline);
  EXPECT_EQ(silent.requests(), 1);
  // The responder's wait is cut at its third of the bound; the CRL server
  // is down and refuses at once: nothing else is tried for long.
  EXPECT_GE(elapsed, std::chrono::milliseconds(60));
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_NE(a.source.find("http://127.0.0.1:18962/int.crl"), std::string::npos) << a.source;
}

TEST_F(Revocation, CancelEndsAWaitOnAHangingResponderAtOnceAndAsksNoMore) {
  servers.StopOcsp();
  servers.StopCrl();
  testing::LoopbackHttpServer silent(testing::Hang);
  std::string error;
  ASSERT_TRUE(silent.Start(chaintest::StandIn(chaintest::kOcspPort), &error)) << error;
  auto canceller = std::make_shared<NetworkCanceller>();
  RevocationService::Options options = FixtureRevocationOptions();
  options.canceller = canceller;
  RevocationService service(options);

  // The check waits on the responder with the default 15 s; another thread
  // cancels once the responder has its request.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (silent.requests() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancelled_at = std::chrono::steady_clock::now();
    canceller->Cancel();
  });
  RevocationAnswer a = Check(service, "signer-good.pem");
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(2)) << "the check ran on after the cancel";
  // Offline, as for a responder that does not answer, and not cached.
  EXPECT_EQ(a.status, RevocationStatus::kOffline) << a.source;
  EXPECT_NE(a.source.find("cancelled while waiting for http://127.0.0.1:18961/"), std::string::npos) << a.source;
  EXPECT_EQ(service.cache().Size(), 0u);

  // Once cancelled, a check asks nothing and returns at once.
  const auto start = std::chrono::steady_clock::now();
  RevocationAnswer again = Check(service, "signer-good.pem");
  EXPECT_EQ(again.status, RevocationStatus::kOffline) << again.source;
  EXPECT_NE(again.source.find("cancelled before fetching http://127.0.0.1:18961/"), std::string::npos) << again.source;
  EXPECT_EQ(silent.requests(), 1) << "a check after the cancel asked the responder";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Revocation, StoreFileIsReadAfterACacheMiss) {
  chaintest::InstallStoreFile("store.sst");
  RevocationService service(FixtureRevocationOptions());
  RevocationAnswer a = Check(service, "signer-revoked.pem", [this](RevocationRequest& req) {
    req.store_path = chaintest::StorePath();
    req.store_files = &store_files;
  });
  EXPECT_EQ(a.status, RevocationStatus::kRevoked);
  EXPECT_EQ(a.source, "local CRL");
  EXPECT_EQ(servers.ocsp_requests(), 0);
  chaintest::InstallStoreFile("");
}

TEST_F(Revocation, IssuerIsLookedForInTheStoreFile) {
  RevocationService service(FixtureRevocationOptions());
  auto without = Check(service, "signer-missing.pem", [](RevocationRequest& req) { req.candidates.clear(); });
  EXPECT_EQ(without.source, "issuer not found");
  chaintest::InstallStoreFile("store.pem");  // holds int-missing
  auto with = Check(service, "signer-missing.pem", [this](RevocationRequest& req) {
    req.candidates.clear();
    req.store_path = chaintest::StorePath();
    req.store_files = &store_files;
  });
  EXPECT_EQ(with.status, RevocationStatus::kNoSource);
  EXPECT_EQ(with.source, "no revocation source");  // found; it just names no source
  chaintest::InstallStoreFile("");
}

TEST(RevocationCacheTest, EvictsTheLeastRecentlyUsedAndDropsExpired) {
  RevocationCache cache(2);
  const time_t now = 1000;
  cache.Put("a", {RevocationStatus::kGood, 0, now + 10, 0, nullptr});
  cache.Put("b", {RevocationStatus::kRevoked, 4, now + 10, 0, nullptr});
  ASSERT_TRUE(cache.Find("a", now));  // a is now the most recent
  cache.Put("c", {RevocationStatus::kGood, 0, now + 10, 0, nullptr});
  EXPECT_TRUE(cache.Find("a", now));
  EXPECT_FALSE(cache.Find("b", now));
  auto c = cache.Find("c", now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, RevocationStatus::kGood);
  EXPECT_EQ(cache.Size(), 2u);

  EXPECT_FALSE(cache.Find("c", now + 10));  // at its expiry it is gone
  EXPECT_EQ(cache.Size(), 1u);
  cache.Put("a", {RevocationStatus::kRevoked, 1, now + 20, 0, nullptr});  // replaces
  EXPECT_EQ(cache.Find("a", now + 15)->status, RevocationStatus::kRevoked);
}

TEST_F(Revocation, ConcurrentChecksShareOneCache) {
  RevocationService service(FixtureRevocationOptions());
  X509Ptr good = LoadCert("signer-good.pem");
  X509Ptr revoked = LoadCert("signer-revoked.pem");
  // OpenSSL fills a certificate's extension cache on first use; objects that
  // threads share are made ready first, as a library context's roots are.
  for (X509* x : {good.get(), revoked.get(), intermediate.get()}) X509_check_purpose(x, -1, 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        bool want_good = (t + i) % 2 == 0;
        RevocationAnswer a = service.Check(RequestFor(want_good ? good.get() : revoked.get()));
        if (a.status != (want_good ? RevocationStatus::kGood : RevocationStatus::kRevoked)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(service.cache().Size(), 2u);
}

// --- Shared fetches, the split of the bound, kept CRLs, figures --------------

// The fixture servers behind fronts on their own ports, so that requests can
// be counted, slowed or hung.
class RevocationBehindFronts : public Revocation {
 protected:
  void SetUp() override {
    Revocation::SetUp();
    servers.StopOcsp();
    servers.StopCrl();
    std::string error;
    ASSERT_TRUE(ocsp_front.Start(chaintest::StandIn(chaintest::kOcspPort), &error)) << error;
    ASSERT_TRUE(crl_front.Start(chaintest::StandIn(chaintest::kCrlPort), &error)) << error;
  }

  testing::RevocationFront ocsp_front{[this](const testing::HttpRequest& r) { return servers.ocsp().Answer(r); }};
  testing::RevocationFront crl_front{[](const testing::HttpRequest& r) {
    testing::HttpResponse resp;
    resp.content_type = "application/pkix-crl";
    resp.body = chaintest::ReadFixture("int.crl.der");
    if (r.path != "/int.crl") resp.status = 404;
    return resp;
  }};
};

// Concurrent checks that need one answer from a slow source make one fetch:
// the same certificate's OCSP answer, or the CRL of certificates of one
// issuer whose responder is down.
TEST_F(RevocationBehindFronts, ConcurrentChecksShareOneFetch) {
  struct Case {
    const char* what;
    std::vector<const char*> signers;  // the threads take them in turn
    testing::RevocationFront::Mode ocsp_mode;
    RevocationStatus first_status;
    int ocsp_requests, crl_requests;
  };
  const Case cases[] = {
      {"one certificate's OCSP answer", {"signer-good.pem"}, testing::RevocationFront::Mode::kForward,
       RevocationStatus::kGood, 1, 0},
      {"one issuer's CRL", {"signer-crlonly.pem", "signer-good.pem", "signer-revoked.pem"},
       testing::RevocationFront::Mode::kRefuse, RevocationStatus::kGood, 0, 1},
  };
  constexpr int kThreads = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(ocsp_front.SetMode(c.ocsp_mode, &error)) << error;
    ocsp_front.Reset();
    crl_front.Reset();
    ocsp_front.SetDelay(std::chrono::milliseconds(400));
    crl_front.SetDelay(std::chrono::milliseconds(400));
    std::vector<X509Ptr> certs;
    for (const char* name : c.signers) {
      certs.push_back(LoadCert(name));
      X509_check_purpose(certs.back().get(), -1, 0);
    }
    X509_check_purpose(intermediate.get(), -1, 0);
    RevocationService service(FixtureRevocationOptions());
    std::vector<RevocationAnswer> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { answers[t] = service.Check(RequestFor(certs[t % certs.size()].get())); });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      const bool revoked = std::string(c.signers[t % c.signers.size()]) == "signer-revoked.pem";
      EXPECT_EQ(answers[t].status, revoked ? RevocationStatus::kRevoked : c.first_status)
          << "thread " << t << ": " << answers[t].source;
    }
    EXPECT_EQ(ocsp_front.ocsp_requests(), c.ocsp_requests);
    EXPECT_EQ(crl_front.crl_requests(), c.crl_requests);
    const RevocationFigures f = service.Figures();
    const RevocationFigures::Source& shared = c.crl_requests > 0 ? f.crl : f.ocsp;
    EXPECT_EQ(shared.fetches, 1u);
    EXPECT_EQ(shared.waits, static_cast<uint64_t>(kThreads - 1));
    EXPECT_GE(shared.fetch_seconds, 0.35);
  }
}

// Polls until done() or the bound; done()'s last answer.
bool Within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The network waits a hook was told of: how many go on now and at most at
// once, and any thread told of a begin twice or of an end without a begin.
class WaitRecorder : public BlockingWaitHook {
 public:
  void BlockingWaitBegins() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!waiting_.insert(std::this_thread::get_id()).second) ++unpaired_;
    ++begins_;
    peak_ = std::max(peak_, waiting_.size());
  }
  void BlockingWaitEnds() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiting_.erase(std::this_thread::get_id()) == 0) ++unpaired_;
    ++ends_;
  }
  size_t now() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_.size();
  }
  struct Counts {
    size_t begins, ends, peak, unpaired;
  };
  Counts counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return Counts{begins_, ends_, peak_, unpaired_};
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> waiting_;
  size_t begins_ = 0, ends_ = 0, peak_ = 0, unpaired_ = 0;
};

// Concurrent checks of one certificate, its responder or its distribution
// point hanging: the one that fetches and those that wait for its fetch are
// each told to the hook as a network wait, all at once, and each wait ends
// once the answer comes.
TEST_F(RevocationBehindFronts, TheHookIsToldOfEveryFetchAndEveryWaitForOne) {
  using Mode = testing::RevocationFront::Mode;
  struct Case {
    const char* what;
    Mode ocsp, crl;
    testing::RevocationFront* hanging;
  };
  const Case cases[] = {
      {"the responder hangs", Mode::kHang, Mode::kForward, &ocsp_front},
      {"the responder is down, the distribution point hangs", Mode::kRefuse, Mode::kHang, &crl_front},
  };
  constexpr size_t kThreads = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(ocsp_front.SetMode(c.ocsp, &error)) << error;
    ASSERT_TRUE(crl_front.SetMode(c.crl, &error)) << error;
    X509Ptr cert = LoadCert("signer-good.pem");
    X509_check_purpose(cert.get(), -1, 0);
    X509_check_purpose(intermediate.get(), -1, 0);
    auto recorder = std::make_shared<WaitRecorder>();
    RevocationService::Options options = FixtureRevocationOptions();
    options.blocking_wait = recorder;
    RevocationService service(options);
    std::vector<RevocationAnswer> answers(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { answers[t] = service.Check(RequestFor(cert.get())); });
    }
    // One fetch reaches the hanging server; the others wait for it.
    EXPECT_TRUE(Within(std::chrono::milliseconds(4000),
                       [&] { return recorder->now() == kThreads && c.hanging->waiting() == 1; }))
        << recorder->now() << " of " << kThreads << " told, " << c.hanging->waiting() << " fetches held";
    ASSERT_TRUE(c.hanging->SetMode(Mode::kForward, &error)) << error;  // lets it go
    for (auto& th : threads) th.join();
    for (const RevocationAnswer& a : answers) EXPECT_EQ(a.status, RevocationStatus::kGood) << a.source;
    const WaitRecorder::Counts n = recorder->counts();
    EXPECT_EQ(recorder->now(), 0u);
    EXPECT_EQ(n.begins, n.ends);
    EXPECT_GE(n.begins, kThreads);
    EXPECT_EQ(n.peak, kThreads);
    EXPECT_EQ(n.unpaired, 0u);
  }
}

// Through the API, with one library context in its pool: two verifications
// whose revocation check hangs on the responder (one fetching, one waiting
// for that fetch) give their places back while they wait, so a third
// decodes its message at once, under a context of its own; all three go on
// once the responder answers.
TEST_F(RevocationBehindFronts, VerificationsWaitingOnTheNetworkHoldNoPlaceInThePool) {
  std::string error;
  ASSERT_TRUE(ocsp_front.SetMode(testing::RevocationFront::Mode::kHang, &error)) << error;
  OpenSslConfig config = chaintest::ChainConfig();
  config.max_contexts = 1;
  config.max_idle_contexts = 1;
  OpenSslCryptoApi api(config);
  // Runs body on a thread of its own that holds a provider context of api.
  auto with_provider = [&api](std::function<void()> body) {
    return std::thread([&api, body = std::move(body)] {
      HCRYPTPROV h = 0;
      ASSERT_TRUE(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
      body();
      EXPECT_TRUE(api.CryptReleaseContext(h, 0));
    });
  };
  constexpr int kWaiting = 2;
  std::vector<BOOL> verified(kWaiting, 0);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(with_provider([&, i] {
      chaintest::SignedMessage msg(&api, "msg-good.der");
      ASSERT_TRUE(msg.ok());
      CERT_REVOCATION_STATUS status;
      status.cbSize = 24;
      void* contexts[1] = {const_cast<CERT_CONTEXT*>(msg.signer())};
      verified[i] = api.CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                             CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status);
    }));
  }
  EXPECT_TRUE(Within(std::chrono::milliseconds(4000),
                     [&] { return api.pool().stats().away == kWaiting && ocsp_front.waiting() == 1; }))
      << api.pool().stats().away << " away, " << ocsp_front.waiting() << " fetches held";
  std::atomic<bool> decoded{false};
  with_provider([&] {
    chaintest::SignedMessage msg(&api, "msg-good.der");
    decoded = msg.ok();
  }).join();
  EXPECT_TRUE(decoded);
  EXPECT_EQ(ocsp_front.waiting(), 1);  // the two still wait on the responder
  const LibContextPool::Stats during = api.pool().stats();
  EXPECT_EQ(during.away, static_cast<size_t>(kWaiting));
  EXPECT_EQ(during.lent, 0u);
  EXPECT_EQ(during.made, 3u);  // each its own: the waiters keep theirs
  ASSERT_TRUE(ocsp_front.SetMode(testing::RevocationFront::Mode::kForward, &error)) << error;
  for (auto& t : waiting) t.join();
  for (int i = 0; i < kWaiting; ++i) EXPECT_TRUE(verified[i]) << "waiter " << i;
  const LibContextPool::Stats after = api.pool().stats();
  EXPECT_EQ(after.lent, 0u);
  EXPECT_EQ(after.away, 0u);
  EXPECT_GE(after.stepped_away, static_cast<size_t>(kWaiting));
}

// A waiter gives up at its own deadline; the fetch goes on for the one that
// made it.
TEST_F(RevocationBehindFronts, WaiterGivesUpAtItsOwnDeadline) {
  ocsp_front.SetDelay(std::chrono::milliseconds(600));
  std::string error;
  ASSERT_TRUE(crl_front.SetMode(testing::RevocationFront::Mode::kRefuse, &error)) << error;
  X509Ptr cert = LoadCert("signer-good.pem");
  X509_check_purpose(cert.get(), -1, 0);
  X509_check_purpose(intermediate.get(), -1, 0);
  RevocationService service(FixtureRevocationOptions());
  RevocationAnswer patient, hasty;
  std::thread first([&] { patient = service.Check(RequestFor(cert.get())); });
  while (ocsp_front.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  RevocationRequest req = RequestFor(cert.get());
  req.timeout = std::chrono::milliseconds(300);  // the responders' third: 100 ms
  const auto start = std::chrono::steady_clock::now();
  hasty = service.Check(req);
  const auto took = std::chrono::steady_clock::now() - start;
  first.join();
  EXPECT_EQ(hasty.status, RevocationStatus::kOffline);
  EXPECT_NE(hasty.source.find("timed out waiting for http://127.0.0.1:18961/"), std::string::npos) << hasty.source;
  EXPECT_LT(took, std::chrono::milliseconds(450));
  EXPECT_EQ(patient.status, RevocationStatus::kGood) << patient.source;
  EXPECT_EQ(ocsp_front.ocsp_requests(), 1);
}

// A responder that hangs has a third of the bound; the distribution point
// then has the rest and decides.
TEST_F(RevocationBehindFronts, HangingResponderLeavesTheCrlItsShare) {
  std::string error;
  ASSERT_TRUE(ocsp_front.SetMode(testing::RevocationFront::Mode::kHang, &error)) << error;
  RevocationService service(FixtureRevocationOptions());
  const auto start = std::chrono::steady_clock::now();
  RevocationAnswer a = Check(service, "signer-good.pem",
                             [](RevocationRequest& req) { req.timeout = std::chrono::milliseconds(1500); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, RevocationStatus::kGood) << a.source;
  EXPECT_EQ(a.source, "CRL http://127.0.0.1:18962/int.crl");
  EXPECT_GE(took, std::chrono::milliseconds(480));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(ocsp_front.ocsp_requests(), 1);
  EXPECT_EQ(crl_front.crl_requests(), 1);
  ASSERT_TRUE(ocsp_front.SetMode(testing::RevocationFront::Mode::kForward, &error)) << error;
}

// One download of the issuer's CRL judges its other certificates, revoked
// ones included, until its next update; and the figures count each source.
TEST_F(RevocationBehindFronts, KeptCrlJudgesEveryCertificateOfItsIssuerAndFiguresCountIt) {
  std::string error;
  ASSERT_TRUE(ocsp_front.SetMode(testing::RevocationFront::Mode::kRefuse, &error)) << error;
  time_t now = time(nullptr);
  RevocationService::Options options = FixtureRevocationOptions();
  options.now = [&now] { return now; };
  RevocationService service(options);
  RevocationAnswer first = Check(service, "signer-good.pem");
  EXPECT_EQ(first.status, RevocationStatus::kGood) << first.source;
  EXPECT_EQ(crl_front.crl_requests(), 1);
  EXPECT_EQ(service.KeptCrlCount(), 1u);
  RevocationAnswer revoked = Check(service, "signer-revoked.pem");
  EXPECT_EQ(revoked.status, RevocationStatus::kRevoked) << revoked.source;
  EXPECT_EQ(revoked.reason, 1);
  EXPECT_EQ(revoked.source, "kept CRL http://127.0.0.1:18962/int.crl");
  EXPECT_TRUE(revoked.cached);
  RevocationAnswer crl_only = Check(service, "signer-crlonly.pem");
  EXPECT_EQ(crl_only.status, RevocationStatus::kGood) << crl_only.source;
  EXPECT_EQ(crl_front.crl_requests(), 1) << "a certificate of the same issuer downloaded the CRL again";
  EXPECT_EQ(Check(service, "signer-good.pem").source, "cache");
  // Local CRL of the issuer: counted for the store file.
  CrlPtr local = LoadCrl("int.crl.pem");
  EXPECT_EQ(Check(service, "signer-nosource.pem", [&](RevocationRequest& r) { r.crls = {local.get()}; }).status,
            RevocationStatus::kGood);

  RevocationFigures f = service.Figures();
  EXPECT_EQ(f.cache.lookups, 5u);
  EXPECT_EQ(f.cache.good, 2u);  // the kept CRL for signer-crlonly, the answer for signer-good
  EXPECT_EQ(f.cache.revoked, 1u);
  EXPECT_EQ(f.cache.unknown, 2u);  // the first check, the local CRL's
  EXPECT_EQ(f.store_file.lookups, 1u);
  EXPECT_EQ(f.store_file.good, 1u);
  EXPECT_EQ(f.ocsp.lookups, 1u);  // signer-good's responder, refusing
  EXPECT_EQ(f.ocsp.failures, 1u);
  EXPECT_EQ(f.ocsp.fetches, 1u);
  EXPECT_EQ(f.crl.lookups, 1u);
  EXPECT_EQ(f.crl.good, 1u);
  EXPECT_EQ(f.crl.fetches, 1u);
  EXPECT_EQ(f.crl.revoked + f.crl.failures + f.crl.unknown, 0u);

  // Past its next update the kept CRL is dropped and fetched again.
  now = NextUpdateOf("int.crl.pem") + 1;
  RevocationAnswer stale = Check(service, "signer-crlonly.pem");
  EXPECT_EQ(stale.status, RevocationStatus::kOffline) << stale.source;  // the fixture CRL is stale by then
  EXPECT_EQ(crl_front.crl_requests(), 2);
  EXPECT_EQ(service.KeptCrlCount(), 0u);
  EXPECT_EQ(service.Figures().crl.failures, 1u);
}

// --- Refreshes ahead of expiry ------------------------------------------------

// Checks on a clock the test moves: the responder's one-hour answers (this
// update now, next update in 60 minutes) are refreshed in their last six
// minutes, in the background, while the checks go on with the answer in
// hand.
class Refreshes : public Revocation {
 protected:
  RevocationService::Options ClockOptions() {
    RevocationService::Options o = FixtureRevocationOptions();
    o.now = [this] { return now.load(); };
    return o;
  }

  // Waits (a few seconds at most) until the service has ended `count`
  // refreshes, failed ones included.
  static bool RefreshesEnded(RevocationService& service, uint64_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const RevocationFigures f = service.Figures();
      if (f.refreshes + f.refresh_failures >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Has service keep signer-good's answer, then moves the clock into its
  // last tenth with silent (a server that hangs) in the OCSP responder's
  // place: true once the refresh this starts waits on silent.
  ::testing::AssertionResult RefreshWaitsOnAHangingResponder(RevocationService& service,
                                                             testing::LoopbackHttpServer& silent) {
    const time_t start = now.load();
    if (Check(service, "signer-good.pem").status != RevocationStatus::kGood) {
      return ::testing::AssertionFailure() << "the first check was not good";
    }
    servers.StopOcsp();
    std::string error;
    if (!silent.Start(chaintest::StandIn(chaintest::kOcspPort), &error)) return ::testing::AssertionFailure() << error;
    now = start + 59 * 60;
    if (!Check(service, "signer-good.pem").cached) return ::testing::AssertionFailure() << "the kept answer was not used";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (silent.requests() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (silent.requests() != 1) return ::testing::AssertionFailure() << silent.requests() << " requests reached it";
    return ::testing::AssertionSuccess();
  }

  std::atomic<time_t> now{time(nullptr)};
};

TEST_F(Refreshes, AnswerInItsLastTenthIsFetchedAgainInTheBackground) {
  RevocationService service(ClockOptions());
  const time_t start = now.load();
  ASSERT_EQ(Check(service, "signer-good.pem").status, RevocationStatus::kGood);
  ASSERT_EQ(servers.ocsp_requests(), 1);
  // Seven minutes before the end: not yet due.
  now = start + 53 * 60;
  EXPECT_TRUE(Check(service, "signer-good.pem").cached);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service.Figures().refreshes + service.Figures().refresh_failures, 0u);
  EXPECT_EQ(servers.ocsp_requests(), 1);

  // Five minutes before: answered from the cache at once, and refreshed
  // with an answer that lasts two hours.
  servers.ocsp().set_next_update_minutes(120);
  now = start + 55 * 60;
  for (int i = 0; i < 5; ++i) {
    RevocationAnswer a = Check(service, "signer-good.pem");
    EXPECT_TRUE(a.cached);
    EXPECT_EQ(a.status, RevocationStatus::kGood);
  }
  ASSERT_TRUE(RefreshesEnded(service, 1));
  EXPECT_EQ(service.Figures().refreshes, 1u);
  EXPECT_EQ(servers.ocsp_requests(), 2) << "one refresh per answer at a time";

  // The new answer is in use past the old one's expiry, and is not due
  // until its own last tenth.
  now = start + 61 * 60;
  RevocationAnswer renewed = Check(service, "signer-good.pem");
  EXPECT_TRUE(renewed.cached);
  EXPECT_EQ(renewed.status, RevocationStatus::kGood);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(servers.ocsp_requests(), 2);
  EXPECT_EQ(service.Figures().refreshes, 1u);
}

// A refresh that brings nothing leaves the old answer in use until its own
// expiry, never beyond; and it is not tried again at once.
TEST_F(Refreshes, FailedRefreshKeepsTheOldAnswerUntilItsExpiryOnly) {
  RevocationService service(ClockOptions());
  const time_t start = now.load();
  ASSERT_EQ(Check(service, "signer-revoked.pem").status, RevocationStatus::kRevoked);
  servers.StopOcsp();
  servers.StopCrl();
  now = start + 57 * 60;
  EXPECT_EQ(Check(service, "signer-revoked.pem").status, RevocationStatus::kRevoked);
  ASSERT_TRUE(RefreshesEnded(service, 1));
  EXPECT_EQ(service.Figures().refresh_failures, 1u);
  RevocationAnswer still = Check(service, "signer-revoked.pem");
  EXPECT_EQ(still.status, RevocationStatus::kRevoked);
  EXPECT_TRUE(still.cached);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service.Figures().refresh_failures, 1u) << "the failed refresh was tried again at once";
  // Past the answer's next update it is gone.
  now = start + 61 * 60;
  RevocationAnswer after = Check(service, "signer-revoked.pem");
  EXPECT_EQ(after.status, RevocationStatus::kOffline) << after.source;
  EXPECT_FALSE(after.cached);
}

// A refresh waiting on a responder that hangs ends when the service goes:
// its destructor does not wait out the fetch.
TEST_F(Refreshes, ServiceThatGoesEndsItsRefreshAtOnce) {
  auto service = std::make_unique<RevocationService>(ClockOptions());
  testing::LoopbackHttpServer silent(testing::Hang);
  ASSERT_TRUE(RefreshWaitsOnAHangingResponder(*service, silent));
  const auto begin = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

// A refresh waiting on a responder that hangs ends as soon as the service's
// canceller is cancelled (its stop), while the service lives on: the fetch
// is cut long before its share of the bound, and the distribution point
// that would have followed is not asked.
TEST_F(Refreshes, StopEndsARefreshInFlightAtOnce) {
  auto canceller = std::make_shared<NetworkCanceller>();
  RevocationService::Options options = ClockOptions();
  options.canceller = canceller;
  RevocationService service(options);
  testing::LoopbackHttpServer silent(testing::Hang);
  ASSERT_TRUE(RefreshWaitsOnAHangingResponder(service, silent));
  const int crl_requests = servers.crl_requests();
  const auto cancelled_at = std::chrono::steady_clock::now();
  canceller->Cancel();
  ASSERT_TRUE(RefreshesEnded(service, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
  EXPECT_EQ(service.Figures().refresh_failures, 1u);
  EXPECT_EQ(servers.crl_requests(), crl_requests) << "the refresh went on to the distribution point after the stop";
}

// Steady traffic on a certificate whose OCSP answers last one minute, from a
// slow responder (600 ms) that makes them at the test's clock: the clock
// steps one second per check through four lifetimes of an answer. After the
// first, no check waits for a fetch: each is answered at once from the
// answer in use, which is refreshed in its last tenth, every time, before it
// runs out. The clock passes the expiry of the answer in use only once a
// later one has replaced it (10 s of real time at most), so that the
// responder's slowness falls within that answer's last six seconds, as a 2 s
// responder's would on the real clock.
TEST_F(Refreshes, SteadyTrafficNeverWaitsForAnAnswerAboutToExpire) {
  constexpr auto kSlow = std::chrono::milliseconds(600);
  servers.StopOcsp();
  testing::OcspResponder::Config config = chaintest::Servers::ResponderConfig();
  config.next_update_minutes = 1;
  config.now = [this] { return now.load(); };
  testing::OcspResponder responder(config);
  testing::RevocationFront slow([&responder](const testing::HttpRequest& r) { return responder.Answer(r); });
  slow.SetDelay(kSlow);
  std::string error;
  ASSERT_TRUE(slow.Start(chaintest::StandIn(chaintest::kOcspPort), &error)) << error;
  RevocationService service(ClockOptions());
  X509Ptr cert = LoadCert("signer-good.pem");
  const std::string key = CertSha256(cert.get(), EVP_sha256());
  struct Timed {
    RevocationAnswer answer;
    std::chrono::steady_clock::duration took;
  };
  const auto check = [&] {
    const auto begin = std::chrono::steady_clock::now();
    RevocationAnswer a = service.Check(RequestFor(cert.get()));
    return Timed{a, std::chrono::steady_clock::now() - begin};
  };
  // Waits until the answer in use expires after t.
  const auto replaced_before = [&](time_t t) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::optional<RevocationCache::Entry> in_use = service.cache().Find(key, now.load());
      if (in_use && in_use->expires > t) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  const Timed first = check();
  ASSERT_EQ(first.answer.status, RevocationStatus::kGood) << first.answer.source;
  ASSERT_FALSE(first.answer.cached);
  EXPECT_GE(first.took, kSlow) << "the first check did not ask the slow responder";
  const time_t start = now.load();
  int not_at_once = 0;
  for (time_t t = start + 1; t <= start + 4 * 60; ++t) {
    ASSERT_TRUE(replaced_before(t)) << "the answer in use was not replaced before it ran out, " << t - start
                                    << " s in";
    now = t;
    const Timed c = check();
    if (c.answer.status != RevocationStatus::kGood || !c.answer.cached || c.took >= kSlow / 2) {
      ++not_at_once;
      ADD_FAILURE() << t - start << " s in: " << c.answer.source << " after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(c.took).count() << " ms";
    }
  }
  EXPECT_EQ(not_at_once, 0);
  const RevocationFigures f = service.Figures();
  // At least one refresh per lifetime, and no more than one per answer.
  EXPECT_GE(f.refreshes, 4u);
  EXPECT_LE(f.refreshes, 5u);
  EXPECT_EQ(f.refresh_failures, 0u);
  EXPECT_EQ(static_cast<uint64_t>(slow.ocsp_requests()), f.refreshes + 1);
  EXPECT_EQ(f.ocsp.waits, 0u);
}

// --- Answers kept on disk ------------------------------------------------------

// Services that keep their answers in one directory, one after the other, as
// a service that restarts does.
class KeptAnswers : public Revocation {
 public:
  static constexpr uint64_t kBytes = 1u << 20;

  RevocationService::Options OptionsFor(const std::string& dir) {
    RevocationService::Options o = FixtureRevocationOptions();
    o.cache_directory = dir;
    o.cache_max_bytes = kBytes;
    o.files = DefaultFileSystem();
    o.log = [this](const std::string& line) { log.push_back(line); };
    return o;
  }

  // Every whole answer kept in dir.
  std::vector<KeptAnswer> KeptIn(const std::string& dir) {
    RevocationDiskCache store({DefaultFileSystem(), dir, kBytes, nullptr, nullptr});
    std::vector<KeptAnswer> all;
    store.ForEach([&](const KeptAnswer& a) { all.push_back(a); });
    return all;
  }

  std::vector<std::string> log;
};

// A restarted service judges from what it kept, with every server down; and
// what it kept is judged again: an answer that was swapped, replaced or is
// past its next update is not believed, is removed with an event-log line,
// and the check goes on to the (down) sources.
TEST_F(KeptAnswers, AreJudgedAgainAfterARestart) {
  struct Case {
    const char* what;
    // Alters the kept answers in dir; null leaves them.
    std::function<void(KeptAnswers&, const std::string& dir)> alter;
    time_t later;  // seconds the restarted service's clock is ahead
    bool believed;
    const char* log_part;  // in a line of the log when not believed
  };
  auto rewrite = [](KeptAnswers& t, const std::string& dir, const std::function<std::string(size_t, const KeptAnswer&,
                                                                                            const std::vector<KeptAnswer>&)>& der_of) {
    std::vector<KeptAnswer> all = t.KeptIn(dir);
    RevocationDiskCache store({DefaultFileSystem(), dir, kBytes, nullptr, nullptr});
    for (size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(store.Keep(all[i].kind, all[i].key, all[i].url, der_of(i, all[i], all)).ok());
  };
  const Case cases[] = {
      {"as kept", nullptr, 0, true, ""},
      {"the two responses swapped",
       [rewrite](KeptAnswers& t, const std::string& dir) {
         rewrite(t, dir, [](size_t i, const KeptAnswer&, const std::vector<KeptAnswer>& all) {
           return all[1 - i].der;
         });
       },
       0, false, "does not name the certificate"},
      {"replaced by bytes that are no response",
       [rewrite](KeptAnswers& t, const std::string& dir) {
         rewrite(t, dir, [](size_t, const KeptAnswer&, const std::vector<KeptAnswer>&) { return std::string("\x30\x03\x0a\x01\x00", 5); });
       },
       0, false, "carries no basic response"},
      {"one byte of the signature flipped",
       [rewrite](KeptAnswers& t, const std::string& dir) {
         rewrite(t, dir, [](size_t, const KeptAnswer& a, const std::vector<KeptAnswer>&) {
           std::string d = a.der;
           d[d.size() - 3] = static_cast<char>(d[d.size() - 3] ^ 1);
           return d;
         });
       },
       0, false, "not believed"},
      {"the .der cut short behind the store's back",
       [](KeptAnswers& t, const std::string& dir) {
         for (const auto& e : std::filesystem::directory_iterator(dir)) {
           if (e.path().extension() == ".der") std::filesystem::resize_file(e.path(), 10);
         }
         (void)t;
       },
       0, false, ".der"},
      {"past its next update", nullptr, 2 * 3600, false, "outside its update window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    std::string error;
    ASSERT_TRUE(servers.Start(&error)) << error;
    testing::TempDir dir;
    {
      RevocationService first(OptionsFor(dir.path()));
      ASSERT_EQ(Check(first, "signer-good.pem").status, RevocationStatus::kGood);
      ASSERT_EQ(Check(first, "signer-revoked.pem").status, RevocationStatus::kRevoked);
    }
    ASSERT_EQ(KeptIn(dir.path()).size(), 2u);
    servers.StopOcsp();
    servers.StopCrl();
    const int asked_before = servers.ocsp_requests();
    if (c.alter) c.alter(*this, dir.path());
    RevocationService::Options o = OptionsFor(dir.path());
    const time_t later = c.later;
    o.now = [later] { return time(nullptr) + later; };
    RevocationService restarted(o);
    RevocationAnswer good = Check(restarted, "signer-good.pem");
    RevocationAnswer revoked = Check(restarted, "signer-revoked.pem");
    EXPECT_EQ(servers.ocsp_requests(), asked_before);
    if (c.believed) {
      EXPECT_EQ(good.status, RevocationStatus::kGood) << good.source;
      EXPECT_EQ(revoked.status, RevocationStatus::kRevoked) << revoked.source;
      EXPECT_EQ(revoked.reason, 1);
      EXPECT_EQ(good.source.rfind("kept OCSP http://127.0.0.1:18961/", 0), 0u) << good.source;
      EXPECT_TRUE(good.cached);
      EXPECT_TRUE(log.empty()) << log.front();
      EXPECT_EQ(restarted.Figures().cache.good, 1u);
    } else {
      EXPECT_EQ(good.status, RevocationStatus::kOffline) << good.source;
      EXPECT_EQ(revoked.status, RevocationStatus::kOffline) << revoked.source;
      EXPECT_EQ(KeptIn(dir.path()).size(), 0u) << "an answer not believed was left on disk";
      bool named = false;
      for (const auto& line : log) named = named || line.find(c.log_part) != std::string::npos;
      EXPECT_TRUE(named) << (log.empty() ? std::string("no log line") : log.front());
      EXPECT_EQ(restarted.Figures().cache.failures + restarted.Figures().cache.unknown, 2u);
    }
  }
}

// A CRL downloaded from a distribution point is kept on disk by its URL and
// judges another certificate of its issuer after a restart.
TEST_F(KeptAnswers, CrlOfADistributionPointSurvivesARestart) {
  servers.StopOcsp();
  testing::TempDir dir;
  {
    RevocationService first(OptionsFor(dir.path()));
    ASSERT_EQ(Check(first, "signer-crlonly.pem").status, RevocationStatus::kGood);
  }
  ASSERT_EQ(servers.crl_requests(), 1);
  const std::vector<KeptAnswer> kept = KeptIn(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].kind, AnswerKind::kCrl);
  EXPECT_EQ(kept[0].key, "http://127.0.0.1:18962/int.crl");
  EXPECT_EQ(kept[0].der, chaintest::ReadFixture("int.crl.der"));
  servers.StopCrl();
  RevocationService restarted(OptionsFor(dir.path()));
  RevocationAnswer a = Check(restarted, "signer-revoked.pem");
  EXPECT_EQ(a.status, RevocationStatus::kRevoked) << a.source;
  EXPECT_EQ(a.source, "kept CRL http://127.0.0.1:18962/int.crl");
  EXPECT_EQ(restarted.KeptCrlCount(), 1u);
  EXPECT_EQ(servers.crl_requests(), 1);
}

// --- CertVerifyRevocation -----------------------------------------------------

struct ApiCase {
  const char* name;
  const char* message;
  const char* store_file;  // "" for none
  uint32_t code;           // 0: TRUE
  bool issuer_found = true;  // the signer's issuer is among its message's certificates
};
void PrintTo(const ApiCase& c, std::ostream* os) { *os << c.name; }

// Each case runs on an API whose path-validation caches are cold, warm (the
// same message verified once before) or cleared after that: the answer is
// the same.
enum class CachePass { kCold, kWarm, kCleared };
const char* PassName(CachePass p) {
  return p == CachePass::kCold ? "Cold" : p == CachePass::kWarm ? "Warm" : "Cleared";
}

class VerifyRevocation : public Revocation, public ::testing::WithParamInterface<std::tuple<ApiCase, CachePass>> {
 protected:
  void TearDown() override { chaintest::InstallStoreFile(""); }
};

TEST_P(VerifyRevocation, ReportsThroughTheLastErrorAndTheStatusRecord) {
  const ApiCase& c = std::get<0>(GetParam());
  const CachePass pass = std::get<1>(GetParam());
  chaintest::InstallStoreFile(c.store_file);
  OpenSslCryptoApi own(chaintest::ChainConfig());  // with empty caches
  CryptoApi* api = &own;
  struct Result {
    BOOL ok;
    DWORD error;
    DWORD last_error;
  };
  auto verify = [&] {
    chaintest::SignedMessage msg(api, c.message);  // decoded afresh each time
    EXPECT_TRUE(msg.ok());
    CERT_REVOCATION_STATUS status;
    status.cbSize = 24;
    void* contexts[1] = {const_cast<CERT_CONTEXT*>(msg.signer())};
    SetLastError(0);
    BOOL ok = api->CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                        CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status);
    return Result{ok, status.dwError, GetLastError()};
  };
  std::optional<Result> earlier;
  if (pass != CachePass::kCold) {
    earlier = verify();
    if (pass == CachePass::kCleared) ClearChainCaches(api);
  }
  const Result r = verify();
  EXPECT_EQ(r.ok != 0, c.code == 0);
  EXPECT_EQ(r.error, c.code);
  if (c.code != 0) {
    EXPECT_EQ(r.last_error, c.code);
  }
  if (earlier) {
    EXPECT_EQ(earlier->ok, r.ok);
    EXPECT_EQ(earlier->error, r.error);
    if (c.code != 0) {
      EXPECT_EQ(earlier->last_error, r.last_error);
    }
  }
  const std::optional<ChainCacheFigures> f = ChainCacheFiguresOf(api);
  ASSERT_TRUE(f);
  if (pass == CachePass::kCold) {
    EXPECT_EQ(f->trust_gate_hits, 0u);
  }
  // The issuer found by the first verification is found again by the warm
  // one without a search; one not found is searched for every time.
  EXPECT_EQ(f->issuer_hits, pass == CachePass::kWarm && c.issuer_found ? 1u : 0u);
  EXPECT_EQ(f->issuer_misses, pass == CachePass::kCold || (pass == CachePass::kWarm && c.issuer_found) ? 1u : 2u);
  EXPECT_EQ(f->entries > 0, c.issuer_found);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, VerifyRevocation,
    ::testing::Combine(::testing::Values(
        ApiCase{.name = "Good", .message = "msg-good.der", .store_file = "", .code = 0},
        ApiCase{.name = "Revoked", .message = "msg-revoked.der", .store_file = "", .code = win32::kCryptERevoked},
        ApiCase{.name = "NoSource", .message = "msg-nosource.der", .store_file = "",
                .code = win32::kCryptENoRevocationCheck},
        ApiCase{.name = "Offline", .message = "msg-ocspdown.der", .store_file = "",
                .code = win32::kCryptERevocationOffline},
        ApiCase{.name = "StoreFileCrl", .message = "msg-nosource.der", .store_file = "store.pem", .code = 0},
        ApiCase{.name = "StoreFileRevokes", .message = "msg-revoked.der", .store_file = "store-crl.der",
                .code = win32::kCryptERevoked},
        ApiCase{.name = "IssuerMissing", .message = "msg-missing.der", .store_file = "",
                .code = win32::kCryptENoRevocationCheck, .issuer_found = false},
        ApiCase{.name = "UnreadableStoreFileAddsNothing", .message = "msg-revoked.der", .store_file = "content.txt",
                .code = win32::kCryptERevoked},
        ApiCase{.name = "UntrustedRoot", .message = "msg-otherroot.der", .store_file = "",
                .code = win32::kCertEUntrustedRoot},
        ApiCase{.name = "IssuerIsNoCa", .message = "msg-noca.der", .store_file = "",
                .code = win32::kTrustEBasicConstraints},
        // Expired, but valid once: it chains, and its signer names no source.
        ApiCase{.name = "ExpiredIntermediate", .message = "msg-expiredint.der", .store_file = "",
                .code = win32::kCryptENoRevocationCheck}),
        ::testing::Values(CachePass::kCold, CachePass::kWarm, CachePass::kCleared)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + PassName(std::get<1>(info.param));
    });

// A message of the self-made CA: CertVerifyRevocation fails with the
// untrusted-root code, and neither fixture server hears of it.
TEST_F(Revocation, VerifyRevocationSendsNothingForASelfMadeCa) {
  madepki::MadeChain self = madepki::MakeSelfMadeChain();
  ASSERT_TRUE(self.signer);
  const std::string der = madepki::SignDer(self.signer.get(), self.signer_key.get(),
                                           {self.intermediate.get(), self.root.get()}, ReadFixture("content.sha256"));
  ASSERT_FALSE(der.empty());
  OpenSslCryptoApi own(chaintest::ChainConfig());
  CryptoApi* api = &own;
  chaintest::SignedMessage msg(api, chaintest::SignedMessage::Der{der});
  ASSERT_TRUE(msg.ok());
  CERT_REVOCATION_STATUS status;
  status.cbSize = 24;
  void* contexts[1] = {const_cast<CERT_CONTEXT*>(msg.signer())};
  SetLastError(0);
  EXPECT_FALSE(api->CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                         CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status));
  EXPECT_EQ(status.dwError, win32::kCertEUntrustedRoot);
  EXPECT_EQ(GetLastError(), win32::kCertEUntrustedRoot);
  EXPECT_EQ(SystemMessageText(GetLastError()),
            "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
            "provider");
  EXPECT_EQ(servers.ocsp_requests(), 0);
  EXPECT_EQ(servers.crl_requests(), 0);
}

// The figures of the revocation service an API holds are read through the
// API: one check that the responder answers, then one from the cache.
TEST_F(Revocation, ApiGivesItsRevocationFigures) {
  OpenSslCryptoApi own(chaintest::ChainConfig());
  chaintest::SignedMessage msg(&own, "msg-good.der");
  ASSERT_TRUE(msg.ok());
  CERT_REVOCATION_STATUS status;
  status.cbSize = 24;
  void* contexts[1] = {const_cast<CERT_CONTEXT*>(msg.signer())};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(own.CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, nullptr,
                                         &status));
  }
  const std::optional<RevocationFigures> f = RevocationFiguresOf(&own);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cache.lookups, 2u);
  EXPECT_EQ(f->cache.good, 1u);
  EXPECT_EQ(f->ocsp.lookups, 1u);
  EXPECT_EQ(f->ocsp.good, 1u);
  EXPECT_EQ(f->ocsp.fetches, 1u);
  EXPECT_GT(f->ocsp.fetch_seconds, 0.0);
  EXPECT_EQ(f->crl.lookups + f->store_file.lookups, 0u);
}

TEST_F(Revocation, VerifyRevocationRefusesBadArguments) {
  OpenSslCryptoApi own(chaintest::ChainConfig());
  CryptoApi* api = &own;
  chaintest::SignedMessage msg(api, "msg-good.der");
  ASSERT_TRUE(msg.ok());
  void* contexts[1] = {const_cast<CERT_CONTEXT*>(msg.signer())};
  CERT_REVOCATION_STATUS status;
  status.cbSize = 24;
  EXPECT_FALSE(api->CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, nullptr,
                                         nullptr));
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);
  EXPECT_FALSE(api->CertVerifyRevocation(kMsgAndCertEncoding, 2, 1, contexts, 0, nullptr, &status));
  EXPECT_EQ(status.dwError, win32::kInvalidParameter);
  EXPECT_FALSE(api->CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 0, contexts, 0, nullptr,
                                         &status));
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);
  EXPECT_EQ(servers.ocsp_requests(), 0);
}

}  // namespace
}  // namespace quelor::platform::revocation
