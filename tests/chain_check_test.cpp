// The revocation and chain checks of a verification: the judge of the error
// status and the info table as tables; the checks' tracking-log lines, result
// texts, raised failures and handle releases through a verifier over the
// OpenSSL platform with the fixture PKI and its loopback servers; and whole
// verifications that end in these checks.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/crypto/chain_engine.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_api.h"
#include "platform/crypto/testing/crypto_forwarding.h"
#include "platform/os/last_error.h"
#include "support/chain_fixtures.h"
#include "support/made_pki.h"
#include "support/temp_dir.h"
#include "verify/chain_check.h"
#include "verify/crypto_error.h"
#include "verify/cryptography.h"

namespace quelor::verify {
namespace {

using namespace platform;

const std::string kTimeValid =
    "This certificate or one of the certificates in the certificate chain is not time-valid.";
const std::string kRevoked =
    "Trust for this certificate or one of the certificates in the certificate chain has been revoked.";
const std::string kUsage = "The certificate or certificate chain is not valid in its proposed usage.";
const std::string kUntrusted = "The certificate or certificate chain is based on an untrusted root.";
const std::string kUnknown =
    "The revocation status of the certificate or one of the certificates in the certificate chain is unknown.";
const std::string kPartial = "The certificate chain is not complete.";
const std::string kNoError = "No error found for this certificate or chain.";
// The four leading spaces belong to the text. It is expected for a status that is not zero but has
// no failing flag and is not exactly 0x40.
const std::string kNoInfo = "    No Error information returned";

struct JudgeCase {
  uint32_t status;
  std::string message;
  bool pass;
};

TEST(JudgeErrorStatus, FollowsTheTable) {
  // The single flags come first, then mixtures. 0x30 is 0x10 with 0x20 and gets the text of 0x10;
  // 0x10040 fails for 0x10000 although 0x40 alone passes. 0x140 passes as well, but with the
  // no-information text, because 0x40 is not the whole value.
  const JudgeCase cases[] = {
      {.status = 0x0, .message = kNoError, .pass = true},
      {.status = 0x1, .message = kTimeValid, .pass = false},
      {.status = 0x2, .message = "Certificates in the chain are not properly time-nested.", .pass = false},
      {.status = 0x4, .message = kRevoked, .pass = false},
      {.status = 0x8,
       .message = "The certificate or one of the certificates in the certificate chain does not have a valid "
                  "signature.",
       .pass = false},
      {.status = 0x10, .message = kUsage, .pass = false},
      {.status = 0x20, .message = kUntrusted, .pass = false},
      {.status = 0x40, .message = kUnknown, .pass = true},
      {.status = 0x80,
       .message = "One of the certificates in the chain was issued by a certification authority that the original "
                  "certificate had certified.",
       .pass = false},
      {.status = 0x10000, .message = kPartial, .pass = false},
      {.status = 0x20000, .message = "A CTL used to create this chain was not time-valid.", .pass = false},
      {.status = 0x40000, .message = "A CTL used to create this chain did not have a valid signature.", .pass = false},
      {.status = 0x80000, .message = "A CTL used to create this chain is not valid for this usage.", .pass = false},
      // Combinations: the lowest failing flag decides; 0x40 passes only alone.
      {.status = 0x41, .message = kTimeValid, .pass = false},
      {.status = 0x30, .message = kUsage, .pass = false},
      {.status = 0x10020, .message = kUntrusted, .pass = false},
      {.status = 0x10040, .message = kPartial, .pass = false},
      {.status = 0x140, .message = kNoInfo, .pass = true},
      {.status = 0x100, .message = kNoInfo, .pass = true},
      {.status = 0x1000000, .message = kNoInfo, .pass = true},
  };
  for (const JudgeCase& c : cases) {
    ErrorStatusJudgement j = JudgeErrorStatus(c.status);
    EXPECT_EQ(j.message, c.message) << std::hex << c.status;
    EXPECT_EQ(j.pass, c.pass) << std::hex << c.status;
  }
}

// Mixtures show that values are compared for equality and not tested bit by bit: 0x102 is 0x100
// with 0x2, both of which have a text of their own, yet together they get the default.
TEST(InfoStatusMessage, MatchesWholeValuesOnly) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0x1, "An exact match issuer certificate has been found for this certificate."},
      {0x2, "A key match issuer certificate has been found for this certificate."},
      {0x4, "A name match issuer certificate has been found for this certificate."},
      {0x8, "This certificate is self-signed."},
      {0x100, "    This certificate has a preferred issuer"},
      {0x200, "    An Issuance Chain Policy exists"},
      {0x400, "    A valid name contraints for all namespaces, including UPN"},
      {0x10000, "The certificate chain created is a complex chain."},
      {0x0, "No information status reported."},
      {0x102, "No information status reported."},
      {0x3, "No information status reported."},
      {0x20000, "No information status reported."},
  };
  for (const auto& [value, message] : cases) EXPECT_EQ(InfoStatusMessage(value), message) << std::hex << value;
}

// Whatever OpenSSL rejects a path for, the chain check fails it.
TEST(JudgeErrorStatus, FailsEveryPathOpenSslRejects) {
  // Starts above X509_V_OK and runs five past the last constant named here, so numbers beyond that
  // constant must map to a failing bit as well.
  for (int e = X509_V_ERR_UNSPECIFIED; e <= X509_V_ERR_EC_KEY_EXPLICIT_PARAMS + 5; ++e) {
    DWORD bit = ossl::TrustErrorBitForVerifyError(e);
    // A code mapped to 0 or to 0x40 alone would be caught here, since the judge passes both of
    // these.
    EXPECT_FALSE(JudgeErrorStatus(bit).pass) << X509_verify_cert_error_string(e);
    // Adding the one flag that passes alone must not soften a failure.
    EXPECT_FALSE(JudgeErrorStatus(bit | CERT_TRUST_REVOCATION_STATUS_UNKNOWN).pass) << e;
  }
}

TEST(OpenStoreFailureText, NamesTwoCodesAndNumbersTheRest) {
  EXPECT_EQ(OpenStoreFailureText(6), "Invalid Handle");
  EXPECT_EQ(OpenStoreFailureText(87), "Invalid Parameter");
  EXPECT_EQ(OpenStoreFailureText(5), "Error code: 5");
  // The code is printed as an unsigned decimal: 0x80092003 is 2148081667, where a signed print
  // would be negative.
  EXPECT_EQ(OpenStoreFailureText(0x80092003), "Error code: 2148081667");
}

// The OpenSSL platform with faults to arm, recording the additional store's
// opening and the order of the chain check's releases. Every release leaves
// another last-error code behind, as a platform call may, so that a failure
// raised after the releases shows whether the code of the failed call was
// kept for it.
class RecordingApi : public FaultCryptoApi {
 public:
  explicit RecordingApi(CryptoApi* target) : FaultCryptoApi(target) {}

  // Stores opened over a message are forwarded but not recorded, so the lists hold just the
  // additional stores. The provider is noted even when the opening fails, the handle only when
  // there is one to close.
  HCERTSTORE CertOpenStore(DWORD provider, DWORD enc, HCRYPTPROV prov, DWORD flags, const void* para) override {
    HCERTSTORE s = FaultCryptoApi::CertOpenStore(provider, enc, prov, flags, para);
    if (provider != CERT_STORE_PROV_MSG) {
      providers.push_back(provider);
      if (s != nullptr) additional.push_back(s);
    }
    return s;
  }
  BOOL CertCloseStore(HCERTSTORE s, DWORD flags) override {
    // Looked up before the close, while the handle is still valid. Closing a store that is not in
    // the list adds no event, so message stores do not disturb the expected release order.
    bool ours = std::find(additional.begin(), additional.end(), s) != additional.end();
    BOOL ok = FaultCryptoApi::CertCloseStore(s, flags);
    if (ours) {
      events.push_back("close store");
      additional.erase(std::find(additional.begin(), additional.end(), s));
    }
    SetLastError(win32::kAccessDenied);
    return ok;
  }
  BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* config, HCERTCHAINENGINE* e) override {
    // A plain member copy, taken before the call so that a failed creation is recorded too. The
    // tests read just its number fields; a pointer in it belongs to the caller and may be dead
    // once the check has returned.
    engine_config = *config;
    BOOL ok = FaultCryptoApi::CertCreateCertificateChainEngine(config, e);
    // Counted on success alone, so a failed creation needs no release to come back to zero, and a
    // release without a creation shows as -1.
    if (ok) ++engines;
    return ok;
  }
  BOOL CertGetCertificateChain(HCERTCHAINENGINE e, PCCERT_CONTEXT c, const FILETIME* t, HCERTSTORE s,
                               const CERT_CHAIN_PARA* p, DWORD f, void* r, PCCERT_CHAIN_CONTEXT* out) override {
    // A null time asks for validation as of now and is kept as an empty optional, which lets a
    // test tell a dated chain from an undated one.
    chain_time = t ? std::optional<FILETIME>(*t) : std::nullopt;
    chain_flags = f;
    chain_para_size = p ? p->cbSize : 0;
    BOOL ok = FaultCryptoApi::CertGetCertificateChain(e, c, t, s, p, f, r, out);
    if (ok) ++chains;
    return ok;
  }
  void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT c) override {
    FaultCryptoApi::CertFreeCertificateChain(c);
    events.push_back("free chain");
    --chains;
    SetLastError(win32::kAccessDenied);
  }
  void CertFreeCertificateChainEngine(HCERTCHAINENGINE e) override {
    FaultCryptoApi::CertFreeCertificateChainEngine(e);
    events.push_back("free engine");
    --engines;
    SetLastError(win32::kAccessDenied);
  }

  std::vector<DWORD> providers;          // of every additional store opened
  std::vector<HCERTSTORE> additional;    // additional stores still open
  std::vector<std::string> events;       // releases, in order
  int engines = 0, chains = 0;           // still held
  // Holds a request only after an engine creation was tried; read it after a chain check that got
  // that far.
  CERT_CHAIN_ENGINE_CONFIG engine_config;
  // From the latest chain request; empty both before the first one and after an undated one.
  std::optional<FILETIME> chain_time;
  DWORD chain_flags = 0, chain_para_size = 0;
};

// Runs the checks over the real OpenSSL platform with the recorder in between. The members are
// declared in order of dependence: the recorder points to the real API, and the verifier and the
// message point to the recorder, so destruction in reverse order leaves no one with a dead
// pointer.
class ChainChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(servers.Start(&error)) << error;
    // Starts without a store file, whatever an earlier test left at that path.
    chaintest::InstallStoreFile("");
    VerifierSettings settings;
    settings.revocation_store = chaintest::StorePath();
    v = std::make_unique<tCryptography>(&api, settings);
    // The tests compare the log line by line, so a line written during construction must not
    // count.
    v->fTrackingLog.clear();
  }
  // GoogleTest runs this after a fatal failure too, even one in SetUp, where both pointers may
  // still be null; reset allows that. The message and the verifier go while the API they use is
  // still alive.
  void TearDown() override {
    message.reset();
    v.reset();
    chaintest::InstallStoreFile("");
  }

  // Decodes the message and returns its signer, or null if decoding failed, which callers must
  // check. The certificate comes from the object kept in message, so do not use it after the next
  // call, which replaces that object.
  PCCERT_CONTEXT Signer(const char* der) {
    message = std::make_unique<chaintest::SignedMessage>(&api, der);
    return message->ok() ? message->signer() : nullptr;
  }
  // The revocation check as the pipeline runs it before the chain check: it
  // leaves its answer in the API's cache, where the engine's own query
  // (3 ms, too short for most responders) finds it.
  void CheckRevocationFirst(PCCERT_CONTEXT cert) {
    CertRevocation(*v, cert);
    v->fTrackingLog.clear();
  }
  // Nothing of the chain check is left open.
  void ExpectReleased() {
    EXPECT_EQ(v->hAdditionalStore, nullptr);
    EXPECT_TRUE(api.additional.empty());
    EXPECT_EQ(api.engines, 0);
    EXPECT_EQ(api.chains, 0);
  }

  // A fresh API, with empty caches, for each test.
  std::unique_ptr<CryptoApi> real = NewOpenSslCryptoApi(chaintest::ChainConfig());
  RecordingApi api{real.get()};
  chaintest::Servers servers;
  std::unique_ptr<tCryptography> v;
  std::unique_ptr<chaintest::SignedMessage> message;
};

TEST_F(ChainChecks, RevocationPassesQuietly) {
  PCCERT_CONTEXT cert = Signer("msg-good.der");
  ASSERT_NE(cert, nullptr);
  // A value that is no real answer: had the field started at zero, a pass that reset it would look
  // the same as one that left it alone.
  v->fRevocationError = 77;
  EXPECT_TRUE(CertRevocation(*v, cert));
  EXPECT_EQ(v->fTrackingLog, std::vector<std::string>{"Entered CertRevocation"});
  EXPECT_EQ(v->fRevocationError, 77u);  // left alone on pass
}

TEST_F(ChainChecks, RevocationFailureKeepsAndLogsTheCode) {
  // The field keeps the code as a number, while the log line shows it as an unsigned decimal:
  // 0x80092010 is 2148081680.
  struct Case {
    const char* message;
    uint32_t code;
    std::string text;
  } cases[] = {
      {.message = "msg-revoked.der", .code = 0x80092010, .text = "2148081680: The certificate is revoked"},
      {.message = "msg-nosource.der", .code = 0x80092012,
       .text = "2148081682: The revocation function was unable to check revocation for the certificate"},
      {.message = "msg-ocspdown.der", .code = 0x80092013,
       .text = "2148081683: The revocation function was unable to check revocation because the revocation server was "
               "offline"},
  };
  for (const Case& c : cases) {
    PCCERT_CONTEXT cert = Signer(c.message);
    ASSERT_NE(cert, nullptr);
    v->fTrackingLog.clear();
    // A pass leaves the field untouched, so the code of the case before would otherwise still be
    // there and could hide a missing write.
    v->fRevocationError = 0;
    EXPECT_FALSE(CertRevocation(*v, cert)) << c.message;
    EXPECT_EQ(v->fRevocationError, c.code) << c.message;
    EXPECT_EQ(v->fTrackingLog,
              (std::vector<std::string>{"Entered CertRevocation", "Revocation Status failed - Error " + c.text}));
  }
}

TEST_F(ChainChecks, PassingChainLogsEveryLineAndReleasesInOrder) {
  PCCERT_CONTEXT cert = Signer("msg-good.der");
  ASSERT_NE(cert, nullptr);
  // Without the cached answer the engine's short query may end in an unknown status. That passes
  // too, but logs another line than the one expected below.
  CheckRevocationFirst(cert);
  // Set beforehand to show that a passing chain check leaves the result text of the earlier step
  // in place.
  v->fResultText = "Verify signature succeeded";
  EXPECT_TRUE(CertChainCheck(*v, cert));
  // A check that gets as far as a chain logs these ten lines, the empty one included. The tests
  // below rely on the positions: the text for the error status is at index 7.
  const std::vector<std::string> want = {"",
                                         "Entered CertChainCheck",
                                         "A chain Engine has been created",
                                         "The chain has been created. ",
                                         "The size of the chain context is " + std::to_string(sizeof(CERT_CHAIN_CONTEXT)),
                                         "1 simple chains found.",
                                         "Error status for the chain:",
                                         kNoError,
                                         "Info status for the chain:",
                                         "No information status reported."};  // 0x102
  EXPECT_EQ(v->fTrackingLog, want);
  EXPECT_EQ(v->fResultText, "Verify signature succeeded");
  // The reverse of the order of creation: the chain came from the engine, and the engine was set
  // up with the store.
  EXPECT_EQ(api.events, (std::vector<std::string>{"free chain", "free engine", "close store"}));
  // What the engine and the chain were asked for.
  EXPECT_EQ(api.engine_config.cbSize, 40u);
  EXPECT_EQ(api.engine_config.cAdditionalStore, 1u);
  EXPECT_EQ(api.engine_config.dwFlags, CERT_CHAIN_CACHE_END_CERT);
  EXPECT_EQ(api.engine_config.dwUrlRetrievalTimeout, 3u);
  // Revocation is asked for the end certificate alone, not for the intermediates or the root.
  EXPECT_EQ(api.chain_flags, CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_EQ(api.chain_para_size, 16u);
  ExpectReleased();
}

struct OutcomeCase {
  const char* name;
  const char* message;
  const char* store_file;  // "" for none
  bool dated;              // fSigningDate set, fSigningTime mid-2020
  bool pass;
  // Expected at index 7 of the log; on a failure it is the result text as well.
  std::string error_line;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Each case runs with the API's path-validation caches cold, warm (the same
// message's checks run once before) and cleared after that: every line and
// the result text are the same in all three.
enum class CachePass { kCold, kWarm, kCleared };
// Becomes the end of the test name, as in "GoodWarm", so the names must differ and hold just
// letters, digits or underscores.
const char* PassName(CachePass p) {
  return p == CachePass::kCold ? "Cold" : p == CachePass::kWarm ? "Warm" : "Cleared";
}

// The fixture already derives from testing::Test, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ChainCheckOutcomes : public ChainChecks,
                           public ::testing::WithParamInterface<std::tuple<OutcomeCase, CachePass>> {};

// Runs the checks once for a cold cache and twice otherwise, on the same API object, so what the
// first run left in the caches is there for the second unless it is cleared in between. The
// expectations after the runs look at the last one, and the two are then compared.
TEST_P(ChainCheckOutcomes, JudgeTheFixtureChains) {
  const OutcomeCase& c = std::get<0>(GetParam());
  const CachePass pass = std::get<1>(GetParam());
  chaintest::InstallStoreFile(c.store_file);
  auto run = [&] {
    v->fTrackingLog.clear();
    // Emptied at the start of each run, so the check of the providers further down covers the last
    // run, its revocation check included.
    api.providers.clear();
    PCCERT_CONTEXT cert = Signer(c.message);  // decoded afresh each time
    EXPECT_NE(cert, nullptr);
    // A fatal assertion cannot be used in a lambda that returns a value, so a null signer is
    // reported above and the run ends as a failure.
    if (cert == nullptr) return false;
    if (c.dated) {
      // The date is the year less 1700, then month and day: 2020 - 1700 = 320, giving 3200615. The
      // file time on the next line names the same day.
      v->fSigningDate = "3200615";
      v->fSigningTime = chaintest::FileTimeOfDay(2020, 6, 15);
    }
    CheckRevocationFirst(cert);
    // A marker: a pass must leave it, and a failure must replace it with the error text.
    v->fResultText = "before";
    return CertChainCheck(*v, cert);
  };
  std::optional<std::pair<std::string, std::vector<std::string>>> earlier;
  if (pass != CachePass::kCold) {
    EXPECT_EQ(run(), c.pass);
    // Copies, because the second run clears the log and overwrites the result text.
    earlier.emplace(v->fResultText, std::vector<std::string>(v->fTrackingLog.begin(), v->fTrackingLog.end()));
    if (pass == CachePass::kCleared) ClearChainCaches(real.get());
  }
  EXPECT_EQ(run(), c.pass);
  // Fatal, since the next line reads index 7 and a shorter log would be read past its end.
  ASSERT_EQ(v->fTrackingLog.size(), 10u);
  EXPECT_EQ(v->fTrackingLog[7], c.error_line);
  EXPECT_EQ(v->fResultText, c.pass ? "before" : c.error_line);
  if (earlier) {
    EXPECT_EQ(earlier->first, v->fResultText);
    EXPECT_EQ(earlier->second, std::vector<std::string>(v->fTrackingLog.begin(), v->fTrackingLog.end()));
  }
  EXPECT_EQ(api.chain_time.has_value(), c.dated);
  // Exactly one additional store per run: opened from the file when the case names one, otherwise
  // an empty one in memory.
  EXPECT_EQ(api.providers, std::vector<DWORD>{c.store_file[0] ? CERT_STORE_PROV_FILENAME_A : CERT_STORE_PROV_MEMORY});
  ExpectReleased();
  // A dated chain's path is remembered, so the warm pass had it from there;
  // an undated one is validated as of now every time.
  const std::optional<ChainCacheFigures> f = ChainCacheFiguresOf(real.get());
  ASSERT_TRUE(f);
  // The figures count over both runs, and clearing drops the remembered paths but not the counts.
  // A dated chain gives one miss when cold, a miss and then a hit when warm, and two misses when
  // cleared; an undated one is not counted at all.
  EXPECT_EQ(f->chain_hits, c.dated && pass == CachePass::kWarm ? 1u : 0u);
  EXPECT_EQ(f->chain_misses, !c.dated ? 0u : pass == CachePass::kCleared ? 2u : 1u);
}

// Fifteen cases in three cache states make 45 tests. Several cases form pairs that differ in one
// thing. The expired intermediate fails now but passes at the 2020 signing time, with the
// revocation status unknown. The message without a revocation source is unknown with no store file
// and free of errors once the file brings a CRL.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ChainCheckOutcomes,
    ::testing::Combine(::testing::Values(
        OutcomeCase{.name = "Good", .message = "msg-good.der", .store_file = "", .dated = false, .pass = true,
                    .error_line = kNoError},
        OutcomeCase{.name = "GoodAtSigningTime", .message = "msg-good.der", .store_file = "", .dated = true,
                    .pass = true, .error_line = kNoError},
        OutcomeCase{.name = "UntrustedRoot", .message = "msg-otherroot.der", .store_file = "", .dated = false,
                    .pass = false, .error_line = kUntrusted},
        OutcomeCase{.name = "UntrustedRootAtSigningTime", .message = "msg-otherroot.der", .store_file = "",
                    .dated = true, .pass = false, .error_line = kUntrusted},
        OutcomeCase{.name = "MissingIntermediate", .message = "msg-missing.der", .store_file = "", .dated = false,
                    .pass = false, .error_line = kPartial},
        OutcomeCase{.name = "MissingIntermediateAtSigningTime", .message = "msg-missing.der", .store_file = "",
                    .dated = true, .pass = false, .error_line = kPartial},
        // signer-missing and signer-expiredint name no revocation source.
        OutcomeCase{.name = "IntermediateInStoreFile", .message = "msg-missing.der", .store_file = "store.sst",
                    .dated = false, .pass = true, .error_line = kUnknown},
        OutcomeCase{.name = "IntermediateInStoreFileAtSigningTime", .message = "msg-missing.der",
                    .store_file = "store.sst", .dated = true, .pass = true, .error_line = kUnknown},
        OutcomeCase{.name = "NonCaIntermediate", .message = "msg-noca.der", .store_file = "", .dated = false,
                    .pass = false, .error_line = kUsage},
        OutcomeCase{.name = "ExpiredIntermediateNow", .message = "msg-expiredint.der", .store_file = "", .dated = false,
                    .pass = false, .error_line = kTimeValid},
        OutcomeCase{.name = "ExpiredIntermediateAtSigningTime", .message = "msg-expiredint.der", .store_file = "",
                    .dated = true, .pass = true, .error_line = kUnknown},
        OutcomeCase{.name = "RevokedEndCert", .message = "msg-revoked.der", .store_file = "", .dated = false,
                    .pass = false, .error_line = kRevoked},
        OutcomeCase{.name = "RevokedEndCertAtSigningTime", .message = "msg-revoked.der", .store_file = "",
                    .dated = true, .pass = false, .error_line = kRevoked},
        OutcomeCase{.name = "RevocationUnknownPasses", .message = "msg-nosource.der", .store_file = "", .dated = false,
                    .pass = true, .error_line = kUnknown},
        OutcomeCase{.name = "StoreFileCrlAnswers", .message = "msg-nosource.der", .store_file = "store.p7b",
                    .dated = false, .pass = true, .error_line = kNoError}),
        ::testing::Values(CachePass::kCold, CachePass::kWarm, CachePass::kCleared)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + PassName(std::get<1>(info.param));
    });

// The store file changes between dated chain checks of one message while
// its paths are remembered: the intermediate it held goes, then comes back,
// and each next check sees the file as it is then.
TEST_F(ChainChecks, StoreFileChangeIsSeenWhilePathsAreRemembered) {
  // The steps share one API and one verifier, so each one meets the paths remembered by those
  // before it. Their order matters for the figures at the end.
  const struct {
    const char* store_file;
    bool pass;
    std::string error_line;
  } steps[] = {{"store.sst", true, kUnknown}, {"", false, kPartial}, {"store.sst", true, kUnknown},
               {"store-cert.der", true, kUnknown}, {"", false, kPartial}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string("store file ") + step.store_file);
    chaintest::InstallStoreFile(step.store_file);
    PCCERT_CONTEXT cert = Signer("msg-missing.der");
    ASSERT_NE(cert, nullptr);
    v->fTrackingLog.clear();
    // The date is what makes a path eligible to be remembered; undated checks would leave both
    // figures at zero.
    v->fSigningDate = "3200615";
    v->fSigningTime = chaintest::FileTimeOfDay(2020, 6, 15);
    // No revocation check has to run first here: this signer names no revocation source, so the
    // status is unknown either way, and that passes.
    EXPECT_EQ(CertChainCheck(*v, cert), step.pass);
    ASSERT_EQ(v->fTrackingLog.size(), 10u);
    EXPECT_EQ(v->fTrackingLog[7], step.error_line);
    ExpectReleased();
  }
  // Remembered: the path with the intermediate and the one without it; the
  // DER file offers the same intermediate as the serialized one.
  const std::optional<ChainCacheFigures> f = ChainCacheFiguresOf(real.get());
  ASSERT_TRUE(f);
  // Traced through the steps: the serialized file misses, no file misses, the serialized file
  // hits, the DER file hits with the same intermediate, and no file hits again. That makes two
  // misses and three hits, so it is the certificates offered that count, not the file they came
  // from.
  EXPECT_EQ(f->chain_misses, 2u);
  EXPECT_EQ(f->chain_hits, 3u);
}

TEST_F(ChainChecks, DirectoryAtTheStorePathIsNoFile) {
  // Something exists at the path, but it is not a regular file. The check must then use the memory
  // store, as with no file, instead of failing to open the directory.
  std::filesystem::create_directories(chaintest::StorePath());
  PCCERT_CONTEXT cert = Signer("msg-good.der");
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(CertChainCheck(*v, cert));
  EXPECT_EQ(api.providers, std::vector<DWORD>{CERT_STORE_PROV_MEMORY});
  ExpectReleased();
}

// Store opening failures: the text that is raised, and what the verifier
// keeps of it. A negative code becomes a coded crypto error text.
TEST_F(ChainChecks, StoreThatCannotBeOpenedRaises) {
  PCCERT_CONTEXT cert = Signer("msg-good.der");
  ASSERT_NE(cert, nullptr);
  struct Case {
    const char* name;
    std::optional<uint32_t> fault;  // unset: a real file that does not parse
    // Small codes such as 6 and 87 stay as plain text. The file that does not parse gives
    // 0x80092003, negative as a signed 32-bit value, and so ends up wrapped in the coded text.
    std::string last_error_text;
  } cases[] = {
      {.name = "InvalidHandle", .fault = win32::kInvalidHandle, .last_error_text = "Invalid Handle"},
      {.name = "InvalidParameter", .fault = win32::kInvalidParameter, .last_error_text = "Invalid Parameter"},
      {.name = "AccessDenied", .fault = win32::kAccessDenied, .last_error_text = "Error code: 5"},
      {.name = "Unparsable", .fault = std::nullopt,
       .last_error_text = "89802010^Contact TRAXO: Crypto error: Error code: 2148081667 (An error occurred while "
                          "reading or writing to a file)."},
  };
  {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the first case opens the file.
    std::ofstream(chaintest::StorePath(), std::ios::binary) << "this is not a certificate store";
  }
  // The armed faults come first and the case without one last; it depends on the previous fault
  // being gone, so that the real parser sees the file.
  for (const Case& c : cases) {
    v->fTrackingLog.clear();
    if (c.fault) {
      CryptoFault f;
      f.code = *c.fault;
      // Limits the fault to opening the store file; openings with another provider go through.
      f.only = CERT_STORE_PROV_FILENAME_A;
      f.times = 1;
      api.Arm(CryptoCall::kOpenStore, f);
    }
    EXPECT_THROW(CertChainCheck(*v, cert), CryptoError) << c.name;
    EXPECT_EQ(v->fLastErrorText, c.last_error_text) << c.name;
    // The log stops at the entry line because the store is opened before the engine is created.
    EXPECT_EQ(v->fTrackingLog, (std::vector<std::string>{"", "Entered CertChainCheck"})) << c.name;
    ExpectReleased();
    // Removes a fault that a failed case did not use up, which would otherwise hit the next one.
    api.DisarmAll();
  }
}

TEST_F(ChainChecks, EngineOrChainFailureReleasesAndRaisesWithTheFailedCallsCode) {
  PCCERT_CONTEXT cert = Signer("msg-good.der");
  ASSERT_NE(cert, nullptr);
  // Must differ from the access-denied code that the recorder sets after each release; otherwise
  // the text could not show which code was kept.
  const uint32_t code = win32::kNteBadKeyset;
  const std::string text = SystemMessageText(code);
  struct Case {
    CryptoCall call;
    std::string message;
    // Just what had been acquired when the call failed: the store alone before there is an engine,
    // the engine and then the store when the chain fails. The failed object itself must not be
    // released.
    std::vector<std::string> releases;
    // The empty line and the entry line make two; a failure at the chain comes after the line
    // about the created engine, which makes three.
    size_t lines;
  } cases[] = {
      {.call = CryptoCall::kCreateChainEngine, .message = "The engine Create Failed", .releases = {"close store"},
       .lines = 2},
      {.call = CryptoCall::kGetCertificateChain, .message = "The chain could not be created.",
       .releases = {"free engine", "close store"}, .lines = 3},
  };
  for (const Case& c : cases) {
    v->fTrackingLog.clear();
    api.events.clear();
    // Armed for a single call, so the next case starts without this fault.
    api.FailOnce(c.call, code);
    EXPECT_THROW(CertChainCheck(*v, cert), CryptoError) << c.message;
    // The releases in between left another code; the raise saw the failed call's.
    EXPECT_EQ(v->fLastErrorText, "89802010^Contact TRAXO: Crypto error: " + c.message + " (" + text + ").");
    EXPECT_EQ(api.events, c.releases) << c.message;
    EXPECT_EQ(v->fTrackingLog.size(), c.lines) << c.message;
    ExpectReleased();
  }
}

// Whole verifications of the fixture messages, ending in these checks.
struct VerifyCase {
  const char* name;
  const char* message;
  const char* store_file;
  bool pass;
  std::string result;
  std::string last_line;
};
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class FixtureVerifications : public ChainChecks, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(FixtureVerifications, EndInTheRevocationAndChainChecks) {
  const VerifyCase& c = GetParam();
  chaintest::InstallStoreFile(c.store_file);
  // The file may end in line breaks; the loop below strips them so that the signature is the bare
  // Base64 text.
  std::string b64 = chaintest::ReadFixture(std::string(c.message) + ".b64");
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  v->fContent = chaintest::ReadFixture("content.txt");
  v->fSignature = b64;
  v->fSigningDate = "";
  EXPECT_EQ(v->VerifySignature(), c.pass);
  EXPECT_EQ(v->fResultText, c.result);
  ASSERT_FALSE(v->fTrackingLog.empty());
  EXPECT_EQ(v->fTrackingLog.back(), c.last_line);
  ExpectReleased();
}

// The byte 0x92 is the right single quote of Windows-1252, written as an escape to match the
// result byte for byte. The escape ends at the "t", which is no hex digit.
const std::string kNetwork = "Network can\x92t validate certificate: Try in 5 min";

// The texts tell which check ended the verification. Those starting with "Certificate Chain Error:
// " come from the chain check; the revoked and the network texts come from the revocation check
// before it. The message without a revocation source fails that check on its own, as tested above,
// and passes here because the store file supplies a CRL.
INSTANTIATE_TEST_SUITE_P(
    Messages, FixtureVerifications,
    ::testing::Values(
        VerifyCase{.name = "Good", .message = "msg-good", .store_file = "", .pass = true,
                   .result = "Verify signature succeeded", .last_line = "Passed Certificate Chain Check"},
        VerifyCase{.name = "Revoked", .message = "msg-revoked", .store_file = "", .pass = false,
                   .result = "89802017^Certificate Revoked", .last_line = "89802017^Certificate Revoked"},
        VerifyCase{.name = "ResponderDown", .message = "msg-ocspdown", .store_file = "", .pass = false,
                   .result = kNetwork, .last_line = "  Returned: " + kNetwork},
        VerifyCase{.name = "CrlFromTheStoreFile", .message = "msg-nosource", .store_file = "store.pem", .pass = true,
                   .result = "Verify signature succeeded", .last_line = "Passed Certificate Chain Check"},
        VerifyCase{.name = "UnknownToResponder", .message = "msg-unknown", .store_file = "", .pass = false,
                   .result = kNetwork, .last_line = "  Returned: " + kNetwork},
        // The revocation check asks nothing about a signer whose issuer does
        // not chain to the trusted root; the chain check says why.
        VerifyCase{.name = "UntrustedRoot", .message = "msg-otherroot", .store_file = "", .pass = false,
                   .result = "Certificate Chain Error: " + kUntrusted,
                   .last_line = "Certificate Chain Error: " + kUntrusted},
        VerifyCase{.name = "NonCaIntermediate", .message = "msg-noca", .store_file = "", .pass = false,
                   .result = "Certificate Chain Error: " + kUsage, .last_line = "Certificate Chain Error: " + kUsage},
        // An issuer found nowhere leaves nothing to ask and nothing to chain.
        VerifyCase{.name = "MissingIntermediate", .message = "msg-missing", .store_file = "", .pass = false,
                   .result = kNetwork, .last_line = "  Returned: " + kNetwork}),
    [](const auto& info) { return std::string(info.param.name); });

// Whole verifications of a message whose intermediate starts on 1 June 1968
// (root and signer from 1950), signed on days around that one. The
// intermediate's CRL in the store file answers the revocation check, which
// judges now, so each ends in the chain check, which judges on the signing
// day, 1970 or not.
class PreEpochVerifications : public ::testing::Test {
 protected:
  // Builds the parts in the order they depend on each other: the chain first, then the trust file
  // with its root, the API that reads that file, the CRL in the store file, and last the verifier
  // and the signature.
  void SetUp() override {
    chain = madepki::MakeChainOf1968();
    ASSERT_TRUE(chain.signer);
    std::ofstream(dir / "root.pem") << madepki::Pem(chain.root.get());
    OpenSslConfig config = chaintest::ChainConfig();
    // Replaces the fixture root with the made one; otherwise the chain would end in an untrusted
    // root and not be judged on its dates.
    config.trust_file = dir / "root.pem";
    api = NewOpenSslCryptoApi(config);
    const time_t now = time(nullptr);
    // Valid from an hour ago until a day from now, because the revocation check uses the present
    // time whatever the signing date is. It is signed with the key of the intermediate, the issuer
    // of the signer.
    madepki::CrlPtr crl = madepki::MakeCrl(chain.intermediate.get(), chain.int_key.get(), now - 3600, now + 86400);
    ASSERT_TRUE(crl);
    std::ofstream(chaintest::StorePath()) << madepki::Pem(crl.get());
    VerifierSettings settings;
    settings.revocation_store = chaintest::StorePath();
    v = std::make_unique<tCryptography>(api.get(), settings);
    content = chaintest::ReadFixture("content.txt");
    // Signed once over the SHA-256 of the content and used for all dates, so the signing date is
    // what varies between the cases. The intermediate travels in the message, since the store file
    // holds just the CRL.
    signature = madepki::Base64(madepki::SignDer(chain.signer.get(), chain.signer_key.get(), {chain.intermediate.get()},
                                                 madepki::Sha256(content)));
  }
  void TearDown() override {
    v.reset();
    chaintest::InstallStoreFile("");
  }

  // Declared first and so destroyed last: the trust file stays on disk for as long as the API
  // exists.
  testing::TempDir dir;
  madepki::MadeChain chain;
  std::unique_ptr<CryptoApi> api;
  std::unique_ptr<tCryptography> v;
  std::string content, signature;
};

TEST_F(PreEpochVerifications, AreJudgedOnTheSigningDay) {
  const std::string not_time_valid = "Certificate Chain Error: " + kTimeValid;
  struct Case {
    // Adding 1700 gives the years: 2650601 is 1 June 1965 and 2691231 is 31 December 1969. The
    // middle two are the day before the intermediate starts and its first day, which pins the
    // limit to the day. All four lie before 1970, where a time_t is negative.
    const char* date;  // year less 1700, month, day
    bool pass;
    std::string result;
    std::string last_line;
  } cases[] = {
      {.date = "2650601", .pass = false, .result = not_time_valid, .last_line = not_time_valid},
      {.date = "2680531", .pass = false, .result = not_time_valid, .last_line = not_time_valid},
      {.date = "2680601", .pass = true, .result = "Verify signature succeeded",
       .last_line = "Passed Certificate Chain Check"},
      {.date = "2691231", .pass = true, .result = "Verify signature succeeded",
       .last_line = "Passed Certificate Chain Check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    v->fContent = content;
    v->fSignature = signature;
    v->fSigningDate = c.date;
    EXPECT_EQ(v->VerifySignature(), c.pass);
    EXPECT_EQ(v->fResultText, c.result);
    const std::vector<std::string>& log = v->fTrackingLog;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.last_line);
    // The signer is valid on every one of these days, and the revocation
    // check passed: the chain check decided.
    EXPECT_NE(std::find(log.begin(), log.end(), "Valid Certificate Date"), log.end());
    // Without these two lines an earlier check could have ended the verification, and the result
    // would say nothing about the chain check's dates.
    EXPECT_NE(std::find(log.begin(), log.end(), "Passed Revocation Check"), log.end());
  }
}

}  // namespace
}  // namespace quelor::verify
