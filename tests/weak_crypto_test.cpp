// Weak cryptography over the OpenSSL platform and the weak fixtures of
// tests/data/pki: for each fixture, with weak cryptography refused (the
// default) and accepted, the pipeline's verdict, result text and where the
// run ended, and the trust error status the chain engine reports for the
// signer's path. The fixture root is the only trusted one; the store file
// holds current CRLs of the fixture intermediates, so revocation answers
// "not revoked" without any network.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"
#include "support/chain_fixtures.h"
#include "verify/cryptography.h"

namespace quelor::verify {
namespace {

using namespace platform;

std::string Pki(const std::string& name) { return std::string(QUELOR_TESTDATA_DIR) + "/pki/" + name; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

OpenSslConfig Config(bool accept_weak) {
  OpenSslConfig config;
  config.files = DefaultFileSystem();
  config.trust_file = Pki("root.pem");
  config.revocation_store = Pki("store-weak.pem");
  config.accept_weak_crypto = accept_weak;
  return config;
}

// Where a run ends.
enum class Step {
  kSignature,  // the signature check fails; revocation is never asked
  kChain,      // revocation passes, the chain check fails
  kPass,
};

struct WeakCase {
  const char* name;
  const char* message;  // msg-<message>.b64 / .der
  // With weak cryptography refused; accepted, every fixture passes.
  Step step;
  std::string result;
  std::string signature_line;  // the log's signature line when the step is kSignature
  DWORD chain_error;           // the signer path's error status at the signing day, no revocation check
};
void PrintTo(const WeakCase& c, std::ostream* os) { *os << c.name; }

const std::string kBadKey = "89802018^Digital signature verification failed: Bad Key";
const std::string kBadKeyLine = "Verify signature failed - Error 2148073475: Bad Key";
const std::string kBadAlg = "89802018^Digital signature verification failed: Invalid algorithm specified";
const std::string kBadAlgLine = "Verify signature failed - Error 2148073480: Invalid algorithm specified";
const std::string kChainSignature =
    "Certificate Chain Error: The certificate or one of the certificates in the certificate chain does not have a "
    "valid signature.";
const std::string kPassed = "Verify signature succeeded";

const WeakCase kCases[] = {
    {.name = "Sha256Baseline", .message = "chain", .step = Step::kPass, .result = kPassed, .signature_line = "",
     .chain_error = 0},
    // The signer's own key: the signature check fails, and so would the chain.
    {.name = "Rsa512Signer", .message = "rsa512", .step = Step::kSignature, .result = kBadKey,
     .signature_line = kBadKeyLine, .chain_error = 0x8},
    {.name = "Rsa1024SignerIsTheBound", .message = "rsa1024", .step = Step::kPass, .result = kPassed,
     .signature_line = "", .chain_error = 0},
    {.name = "Ec112Signer", .message = "ec112", .step = Step::kSignature, .result = kBadKey,
     .signature_line = kBadKeyLine, .chain_error = 0x8},
    {.name = "Ec160SignerIsTheBound", .message = "ec160", .step = Step::kPass, .result = kPassed,
     .signature_line = "", .chain_error = 0},
    {.name = "Dsa512Signer", .message = "dsa512", .step = Step::kSignature, .result = kBadKey,
     .signature_line = kBadKeyLine, .chain_error = 0x8},
    // The signer's digest: only the message is weak, the path is not.
    {.name = "Md5Digest", .message = "md5", .step = Step::kSignature, .result = kBadAlg, .signature_line = kBadAlgLine,
     .chain_error = 0},
    {.name = "Sha1DigestIsAccepted", .message = "sha1", .step = Step::kPass, .result = kPassed, .signature_line = "",
     .chain_error = 0},
    // The path: a certificate signed with MD5, or an issuer's small key.
    {.name = "Md5SignedSignerCertificate", .message = "md5cert", .step = Step::kChain, .result = kChainSignature,
     .signature_line = "", .chain_error = 0x8},
    {.name = "Sha1SignedSignerCertificateIsAccepted", .message = "sha1cert", .step = Step::kPass, .result = kPassed,
     .signature_line = "", .chain_error = 0},
    {.name = "Md5SignedIntermediate", .message = "md5inter", .step = Step::kChain, .result = kChainSignature,
     .signature_line = "", .chain_error = 0x8},
    {.name = "Rsa512Intermediate", .message = "rsa512inter", .step = Step::kChain, .result = kChainSignature,
     .signature_line = "", .chain_error = 0x8},
};

class WeakCrypto : public ::testing::TestWithParam<std::tuple<WeakCase, bool>> {};

bool Logged(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

TEST_P(WeakCrypto, Outcome) {
  const auto& [c, accept] = GetParam();
  const Step step = accept ? Step::kPass : c.step;
  const std::string result = accept ? kPassed : c.result;
  const DWORD chain_error = accept ? 0 : c.chain_error;

  std::unique_ptr<CryptoApi> api = NewOpenSslCryptoApi(Config(accept));
  {
    VerifierSettings settings;
    settings.revocation_store = Pki("store-weak.pem");
    tCryptography v(api.get(), settings);
    v.fContent = ReadFile(Pki("content.txt"));
    v.fSignature = ReadFile(Pki(std::string("msg-") + c.message + ".b64"));
    v.fSigningDate = "3240601";  // 1 June 2024
    EXPECT_EQ(v.VerifySignature(), step == Step::kPass);
    EXPECT_EQ(v.fResultText, result);
    std::string log;
    for (const auto& line : v.fTrackingLog) log += line + "\n";
    SCOPED_TRACE(log);
    ASSERT_FALSE(v.fTrackingLog.empty());
    switch (step) {
      case Step::kSignature:
        EXPECT_TRUE(Logged(v.fTrackingLog, c.signature_line));
        EXPECT_FALSE(Logged(v.fTrackingLog, "Entered CertRevocation"));
        EXPECT_EQ(v.fTrackingLog.back(), "Valid Certificate Date");
        break;
      case Step::kChain:
        EXPECT_TRUE(Logged(v.fTrackingLog, kPassed));
        EXPECT_TRUE(Logged(v.fTrackingLog, "Passed Revocation Check"));
        EXPECT_EQ(v.fTrackingLog.back(), result);
        break;
      case Step::kPass:
        EXPECT_TRUE(Logged(v.fTrackingLog, "Passed Revocation Check"));
        EXPECT_EQ(v.fTrackingLog.back(), "Passed Certificate Chain Check");
        break;
    }
    EXPECT_NO_THROW(v.Release());
  }

  // The same signer's path straight from the chain engine (the default
  // engine: the intermediate comes from the message).
  chaintest::SignedMessage msg(api.get(), std::string("../pki/msg-") + c.message + ".der");
  ASSERT_TRUE(msg.ok());
  const FILETIME day = chaintest::FileTimeOfDay(2024, 6, 1);
  CERT_CHAIN_PARA para;
  para.cbSize = 16;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ASSERT_TRUE(api->CertGetCertificateChain(nullptr, msg.signer(), &day, nullptr, &para, 0, nullptr, &chain));
  EXPECT_EQ(chain->TrustStatus.dwErrorStatus, chain_error) << std::hex << chain->TrustStatus.dwErrorStatus;
  // Weak or not, the path is built to the trusted root through the key
  // identifier (0x102).
  EXPECT_EQ(chain->TrustStatus.dwInfoStatus, 0x102u) << std::hex << chain->TrustStatus.dwInfoStatus;
  api->CertFreeCertificateChain(chain);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WeakCrypto, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<WeakCrypto::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Accepted" : "_Refused");
                         });

}  // namespace
}  // namespace quelor::verify
