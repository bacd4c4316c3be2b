// Making the OpenSSL implementation of CryptoApi (crypto.h): what its caller
// configures it with, and OpenSSL's default trusted roots for a caller that
// takes them from its environment as OpenSSL itself would.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/revocation/network_cancel.h"
#include "platform/revocation/revocation.h"
#include "platform/os/defaults.h"
#include "platform/os/settings.h"

namespace quelor::platform {

class FileSystem;

// How many library contexts an API lends at once unless told otherwise: the
// CPUs this process may run on (its affinity mask), at least 1.
size_t DefaultMaxContexts();

struct OpenSslConfig {
  // Reads revocation store files (CertOpenStore with CERT_STORE_PROV_FILENAME_A,
  // and the store of CertVerifyRevocation). Borrowed: it must outlive the API
  // and everything made through it. Never null.
  FileSystem* files = nullptr;
  // The store file CertVerifyRevocation reads after a cache miss: its
  // certificates may hold the issuer, its CRLs may answer. A file that is
  // missing or unreadable adds nothing. Unset: no store file is read.
  std::optional<std::string> revocation_store;
  // The trusted roots, parsed when each library context is made: a PEM file,
  // and hashed directories (several separated by ':'). Empty: none from
  // there. A file or directory that is missing is no error either.
  std::string trust_file;
  std::string trust_dir;
  // How many library contexts (each with every trusted root parsed) are lent
  // to running verifications at once; 0 is taken as 1. A provider context
  // takes one on its first use by a crypto call and gives it back when it is
  // released; beyond the bound the caller waits for one, except a thread
  // that already holds one, which never waits for a second. A verification
  // blocked on a revocation fetch holds no place meanwhile (libctx_pool.h).
  size_t max_contexts = DefaultMaxContexts();
  // How many released library contexts are kept for reuse; never more than
  // max_contexts.
  size_t max_idle_contexts = DefaultMaxContexts();
  // False: weak cryptography (weak_crypto.h: MD5 and weaker digests, RSA and
  // DSA keys under 1024 bits, EC keys under 160 bits) fails a message's
  // signature verification (its signer's digest or key) and the chain check
  // (any certificate's key, the trusted root's included, or the digest of any
  // certificate's signature by its issuer; the trusted root's signature over
  // itself is not judged). True: it is accepted, for archives of old
  // documents.
  bool accept_weak_crypto = false;
  // How many path validations of the chain engine at a given time (the
  // signing time) are remembered, each by the exact certificates offered,
  // the time, the trust set and the weak-cryptography rule (a bounded LRU,
  // shared by every library context of the API); 0 remembers none. A
  // validation as of now is never remembered, nor any revocation answer.
  size_t chain_cache_capacity = defaults::kChainCacheEntries;
  // The most certificates a signed message's certificates field may hold:
  // CryptMsgUpdate refuses a message with more (CRYPT_E_BAD_MSG, as for
  // bytes that do not decode) after counting them in its DER headers, before
  // OpenSSL parses any; a message whose headers the count cannot follow is
  // counted once decoded, and refused the same way. 0: no bound.
  uint64_t max_message_certificates = defaults::kMaxMessageCertificates;
  // A store file larger than this is not read: it fails as one that does
  // not parse, with one line to revocation.log per change of the file.
  uint64_t max_revocation_store_bytes = defaults::kMaxRevocationStoreBytes;
  // How many certificates of the signed messages decoded are kept parsed,
  // by their exact bytes, so that one that comes again is not parsed again
  // (CryptMsgUpdate); the bound is the API's, shared out evenly among its
  // max_contexts library contexts (at least 1 each), each keeping its own
  // as an LRU. 0 keeps none: every message is decoded by OpenSSL whole, as
  // it is for a message the cache cannot serve.
  size_t message_cert_cache_capacity = defaults::kChainCacheEntries;
  // The revocation service's cache size, clock slack, response bound, clock,
  // and the canceller of its network requests, the only ones the API makes:
  // a caller that keeps the canceller (network_cancel.h) can cut every
  // revocation fetch short, which then fails as for a responder that does
  // not answer. Its blocking_wait, when set, is told of each network wait
  // after the API's own hook (ContextsStepAsideWhileWaiting).
  revocation::RevocationService::Options revocation;
};

// Where OpenSSL's default trusted roots are.
struct TrustedRootLocations {
  std::string file;
  std::string dir;
};
// OpenSSL's default certificate file and directory, each replaced by the
// value of its environment variable (SSL_CERT_FILE, SSL_CERT_DIR) when lookup
// finds one. Pure apart from lookup.
TrustedRootLocations DefaultTrustedRoots(const EnvLookup& lookup);

// The OpenSSL CryptoApi over config. Every object made through it is released
// through it; whatever is still held when it is destroyed goes with it.
// Throws std::invalid_argument when config.files is null.
std::unique_ptr<CryptoApi> NewOpenSslCryptoApi(OpenSslConfig config);

// The revocation figures of an API made by NewOpenSslCryptoApi (see
// revocation::RevocationFigures); nothing for any other CryptoApi. Thread-safe.
std::optional<revocation::RevocationFigures> RevocationFiguresOf(CryptoApi* api);

// What the certificate-level caches of an API have done. Hits are work not
// done again; misses are lookups that found nothing usable and did the work.
// A capacity of 0 keeps every count at 0.
//   trust_gate  the revocation service's trust gate: an issuer's path to a
//               trusted root, remembered when it passes;
//   issuer      the issuer found for a certificate among the certificates
//               offered with it and the trusted roots;
//   chain       the chain engine's path validation at a given time;
//   store_file  a context's parsed objects of the revocation store file;
//   message_certificate  a context's parsed certificates of the messages
//               decoded, by their bytes.
// entries is what the path caches (trust gate, issuer, chain) hold now.
struct ChainCacheFigures {
  uint64_t trust_gate_hits = 0;
  uint64_t trust_gate_misses = 0;
  uint64_t issuer_hits = 0;
  uint64_t issuer_misses = 0;
  uint64_t chain_hits = 0;
  uint64_t chain_misses = 0;
  uint64_t store_file_hits = 0;
  uint64_t store_file_misses = 0;
  uint64_t message_cert_hits = 0;
  uint64_t message_cert_misses = 0;
  uint64_t entries = 0;
};
// The figures of an API made by NewOpenSslCryptoApi; nothing for any other
// CryptoApi. Thread-safe.
std::optional<ChainCacheFigures> ChainCacheFiguresOf(CryptoApi* api);
// Forgets every remembered path validation and every kept parsed object
// (store-file objects, message certificates) of such an API (for tests that
// compare cold and warm runs); does nothing for any other CryptoApi.
void ClearChainCaches(CryptoApi* api);

}  // namespace quelor::platform
