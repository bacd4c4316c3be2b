// Inner types of the OpenSSL implementation of CryptoApi, shared by its
// parts: provider, hashing, messages and stores (crypto_openssl.cpp); the
// store file reader (store_file.cpp); revocation (revocation.cpp); the chain
// engine (chain_engine.cpp). Not for use outside platform/.
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"

namespace quelor::platform::ossl {

// One OpenSSL library context with everything fetched or parsed under it.
// A verification borrows one for its whole run (CryptAcquireContextA) and no
// other thread touches it meanwhile; trusted_roots is parsed once when the
// context is made and only read afterwards.
//
// A context is reference-counted: the pool holds one reference while the
// context is borrowed or idle, and every message, store, certificate context
// and hash made under it holds one, because OpenSSL objects must be freed
// before the library context they were made under.
struct LibContext {
  OSSL_LIB_CTX* libctx = nullptr;
  X509_STORE* trusted_roots = nullptr;  // the system's trusted roots
  EVP_MD* sha256 = nullptr;             // fetched once per context
  std::atomic<long> refs{1};
};
// Takes one more reference (null is ignored).
void RetainLibContext(LibContext* ctx);
// Drops one reference; the last frees the context (null is ignored).
void ReleaseLibContext(LibContext* ctx);

// The calling thread's current library context: the one its held provider
// context carries, or a process-wide fallback context when it holds none (the
// fallback is shared and serialised; only for use outside a verification).
LibContext* CurrentLibContext();

// A certificate context. The CERT_CONTEXT part is what callers see; the
// members behind it keep the bytes the pointers refer to.
struct CertContextImpl : CERT_CONTEXT {
  X509* x509 = nullptr;        // owned (one reference)
  LibContext* ctx = nullptr;   // one reference; the context x509 was made under
  CERT_INFO info;
  std::vector<BYTE> der, serial, issuer, subject, key_id;
};
// The implementation behind a context handed out by this API.
inline CertContextImpl* Impl(PCCERT_CONTEXT cert) {
  return static_cast<CertContextImpl*>(const_cast<CERT_CONTEXT*>(cert));
}
// Makes a context for x509 (takes a new reference); null on failure with the
// last error set. Free with CertFreeCertificateContext. The context refers
// to the library context of store, or the thread's current one when store is
// null; hCertStore is set to store, which the context keeps readable (not
// open: the store's handle still ends with CertCloseStore).
CertContextImpl* NewCertContext(X509* x509, HCERTSTORE store);

}  // namespace quelor::platform::ossl

namespace quelor::platform {
// The types behind the opaque HCERTSTORE and HCRYPTMSG of crypto.h (declared
// there in this namespace), named in ossl as well.
// A certificate store: certificates and CRLs, parsed under one context.
// Reference-counted: the handle holds one reference and every certificate
// context whose hCertStore names the store holds one, so a context's store
// stays readable until the context is freed, even after CertCloseStore
// (which always ends the handle, with or without the force flag).
struct CertStore {
  ossl::LibContext* ctx = nullptr;     // one reference
  STACK_OF(X509)* certs = nullptr;    // owned
  STACK_OF(X509_CRL)* crls = nullptr;  // owned
  std::atomic<long> refs{1};
};
// A decoded signed message.
struct CryptMsg {
  ossl::LibContext* ctx = nullptr;  // one reference
  CMS_ContentInfo* cms = nullptr;   // owned; null until CryptMsgUpdate succeeds
  std::vector<BYTE> pending;        // bytes of non-final updates
  bool failed = false;              // the final update did not parse
};
}  // namespace quelor::platform

namespace quelor::platform::ossl {
using ::quelor::platform::CertStore;
using ::quelor::platform::CryptMsg;

// Makes an empty store under ctx (null: the thread's current context), for
// handing out as an HCERTSTORE; free with CertCloseStore. Null on failure
// with the last error set.
CertStore* NewCertStore(LibContext* ctx);

// Reads a revocation store file (PEM, DER, PKCS #7 or the Windows serialized
// store format) into store, which already has its context and empty stacks.
// False with the last error set when the file cannot be opened or parsed.
bool ReadStoreFile(const std::string& path, CertStore* store);

// The OpenSSL CryptoApi. Provider, hashing, messages and stores are defined
// in crypto_openssl.cpp; revocation in revocation.cpp; the chain engine in
// chain_engine.cpp.
class OpenSslCryptoApi : public CryptoApi {
 public:
  OpenSslCryptoApi();
  ~OpenSslCryptoApi() override;

  BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* container, const char* provider, DWORD provType,
                            DWORD flags) override;
  BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) override;
  BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags) override;
  BOOL CryptCreateHash(HCRYPTPROV hProv, DWORD algId, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash) override;
  BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD dataLen, DWORD flags) override;
  BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) override;
  BOOL CryptDestroyHash(HCRYPTHASH hHash) override;
  HCRYPTMSG CryptMsgOpenToDecode(DWORD encodingType, DWORD flags, DWORD msgType, HCRYPTPROV hCryptProv,
                                 void* recipientInfo, void* streamInfo) override;
  BOOL CryptMsgUpdate(HCRYPTMSG hMsg, const BYTE* data, DWORD dataLen, BOOL final) override;
  BOOL CryptMsgGetParam(HCRYPTMSG hMsg, DWORD paramType, DWORD index, void* data, DWORD* dataLen) override;
  BOOL CryptMsgControl(HCRYPTMSG hMsg, DWORD flags, DWORD ctrlType, const void* ctrlPara) override;
  BOOL CryptMsgClose(HCRYPTMSG hMsg) override;
  HCERTSTORE CertOpenStore(DWORD storeProvider, DWORD encodingType, HCRYPTPROV hCryptProv, DWORD flags,
                           const void* para) override;
  BOOL CertCloseStore(HCERTSTORE hStore, DWORD flags) override;
  PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hStore, DWORD encodingType,
                                                    const CERT_INFO* certId) override;
  BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert) override;
  LONG CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* certInfo) override;

  // revocation.cpp
  BOOL CertVerifyRevocation(DWORD encodingType, DWORD revType, DWORD contextCount, void* contexts[], DWORD flags,
                            void* revPara, CERT_REVOCATION_STATUS* status) override;
  // chain_engine.cpp
  BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* config, HCERTCHAINENGINE* phEngine) override;
  BOOL CertGetCertificateChain(HCERTCHAINENGINE hEngine, PCCERT_CONTEXT cert, const FILETIME* time,
                               HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara, DWORD flags,
                               void* reserved, PCCERT_CHAIN_CONTEXT* ppChainContext) override;
  void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) override;
  void CertFreeCertificateChainEngine(HCERTCHAINENGINE hEngine) override;
};

}  // namespace quelor::platform::ossl
