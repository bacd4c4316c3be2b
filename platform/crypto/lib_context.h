// The inner vocabulary of the OpenSSL implementation of CryptoApi, shared by
// its parts (crypto_openssl.cpp, libctx_pool.cpp, chain_engine.cpp and the
// revocation adapter revocation_check.cpp): the environment one API shares
// with its library contexts, the library context with everything parsed
// under it, and the objects behind the handles of crypto.h. Outside
// platform/ only its tests and benchmarks use them; a caller that only makes
// the API uses openssl_api.h.
#pragma once

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_api.h"
#include "platform/openssl/cms_walk.h"
#include "platform/openssl/parsed_cert_cache.h"
#include "platform/openssl/path_cache.h"
#include "platform/openssl/store_file.h"
#include "platform/os/defaults.h"
#include "platform/revocation/revocation.h"

namespace quelor::platform::ossl {

// How a call of the cryptography interface keeps OpenSSL's error queue: it
// leaves the queue empty when it returns, so that one call's errors never
// show up in another's codes (CryptMsgUpdate and CryptMsgControl read the
// queue into their last error). Only for the interface's calls; the code
// below them keeps the queue as it found it (error_queue.h).
struct ErrorQueueClear {
  ErrorQueueClear() = default;
  ~ErrorQueueClear() { ERR_clear_error(); }
  ErrorQueueClear(const ErrorQueueClear&) = delete;
  ErrorQueueClear& operator=(const ErrorQueueClear&) = delete;
};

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
  const uint64_t max_message_certificates;             // a message's bound; 0: none
  // How many store-file contents each context keeps the parsed objects of
  // (0 when the configuration turns the certificate-level caches off).
  const size_t store_object_capacity;
  // How many message certificates each context keeps parsed (the API's
  // bound shared out among its contexts; 0: the cache is off).
  const size_t message_cert_capacity;
  revocation::RevocationService revocation;
  StoreFileReader store_files;
  StoreObjectCounts store_object_counts;  // summed over the contexts' caches
  ParsedCertCounts message_cert_counts;   // summed over the contexts' caches
  PathCache<ChainPath> chain_paths;       // the chain engine's validations at a given time
  // How CryptMsgUpdate finds a message's certificates field
  // (WalkMessageCertificates). Only a test puts another walk here, before
  // the API decodes any message, to reach what CryptMsgUpdate does with a
  // message the walk cannot follow but OpenSSL decodes.
  Result<MessageCertificates, CmsWalkFailure> (*walk_certificates)(const unsigned char* der,
                                                                   size_t len) = WalkMessageCertificates;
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
// the context; the context itself frees its parsed store-file objects and
// message certificates, its roots and its digest, in that order, before the library context.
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
  // The certificates of the messages decoded under this context, by their
  // bytes (CryptMsgUpdate). Never null in a context MakeLibContext made.
  std::unique_ptr<ParsedCertCache> message_certs;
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
  std::chrono::milliseconds url_timeout = defaults::kRevocationTimeout;
};
}  // namespace quelor::platform

namespace quelor::platform::ossl {
using ::quelor::platform::CertChainEngine;
using ::quelor::platform::CertStore;
using ::quelor::platform::CryptMsg;

// Reads a revocation store file (PEM, DER, PKCS #7 or the Windows serialized
// store format) into store, which already has its context and empty stacks,
// through the store file reader of the context's environment; the failures
// are the reader's (store_file.h), and kInvalidArgument for a store that
// lacks its context or stacks.
StoreFileStatus ReadStoreFile(const std::string& path, CertStore* store);

}  // namespace quelor::platform::ossl
