// How the chain engine (chain_engine.cpp) reports OpenSSL's path validation
// in trust-status bits.
//
// The path is validated by X509_verify_cert at the requested time (or now;
// a time before 1970 is judged as that time, not as 1970) without OpenSSL's
// own CRL check: revocation is judged as of now by the revocation service,
// for the end certificate only, and only when
// CERT_CHAIN_REVOCATION_CHECK_END_CERT is asked (revoked -> 0x4; not known,
// offline or no source -> 0x40, and so is an issuer that does not chain to a
// trusted root now, about which nothing is asked: see revocation.h). Every
// verification error OpenSSL reports is collected (validation goes on after
// each), and each maps to a failing bit, so a path OpenSSL rejects never
// comes back with passing bits only. Unless the API accepts weak
// cryptography, the built path is judged by the rule of weak_crypto.h as
// well: a weak key of any of its certificates, or a weak digest of a
// certificate's signature by its issuer (the trusted root's over itself is
// not judged), adds X509_V_ERR_EE_KEY_TOO_SMALL, CA_KEY_TOO_SMALL or
// CA_MD_TOO_WEAK (0x8).
//
// A validation at a requested time is remembered by the API (up to
// OpenSslConfig::chain_cache_capacity entries): the errors found and the
// path built, as SHA-256s, keyed by the trust set, the end certificate,
// every untrusted certificate in the order offered, the time in seconds and
// the weak-cryptography rule. The next request with the same key maps the
// path back to its own certificates and the context's trusted roots (or
// validates again when one is missing) and goes on from there as a
// validation made then would: the bits are worked out again and revocation
// is asked again. A validation as of now is never remembered.
//
// Info status of the chain:
//   0x8   the end certificate is self-signed;
//   otherwise how its issuer was matched: 0x1 by the authority key
//         identifier's issuer name and serial number, 0x2 by its key
//         identifier, 0x4 by name only;
//   0x100 the path ends at a trusted root.
#pragma once

#include "platform/crypto/crypto.h"

namespace quelor::platform::ossl {

// The error-status bit for one X509_V_ERR_* code (0 for X509_V_OK):
//   not yet valid, expired, unreadable validity fields       -> 0x1
//   bad or undecodable signature, weak key or digest          -> 0x8
//   invalid CA, path length, purpose, unknown critical
//   extension, name constraints, policies, key usage, and
//   every code not named here                                 -> 0x10
//   self-signed (end or in the path) but not trusted,
//   untrusted or rejected root                                -> 0x20
//   issuer not found                                          -> 0x10000
DWORD TrustErrorBitForVerifyError(int x509_error);

}  // namespace quelor::platform::ossl
