// The weak-cryptography rule (see weak_crypto.h).
#include "platform/crypto/weak_crypto.h"

#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include "platform/openssl/error_queue.h"

namespace quelor::platform::ossl {

namespace {

constexpr int kMinRsaDsaBits = 1024;
constexpr int kMinEcBits = 160;
constexpr int kMinSecurityBits = 80;  // what 1024-bit RSA and 160-bit EC give

// The digest a signature algorithm names (NID_undef when it names none, as
// rsaEncryption does, or is not known).
int DigestOfSignatureAlgorithm(const ASN1_OBJECT* algorithm) {
  int md = NID_undef;
  if (algorithm == nullptr || OBJ_find_sigid_algs(OBJ_obj2nid(algorithm), &md, nullptr) != 1) return NID_undef;
  return md;
}

}  // namespace

bool IsWeakDigest(int md_nid) { return md_nid == NID_md2 || md_nid == NID_md4 || md_nid == NID_md5; }

bool IsWeakKey(const EVP_PKEY* key) {
  if (key == nullptr) return false;
  if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS") || EVP_PKEY_is_a(key, "DSA")) {
    return EVP_PKEY_get_bits(key) < kMinRsaDsaBits;
  }
  if (EVP_PKEY_is_a(key, "EC")) return EVP_PKEY_get_bits(key) < kMinEcBits;
  // Any other type by its security bits; one OpenSSL cannot rate (0 or less)
  // is not judged.
  int security = EVP_PKEY_get_security_bits(key);
  return security > 0 && security < kMinSecurityBits;
}

bool HasWeakSignature(X509* x) {
  ErrorQueueScope quiet;
  int md = NID_undef;
  // X509_get_signature_info also reads the digest out of RSA-PSS parameters;
  // for an algorithm it does not know, the signature algorithm's name is read.
  if (X509_get_signature_info(x, &md, nullptr, nullptr, nullptr) != 1) {
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, x);
    const ASN1_OBJECT* obj = nullptr;
    if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    md = DigestOfSignatureAlgorithm(obj);
  }
  return IsWeakDigest(md);
}

SignerWeakness JudgeSigner(CMS_SignerInfo* si, X509* signer) {
  ErrorQueueScope quiet;  // a signer key that does not decode queues errors; it is judged not weak
  X509_ALGOR* digest = nullptr;
  X509_ALGOR* signature = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, &signature);
  const ASN1_OBJECT* digest_obj = nullptr;
  const ASN1_OBJECT* signature_obj = nullptr;
  if (digest != nullptr) X509_ALGOR_get0(&digest_obj, nullptr, nullptr, digest);
  if (signature != nullptr) X509_ALGOR_get0(&signature_obj, nullptr, nullptr, signature);
  if ((digest_obj != nullptr && IsWeakDigest(OBJ_obj2nid(digest_obj))) ||
      IsWeakDigest(DigestOfSignatureAlgorithm(signature_obj))) {
    return SignerWeakness::kDigest;
  }
  if (signer != nullptr && IsWeakKey(X509_get0_pubkey(signer))) return SignerWeakness::kKey;
  return SignerWeakness::kNone;
}

std::vector<int> WeakPathErrors(STACK_OF(X509)* path) {
  ErrorQueueScope quiet;
  std::vector<int> errors;
  const int n = path != nullptr ? sk_X509_num(path) : 0;
  for (int i = 0; i < n; ++i) {
    X509* x = sk_X509_value(path, i);
    if (IsWeakKey(X509_get0_pubkey(x))) {
      errors.push_back(i == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL : X509_V_ERR_CA_KEY_TOO_SMALL);
    }
    const bool own_root_signature = i == n - 1 && X509_self_signed(x, 0) == 1;
    if (!own_root_signature && HasWeakSignature(x)) errors.push_back(X509_V_ERR_CA_MD_TOO_WEAK);
  }
  return errors;
}

}  // namespace quelor::platform::ossl
