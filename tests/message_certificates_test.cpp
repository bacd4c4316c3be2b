// The bound on the certificates a signed message carries: a message with
// more than the bound is refused as one that does not decode, with the same
// result text, tracking line and reply; one at the bound verifies. Through
// the service's verifier over the OpenSSL API in this process, and through
// the real service with the bound set in its environment; and for a message
// the walk cannot follow, through the count of the decode.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/quelor_client.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/crypto/lib_context.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/defaults.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "support/large_certset.h"
#include "support/made_pki.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "verify/cryptography.h"

namespace quelor {
namespace {

const char kSigningDate[] = "3240131";  // 31 January 2024: every certificate is valid then
const char kContent[] = "The content text every message signs the SHA-256 of.\n";
const char kCorrupted[] = "89802015^Digital signature corrupted.";

// A root, a signer under it naming no revocation source, and the root's
// CRL, listing nothing, in the revocation store file: a message of the
// signer verifies, its revocation decided by the store file. Fillers to
// carry besides the signer, made once for the whole suite.
class MessageCertificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki;
    ASSERT_FALSE(pki_->dir.path().empty());
    std::filesystem::create_directory(pki_->dir / "certs");
    pki_->root_key = madepki::NewKey();
    pki_->signer_key = madepki::NewKey();
    pki_->root = madepki::MakeCert(madepki::CaSpec("Bound Root"), pki_->root_key.get(), nullptr, nullptr);
    ASSERT_TRUE(pki_->root);
    pki_->signer = madepki::MakeCert(madepki::SignerSpec("Bound Signer"), pki_->signer_key.get(), pki_->root.get(),
                                     pki_->root_key.get());
    const time_t now = time(nullptr);
    madepki::CrlPtr crl = madepki::MakeCrl(pki_->root.get(), pki_->root_key.get(), now - 3600, now + 20L * 365 * 86400);
    ASSERT_TRUE(pki_->signer && crl);
    std::ofstream(pki_->dir / "root.pem") << madepki::Pem(pki_->root.get());
    std::ofstream(pki_->dir / "crlstore.sto") << madepki::Pem(crl.get());
    pki_->fillers = madepki::MakeFillerCerts(static_cast<int>(platform::defaults::kMaxMessageCertificates));
    ASSERT_EQ(pki_->fillers.size(), platform::defaults::kMaxMessageCertificates);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // The Base64 message of the signer carrying the first `extra` fillers
  // besides itself: extra + 1 certificates.
  static std::string Message(size_t extra) { return madepki::Base64(MessageDer(extra)); }
  static std::string MessageDer(size_t extra) {
    const std::string der = madepki::SignDerCarrying(pki_->signer.get(), pki_->signer_key.get(), pki_->fillers, extra,
                                                     madepki::Sha256(kContent));
    EXPECT_FALSE(der.empty());
    return der;
  }
  // The same as a streaming signer writes it (BER, indefinite lengths).
  static std::string BerMessage(size_t extra) { return madepki::Base64(BerMessageBytes(extra)); }
  static std::string BerMessageBytes(size_t extra) {
    std::vector<X509*> carried;
    for (size_t i = 0; i < extra; ++i) carried.push_back(pki_->fillers[i].get());
    const std::string ber =
        madepki::SignBerCarrying(pki_->signer.get(), pki_->signer_key.get(), carried, madepki::Sha256(kContent));
    EXPECT_FALSE(ber.empty());
    return ber;
  }

  static platform::OpenSslConfig Config() {
    platform::OpenSslConfig config;
    config.files = platform::DefaultFileSystem();
    config.trust_file = pki_->dir / "root.pem";
    config.trust_dir = pki_->dir / "certs";
    config.revocation_store = pki_->dir / "crlstore.sto";
    return config;
  }

  struct Pki {
    testing::TempDir dir;
    madepki::KeyPtr root_key, signer_key;
    madepki::X509Ptr root, signer;
    std::vector<madepki::X509Ptr> fillers;
  };
  static Pki* pki_;
};
MessageCertificates::Pki* MessageCertificates::pki_ = nullptr;

struct Outcome {
  bool pass = false;
  std::string text;
  std::string last_line;
};

Outcome Verify(platform::CryptoApi* api, const std::string& store, const std::string& signature) {
  verify::VerifierSettings settings;
  settings.revocation_store = store;
  verify::tCryptography v(api, settings);
  v.fContent = kContent;
  v.fSignature = signature;
  v.fSigningDate = kSigningDate;
  Outcome out;
  out.pass = v.VerifySignature();
  out.text = v.fResultText;
  out.last_line = v.fTrackingLog.empty() ? std::string() : v.fTrackingLog.back();
  v.Release();
  return out;
}

TEST_F(MessageCertificates, MoreThanTheBoundFailsAsAMessageThatDoesNotDecode) {
  const size_t kDefault = platform::defaults::kMaxMessageCertificates;
  struct Case {
    const char* name;
    std::optional<uint64_t> bound;  // nothing: the default
    std::string signature;
    bool pass;
  };
  const Case cases[] = {
      {"the default bound, reached", std::nullopt, Message(kDefault - 1), true},
      {"the default bound, passed by one", std::nullopt, Message(kDefault), false},
      {"bytes that are no message", std::nullopt, madepki::Base64("no signed message"), false},
      {"a bound of 3, reached", 3, Message(2), true},
      {"a bound of 3, passed by one", 3, Message(3), false},
      {"a bound of 3, reached in BER", 3, BerMessage(2), true},
      {"a bound of 3, passed by one in BER", 3, BerMessage(3), false},
      {"no bound", 0, Message(kDefault), true},
  };
  std::map<uint64_t, std::unique_ptr<platform::CryptoApi>> apis;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t bound = c.bound.value_or(kDefault);
    if (!apis.count(bound)) {
      platform::OpenSslConfig config;
      config.files = platform::DefaultFileSystem();
      config.trust_file = pki_->dir / "root.pem";
      config.trust_dir = pki_->dir / "certs";
      config.revocation_store = pki_->dir / "crlstore.sto";
      if (c.bound) config.max_message_certificates = *c.bound;
      apis[bound] = platform::NewOpenSslCryptoApi(config);
    }
    const Outcome o = Verify(apis[bound].get(), pki_->dir / "crlstore.sto", c.signature);
    EXPECT_EQ(o.pass, c.pass) << o.text;
    if (c.pass) {
      EXPECT_EQ(o.text, "Verify signature succeeded");
      EXPECT_EQ(o.last_line, "Passed Certificate Chain Check");
    } else {
      EXPECT_EQ(o.text, kCorrupted);
      EXPECT_EQ(o.last_line, std::string("Caught Own Exception ") + kCorrupted);
    }
  }
}

// A walk that follows no message: what CryptMsgUpdate does with a message
// the walk cannot follow but OpenSSL decodes (the fuzz target checks that
// the real walk leaves none).
platform::Result<platform::ossl::MessageCertificates, platform::ossl::CmsWalkFailure> RefuseEveryMessage(
    const unsigned char*, size_t) {
  return platform::Fail(platform::ossl::CmsWalkFailure::kMalformed, "no message is followed");
}

// CryptMsgUpdate's result and last error for the message.
std::string UpdateAnswer(platform::CryptoApi& api, const std::string& der) {
  using namespace platform;
  HCRYPTMSG msg = api.CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  EXPECT_NE(msg, nullptr);
  if (msg == nullptr) return "no message handle";
  SetLastError(0);
  const BOOL ok =
      api.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), 1);
  const DWORD error = ok ? 0 : GetLastError();
  EXPECT_TRUE(api.CryptMsgClose(msg));
  return std::to_string(ok) + "/" + std::to_string(error);
}

// A message the walk does not count is counted once OpenSSL has decoded it:
// past the bound, it fails as the walk's count would make it fail, with the
// same result, text and tracking line; at the bound, or with no bound, it
// verifies.
TEST_F(MessageCertificates, AMessageTheWalkCannotFollowIsHeldToTheBound) {
  struct Case {
    const char* name;
    uint64_t bound;
    std::string message;  // DER or BER
    bool pass;
    bool keep_certificates = true;  // the parsed-certificate cache is on
  };
  const Case cases[] = {
      {"a bound of 3, reached", 3, MessageDer(2), true},
      {"a bound of 3, passed by one", 3, MessageDer(3), false},
      {"a bound of 3, passed by one in BER", 3, BerMessageBytes(3), false},
      {"a bound of 3, passed, the cache off", 3, MessageDer(5), false, false},
      {"no bound", 0, MessageDer(5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::OpenSslConfig config = Config();
    config.max_message_certificates = c.bound;
    if (!c.keep_certificates) config.message_cert_cache_capacity = 0;
    platform::ossl::OpenSslCryptoApi walking(config);
    platform::ossl::OpenSslCryptoApi refusing(config);
    refusing.env()->walk_certificates = RefuseEveryMessage;

    EXPECT_EQ(UpdateAnswer(refusing, c.message), UpdateAnswer(walking, c.message));
    const std::string signature = madepki::Base64(c.message);
    const Outcome walked = Verify(&walking, pki_->dir / "crlstore.sto", signature);
    const Outcome refused = Verify(&refusing, pki_->dir / "crlstore.sto", signature);
    EXPECT_EQ(refused.pass, c.pass) << refused.text;
    EXPECT_EQ(walked.pass, c.pass) << walked.text;
    EXPECT_EQ(refused.text, walked.text);
    EXPECT_EQ(refused.last_line, walked.last_line);
  }
}

TEST_F(MessageCertificates, TheServiceRepliesAsForAnUndecodableMessage) {
  testing::ServiceOptions options;
  options.env = {{"SSL_CERT_FILE", pki_->dir / "root.pem"},
                 {"SSL_CERT_DIR", pki_->dir / "certs"},
                 {"QUELOR_REPORT_DIR", pki_->dir / "reports"},
                 {"QUELOR_REVOCATION_STORE", pki_->dir / "crlstore.sto"},
                 {"QUELOR_MAX_MESSAGE_CERTIFICATES", "2"}};
  testing::ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();
  client::Options o;
  o.port = service.port();
  o.read_timeout = std::chrono::milliseconds(20000);
  client::Client client(o);
  EXPECT_EQ(client.VerifyRaw(kContent, Message(1), kSigningDate), "OK");
  const std::string undecodable = client.VerifyRaw(kContent, madepki::Base64("no signed message"), kSigningDate);
  EXPECT_EQ(undecodable, std::string("-1^") + kCorrupted);
  EXPECT_EQ(client.VerifyRaw(kContent, Message(2), kSigningDate), undecodable);
  client.Quit();
}

}  // namespace
}  // namespace quelor
