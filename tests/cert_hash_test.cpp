// The SHA-256 by which the chain engine, the caches and the revocation
// service name a certificate: the digest that the owners of certificates
// parsed once and shared store in them (the message-certificate cache, the
// trusted roots, the store-file objects) is X509_digest's, byte for byte,
// and CertSha256 gives X509_digest's value for every certificate, one that
// holds no stored digest (parsed by its user, a duplicate, a cache that is
// off) and any other digest asked for included.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/lib_context.h"
#include "platform/crypto/libctx_pool.h"
#include "platform/openssl/cert_hash.h"
#include "platform/openssl/parsed_cert_cache.h"
#include "platform/openssl/store_file.h"
#include "support/crypto_fixtures.h"

namespace quelor::platform::testing {
namespace {

using Certs = std::vector<ossl::X509Ptr>;

// The fixtures' root, intermediate and signer.
const char* const kFixtures[] = {"root.pem", "inter.pem", "signer-rsa.pem"};

std::string Digest(X509* x, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(x, md, out, &len)) return "(no digest)";
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string FixturePem(const std::string& name) {
  std::vector<BYTE> bytes = ReadPki(name);
  return std::string(bytes.begin(), bytes.end());
}

std::string FixtureDer(const std::string& name) {
  const std::string pem = FixturePem(name);
  ossl::OsslPtr<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(x) << name;
  unsigned char* der = nullptr;
  const int len = x ? i2d_X509(x.get(), &der) : 0;
  std::string out(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(der);
  return out;
}

// Each source's certificates, under lib (an OpenSSL library context of the
// test's own, so that a stored digest must go with certificates made under
// another context than the default one), with whether each carries a stored
// digest.
struct Source {
  const char* name;
  bool kept;
  std::function<Certs(OSSL_LIB_CTX* lib)> certs;
};

Certs FromMessageCache(OSSL_LIB_CTX* lib, size_t capacity) {
  ossl::ParsedCertCache cache(lib, nullptr, capacity);
  Certs out;
  for (const char* name : kFixtures) {
    const std::string der = FixtureDer(name);
    out.emplace_back(cache.Get(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
  }
  // The same bytes again: the kept certificate, handed out a second time.
  const std::string der = FixtureDer(kFixtures[0]);
  out.emplace_back(cache.Get(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
  return out;  // the certificates outlive the cache
}

Certs FromStoreFile(OSSL_LIB_CTX* lib, size_t capacity) {
  std::string pem;
  for (const char* name : kFixtures) pem += FixturePem(name);
  ossl::StoreFileResult<ossl::StoreFileContents> parsed = ossl::ParseStoreFileBytes(pem);
  EXPECT_TRUE(parsed);
  if (!parsed) return {};
  auto contents = std::make_shared<const ossl::StoreFileContents>(std::move(parsed).value());
  ossl::StoreObjectCache cache(lib, nullptr, capacity);
  STACK_OF(X509)* certs = sk_X509_new_null();
  STACK_OF(X509_CRL)* crls = sk_X509_CRL_new_null();
  EXPECT_TRUE(cache.Append(contents, certs, crls));
  Certs out;
  for (int i = 0; i < sk_X509_num(certs); ++i) out.emplace_back(sk_X509_value(certs, i));  // their references
  sk_X509_free(certs);
  sk_X509_CRL_pop_free(crls, X509_CRL_free);
  return out;
}

Certs ParsedByTheCaller(OSSL_LIB_CTX* lib) {
  Certs out;
  for (const char* name : kFixtures) {
    const std::string der = FixtureDer(name);
    X509* x = X509_new_ex(lib, nullptr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    out.emplace_back(d2i_X509(&x, &p, static_cast<long>(der.size())));
  }
  return out;
}

TEST(CertSha256, StoredDigestIsTheCertificatesDigest) {
  const Source sources[] = {
      {"message certificate cache", true, [](OSSL_LIB_CTX* lib) { return FromMessageCache(lib, 8); }},
      {"message certificate cache off", false, [](OSSL_LIB_CTX* lib) { return FromMessageCache(lib, 0); }},
      {"store-file objects", true, [](OSSL_LIB_CTX* lib) { return FromStoreFile(lib, 4); }},
      {"store-file objects for one call", true, [](OSSL_LIB_CTX* lib) { return FromStoreFile(lib, 0); }},
      {"parsed by the caller", false, ParsedByTheCaller},
      {"duplicates of kept certificates", false,
       [](OSSL_LIB_CTX* lib) {
         Certs out;
         for (ossl::X509Ptr& kept : FromMessageCache(lib, 8)) out.emplace_back(X509_dup(kept.get()));
         return out;
       }},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    ossl::OsslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> lib(OSSL_LIB_CTX_new());
    ASSERT_TRUE(lib);
    ossl::EvpMdPtr sha256(EVP_MD_fetch(lib.get(), "SHA256", nullptr));
    ossl::EvpMdPtr sha1(EVP_MD_fetch(lib.get(), "SHA1", nullptr));
    ASSERT_TRUE(sha256 && sha1);
    {
      Certs certs = source.certs(lib.get());
      ASSERT_FALSE(certs.empty());
      for (const ossl::X509Ptr& x : certs) {
        ASSERT_TRUE(x);
        EXPECT_EQ(ossl::HasKeptCertSha256(x.get()), source.kept);
        const std::string expected = Digest(x.get(), sha256.get());
        ASSERT_EQ(expected.size(), 32u);
        EXPECT_EQ(ossl::CertSha256(x.get(), sha256.get()), expected);
        EXPECT_EQ(ossl::CertSha256(x.get(), EVP_sha256()), expected);
        EXPECT_EQ(ossl::CertSha256(x.get(), nullptr, lib.get()), expected);
        // Another digest is computed, never the stored SHA-256.
        EXPECT_EQ(ossl::CertSha256(x.get(), sha1.get()), Digest(x.get(), sha1.get()));
      }
    }  // the certificates go before their library context
  }
}

// The trusted roots of a library context carry their digest, and are
// indexed by it.
TEST(CertSha256, TrustedRootsCarryTheirDigest) {
  OpenSslConfig config = PkiConfig();
  config.trust_file = PkiPath("root.pem");
  ossl::LibContextResult made = ossl::MakeLibContext(std::make_shared<ossl::CryptoEnvironment>(config));
  ASSERT_TRUE(made);
  const ossl::LibContextPtr ctx = std::move(made).value();
  ASSERT_EQ(ctx->roots_by_sha256.size(), 1u);
  for (const auto& [hash, x] : ctx->roots_by_sha256) {
    EXPECT_TRUE(ossl::HasKeptCertSha256(x));
    EXPECT_EQ(hash, Digest(x, EVP_sha256()));
    EXPECT_EQ(ossl::CertSha256(x, ctx->sha256), hash);
    EXPECT_EQ(ossl::CertSha256(x, EVP_sha1()), Digest(x, EVP_sha1()));
  }
}

// What may not be stored is refused, leaving the certificate as it was.
TEST(CertSha256, KeepRefusesWhatIsNoSha256) {
  Certs certs = ParsedByTheCaller(nullptr);
  X509* x = certs[0].get();
  ASSERT_NE(x, nullptr);
  EXPECT_FALSE(ossl::KeepCertSha256(x, std::string_view("too short")));
  EXPECT_FALSE(ossl::KeepCertSha256(x, EVP_sha1()));
  EXPECT_FALSE(ossl::KeepCertSha256(nullptr, EVP_sha256()));
  EXPECT_FALSE(ossl::HasKeptCertSha256(x));
  EXPECT_TRUE(ossl::KeepCertSha256(x, EVP_sha256()));
  EXPECT_TRUE(ossl::KeepCertSha256(x, EVP_sha256()));  // again: the first copy is freed
  EXPECT_EQ(ossl::CertSha256(x, EVP_sha256()), Digest(x, EVP_sha256()));
}

}  // namespace
}  // namespace quelor::platform::testing
