// The OpenSSL implementation of CryptoApi: provider, hashing, messages and
// stores (crypto_openssl.cpp), revocation through the revocation service
// (revocation_check.cpp) and the chain engine (chain_engine.cpp). Outside
// platform/ only its tests and benchmarks name it; a caller that only makes
// the API uses openssl_api.h.
#pragma once

#include <memory>
#include <mutex>

#include "platform/crypto/crypto.h"
#include "platform/crypto/handles.h"
#include "platform/crypto/lib_context.h"
#include "platform/crypto/openssl_api.h"
#include "platform/revocation/blocking_wait.h"

namespace quelor::platform::ossl {

// The hook every OpenSslCryptoApi gives its revocation service
// (revocation.h, Options::blocking_wait; the configuration's own hook is
// next): while the calling thread blocks on the network, the library
// context of each provider context it holds, of any API, gives its place
// in its pool back (LibContextPool::StepAway) and stays bound; when the
// wait ends, each takes a place again without waiting. next (null: none)
// is told as well. Thread-safe.
std::shared_ptr<revocation::BlockingWaitHook> ContextsStepAsideWhileWaiting(
    std::shared_ptr<revocation::BlockingWaitHook> next = nullptr);

// The OpenSSL CryptoApi. Provider, hashing, messages and stores are defined
// in crypto_openssl.cpp; revocation in revocation.cpp; the chain engine in
// chain_engine.cpp. It owns its library-context pool, its fallback context
// and its handle registries (a handle is known only to the API that made
// it); the revocation service and the store file reader are in its
// environment, shared with every library context it makes.
class OpenSslCryptoApi : public CryptoApi {
 public:
  // Initialises OpenSSL first, so that an API destroyed while the process
  // exits goes before OpenSSL's own clean-up runs. Makes no library context
  // yet. Throws std::invalid_argument when config.files is null.
  explicit OpenSslCryptoApi(const OpenSslConfig& config);
  // Frees whatever is still held through it. No other thread may use it then.
  ~OpenSslCryptoApi() override;
  OpenSslCryptoApi(const OpenSslCryptoApi&) = delete;
  OpenSslCryptoApi& operator=(const OpenSslCryptoApi&) = delete;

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

  // --- For the parts of this implementation, their tests and benchmarks ---

  const std::shared_ptr<CryptoEnvironment>& env() const { return env_; }
  LibContextPool& pool() { return *pool_; }

  // The calling thread's current library context under this API: the one
  // its newest held provider context of this API carries (borrowed for it
  // now when it has none yet, which may wait for the pool), or else this
  // API's fallback context (made on first use and shared by every thread;
  // only for use outside a verification; it is no pool context). Null only
  // when that context cannot be had; the last error is left as it was.
  LibContextPtr CurrentLibContext();

  // Makes a context for x509 (takes a new reference); null on failure with
  // the last error set. Free with CertFreeCertificateContext. The context
  // refers to the library context of store, or the thread's current one when
  // store is null; hCertStore is set to store, which the context keeps
  // readable (not open: the store's handle still ends with CertCloseStore).
  CertContextImpl* NewCertContext(X509* x509, HCERTSTORE store);

  // Makes an empty store under ctx (null: the thread's current context), for
  // handing out as an HCERTSTORE; free with CertCloseStore. Null on failure
  // with the last error set.
  CertStore* NewCertStore(LibContextPtr ctx);

 private:
  struct Tables;  // the provider, hash, message, store and certificate handles

  LibContextPtr FallbackLibContext();
  // The library context for an object made with hProv (0: the thread's
  // current one), borrowed for the provider context now when it has none
  // yet. Null with the last error set for an unknown provider, or when no
  // context can be had.
  LibContextPtr ContextFor(HCRYPTPROV hProv);

  // Destroyed in reverse order: what is still held first, the pool last.
  std::shared_ptr<CryptoEnvironment> env_;
  std::unique_ptr<LibContextPool> pool_;
  std::once_flag fallback_once_;
  LibContextPtr fallback_;
  std::unique_ptr<Tables> tables_;
  LiveObjects<CertChainEngine> engines_;
  LiveObjects<CERT_CHAIN_CONTEXT> chains_;
};

}  // namespace quelor::platform::ossl
