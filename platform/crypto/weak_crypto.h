// The rule by which the OpenSSL CryptoApi refuses weak cryptography, unless
// its configuration accepts it (OpenSslConfig::accept_weak_crypto). Weak are:
//   the digests MD2, MD4 and MD5;
//   RSA (also RSA-PSS) and DSA keys under 1024 bits, EC keys under 160 bits
//   (the bits of the group order), and keys of any other type that OpenSSL
//   rates at under 80 bits of security.
// SHA-1 is not weak here, so that older documents keep verifying. OpenSSL's
// own security levels are not used for this: level 1, the lowest, already
// rates a SHA-1 signature at 63 bits and would refuse it.
//
// It is applied to the signer info whose signature a message verification
// checks (CryptMsgControl) and to the path the chain engine builds, as RFC
// 5280 path validation has it: the key of every certificate of the path, the
// trusted root's included, and the digest of every signature the path rests
// on, which is each certificate's signature by its issuer. The trusted
// root's signature over itself is not one of them (RFC 5280 takes a trust
// anchor's name and key as given, not its self-signature): a root
// self-signed with MD5 passes, a root with a 512-bit RSA key fails. Every
// judgement leaves the thread's OpenSSL error queue as it was.
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

namespace quelor::platform::ossl {

// True for MD2, MD4 and MD5 (by NID).
bool IsWeakDigest(int md_nid);

// True for a key under the bounds above. A null key is not judged (false).
bool IsWeakKey(const EVP_PKEY* key);

// True when x's signature was made with a weak digest.
bool HasWeakSignature(X509* x);

enum class SignerWeakness {
  kNone,
  kDigest,  // the signer info's digest, or the one its signature algorithm names, is weak
  kKey,     // the signer certificate's key is weak
};
// How the signer info si, whose signature is checked with signer's key, is
// weak; a weak digest is reported before a weak key.
SignerWeakness JudgeSigner(CMS_SignerInfo* si, X509* signer);

// The verification errors of the weak parts of a built path (index 0 the end
// certificate, then its issuers), in path order: X509_V_ERR_EE_KEY_TOO_SMALL
// for a weak end-certificate key, X509_V_ERR_CA_KEY_TOO_SMALL for a weak
// issuer key (the root's among them), X509_V_ERR_CA_MD_TOO_WEAK for a
// certificate signed with a weak digest. The last certificate's signature is
// not judged when it is self-signed: in a path that can pass, that is the
// trusted root's over itself (a path that ends at an untrusted root fails as
// untrusted whatever its signature). A last certificate that is not
// self-signed has its signature judged. Empty for a null path.
std::vector<int> WeakPathErrors(STACK_OF(X509)* path);

}  // namespace quelor::platform::ossl
