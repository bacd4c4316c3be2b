// Inner types of the OpenSSL implementation of CryptoApi, shared by its
// parts: provider, hashing, messages and stores (crypto_openssl.cpp); the
// store file reader (store_file.cpp); revocation (revocation.cpp); the chain
// engine (chain_engine.cpp). Outside platform/ only its tests and benchmarks
// use them; a caller that only makes the API uses openssl_api.h.
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/handles.h"
#include "platform/crypto/openssl_api.h"
#include "platform/crypto/path_cache.h"
#include "platform/crypto/revocation.h"
#include "platform/crypto/store_file.h"

namespace quelor::platform::ossl {

// What the chain engine's path validation at a given time found out about
// the certificates it was offered (chain_engine.cpp): never a revocation
// answer, and no OpenSSL object, only what a validation of the same
// certificates under another library context finds again.
struct ChainPath {
  std::vector<int> errors;         // every X509_V_ERR_* collected, weak-cryptography ones included
  std::vector<std::string> chain;  // the SHA-256 of each certificate of the path built, end certificate first
  int num_untrusted = 0;           // how many of chain are not trusted roots (X509_STORE_CTX_get_num_untrusted)
};

// What one OpenSslCryptoApi shares with everything made through it, which
// reaches it through its LibContext: the file system and the settings of the
// API's configuration, the revocation service (its cache of answers), the
// store file reader (its cache of parsed files), the counts of the
// contexts' parsed store-file objects and the chain engine's remembered path
// validations. The settings are only read; the service, the reader, the
// counts and the path cache are thread-safe.
struct CryptoEnvironment {
  explicit CryptoEnvironment(const OpenSslConfig& config);
  CryptoEnvironment(const CryptoEnvironment&) = delete;
  CryptoEnvironment& operator=(const CryptoEnvironment&) = delete;

  FileSystem* const files;
  const std::optional<std::string> revocation_store;  // CertVerifyRevocation's store file
  const std::string trust_file;                        // trusted roots: a PEM file
  const std::string trust_dir;                         // and hashed directories
  const bool accept_weak_crypto;                       // weak_crypto.h's rule is not applied
  // How many store-file contents each context keeps the parsed objects of
  // (0 when the configuration turns the certificate-level caches off).
  const size_t store_object_capacity;
  RevocationService revocation;
  StoreFileReader store_files;
  StoreObjectCounts store_object_counts;  // summed over the contexts' caches
  PathCache<ChainPath> chain_paths;       // the chain engine's validations at a given time
};

// One OpenSSL library context with everything fetched or parsed under it.
// A provider context borrows one from the pool on its first use by a crypto
// call and gives it back when it is released, so a verification holds one
// while it runs and no other verification uses it meanwhile; trusted_roots
// is parsed once when the context is made and only read afterwards.
//
// A context is shared (std::shared_ptr): the pool holds it while it is idle,
// a provider context while it is borrowed, and every message, store,
// certificate context, hash and chain engine made under it holds it too,
// because OpenSSL objects must be freed before the library context they were
// made under. Each of those frees its OpenSSL objects before it lets go of
// the context; the context itself frees its parsed store-file objects, its
// roots and its digest, in that order, before the library context.
struct LibContext {
  LibContext() = default;
  ~LibContext();
  LibContext(const LibContext&) = delete;
  LibContext& operator=(const LibContext&) = delete;

  OSSL_LIB_CTX* libctx = nullptr;
  X509_STORE* trusted_roots = nullptr;     // the configured trusted roots
  // SHA-256 over every root and CRL parsed into trusted_roots, in the order
  // read: contexts that read the same trust have the same one.
  std::string trust_id;
  EVP_MD* sha256 = nullptr;                // fetched once per context
  // Every certificate of trusted_roots by the SHA-256 of its encoding, so
  // that a path remembered as hashes finds its root again in this context.
  // The pointers are trusted_roots' own (no references of their own).
  std::unordered_map<std::string, X509*> roots_by_sha256;
  // The store-file objects parsed under libctx, for the reads made under
  // this context only. Never null in a context MakeLibContext made.
  std::unique_ptr<StoreObjectCache> store_objects;
  std::shared_ptr<CryptoEnvironment> env;  // of the API the context belongs to
};
using LibContextPtr = std::shared_ptr<LibContext>;

class LibContextPool;

// A certificate context. The CERT_CONTEXT part is what callers see; the
// members behind it keep the bytes the pointers refer to.
struct CertContextImpl : CERT_CONTEXT {
  CertContextImpl() = default;
  ~CertContextImpl();  // frees x509 before the contexts go
  CertContextImpl(const CertContextImpl&) = delete;
  CertContextImpl& operator=(const CertContextImpl&) = delete;

  LibContextPtr ctx;                 // the context x509 was made under
  std::shared_ptr<CertStore> store;  // keeps hCertStore readable; null when none
  X509* x509 = nullptr;              // owned (one reference)
  CERT_INFO info;
  std::vector<BYTE> der, serial, issuer, subject, key_id;
};
// The implementation behind a context handed out by this API.
inline CertContextImpl* Impl(PCCERT_CONTEXT cert) {
  return static_cast<CertContextImpl*>(const_cast<CERT_CONTEXT*>(cert));
}

}  // namespace quelor::platform::ossl

namespace quelor::platform {
// The types behind the opaque HCERTSTORE, HCRYPTMSG and HCERTCHAINENGINE of
// crypto.h (declared there in this namespace), named in ossl as well.

// A certificate store: certificates and CRLs, parsed under one context.
// Shared: the handle holds it and so does every certificate context whose
// hCertStore names the store, so a context's store stays readable until the
// context is freed, even after CertCloseStore (which always ends the handle,
// with or without the force flag).
struct CertStore : std::enable_shared_from_this<CertStore> {
  CertStore() = default;
  ~CertStore() {
    sk_X509_pop_free(certs, X509_free);
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
  }
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  ossl::LibContextPtr ctx;
  STACK_OF(X509)* certs = nullptr;     // owned
  STACK_OF(X509_CRL)* crls = nullptr;  // owned
};
// A decoded signed message.
struct CryptMsg {
  CryptMsg() = default;
  ~CryptMsg() { CMS_ContentInfo_free(cms); }
  CryptMsg(const CryptMsg&) = delete;
  CryptMsg& operator=(const CryptMsg&) = delete;

  ossl::LibContextPtr ctx;
  CMS_ContentInfo* cms = nullptr;  // owned; null until CryptMsgUpdate succeeds
  std::vector<BYTE> pending;       // bytes of non-final updates
  bool failed = false;             // the final update did not parse
};
// A chain engine holds its own references to the certificates and CRLs of
// the additional stores it was made with (a snapshot), to the library context
// it was made under and to those of the stores.
struct CertChainEngine {
  CertChainEngine() = default;
  ~CertChainEngine() {
    sk_X509_pop_free(certs, X509_free);
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
  }
  CertChainEngine(const CertChainEngine&) = delete;
  CertChainEngine& operator=(const CertChainEngine&) = delete;

  ossl::LibContextPtr ctx;
  std::vector<ossl::LibContextPtr> store_contexts;
  STACK_OF(X509)* certs = nullptr;     // owned, one reference each
  STACK_OF(X509_CRL)* crls = nullptr;  // owned, one reference each
  std::chrono::milliseconds url_timeout{15000};
};
}  // namespace quelor::platform

namespace quelor::platform::ossl {
using ::quelor::platform::CertChainEngine;
using ::quelor::platform::CertStore;
using ::quelor::platform::CryptMsg;

// Reads a revocation store file (PEM, DER, PKCS #7 or the Windows serialized
// store format) into store, which already has its context and empty stacks,
// through the store file reader of the context's environment. False with the
// last error set when the file cannot be opened or parsed.
bool ReadStoreFile(const std::string& path, CertStore* store);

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
