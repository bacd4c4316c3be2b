// The chain engine of the OpenSSL CryptoApi (see chain_engine.h).
#include "platform/crypto/chain_engine.h"

#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto_openssl.h"
#include "platform/os/defaults.h"
#include "platform/os/last_error.h"
#include "platform/openssl/cert_hash.h"
#include "platform/openssl/error_queue.h"
#include "platform/revocation/revocation.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/openssl/path_cache.h"
#include "platform/os/result.h"
#include "platform/crypto/weak_crypto.h"

namespace quelor::platform::ossl {

namespace {

constexpr DWORD kMinEngineConfigSize = 40;  // the smallest CERT_CHAIN_ENGINE_CONFIG form
constexpr DWORD kMinChainParaSize = 16;     // the smallest CERT_CHAIN_PARA form

// Why a step of the chain engine gives nothing.
enum class ChainFailure {
  kNoMemory,         // OpenSSL could not start a validation, or a stack could not grow
  kPathNotAtHand,    // a certificate of a remembered path is none of the request's
  kMayLackResource,  // an outcome that may come from a lack of resources, not from the certificates
  kNoHash,           // a certificate of the path has no SHA-256
};
template <typename T>
using ChainResult = Result<T, ChainFailure>;

// Appends store's certificates and CRLs to the stacks, each with a reference
// of its own; kNoMemory when a stack cannot grow.
Status<ChainFailure> TakeStore(const CertStore* store, STACK_OF(X509)* certs, STACK_OF(X509_CRL)* crls) {
  ErrorQueueScope quiet;
  for (int i = 0; store->certs && i < sk_X509_num(store->certs); ++i) {
    X509* x = sk_X509_value(store->certs, i);
    if (!X509_up_ref(x)) return Fail(ChainFailure::kNoMemory);
    if (!sk_X509_push(certs, x)) {
      X509_free(x);
      return Fail(ChainFailure::kNoMemory);
    }
  }
  for (int i = 0; store->crls && i < sk_X509_CRL_num(store->crls); ++i) {
    X509_CRL* c = sk_X509_CRL_value(store->crls, i);
    if (!X509_CRL_up_ref(c)) return Fail(ChainFailure::kNoMemory);
    if (!sk_X509_CRL_push(crls, c)) {
      X509_CRL_free(c);
      return Fail(ChainFailure::kNoMemory);
    }
  }
  return {};
}

// Appends the store's objects to the borrowed lists (no references taken).
void Borrow(const CertStore* store, STACK_OF(X509)* certs, STACK_OF(X509_CRL)* crls) {
  if (store == nullptr) return;
  for (int i = 0; store->certs && i < sk_X509_num(store->certs); ++i) sk_X509_push(certs, sk_X509_value(store->certs, i));
  for (int i = 0; store->crls && crls && i < sk_X509_CRL_num(store->crls); ++i) {
    sk_X509_CRL_push(crls, sk_X509_CRL_value(store->crls, i));
  }
}

// Every error the validation reports; it is told to go on after each, so
// that all of them are seen.
struct Collected {
  std::vector<int> errors;
};

int CollectErrors(int ok, X509_STORE_CTX* sctx) {
  if (ok) return 1;
  auto* collected = static_cast<Collected*>(X509_STORE_CTX_get_app_data(sctx));
  if (collected != nullptr) collected->errors.push_back(X509_STORE_CTX_get_error(sctx));
  return 1;
}

// The second of a FILETIME as a time_t, negative before 1970: a signing day
// before 1970 is judged on that day. Every FILETIME fits: whole seconds since
// 1601 stay below 2^41, and time_t is signed 64-bit here.
static_assert(sizeof(time_t) == 8 && static_cast<time_t>(-1) < 0, "time_t must be signed 64-bit");
time_t FileTimeToTimeT(const FILETIME& ft) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  const int64_t seconds_since_1601 = static_cast<int64_t>(FileTimeToU64(ft) / 10000000ull);  // rounded down
  return static_cast<time_t>(seconds_since_1601 - kSecondsFrom1601To1970);
}

// How the end certificate's issuer was matched (0x1, 0x2 or 0x4).
DWORD IssuerMatchBits(X509* leaf) {
  int crit = 0;
  OsslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free> akid(
      static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(leaf, NID_authority_key_identifier, &crit, nullptr)));
  if (akid && akid->issuer != nullptr && akid->serial != nullptr) return CERT_TRUST_HAS_EXACT_MATCH_ISSUER;
  if (akid && akid->keyid != nullptr) return CERT_TRUST_HAS_KEY_MATCH_ISSUER;
  return CERT_TRUST_HAS_NAME_MATCH_ISSUER;
}

// What one path validation found, over borrowed certificates: the errors
// collected, the path built (end certificate first) and how many of it are
// the end certificate and untrusted ones; the rest are trusted roots.
struct PathOutcome {
  std::vector<int> errors;
  std::vector<X509*> chain;
  int num_untrusted = 0;
  // The store context of a validation made here, which holds the path's
  // certificates; null for a path mapped from a remembered one.
  X509StoreCtxPtr held;
};

// Validates leaf's path with X509_verify_cert at *at (now when null), with
// untrusted as intermediates and the trusted roots of ctx. kNoMemory when
// OpenSSL cannot even start.
ChainResult<PathOutcome> ValidatePath(const LibContext& ctx, X509* leaf, STACK_OF(X509)* untrusted,
                                      STACK_OF(X509_CRL)* crls, const time_t* at) {
  // The path's errors are collected below; what OpenSSL queued on the way
  // is taken off again.
  ErrorQueueScope quiet;
  PathOutcome out;
  out.held.reset(X509_STORE_CTX_new_ex(ctx.libctx, nullptr));
  X509_STORE_CTX* sctx = out.held.get();
  if (sctx == nullptr || !X509_STORE_CTX_init(sctx, ctx.trusted_roots, leaf, untrusted)) {
    return Fail(ChainFailure::kNoMemory);
  }
  // The CRLs are at hand, but OpenSSL does not check them: a CRL issued today
  // is not yet valid at a past signing time. Revocation is judged below, now.
  X509_STORE_CTX_set0_crls(sctx, crls);
  if (at != nullptr) X509_STORE_CTX_set_time(sctx, 0, *at);
  Collected collected;
  X509_STORE_CTX_set_app_data(sctx, &collected);
  X509_STORE_CTX_set_verify_cb(sctx, CollectErrors);

  int verified = X509_verify_cert(sctx);
  if (verified <= 0 && collected.errors.empty()) {
    // Rejected without a reported error: still a rejection.
    int e = X509_STORE_CTX_get_error(sctx);
    collected.errors.push_back(e == X509_V_OK ? X509_V_ERR_UNSPECIFIED : e);
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx);
  // OpenSSL checks no key sizes or digests here (no security level is set):
  // the weak-cryptography rule is applied to the path it built.
  if (!ctx.env->accept_weak_crypto) {
    for (int e : WeakPathErrors(chain)) collected.errors.push_back(e);
  }
  out.errors = std::move(collected.errors);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) out.chain.push_back(sk_X509_value(chain, i));
  out.num_untrusted = X509_STORE_CTX_get_num_untrusted(sctx);
  return out;
}

// The certificates one validation at a given time was offered, as the
// remembered validations know them: the key of the validation, and the
// SHA-256s that map a remembered path back to this request's certificates.
struct PathRequest {
  std::string key;                     // "" when the validation is not to be remembered
  std::string leaf_hash;
  std::vector<std::string> untrusted;  // in the order offered
};

// The key of a validation of leaf at `at`: SHA-256 over the trust set, the
// end certificate, every untrusted certificate IN THE ORDER OFFERED
// (X509_verify_cert takes the first issuer that fits, so another order may
// build another path), the time in seconds (all X509_verify_cert sees of
// it) and the weak-cryptography rule.
//
// The key holds no CRL, because the validation asks OpenSSL no CRL question:
// neither the store context nor ctx.trusted_roots sets X509_V_FLAG_CRL_CHECK
// (nor any other flag: the roots' store is a plain X509_STORE_new whose
// parameters nothing changes), so the CRLs handed to it are never read, and
// those parsed into the trusted roots are in trust_id. Should the roots'
// store ever carry a flag, nothing is remembered rather than a result that
// may depend on it. Revocation is asked after the validation, every time.
PathRequest PathRequestOf(const LibContext& ctx, X509* leaf, STACK_OF(X509)* untrusted, time_t at) {
  PathRequest r;
  if (ctx.trust_id.empty() || X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(ctx.trusted_roots)) != 0) return r;
  r.leaf_hash = CertSha256(leaf, ctx.sha256);
  if (r.leaf_hash.empty()) return r;
  std::string input = "chain-path:";
  input += ctx.trust_id;
  input += r.leaf_hash;
  const int n = sk_X509_num(untrusted);
  input += std::to_string(n) + ':';
  for (int i = 0; i < n; ++i) {
    std::string h = CertSha256(sk_X509_value(untrusted, i), ctx.sha256);
    if (h.empty()) return r;
    input += h;
    r.untrusted.push_back(std::move(h));
  }
  input += std::to_string(static_cast<int64_t>(at)) + ':';
  input += ctx.env->accept_weak_crypto ? 'W' : 'S';
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(input.data(), input.size(), md, &len, ctx.sha256, nullptr)) return r;
  r.key.assign(reinterpret_cast<char*>(md), len);
  return r;
}

// A remembered path over this request's objects: the end certificate, the
// untrusted certificates offered with it (a path's untrusted part) and the
// trusted roots of ctx (the rest). kPathNotAtHand when one of them is not
// among those, and the path must be validated again.
ChainResult<PathOutcome> MapPath(const ChainPath& kept, const LibContext& ctx, X509* leaf, STACK_OF(X509)* untrusted,
                                 const PathRequest& req) {
  PathOutcome out;
  const int n = static_cast<int>(kept.chain.size());
  if (kept.num_untrusted < 0 || kept.num_untrusted > n) return Fail(ChainFailure::kPathNotAtHand);
  for (int i = 0; i < n; ++i) {
    const std::string& h = kept.chain[static_cast<size_t>(i)];
    X509* x = nullptr;
    if (i < kept.num_untrusted) {
      if (i == 0) {
        if (h == req.leaf_hash) x = leaf;
      } else {
        for (size_t j = 0; j < req.untrusted.size() && x == nullptr; ++j) {
          if (req.untrusted[j] == h) x = sk_X509_value(untrusted, static_cast<int>(j));
        }
      }
    } else {
      auto it = ctx.roots_by_sha256.find(h);
      if (it != ctx.roots_by_sha256.end()) x = it->second;
    }
    if (x == nullptr) return Fail(ChainFailure::kPathNotAtHand);
    out.chain.push_back(x);
  }
  out.errors = kept.errors;
  out.num_untrusted = kept.num_untrusted;
  return out;
}

// What a validation found, to be remembered. kMayLackResource for an
// outcome that may come from a lack of resources rather than from the
// certificates, kNoHash when a certificate of the path has no SHA-256.
ChainResult<ChainPath> ChainPathOf(const PathOutcome& outcome, const LibContext& ctx, X509* leaf,
                                   STACK_OF(X509)* untrusted, const PathRequest& req) {
  for (int e : outcome.errors) {
    if (e == X509_V_ERR_OUT_OF_MEM || e == X509_V_ERR_UNSPECIFIED || e == X509_V_ERR_STORE_LOOKUP) {
      return Fail(ChainFailure::kMayLackResource, X509_verify_cert_error_string(e));
    }
  }
  ChainPath kept;
  kept.errors = outcome.errors;
  kept.num_untrusted = outcome.num_untrusted;
  for (X509* x : outcome.chain) {
    std::string h;
    if (x == leaf) {
      h = req.leaf_hash;
    } else {
      for (int j = 0; j < sk_X509_num(untrusted) && h.empty(); ++j) {
        if (sk_X509_value(untrusted, j) == x) h = req.untrusted[static_cast<size_t>(j)];
      }
      if (h.empty()) h = CertSha256(x, ctx.sha256);
    }
    if (h.empty()) return Fail(ChainFailure::kNoHash);
    kept.chain.push_back(std::move(h));
  }
  return kept;
}

// The chain context of leaf for what its path validation found, with the
// end certificate's revocation asked of the service when flags say so: the
// one place where an outcome, found now or remembered, becomes trust bits.
// The hashes path_req made of leaf and the untrusted certificates, if any,
// are handed on to the revocation check.
std::unique_ptr<CERT_CHAIN_CONTEXT> ChainContextOf(const LibContext& ctx, X509* leaf, const PathOutcome& outcome,
                                                   STACK_OF(X509)* untrusted, STACK_OF(X509_CRL)* crls,
                                                   const PathRequest& path_req, std::chrono::milliseconds timeout,
                                                   DWORD flags) {
  DWORD error_status = 0;
  for (int e : outcome.errors) error_status |= TrustErrorBitForVerifyError(e);

  const int chain_len = static_cast<int>(outcome.chain.size());
  bool self_signed = X509_self_signed(leaf, 0) == 1;
  X509* issuer = nullptr;
  if (chain_len >= 2) {
    issuer = outcome.chain[1];
  } else if (self_signed) {
    issuer = leaf;
  }

  DWORD info_status = 0;
  if (self_signed) {
    info_status |= CERT_TRUST_IS_SELF_SIGNED;
  } else if (issuer != nullptr) {
    info_status |= IssuerMatchBits(leaf);
  }
  bool ends_trusted = chain_len > outcome.num_untrusted;
  if (ends_trusted && (error_status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0) {
    info_status |= CERT_TRUST_HAS_PREFERRED_ISSUER;
  }

  if (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) {
    revocation::RevocationStatus status = revocation::RevocationStatus::kNoSource;
    if (issuer != nullptr) {
      revocation::RevocationRequest req;
      req.cert = leaf;
      req.issuer = issuer;
      for (int i = 0; i < sk_X509_num(untrusted); ++i) req.candidates.push_back(sk_X509_value(untrusted, i));
      req.trusted = ctx.trusted_roots;
      req.roots_by_sha256 = &ctx.roots_by_sha256;
      req.trust_id = ctx.trust_id;
      for (int i = 0; i < sk_X509_CRL_num(crls); ++i) req.crls.push_back(sk_X509_CRL_value(crls, i));
      req.libctx = ctx.libctx;
      req.store_objects = ctx.store_objects.get();
      req.sha256 = ctx.sha256;
      req.cert_sha256 = path_req.leaf_hash;
      req.candidate_sha256s = path_req.untrusted;
      req.timeout = timeout;
      // A path OpenSSL accepted whole, to a trusted root, need not be
      // validated again for the service; any other is, and one that does not
      // chain is asked nothing.
      if (outcome.errors.empty() && ends_trusted) {
        for (int i = 1; i < chain_len; ++i) req.accepted_path.push_back(outcome.chain[static_cast<size_t>(i)]);
      }
      status = ctx.env->revocation.Check(req).status;
    }
    if (status == revocation::RevocationStatus::kRevoked) {
      error_status |= CERT_TRUST_IS_REVOKED;
    } else if (status != revocation::RevocationStatus::kGood) {
      error_status |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    }
  }

  auto context = std::make_unique<CERT_CHAIN_CONTEXT>();
  context->cbSize = sizeof(CERT_CHAIN_CONTEXT);
  context->TrustStatus.dwErrorStatus = error_status;
  context->TrustStatus.dwInfoStatus = info_status;
  context->cChain = 1;
  return context;
}

}  // namespace

DWORD TrustErrorBitForVerifyError(int e) {
  switch (e) {
    case X509_V_OK:
      return CERT_TRUST_NO_ERROR;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_PATH_LOOP:
      return CERT_TRUST_IS_CYCLIC;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    default:
      // Invalid CA, path length, purpose, unknown critical extensions, name
      // constraints, policies, key usage, and anything else OpenSSL rejects.
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  }
}

BOOL OpenSslCryptoApi::CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* config,
                                                        HCERTCHAINENGINE* phEngine) {
  ErrorQueueClear clear;
  if (phEngine != nullptr) *phEngine = nullptr;
  if (config == nullptr || phEngine == nullptr || config->cbSize < kMinEngineConfigSize ||
      (config->cAdditionalStore > 0 && config->rghAdditionalStore == nullptr)) {
    SetLastError(win32::kInvalidParameter);
    return 0;
  }
  // Restricting the roots or the trust is not offered; ignoring such a
  // request would trust more than the caller asked for.
  if (config->hRestrictedRoot != nullptr || config->hRestrictedTrust != nullptr ||
      config->hRestrictedOther != nullptr) {
    SetLastError(win32::kNotSupported);
    return 0;
  }
  LibContextPtr ctx = CurrentLibContext();
  if (ctx == nullptr) {
    SetLastError(win32::kInternalError);
    return 0;
  }
  auto engine = std::make_unique<CertChainEngine>();
  engine->ctx = std::move(ctx);
  engine->certs = sk_X509_new_null();
  engine->crls = sk_X509_CRL_new_null();
  // An engine configured with no retrieval timeout (0) takes the platform's usual bound.
  engine->url_timeout = config->dwUrlRetrievalTimeout == 0
                            ? defaults::kRevocationTimeout
                            : std::chrono::milliseconds(config->dwUrlRetrievalTimeout);
  bool ok = engine->certs != nullptr && engine->crls != nullptr;
  for (DWORD i = 0; ok && i < config->cAdditionalStore; ++i) {
    const CertStore* store = config->rghAdditionalStore[i];
    if (store == nullptr) continue;
    // The store's objects were made under its context: it stays with them.
    engine->store_contexts.push_back(store->ctx);
    ok = TakeStore(store, engine->certs, engine->crls).ok();
  }
  if (!ok) {
    SetLastError(win32::kNotEnoughMemory);
    return 0;
  }
  *phEngine = engines_.Add(std::move(engine));
  return 1;
}

BOOL OpenSslCryptoApi::CertGetCertificateChain(HCERTCHAINENGINE hEngine, PCCERT_CONTEXT cert, const FILETIME* time,
                                               HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara,
                                               DWORD flags, void* reserved, PCCERT_CHAIN_CONTEXT* ppChainContext) {
  ErrorQueueClear clear;
  if (ppChainContext != nullptr) *ppChainContext = nullptr;
  if (cert == nullptr || ppChainContext == nullptr || reserved != nullptr || Impl(cert)->x509 == nullptr ||
      (chainPara != nullptr && chainPara->cbSize < kMinChainParaSize)) {
    SetLastError(win32::kInvalidParameter);
    return 0;
  }
  // Requiring particular key usages is not offered; the path is judged for
  // no particular usage.
  if (chainPara != nullptr && chainPara->RequestedUsage.Usage.cUsageIdentifier > 0) {
    SetLastError(win32::kNotSupported);
    return 0;
  }
  if (hEngine != nullptr && !engines_.Contains(hEngine)) {
    SetLastError(win32::kInvalidHandle);
    return 0;
  }
  // A null engine is the default one: no additional stores, the default
  // retrieval timeout, the thread's current library context.
  LibContextPtr ctx = hEngine ? hEngine->ctx : CurrentLibContext();
  if (ctx == nullptr) {
    SetLastError(win32::kInternalError);
    return 0;
  }
  X509* leaf = Impl(cert)->x509;

  // Intermediates: the certificate's own store (the signed message's), the
  // engine's additional stores and the store passed with the request.
  X509StackShallowPtr untrusted(sk_X509_new_null());
  CrlStackShallowPtr crls(sk_X509_CRL_new_null());
  if (!untrusted || !crls) {
    SetLastError(win32::kNotEnoughMemory);
    return 0;
  }
  Borrow(cert->hCertStore, untrusted.get(), nullptr);
  if (hEngine != nullptr) {
    for (int i = 0; i < sk_X509_num(hEngine->certs); ++i) sk_X509_push(untrusted.get(), sk_X509_value(hEngine->certs, i));
    for (int i = 0; i < sk_X509_CRL_num(hEngine->crls); ++i) sk_X509_CRL_push(crls.get(), sk_X509_CRL_value(hEngine->crls, i));
  }
  Borrow(additionalStore, untrusted.get(), crls.get());

  // A validation at a given time is remembered (see PathRequestOf); one as
  // of now is not: now moves on.
  std::optional<time_t> at;
  if (time != nullptr) at = FileTimeToTimeT(*time);
  PathCache<ChainPath>& paths = ctx->env->chain_paths;
  PathRequest path_req;
  if (at && paths.enabled()) path_req = PathRequestOf(*ctx, leaf, untrusted.get(), *at);

  PathOutcome outcome;
  bool found = false;
  if (!path_req.key.empty()) {
    // Mapped under the cache's lock (a few lookups); an entry that does not
    // map counts as a miss.
    found = paths
                .Find(path_req.key,
                      [&](const ChainPath& kept) {
                        ChainResult<PathOutcome> mapped = MapPath(kept, *ctx, leaf, untrusted.get(), path_req);
                        if (mapped) outcome = std::move(mapped).value();
                        return mapped.ok();
                      })
                .has_value();
  }
  if (!found) {
    ChainResult<PathOutcome> validated = ValidatePath(*ctx, leaf, untrusted.get(), crls.get(), at ? &*at : nullptr);
    if (!validated) {
      SetLastError(win32::kNotEnoughMemory);
      return 0;
    }
    outcome = std::move(validated).value();
    if (!path_req.key.empty()) {
      if (ChainResult<ChainPath> kept = ChainPathOf(outcome, *ctx, leaf, untrusted.get(), path_req)) {
        paths.Put(path_req.key, std::move(kept).value());
      }
    }
  }
  *ppChainContext = chains_.Add(ChainContextOf(*ctx, leaf, outcome, untrusted.get(), crls.get(), path_req,
                                               hEngine ? hEngine->url_timeout : defaults::kRevocationTimeout, flags));
  return 1;
}

// Freeing an unknown handle (or one already freed) does nothing.
void OpenSslCryptoApi::CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (chain != nullptr) chains_.Remove(chain);
}

void OpenSslCryptoApi::CertFreeCertificateChainEngine(HCERTCHAINENGINE hEngine) {
  if (hEngine != nullptr) engines_.Remove(hEngine);
}

}  // namespace quelor::platform::ossl
