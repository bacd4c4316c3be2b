// The issuer search and the trust gate of a revocation check.
//
// Nothing is asked about a certificate whose issuer does not chain to a
// trusted root: its certificates could name any host and port, internal ones
// included, and a self-made CA would make the service send requests there.
// So before the cache and every source the gate finds the issuer and
// validates its path (IssuerGate::Judge).
//
// The issuer is a certificate that X509_check_issued accepts (names, key
// identifiers, key usage) and whose key verifies the certificate's
// signature: the first candidate that does, in the candidates' order, else
// the first trusted root that does (roots whose subject is the issuer name,
// in the order of their SHA-256). It must be a CA whose path OpenSSL
// validates (X509_verify_cert, without revocation) to a trusted root, with
// the candidates as intermediates, as of now. A certificate of that path
// that has expired by now still counts: it was valid once, and the status of
// what it issued is asked long after signing, when the chain check has
// judged the path at the signing time. A certificate not yet valid now does
// not.
//
// The gate remembers, per trust set, the issuer found for a certificate and
// the candidates in their order, and the issuer paths that passed (two
// bounded LRUs; see IssuerGate). Neither changes a verdict: a remembered
// issuer is used only when it is one of the request's own certificates or
// roots, and only passes are kept, each used only while now is past the
// start of every certificate of its path.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/openssl/openssl_ptr.h"
#include "platform/openssl/path_cache.h"
#include "platform/os/result.h"

namespace quelor::platform::revocation {

// Why an issuer does not chain to a trusted root now.
enum class IssuerFailure {
  kNotYetValid,    // a certificate of the path is not yet valid (or its validity does not read)
  kNotCa,          // the issuer is not a CA
  kChainBroken,    // the path breaks off: an issuer is not found
  kUntrustedRoot,  // any other failure, an untrusted root first
};

using RootsBySha256 = std::unordered_map<std::string, X509*>;

// The SHA-256s of a check's candidates, made when first needed, in the
// candidates' order (all zero bytes for a null candidate).
class CandidateHashes {
 public:
  CandidateHashes(const EVP_MD* sha256, OSSL_LIB_CTX* libctx) : sha256_(sha256), libctx_(libctx) {}
  // Starts from hashes made by the caller, when there is one per candidate.
  void Adopt(std::vector<std::string> hashes) { hashes_ = std::move(hashes); }
  // Hashes every candidate not hashed yet; false once one cannot be made.
  bool Cover(const std::vector<X509*>& candidates);
  const std::vector<std::string>& hashes() const { return hashes_; }

 private:
  const EVP_MD* sha256_;
  OSSL_LIB_CTX* libctx_;
  std::vector<std::string> hashes_;
  bool ok_ = true;
};

// One question to the gate. The pointers are borrowed for the call.
struct IssuerQuery {
  X509* cert = nullptr;
  std::string cert_hash;          // cert's SHA-256 ("": the issuer found is not remembered)
  X509* known_issuer = nullptr;   // the caller's issuer; null: searched for
  const std::vector<X509*>* candidates = nullptr;
  CandidateHashes* candidate_hashes = nullptr;
  // The issuer's path to a trusted root, issuer first, when the caller's own
  // validation accepted it whole: then only "not yet valid now" is checked.
  const std::vector<X509*>* accepted_path = nullptr;
  X509_STORE* trusted = nullptr;  // null: no trusted roots
  const RootsBySha256* roots_by_sha256 = nullptr;  // null: trusted is searched whole
  std::string trust_id;           // "": nothing is remembered
  OSSL_LIB_CTX* libctx = nullptr;
  const EVP_MD* sha256 = nullptr;
  time_t now = 0;
};

// What the gate found: the issuer (null when none was found), its SHA-256,
// and whether it chains.
struct GatedIssuer {
  ossl::X509Ptr issuer;
  std::string issuer_hash;
  Status<IssuerFailure> chains;
};

// The gate with its two remembered sets. Thread-safe.
class IssuerGate {
 public:
  // capacity sizes each remembered set; 0 remembers nothing.
  explicit IssuerGate(size_t capacity) : issuers_(capacity), trusted_paths_(capacity) {}
  IssuerGate(const IssuerGate&) = delete;
  IssuerGate& operator=(const IssuerGate&) = delete;

  GatedIssuer Judge(const IssuerQuery& q);

  std::pair<uint64_t, uint64_t> IssuerHitsAndMisses() { return issuers_.HitsAndMisses(); }
  std::pair<uint64_t, uint64_t> TrustedPathHitsAndMisses() { return trusted_paths_.HitsAndMisses(); }
  void ForgetIssuers() { issuers_.Clear(); }
  void ForgetTrustedPaths() { trusted_paths_.Clear(); }
  size_t Entries() { return issuers_.Size() + trusted_paths_.Size(); }

 private:
  // Issuers found for certificates, by IssuerKey, as the issuer's SHA-256.
  // The search depends on nothing but the certificate, the candidates in
  // their order and the trusted roots, all named by the key; time plays no
  // part. Only finds are kept.
  ossl::PathCache<std::string> issuers_;
  // Issuer paths that passed, by TrustedPathKey, with the latest start of
  // validity of the path's certificates. The gate judges as of now and
  // tolerates expiry, so the only part of its judgement that time changes is
  // "not yet valid", which can turn a failure into a pass later, never a
  // pass into a failure while time runs forward: so only passes are kept,
  // and one is used only while now is past that latest start (a clock set
  // back is judged anew).
  ossl::PathCache<time_t> trusted_paths_;
};

// The issuer of cert among candidates and the trusted roots (see above),
// with a reference of its own; null when none fits.
ossl::X509Ptr FindIssuer(X509* cert, const std::vector<X509*>& candidates, X509_STORE* trusted,
                         const RootsBySha256* roots);

}  // namespace quelor::platform::revocation
