/*
 * Builds signed messages with extra certificates by two routes. SignDerCarrying goes through the
 * PKCS7 calls and writes DER, which stays fast for thousands of certificates; SignBerCarrying
 * streams through the CMS calls and writes BER. Both borrow the caller's certificates, such as
 * those of MakeFillerCerts, in a temporary stack, and report failure as an empty string.
 */
#include "support/large_certset.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <memory>

namespace quelor::madepki {

std::vector<X509Ptr> MakeFillerCerts(int n) {
  KeyPtr key = NewKey();
  if (!key) return {};
  std::vector<X509Ptr> certs;
  // A negative n would turn into a huge size_t; here it reserves nothing and gives an empty
  // result.
  certs.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 1; i <= n; ++i) {
    CertSpec spec;
    spec.cn = "Filler Certificate " + std::to_string(i);
    // With no issuer and no issuer key, MakeCert uses the certificate's own name and key.
    X509Ptr x = MakeCert(spec, key.get(), nullptr, nullptr);
    // One failure drops the whole set, so a caller never gets fewer certificates than it asked
    // for.
    if (!x) return {};
    certs.push_back(std::move(x));
  }
  return certs;
}

std::string SignDerCarrying(X509* signer, EVP_PKEY* key, const std::vector<X509Ptr>& extra, size_t n,
                            const std::string& content) {
  if (n > extra.size()) return {};
  // PKCS7_sign adds signer and each of certs with PKCS7_add_certificate,
  // which appends without comparing; the encoding is the same SignedData a
  // CMS signer writes.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (!certs) return {};
  for (size_t i = 0; i < n; ++i) {
    if (!sk_X509_push(certs.get(), extra[i].get())) return {};
  }
  std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                         BIO_free);
  if (!in) return {};
  // PKCS7_BINARY keeps the content's line ends as they are. Without PKCS7_DETACHED the content is
  // embedded.
  std::unique_ptr<PKCS7, void (*)(PKCS7*)> p7(PKCS7_sign(signer, key, certs.get(), in.get(), PKCS7_BINARY),
                                              PKCS7_free);
  std::string der;
  if (p7) {
    unsigned char* buf = nullptr;
    // Given a null buf, i2d_PKCS7 allocates the buffer itself, so it is freed with OPENSSL_free.
    const int len = i2d_PKCS7(p7.get(), &buf);
    if (len > 0) der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  }
  ERR_clear_error();
  return der;
}

std::string SignBerCarrying(X509* signer, EVP_PKEY* key, const std::vector<X509*>& extra,
                            const std::string& content) {
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (!certs) return {};
  for (X509* x : extra) {
    if (!sk_X509_push(certs.get(), x)) return {};
  }
  std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                         BIO_free);
  std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return {};
  // With CMS_STREAM, CMS_sign only prepares the structure and leaves in unread. i2d_CMS_bio_stream
  // then reads the content, signs and writes in one pass, so both calls need the same flags.
  const unsigned flags = CMS_BINARY | CMS_STREAM;
  std::unique_ptr<CMS_ContentInfo, void (*)(CMS_ContentInfo*)> cms(
      CMS_sign(signer, key, certs.get(), in.get(), flags), CMS_ContentInfo_free);
  std::string ber;
  if (cms && i2d_CMS_bio_stream(out.get(), cms.get(), in.get(), static_cast<int>(flags)) == 1) {
    char* data = nullptr;
    // data points into the buffer out owns, so the bytes are copied before out goes.
    const long n = BIO_get_mem_data(out.get(), &data);
    if (n > 0) ber.assign(data, static_cast<size_t>(n));
  }
  ERR_clear_error();
  return ber;
}

}  // namespace quelor::madepki
