// The parsed message certificates kept per library context: a message
// decoded with its certificates taken from there gives what the ordinary
// decode gives. Altered messages (a byte of the signature, the content, the
// signing time, a certificate's key or signature; certificates swapped,
// carried twice, left out or under another choice tag; BER; bytes after
// the message; a message cut short) get the same verdict, result text,
// tracking log and decode error with the cache on and off, with it cold
// and warm (already holding the original message's certificates), and the
// decoded message is the same: its certificates in their order and its
// whole structure re-encoded.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/lib_context.h"
#include "platform/crypto/openssl_api.h"
#include "platform/openssl/cms_walk.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "support/large_certset.h"
#include "support/made_pki.h"
#include "support/temp_dir.h"
#include "verify/cryptography.h"

namespace quelor {
namespace {

using namespace platform;  // the cryptography interface's types and codes

const char kSigningDate[] = "3240131";  // 31 January 2024: every certificate is valid then
const char kContent[] = "The content text every message signs the SHA-256 of.\n";

// A root, a CA under it and a signer under the CA naming no revocation
// source; the CA's CRL, listing nothing, is the revocation store file. The
// message is the signer's, carrying the signer and the CA.
class MessageCertCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki;
    ASSERT_FALSE(pki_->dir.path().empty());
    std::filesystem::create_directory(pki_->dir / "certs");
    pki_->root_key = madepki::NewKey();
    pki_->ca_key = madepki::NewKey();
    pki_->signer_key = madepki::NewKey();
    pki_->root = madepki::MakeCert(madepki::CaSpec("Kept Root"), pki_->root_key.get(), nullptr, nullptr);
    ASSERT_TRUE(pki_->root);
    pki_->ca = madepki::MakeCert(madepki::CaSpec("Kept CA"), pki_->ca_key.get(), pki_->root.get(),
                                 pki_->root_key.get());
    ASSERT_TRUE(pki_->ca);
    pki_->signer = madepki::MakeCert(madepki::SignerSpec("Kept Signer"), pki_->signer_key.get(), pki_->ca.get(),
                                     pki_->ca_key.get());
    const time_t now = time(nullptr);
    madepki::CrlPtr crl = madepki::MakeCrl(pki_->ca.get(), pki_->ca_key.get(), now - 3600, now + 20L * 365 * 86400);
    ASSERT_TRUE(pki_->signer && crl);
    std::ofstream(pki_->dir / "root.pem") << madepki::Pem(pki_->root.get());
    std::ofstream(pki_->dir / "crlstore.sto") << madepki::Pem(crl.get());
    pki_->message = madepki::SignDer(pki_->signer.get(), pki_->signer_key.get(), {pki_->ca.get()},
                                     madepki::Sha256(kContent));
    ASSERT_FALSE(pki_->message.empty());
    pki_->ber = madepki::SignBerCarrying(pki_->signer.get(), pki_->signer_key.get(), {pki_->ca.get()},
                                         madepki::Sha256(kContent));
    ASSERT_FALSE(pki_->ber.empty());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // capacity 0: the cache is off.
  static std::unique_ptr<platform::CryptoApi> Api(size_t capacity) {
    platform::OpenSslConfig config;
    config.files = platform::DefaultFileSystem();
    config.trust_file = pki_->dir / "root.pem";
    config.trust_dir = pki_->dir / "certs";
    config.revocation_store = pki_->dir / "crlstore.sto";
    config.message_cert_cache_capacity = capacity;
    return platform::NewOpenSslCryptoApi(config);
  }

  struct Pki {
    testing::TempDir dir;
    madepki::KeyPtr root_key, ca_key, signer_key;
    madepki::X509Ptr root, ca, signer;
    std::string message;  // DER
    std::string ber;      // the same signer's, as a streaming signer writes it
  };
  static Pki* pki_;
};
MessageCertCache::Pki* MessageCertCache::pki_ = nullptr;

std::string Der(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  std::string der = n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(buf);
  return der;
}

// --- Altering a message ------------------------------------------------------

// A DER header of the given form: tag byte and a length in its shortest form.
std::string Header(int constructed, size_t length, int tag, int cls) {
  unsigned char buf[16];
  unsigned char* p = buf;
  ASN1_put_object(&p, constructed, static_cast<int>(length), tag, cls);
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(p - buf));
}

// The message with its certificates field holding `elements` instead, the
// field there `fields` times one after another (0: the field goes), the
// three enclosing lengths written anew. The message must be DER up to the
// field, as SignDer makes it.
std::string WithCertificates(const std::string& der, const std::vector<std::string>& elements, int fields = 1) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  auto walked = platform::ossl::WalkMessageCertificates(bytes, der.size());
  EXPECT_TRUE(walked && walked->present);
  if (!walked || !walked->present) return der;
  // Header lengths: ContentInfo, then the OID, [0] and SignedData.
  auto header_length = [&](size_t at) {
    const unsigned char* p = bytes + at;
    long len = 0;
    int tag = 0, cls = 0;
    ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size() - at));
    return std::pair<size_t, size_t>(static_cast<size_t>(p - (bytes + at)), static_cast<size_t>(len));
  };
  const size_t type_at = header_length(0).first;
  const auto type = header_length(type_at);
  const size_t explicit_at = type_at + type.first + type.second;
  const size_t signed_at = explicit_at + header_length(explicit_at).first;
  const size_t fields_at = signed_at + header_length(signed_at).first;
  std::string contents;
  for (const std::string& e : elements) contents += e;
  std::string signed_fields = der.substr(fields_at, walked->field.offset - fields_at);
  for (int i = 0; i < fields; ++i) signed_fields += Header(1, contents.size(), 0, V_ASN1_CONTEXT_SPECIFIC) + contents;
  signed_fields += der.substr(walked->field.offset + walked->field.length);
  const std::string signed_data = Header(1, signed_fields.size(), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) + signed_fields;
  const std::string info = der.substr(type_at, type.first + type.second) +
                           Header(1, signed_data.size(), 0, V_ASN1_CONTEXT_SPECIFIC) + signed_data;
  return Header(1, info.size(), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) + info;
}

// The message's certificate elements as they stand.
std::vector<std::string> Elements(const std::string& der) {
  auto walked = platform::ossl::WalkMessageCertificates(reinterpret_cast<const unsigned char*>(der.data()), der.size());
  std::vector<std::string> out;
  if (walked) {
    for (const auto& e : walked->elements) out.push_back(der.substr(e.offset, e.length));
  }
  return out;
}

// The message with the byte at the first place `part` appears changed at
// `into` bytes from there.
std::string Flipped(std::string der, const std::string& part, size_t into) {
  const size_t at = der.find(part);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return der;
  der[at + into] = static_cast<char>(der[at + into] ^ 0x01);
  return der;
}

// The message whose SignedData header says its length in the five-byte
// long form (a length BER allows and DER does not), the enclosing lengths
// grown to match.
std::string WithLongSignedDataLength(const std::string& der) {
  const std::vector<std::string> elements = Elements(der);
  // Rebuilt as DER first, then the SignedData header widened by hand.
  const std::string same = WithCertificates(der, elements);
  const auto* bytes = reinterpret_cast<const unsigned char*>(same.data());
  auto header = [&](size_t at) {
    const unsigned char* p = bytes + at;
    long len = 0;
    int tag = 0, cls = 0;
    ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(same.size() - at));
    return std::pair<size_t, size_t>(static_cast<size_t>(p - (bytes + at)), static_cast<size_t>(len));
  };
  const auto info = header(0);
  const auto type = header(info.first);
  const size_t explicit_at = info.first + type.first + type.second;
  const auto explicit_header = header(explicit_at);
  const size_t signed_at = explicit_at + explicit_header.first;
  const auto signed_header = header(signed_at);
  const size_t n = signed_header.second;
  std::string wide = "\x30\x84";
  for (int shift = 24; shift >= 0; shift -= 8) wide += static_cast<char>((n >> shift) & 0xFF);
  const std::string signed_data = wide + same.substr(signed_at + signed_header.first);
  const std::string content = same.substr(info.first, type.first + type.second) +
                              Header(1, signed_data.size(), 0, V_ASN1_CONTEXT_SPECIFIC) + signed_data;
  return Header(1, content.size(), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) + content;
}

struct Altered {
  const char* name;
  std::string der;
  bool pass;
  bool served;  // warm, the cache hands out at least one certificate of the original
};

std::vector<Altered> AlteredMessages(const std::string& der, const std::string& ber, X509* signer, X509* ca) {
  const std::string signer_der = Der(signer), ca_der = Der(ca);
  // The signer and the CA, in the order DER sorts a SET OF: by their
  // encodings, which depend on the lengths of this run's signatures.
  const std::vector<std::string> elements = Elements(der);
  const std::vector<std::string> sorted =
      signer_der < ca_der ? std::vector<std::string>{signer_der, ca_der} : std::vector<std::string>{ca_der, signer_der};
  EXPECT_EQ(elements, sorted);
  const std::vector<std::string> swapped = {elements.size() == 2 ? elements[1] : ca_der,
                                            elements.size() == 2 ? elements[0] : signer_der};
  // The signer's public key (its last byte: the point's last coordinate
  // byte) and the CA's signature (the last byte of its encoding).
  unsigned char* key = nullptr;
  const int key_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(signer), &key);
  const std::string signer_key(reinterpret_cast<char*>(key), static_cast<size_t>(key_len > 0 ? key_len : 0));
  OPENSSL_free(key);
  // The signing time's attribute: its OID, then SET, UTCTime "YYMMDDhhmmssZ".
  const std::string signing_time_oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x05", 11);
  std::string other_choice = ca_der;
  other_choice[0] = static_cast<char>(0xA0);  // [0] IMPLICIT: extendedCertificate
  std::string ca_bad_signature = ca_der;
  ca_bad_signature.back() = static_cast<char>(ca_bad_signature.back() ^ 0x01);
  return {
      {"the original", der, true, true},
      {"a byte of the signature", Flipped(der, der.substr(der.size() - 8), 4), false, true},
      {"a byte of the signed content", Flipped(der, madepki::Sha256(kContent), 5), false, true},
      {"a digit of the signing time", Flipped(der, signing_time_oid, 11 + 2 + 2 + 5), false, true},
      {"a byte of the signer's key", Flipped(der, signer_key, signer_key.size() - 1), false, true},
      {"a byte of the CA's signature", WithCertificates(der, {signer_der, ca_bad_signature}), false, true},
      {"the certificates swapped", WithCertificates(der, swapped), true, true},
      {"the signer twice", WithCertificates(der, {signer_der, ca_der, signer_der}), true, false},
      {"the CA left out", WithCertificates(der, {signer_der}), false, true},
      {"the signer left out", WithCertificates(der, {ca_der}), false, true},
      {"no certificates field", WithCertificates(der, {}, 0), false, false},
      // Not a message: without the first field, the second would be read
      // as the certificates.
      {"the certificates field twice", WithCertificates(der, {signer_der, ca_der}, 2), false, false},
      {"an empty certificates field", WithCertificates(der, {}), false, false},
      {"the CA under another choice tag", WithCertificates(der, {signer_der, other_choice}), false, false},
      {"BER, indefinite lengths", ber, true, false},
      {"a long-form SignedData length", WithLongSignedDataLength(der), true, false},
      {"bytes after the message", der + std::string("\0\0", 2), false, false},
      {"cut short in the signer info", der.substr(0, der.size() - 10), false, false},
      {"cut short in the certificates", der.substr(0, der.find(ca_der) + 20), false, false},
  };
}

// --- What a decode and a verification give -----------------------------------

struct Decoded {
  BOOL ok = 0;
  DWORD error = 0;
  std::vector<std::string> certificates;  // the message store's, in order
  std::string reencoded;                  // the decoded message, encoded again
  bool operator==(const Decoded&) const = default;
};

Decoded Decode(platform::CryptoApi* api, const std::string& der) {
  Decoded d;
  HCRYPTMSG msg = api->CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  EXPECT_NE(msg, nullptr);
  if (msg == nullptr) return d;
  platform::SetLastError(0);
  d.ok = api->CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), 1);
  d.error = d.ok ? 0 : platform::GetLastError();
  if (d.ok) {
    HCERTSTORE store = api->CertOpenStore(CERT_STORE_PROV_MSG, PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, msg);
    EXPECT_NE(store, nullptr);
    if (store != nullptr) {
      for (int i = 0; i < sk_X509_num(store->certs); ++i) d.certificates.push_back(Der(sk_X509_value(store->certs, i)));
      api->CertCloseStore(store, 0);
    }
    unsigned char* buf = nullptr;
    const int n = i2d_CMS_ContentInfo(msg->cms, &buf);
    if (n > 0) d.reencoded.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
  }
  api->CryptMsgClose(msg);
  return d;
}

struct Outcome {
  bool pass = false;
  std::string text;
  std::vector<std::string> log;
  bool operator==(const Outcome&) const = default;
};

Outcome Verify(platform::CryptoApi* api, const std::string& store, const std::string& der) {
  verify::VerifierSettings settings;
  settings.revocation_store = store;
  verify::tCryptography v(api, settings);
  v.fContent = kContent;
  v.fSignature = madepki::Base64(der);
  v.fSigningDate = kSigningDate;
  Outcome out;
  out.pass = v.VerifySignature();
  out.text = v.fResultText;
  out.log.assign(v.fTrackingLog.begin(), v.fTrackingLog.end());
  v.Release();
  return out;
}

uint64_t Hits(platform::CryptoApi* api) { return platform::ChainCacheFiguresOf(api).value().message_cert_hits; }

TEST_F(MessageCertCache, AlteredMessagesGiveTheSameWithTheCacheOnAndOff) {
  const std::string store = pki_->dir / "crlstore.sto";
  for (const Altered& c : AlteredMessages(pki_->message, pki_->ber, pki_->signer.get(), pki_->ca.get())) {
    SCOPED_TRACE(c.name);
    const auto off = Api(0);
    const Decoded plain = Decode(off.get(), c.der);
    const Outcome expected = Verify(off.get(), store, c.der);
    EXPECT_EQ(expected.pass, c.pass) << expected.text;
    EXPECT_EQ(platform::ChainCacheFiguresOf(off.get())->message_cert_misses, 0u);
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(warm ? "warm" : "cold");
      const auto on = Api(platform::defaults::kChainCacheEntries);
      if (warm) {
        // The verifier's library context and the one a decode without a
        // provider context uses (the API's fallback) each hold the
        // original's certificates.
        EXPECT_TRUE(Verify(on.get(), store, pki_->message).pass);
        EXPECT_TRUE(Decode(on.get(), pki_->message).ok);
      }
      const uint64_t before = Hits(on.get());
      EXPECT_EQ(Decode(on.get(), c.der), plain);
      EXPECT_EQ(Hits(on.get()) > before, warm && c.served);
      EXPECT_EQ(Verify(on.get(), store, c.der), expected);
    }
  }
}

// Each distinct certificate is parsed once per library context: a message
// verified again finds both of its certificates kept, and after the caches
// are cleared parses them again.
TEST_F(MessageCertCache, ColdWarmAndCleared) {
  const auto api = Api(platform::defaults::kChainCacheEntries);
  const std::string store = pki_->dir / "crlstore.sto";
  const Outcome cold = Verify(api.get(), store, pki_->message);
  ASSERT_TRUE(cold.pass) << cold.text;
  auto f = platform::ChainCacheFiguresOf(api.get()).value();
  EXPECT_EQ(f.message_cert_hits, 0u);
  EXPECT_EQ(f.message_cert_misses, 2u);
  EXPECT_EQ(Verify(api.get(), store, pki_->message), cold);
  f = platform::ChainCacheFiguresOf(api.get()).value();
  EXPECT_EQ(f.message_cert_hits, 2u);
  EXPECT_EQ(f.message_cert_misses, 2u);
  platform::ClearChainCaches(api.get());
  EXPECT_EQ(Verify(api.get(), store, pki_->message), cold);
  f = platform::ChainCacheFiguresOf(api.get()).value();
  EXPECT_EQ(f.message_cert_hits, 2u);
  EXPECT_EQ(f.message_cert_misses, 4u);
}

// One library context decoding on several threads at once (the API's
// fallback, which serves every thread without a provider context) hands
// out the same kept certificates to all of them, while verifications on
// the same threads use contexts of their own.
TEST_F(MessageCertCache, ThreadsShareTheKeptCertificates) {
  const auto api = Api(platform::defaults::kChainCacheEntries);
  const std::string store = pki_->dir / "crlstore.sto";
  const Decoded expected = Decode(Api(0).get(), pki_->message);
  ASSERT_TRUE(expected.ok);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!(Decode(api.get(), pki_->message) == expected)) ++wrong;
        if (i % 5 == 0 && !Verify(api.get(), store, pki_->message).pass) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(platform::ChainCacheFiguresOf(api.get())->message_cert_hits, 0u);
}

// The bound on a message's certificates holds whether they are kept or not.
TEST_F(MessageCertCache, TheCertificateBoundStillHolds) {
  platform::OpenSslConfig config;
  config.files = platform::DefaultFileSystem();
  config.trust_file = pki_->dir / "root.pem";
  config.max_message_certificates = 1;
  const auto api = platform::NewOpenSslCryptoApi(config);
  const Decoded d = Decode(api.get(), pki_->message);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, win32::kCryptEBadMsg);
  EXPECT_EQ(platform::ChainCacheFiguresOf(api.get())->message_cert_misses, 0u);
}

}  // namespace
}  // namespace quelor
