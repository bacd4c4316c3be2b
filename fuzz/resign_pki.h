// The in-process PKI of the judge targets' re-signing mode: an issuer CA, an
// OCSP responder it delegated to, two end certificates it issued (one naming
// a CRL distribution point), the issuer again without the CRL signing usage
// (same name and key), and an impostor (the issuer's name, another key).
// Made once per process, the same in every process: Ed25519 keys from fixed
// private bytes, fixed names, serials and times, and Ed25519 signatures,
// which are deterministic. fuzz/make_corpus.py builds its re-signing seeds
// from the same names, serials, times and issuer key (see there).
//
// Input layout of the mode: byte 0 the selector (bit 6 set; the other bits
// mean what the target says), bytes 1-4 the judging time as seconds from
// kResignBase (big-endian, signed), kept within [kResignEarliest,
// kResignLatest], the rest the DER to re-sign.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "fuzz/judge_fixtures.h"
#include "platform/openssl/openssl_ptr.h"

namespace quelor::fuzz {

using EvpPkeyPtr = platform::ossl::OsslPtr<EVP_PKEY, EVP_PKEY_free>;

inline bool ResignMode(uint8_t selector) { return (selector & 0x40u) != 0; }

constexpr time_t kResignBase = 2051222400;      // 2035-01-01 00:00:00Z
constexpr time_t kCaFrom = 1893456000;          // 2030-01-01: the CA and end certificates
constexpr time_t kCaTo = 2208988800;            // 2040-01-01
constexpr time_t kResponderFrom = 2019686400;   // 2034-01-01: the responder, narrower
constexpr time_t kResponderTo = 2082758400;     // 2036-01-01
constexpr time_t kResignEarliest = 1890777600;  // 2029-12-01
constexpr time_t kResignLatest = 2211667200;    // 2040-02-01
constexpr size_t kResignHeader = 5;             // selector and time

inline time_t ResignTime(const uint8_t* four) {
  const auto offset = static_cast<int32_t>((uint32_t{four[0]} << 24) | (uint32_t{four[1]} << 16) |
                                           (uint32_t{four[2]} << 8) | uint32_t{four[3]});
  const time_t t = kResignBase + offset;
  return t < kResignEarliest ? kResignEarliest : t > kResignLatest ? kResignLatest : t;
}

// The Ed25519 key whose 32 private bytes are all fill.
inline EvpPkeyPtr FixedKey(unsigned char fill) {
  unsigned char raw[32];
  for (unsigned char& b : raw) b = fill;
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw));
  Check(key != nullptr);
  return key;
}

// A certificate for key named cn, issued by issuer (null: by itself) with
// signing_key, valid [from, to], with the extensions given as for openssl.cnf.
inline platform::ossl::X509Ptr MakeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer,
                                        EVP_PKEY* signing_key, time_t from, time_t to,
                                        std::initializer_list<std::pair<int, const char*>> extensions) {
  platform::ossl::X509Ptr cert(X509_new());
  Check(cert && X509_set_version(cert.get(), X509_VERSION_3) &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial));
  platform::ossl::X509NamePtr name(X509_NAME_new());
  Check(name && X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(cn), -1, -1, 0));
  Check(X509_set_subject_name(cert.get(), name.get()) &&
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name.get()) &&
        ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) && ASN1_TIME_set(X509_getm_notAfter(cert.get()), to) &&
        X509_set_pubkey(cert.get(), key));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    platform::ossl::OsslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    Check(ext && X509_add_ext(cert.get(), ext.get(), -1));
  }
  Check(X509_sign(cert.get(), signing_key, nullptr) > 0);
  return cert;
}

struct ResignPki {
  EvpPkeyPtr ca_key = FixedKey(1), responder_key = FixedKey(2), end_key = FixedKey(3), impostor_key = FixedKey(4);
  platform::ossl::X509Ptr ca, ca_no_crl_sign, responder, end, end_dp, impostor;

  ResignPki() {
    ca = MakeCert("Quelor Fuzz Issuer", 1, ca_key.get(), nullptr, ca_key.get(), kCaFrom, kCaTo,
                  {{NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}});
    ca_no_crl_sign = MakeCert("Quelor Fuzz Issuer", 2, ca_key.get(), nullptr, ca_key.get(), kCaFrom, kCaTo,
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,digitalSignature"},
                               {NID_subject_key_identifier, "hash"}});
    impostor = MakeCert("Quelor Fuzz Issuer", 3, impostor_key.get(), nullptr, impostor_key.get(), kCaFrom, kCaTo,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
    responder = MakeCert("Quelor Fuzz OCSP Responder", 0x100, responder_key.get(), ca.get(), ca_key.get(),
                         kResponderFrom, kResponderTo,
                         {{NID_basic_constraints, "CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "OCSPSigning"},
                          {NID_authority_key_identifier, "keyid:always"}});
    end = MakeCert("Quelor Fuzz End", 0x1001, end_key.get(), ca.get(), ca_key.get(), kCaFrom, kCaTo,
                   {{NID_key_usage, "critical,digitalSignature"}, {NID_authority_key_identifier, "keyid:always"}});
    end_dp = MakeCert("Quelor Fuzz End DP", 0x1002, end_key.get(), ca.get(), ca_key.get(), kCaFrom, kCaTo,
                      {{NID_key_usage, "critical,digitalSignature"},
                       {NID_authority_key_identifier, "keyid:always"},
                       {NID_crl_distribution_points, "URI:http://crl.quelor.test/fuzz.crl"}});
  }
};

// A digest-signing context for key (Ed25519 takes no separate digest).
inline platform::ossl::EvpMdCtxPtr SigningContext(EVP_PKEY* key) {
  platform::ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  Check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1);
  return ctx;
}

// Whether cert is valid at now, as certificate path validation reads it.
inline bool ValidAt(X509* cert, time_t now) {
  return X509_cmp_time(X509_get0_notBefore(cert), &now) == -1 && X509_cmp_time(X509_get0_notAfter(cert), &now) == 1;
}

// Whether [this_update - slack, next_update) holds now, as the judges read it.
inline bool WindowHolds(const ASN1_TIME* this_update, const ASN1_TIME* next_update, time_t now, time_t slack) {
  time_t latest = now + slack;
  return this_update != nullptr && X509_cmp_time(this_update, &latest) == -1 &&
         (next_update == nullptr || X509_cmp_time(next_update, &now) == 1);
}

}  // namespace quelor::fuzz
