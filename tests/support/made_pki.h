// Certificates, CRLs and signed messages made in the test at run time with
// OpenSSL calls, for chains the committed fixtures do not hold: a CA nobody
// trusts whose certificates name the fixture servers, validity periods
// before 1970, a CA under the fixture root with a chosen key usage. Keys are
// ECDSA P-256, digests SHA-256, as in tests/pki/make_revocation_pki.sh.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/chain_fixtures.h"

namespace quelor::madepki {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using chaintest::CrlPtr;
using chaintest::X509Ptr;

// A new P-256 key.
KeyPtr NewKey();
// A new RSA key of the given bits (OpenSSL makes them from 512 bits on).
KeyPtr NewRsaKey(unsigned bits);
// A PEM private key of tests/data/pki-rev (root.key, int.key, ...).
KeyPtr LoadFixtureKey(const std::string& name);
KeyPtr LoadKeyFile(const std::string& pem_path);  // a PEM private key anywhere

// One certificate to make.
struct CertSpec {
  std::string cn;
  // Validity in the GeneralizedTime text form ("19680601000000Z"); written
  // as UTCTime for 1950..2049, as RFC 5280 asks.
  std::string not_before = "20200101000000Z";
  std::string not_after = "20450101000000Z";
  // Extension values in the openssl configuration syntax (null: none), for
  // example "critical, CA:TRUE" or "critical, keyCertSign, cRLSign".
  const char* basic_constraints = nullptr;
  const char* key_usage = nullptr;
  std::string ocsp_url;  // authority information access (empty: none)
  std::string crl_url;   // CRL distribution point (empty: none)
  // The digest the issuer (or the key itself, for a self-signed one) signs
  // with; null: SHA-256.
  const EVP_MD* digest = nullptr;
};

// The extensions of a CA certificate: CA:TRUE, certificate and CRL signing.
CertSpec CaSpec(const std::string& cn);
// The extensions of a signer: CA:FALSE, digital signature and
// non-repudiation, and the given revocation URLs.
CertSpec SignerSpec(const std::string& cn, const std::string& ocsp_url = "", const std::string& crl_url = "");

// A certificate for key, signed by issuer_key as issuer (both null: self-
// signed), with subject and authority key identifiers. Null on failure.
X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key);

// A CRL of issuer listing nothing, updated at last and next.
CrlPtr MakeCrl(X509* issuer, EVP_PKEY* issuer_key, time_t last, time_t next);

// One CRL to make: its update times, its entries, the distribution points
// its issuing distribution point names, and the unknown extensions it
// carries (support/unknown_extension.h).
struct CrlSpec {
  enum class Unknown { kNone, kNotCritical, kCritical };  // an unknown extension, if any, and how marked
  struct Entry {
    X509* cert = nullptr;  // revoked: its serial number
    int reason = -1;       // its reason code; -1: none
    Unknown unknown = Unknown::kNone;
  };
  time_t last = 0, next = 0;
  std::vector<Entry> revoked;
  std::vector<std::string> scope;  // URIs of the issuing distribution point (critical); empty: none
  Unknown unknown = Unknown::kNone;
};
CrlPtr MakeCrl(const CrlSpec& spec, X509* issuer, EVP_PKEY* issuer_key);

// A CMS SignedData (DER) with content embedded, signed by signer with key,
// carrying signer and extra. flags: CMS_sign flags besides CMS_BINARY (such
// as CMS_NOCERTS, for a message carrying no certificate). Empty on failure.
std::string SignDer(X509* signer, EVP_PKEY* key, const std::vector<X509*>& extra, const std::string& content,
                    unsigned flags = 0);

// The SHA-256 of bytes, the content the fixture messages sign.
std::string Sha256(const std::string& bytes);
std::string Base64(const std::string& bytes);  // on one line
std::string Pem(X509* x);
std::string Pem(X509_CRL* c);
// The file name OpenSSL's hashed-directory lookup reads x from: its subject
// name's hash as eight lower-case hex digits, ".", and the sequence number n
// ("openssl rehash" names).
std::string HashedName(X509* x, int n = 0);
// The first certificate, or the private key, of a PEM text: for the files of
// a PKI made at run time. Null on failure.
X509Ptr CertFromPem(const std::string& pem);
KeyPtr KeyFromPem(const std::string& pem);

// A root, an intermediate under it and a signer under that, with their keys.
struct MadeChain {
  KeyPtr root_key, int_key, signer_key;
  X509Ptr root, intermediate, signer;
};

// A CA nobody trusts: the signer names the fixture OCSP responder and CRL
// server (on the given ports: the fixture ports by default, or their
// stand-ins for a service process), so all a verification could ask about it
// goes to the loopback servers.
MadeChain MakeSelfMadeChain(uint16_t ocsp_port = chaintest::kOcspPort, uint16_t crl_port = chaintest::kCrlPort);

// An intermediate that starts on 1 June 1968 (UTCTime 680601000000Z) under a
// root, and a signer under it, both valid from 1950; all end in 2050. The
// signer names no revocation source.
MadeChain MakeChainOf1968();

}  // namespace quelor::madepki
