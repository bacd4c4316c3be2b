// The OpenSSL steps every in-process loop of the benchmarks does per
// verification, as a client application would with plain OpenSSL: Base64
// text to a decoded CMS message, and the signed content, signature and
// signer of that message.
#pragma once

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quelor::bench {

struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct SignerStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using SignerStackPtr = std::unique_ptr<STACK_OF(X509), SignerStackFree>;

// The message whose Base64 text is signature, decoded under libctx; null
// when it is no Base64 of a CMS message.
inline CmsPtr DecodeBase64Message(const std::string& signature, OSSL_LIB_CTX* libctx) {
  std::vector<unsigned char> der(signature.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(signature.data()),
                                static_cast<int>(signature.size()));
  if (n < 0) return nullptr;
  size_t len = static_cast<size_t>(n);
  for (size_t i = signature.size(); i > 0 && signature[i - 1] == '='; --i) --len;

  const unsigned char* p = der.data();
  CmsPtr cms(CMS_ContentInfo_new_ex(libctx, nullptr));
  CMS_ContentInfo* decoded = cms.get();
  if (!cms || d2i_CMS_ContentInfo(&decoded, &p, static_cast<long>(len)) == nullptr) return nullptr;
  return cms;
}

// The signer of cms when its signed content is the SHA-256 (sha256) of
// content and its signature, signed attributes and message digest verify;
// null otherwise. The signer's path is not validated here. *signers keeps
// the returned certificate's stack.
inline X509* VerifiedSigner(CMS_ContentInfo* cms, const std::string& content, const EVP_MD* sha256,
                            SignerStackPtr* signers) {
  unsigned char hash[32];
  unsigned int hash_len = 0;
  if (EVP_Digest(content.data(), content.size(), hash, &hash_len, sha256, nullptr) != 1) return nullptr;
  ASN1_OCTET_STRING** signed_content = CMS_get0_content(cms);
  if (signed_content == nullptr || *signed_content == nullptr ||
      ASN1_STRING_length(*signed_content) != static_cast<int>(hash_len) ||
      std::memcmp(ASN1_STRING_get0_data(*signed_content), hash, hash_len) != 0) {
    return nullptr;
  }
  if (CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    return nullptr;
  }
  signers->reset(CMS_get0_signers(cms));
  if (!*signers || sk_X509_num(signers->get()) < 1) return nullptr;
  return sk_X509_value(signers->get(), 0);
}

// What each loop thread works under: a library context of its own (OpenSSL
// 3.0 serialises fetches and parses on one context, which is why the service
// gives each verification its own too), SHA-256 fetched under it, and a store
// holding the trusted root parsed under it once. With a CRL (PEM), the store
// holds it too and checks the signer's revocation against it. Exits the
// process when any of it cannot be set up.
struct LoopContext {
  explicit LoopContext(const std::string& root_pem, const std::string& crl_pem = "")
      : libctx(OSSL_LIB_CTX_new()), store(X509_STORE_new()) {
    sha256 = libctx != nullptr ? EVP_MD_fetch(libctx, "SHA256", nullptr) : nullptr;
    BIO* root_bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
    X509* root = X509_new_ex(libctx, nullptr);
    bool ok = root_bio != nullptr && root != nullptr && sha256 != nullptr && store != nullptr &&
              PEM_read_bio_X509(root_bio, &root, nullptr, nullptr) != nullptr && X509_STORE_add_cert(store, root) == 1;
    BIO_free(root_bio);
    X509_free(root);
    if (ok && !crl_pem.empty()) {
      BIO* crl_bio = BIO_new_mem_buf(crl_pem.data(), static_cast<int>(crl_pem.size()));
      X509_CRL* crl = X509_CRL_new_ex(libctx, nullptr);
      ok = crl_bio != nullptr && crl != nullptr && PEM_read_bio_X509_CRL(crl_bio, &crl, nullptr, nullptr) != nullptr &&
           X509_STORE_add_crl(store, crl) == 1 && X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK) == 1;
      BIO_free(crl_bio);
      X509_CRL_free(crl);
    }
    if (!ok) {
      std::fprintf(stderr, "cannot set up a loop context\n");
      ERR_print_errors_fp(stderr);
      std::exit(1);
    }
  }
  ~LoopContext() {
    X509_STORE_free(store);
    EVP_MD_free(sha256);
    OSSL_LIB_CTX_free(libctx);
  }
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  OSSL_LIB_CTX* libctx;
  X509_STORE* store;
  EVP_MD* sha256 = nullptr;
};

}  // namespace quelor::bench
