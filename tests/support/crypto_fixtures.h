// Helpers shared by the cryptography tests: fixture files, the OpenSSL API
// they run against, a held provider context, and RAII holders for the API's
// handles.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"

namespace quelor::platform::testing {

inline constexpr DWORD kEnc = kMsgAndCertEncoding;

inline std::string PkiPath(const std::string& name) { return std::string(QUELOR_TESTDATA_DIR) + "/pki/" + name; }

inline std::vector<BYTE> ReadPki(const std::string& name) {
  std::ifstream in(PkiPath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The configuration of an API over the fixtures of tests/data/pki: their root
// is the one trusted root; there is no revocation store.
inline OpenSslConfig PkiConfig() {
  OpenSslConfig config;
  config.files = DefaultFileSystem();
  config.trust_file = PkiPath("root.pem");
  return config;
}

// The API the cryptography tests of this process share, made on first use.
inline ossl::OpenSslCryptoApi* TestApi() {
  static ossl::OpenSslCryptoApi api(PkiConfig());
  return &api;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate fixture (PEM), parsed on the default library context.
inline X509Ptr ReadCert(const std::string& name) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_file(PkiPath(name).c_str(), "r"), BIO_free);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

inline std::vector<BYTE> CertDer(X509* x) {
  int n = i2d_X509(x, nullptr);
  std::vector<BYTE> der(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = der.data();
  if (n > 0) i2d_X509(x, &p);
  return der;
}

inline std::vector<BYTE> BlobBytes(const CRYPT_DATA_BLOB& b) {
  return b.cbData ? std::vector<BYTE>(b.pbData, b.pbData + b.cbData) : std::vector<BYTE>{};
}

// A provider context held for the life of the object.
class HeldProvider {
 public:
  explicit HeldProvider(CryptoApi* api = TestApi()) : api_(api) {
    EXPECT_TRUE(api_->CryptAcquireContextA(&h_, "MY", "", PROV_RSA_AES, 0)) << GetLastError();
  }
  ~HeldProvider() {
    if (h_) api_->CryptReleaseContext(h_, 0);
  }
  HeldProvider(const HeldProvider&) = delete;
  HeldProvider& operator=(const HeldProvider&) = delete;
  HCRYPTPROV get() const { return h_; }

 private:
  CryptoApi* api_;
  HCRYPTPROV h_ = 0;
};

// A decoded message and, once asked for, its store, signer record and signer
// certificate; all released in reverse order.
class Decoded {
 public:
  explicit Decoded(const std::vector<BYTE>& der, CryptoApi* api = TestApi()) : api_(api) {
    msg_ = api_->CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    EXPECT_NE(msg_, nullptr);
    updated_ = msg_ && api_->CryptMsgUpdate(msg_, der.data(), static_cast<DWORD>(der.size()), 1);
    update_error_ = updated_ ? 0 : GetLastError();
  }
  ~Decoded() {
    if (cert_) api_->CertFreeCertificateContext(cert_);
    if (store_) api_->CertCloseStore(store_, CERT_CLOSE_STORE_FORCE_FLAG);
    if (msg_) api_->CryptMsgClose(msg_);
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

  HCRYPTMSG msg() const { return msg_; }
  bool updated() const { return updated_; }
  uint32_t update_error() const { return update_error_; }

  // The bytes of a parameter by the size-query convention; false when
  // either call fails (the last error is left as the failing call set it).
  bool Param(DWORD type, DWORD index, std::vector<BYTE>* out) {
    DWORD size = 0;
    if (!api_->CryptMsgGetParam(msg_, type, index, nullptr, &size)) return false;
    out->assign(size, 0);
    if (!api_->CryptMsgGetParam(msg_, type, index, out->data(), &size)) return false;
    out->resize(size);
    return true;
  }
  const CERT_INFO* SignerInfo() {
    if (signer_.empty() && !Param(CMSG_SIGNER_CERT_INFO_PARAM, 0, &signer_)) return nullptr;
    return reinterpret_cast<const CERT_INFO*>(signer_.data());
  }
  HCERTSTORE Store() {
    if (!store_) store_ = api_->CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg_);
    return store_;
  }
  PCCERT_CONTEXT SignerCert() {
    if (!cert_ && SignerInfo() && Store()) cert_ = api_->CertGetSubjectCertificateFromStore(store_, kEnc, SignerInfo());
    return cert_;
  }

 private:
  CryptoApi* api_;
  HCRYPTMSG msg_ = nullptr;
  bool updated_ = false;
  uint32_t update_error_ = 0;
  std::vector<BYTE> signer_;
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

}  // namespace quelor::platform::testing
