// Weak cryptography over the OpenSSL platform and the weak fixtures of
// tests/data/pki: for each fixture, with weak cryptography refused (the
// default) and accepted, the pipeline's verdict, result text and where the
// run ended, and the trust error status the chain engine reports for the
// signer's path. The fixture root is the only trusted one; the store file
// holds current CRLs of the fixture intermediates, so revocation answers
// "not revoked" without any network. The trusted roots the fixtures do not
// hold (a weak key, a weak signature over itself) are made at run time, each
// with an intermediate, a signer, a message and a store file of its own.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"
#include "support/chain_fixtures.h"
#include "support/file_bytes.h"
#include "support/made_pki.h"
#include "support/temp_dir.h"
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

// What one case verifies: the trusted roots, the revocation store file and
// the signed message, as DER and as the Base64 text a client sends.
struct Material {
  std::string trust_file, store, message_der, message_b64;
};

OpenSslConfig Config(const Material& m, bool accept_weak) {
  OpenSslConfig config;
  config.files = DefaultFileSystem();
  config.trust_file = m.trust_file;
  config.revocation_store = m.store;
  config.accept_weak_crypto = accept_weak;
  return config;
}

// A trusted root to make at run time: its RSA key and the digest of its
// signature over itself. Under it, an intermediate (P-256, signed with
// SHA-256) and a signer under that, as the fixture chains have.
struct MadeRoot {
  unsigned rsa_bits = 0;  // 0: the case is a fixture message
  const char* self_signature = "SHA256";
};

// Where a run ends.
enum class Step {
  kSignature,  // the signature check fails; revocation is never asked
  kChain,      // revocation passes, the chain check fails
  kPass,
};

struct WeakCase {
  const char* name;
  const char* message;  // msg-<message>.b64 / .der; null: a chain under root, made at run time
  MadeRoot root = {};
  // With weak cryptography refused; accepted, every case passes.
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
    // The trusted root: its key is judged, its signature over itself is not
    // (a trust anchor's self-signature is no part of path validation).
    {.name = "Md5SelfSignedRootIsAccepted", .message = nullptr, .root = {.rsa_bits = 2048, .self_signature = "MD5"},
     .step = Step::kPass, .result = kPassed, .signature_line = "", .chain_error = 0},
    {.name = "Rsa512Root", .message = nullptr, .root = {.rsa_bits = 512}, .step = Step::kChain,
     .result = kChainSignature, .signature_line = "", .chain_error = 0x8},
    {.name = "Rsa1024RootIsTheBound", .message = nullptr, .root = {.rsa_bits = 1024}, .step = Step::kPass,
     .result = kPassed, .signature_line = "", .chain_error = 0},
};

// The material of a made root's case, written into dir: the root as the only
// trusted one, a current CRL of the intermediate as the store file, and a
// message of the fixtures' content signed by the signer, carrying the
// intermediate. Fails the test (and leaves the material empty) when OpenSSL
// cannot make a part.
Material MakeRootMaterial(const MadeRoot& made, const quelor::testing::TempDir& dir) {
  using namespace madepki;
  Material m;
  KeyPtr root_key = NewRsaKey(made.rsa_bits);
  KeyPtr int_key = NewKey();
  KeyPtr signer_key = NewKey();
  CertSpec root_spec = CaSpec(std::string("Quelor Test Root ") + made.self_signature + " RSA " +
                              std::to_string(made.rsa_bits));
  root_spec.digest = EVP_get_digestbyname(made.self_signature);
  EXPECT_NE(root_spec.digest, nullptr) << made.self_signature;
  X509Ptr root = MakeCert(root_spec, root_key.get(), nullptr, nullptr);
  X509Ptr intermediate = root ? MakeCert(CaSpec("Quelor Test Intermediate Under A Made Root"), int_key.get(),
                                         root.get(), root_key.get())
                              : nullptr;
  X509Ptr signer = intermediate ? MakeCert(SignerSpec("Quelor Test Signer Under A Made Root"), signer_key.get(),
                                           intermediate.get(), int_key.get())
                                : nullptr;
  const time_t now = std::time(nullptr);
  CrlPtr crl = intermediate ? MakeCrl(intermediate.get(), int_key.get(), now - 3600, now + 86400) : nullptr;
  EXPECT_TRUE(signer && crl) << "OpenSSL could not make the chain";
  if (!signer || !crl) return m;
  m.trust_file = dir / "root.pem";
  m.store = dir / "store.pem";
  quelor::testing::WriteFileBytes(m.trust_file, Pem(root.get()));
  quelor::testing::WriteFileBytes(m.store, Pem(crl.get()));
  m.message_der = SignDer(signer.get(), signer_key.get(), {intermediate.get()},
                          quelor::testing::ReadFileBytes(Pki("content.sha256")));
  m.message_b64 = Base64(m.message_der);
  EXPECT_FALSE(m.message_der.empty());
  return m;
}

class WeakCrypto : public ::testing::TestWithParam<std::tuple<WeakCase, bool>> {};

bool Logged(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

TEST_P(WeakCrypto, Outcome) {
  const auto& [c, accept] = GetParam();
  const Step step = accept ? Step::kPass : c.step;
  const std::string result = accept ? kPassed : c.result;
  const DWORD chain_error = accept ? 0 : c.chain_error;

  quelor::testing::TempDir dir;
  Material m;
  if (c.message != nullptr) {
    const std::string message = Pki(std::string("msg-") + c.message);
    m = {Pki("root.pem"), Pki("store-weak.pem"), ReadFile(message + ".der"), ReadFile(message + ".b64")};
  } else {
    m = MakeRootMaterial(c.root, dir);
    ASSERT_FALSE(m.message_der.empty());
  }
  std::unique_ptr<CryptoApi> api = NewOpenSslCryptoApi(Config(m, accept));
  {
    VerifierSettings settings;
    settings.revocation_store = m.store;
    tCryptography v(api.get(), settings);
    v.fContent = ReadFile(Pki("content.txt"));
    v.fSignature = m.message_b64;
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
  chaintest::SignedMessage msg(api.get(), chaintest::SignedMessage::Der{m.message_der});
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
