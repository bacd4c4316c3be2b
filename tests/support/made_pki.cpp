/*
 * Makes keys, certificates, CRLs and signed messages at run time with OpenSSL. A CertSpec or
 * CrlSpec says what to put in, and MakeCert or MakeCrl fills the object field by field and signs
 * it last, because the signature covers everything before it. MakeChain runs MakeCert from the
 * root down, each certificate signed with the key of the one above. Failure is reported as a null
 * pointer or an empty string. The one state shared between calls is the serial counter in
 * MakeCert, which is atomic.
 */
#include "support/made_pki.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>

#include "support/unknown_extension.h"

namespace quelor::madepki {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the caller frees
  // the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// get returns the certificate's own time field, which is changed in place. The text must be in one
// of the two forms RFC 5280 allows, YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ; anything else fails.
bool SetTime(ASN1_TIME* (*get)(const X509*), X509* x, const std::string& text) {
  ASN1_TIME* t = get(x);
  return t != nullptr && ASN1_TIME_set_string_X509(t, text.c_str()) == 1;
}
ASN1_TIME* NotBefore(const X509* x) { return X509_getm_notBefore(x); }
ASN1_TIME* NotAfter(const X509* x) { return X509_getm_notAfter(x); }

bool AddExtension(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  // ctx supplies the subject and issuer certificates that values such as "hash" and "keyid:always"
  // are worked out from. A "critical," prefix in value sets the extension's critical flag.
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy (-1 appends it), so ext is freed here whether or not that worked.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

KeyPtr NewRsaKey(unsigned bits) { return KeyPtr(EVP_RSA_gen(bits)); }

KeyPtr LoadFixtureKey(const std::string& name) { return LoadKeyFile(chaintest::PkiRev(name)); }

KeyPtr LoadKeyFile(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (f == nullptr) return nullptr;
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

CertSpec CaSpec(const std::string& cn) {
  CertSpec s;
  s.cn = cn;
  s.basic_constraints = "critical, CA:TRUE";
  s.key_usage = "critical, keyCertSign, cRLSign";
  return s;
}

// An empty URL makes MakeCert leave out the matching extension.
CertSpec SignerSpec(const std::string& cn, const std::string& ocsp_url, const std::string& crl_url) {
  CertSpec s;
  s.cn = cn;
  s.basic_constraints = "critical, CA:FALSE";
  s.key_usage = "critical, digitalSignature, nonRepudiation";
  s.ocsp_url = ocsp_url;
  s.crl_url = crl_url;
  return s;
}

X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Seeded once per process from the low 24 bits of the time, shifted by 8: if those bits are
  // 0x000001, the counter starts at 0x100 and the first certificate gets 0x101. Runs begun in
  // different seconds thus start at least 256 serials apart, until the 24 bits wrap. Issuer and
  // serial together identify a certificate, in a CRL for one, so serials must not repeat within a
  // run.
  static std::atomic<long> serial{static_cast<long>(time(nullptr) & 0xFFFFFF) << 8};
  X509Ptr x(X509_new());
  if (!x || key == nullptr) return nullptr;
  X509_NAME* name = X509_get_subject_name(x.get());
  // Version 2 is the encoded value for X.509 v3, the version that may carry extensions.
  if (!X509_set_version(x.get(), 2) || !ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial) ||
      !X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("Quelor Revocation Test"), -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.cn.c_str()),
                                  -1, -1, 0) ||
      !X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name) ||
      !SetTime(NotBefore, x.get(), spec.not_before) || !SetTime(NotAfter, x.get(), spec.not_after) ||
      !X509_set_pubkey(x.get(), key)) {
    return nullptr;
  }
  X509V3_CTX ctx;
  // A self-signed certificate is its own issuer here. The subject key identifier has to be added
  // first, because the authority key identifier is copied from the issuer's, which in that case is
  // this same certificate. Both come after X509_set_pubkey, since "hash" is taken over the public
  // key.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  bool ok = AddExtension(x.get(), &ctx, NID_subject_key_identifier, "hash") &&
            AddExtension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (ok && spec.basic_constraints) ok = AddExtension(x.get(), &ctx, NID_basic_constraints, spec.basic_constraints);
  if (ok && spec.key_usage) ok = AddExtension(x.get(), &ctx, NID_key_usage, spec.key_usage);
  if (ok && !spec.ocsp_url.empty()) ok = AddExtension(x.get(), &ctx, NID_info_access, "OCSP;URI:" + spec.ocsp_url);
  if (ok && !spec.crl_url.empty()) ok = AddExtension(x.get(), &ctx, NID_crl_distribution_points, "URI:" + spec.crl_url);
  // Without issuer_key the certificate is signed with its own key, so pass it whenever issuer is
  // given.
  if (!ok || !X509_sign(x.get(), issuer_key ? issuer_key : key, spec.digest ? spec.digest : EVP_sha256())) {
    ERR_clear_error();
    return nullptr;
  }
  return x;
}

CrlPtr MakeCrl(X509* issuer, EVP_PKEY* issuer_key, time_t last, time_t next) {
  CrlSpec spec;
  spec.last = last;
  spec.next = next;
  return MakeCrl(spec, issuer, issuer_key);
}

namespace {

using TimePtr = std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)>;

// Adds the unknown extension, if any, through add (X509_CRL_add_ext or
// X509_REVOKED_add_ext).
template <typename T>
bool AddUnknown(T* to, CrlSpec::Unknown unknown, int (*add)(T*, X509_EXTENSION*, int)) {
  return unknown == CrlSpec::Unknown::kNone ||
         testing::AddUnknownExtension(to, unknown == CrlSpec::Unknown::kCritical, add);
}

// e.cert lends only its serial number. when is copied, so one time can serve every entry.
bool AddEntry(X509_CRL* crl, const CrlSpec::Entry& e, ASN1_TIME* when) {
  std::unique_ptr<X509_REVOKED, decltype(&X509_REVOKED_free)> entry(X509_REVOKED_new(), X509_REVOKED_free);
  if (!entry || e.cert == nullptr || !X509_REVOKED_set_serialNumber(entry.get(), X509_get_serialNumber(e.cert)) ||
      !X509_REVOKED_set_revocationDate(entry.get(), when)) {
    return false;
  }
  // A negative reason leaves the reason extension out; 0 is a real code and is written.
  if (e.reason >= 0) {
    std::unique_ptr<ASN1_ENUMERATED, decltype(&ASN1_ENUMERATED_free)> reason(ASN1_ENUMERATED_new(),
                                                                             ASN1_ENUMERATED_free);
    if (!reason || !ASN1_ENUMERATED_set(reason.get(), e.reason) ||
        X509_REVOKED_add1_ext_i2d(entry.get(), NID_crl_reason, reason.get(), 0, 0) != 1) {
      return false;
    }
  }
  // X509_CRL_add0_revoked takes the entry over only when it succeeds, so until then the unique_ptr
  // must keep it.
  if (!AddUnknown(entry.get(), e.unknown, X509_REVOKED_add_ext) || !X509_CRL_add0_revoked(crl, entry.get())) {
    return false;
  }
  entry.release();  // the CRL's now
  return true;
}

// Adds a critical issuing distribution point that lists uris as full names.
bool AddScope(X509_CRL* crl, const std::vector<std::string>& uris) {
  std::unique_ptr<ISSUING_DIST_POINT, decltype(&ISSUING_DIST_POINT_free)> idp(ISSUING_DIST_POINT_new(),
                                                                              ISSUING_DIST_POINT_free);
  if (!idp || (idp->distpoint = DIST_POINT_NAME_new()) == nullptr ||
      (idp->distpoint->name.fullname = GENERAL_NAMES_new()) == nullptr) {
    return false;
  }
  // The type tells OpenSSL which member of the name union to encode and to free, so it is set
  // before the loop can return early.
  idp->distpoint->type = 0;  // full names
  for (const std::string& uri : uris) {
    GENERAL_NAME* name = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_URI, uri.c_str(), 0);
    if (name == nullptr) return false;
    // The list owns a name only once it is pushed; a failed push leaves it to be freed here.
    if (!sk_GENERAL_NAME_push(idp->distpoint->name.fullname, name)) {
      GENERAL_NAME_free(name);
      return false;
    }
  }
  return X509_CRL_add1_ext_i2d(crl, NID_issuing_distribution_point, idp.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

CrlPtr MakeCrl(const CrlSpec& spec, X509* issuer, EVP_PKEY* issuer_key) {
  CrlPtr crl(X509_CRL_new());
  TimePtr last_t(ASN1_TIME_set(nullptr, spec.last), ASN1_TIME_free);
  TimePtr next_t(ASN1_TIME_set(nullptr, spec.next), ASN1_TIME_free);
  // Version 1 is the encoded value for a v2 CRL, which extensions require. The && chain also keeps
  // a null crl or time from being used.
  bool ok = crl && last_t && next_t && X509_CRL_set_version(crl.get(), 1) &&
            X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer)) &&
            X509_CRL_set1_lastUpdate(crl.get(), last_t.get()) && X509_CRL_set1_nextUpdate(crl.get(), next_t.get());
  // Every entry is dated with the CRL's own last update. After one failure, ok stops the remaining
  // steps.
  for (const CrlSpec::Entry& e : spec.revoked) ok = ok && AddEntry(crl.get(), e, last_t.get());
  if (ok && !spec.scope.empty()) ok = AddScope(crl.get(), spec.scope);
  // Sorting puts the entries in serial number order and must come before signing, which fixes the
  // encoding.
  ok = ok && AddUnknown(crl.get(), spec.unknown, X509_CRL_add_ext) && X509_CRL_sort(crl.get()) &&
       X509_CRL_sign(crl.get(), issuer_key, EVP_sha256());
  if (!ok) {
    ERR_clear_error();
    return nullptr;
  }
  return crl;
}

std::string SignDer(X509* signer, EVP_PKEY* key, const std::vector<X509*>& extra, const std::string& content,
                    unsigned flags) {
  STACK_OF(X509)* certs = sk_X509_new_null();
  for (X509* x : extra) sk_X509_push(certs, x);
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_BINARY is always added, so the content's line ends are kept. The content is embedded
  // unless flags holds CMS_DETACHED.
  CMS_ContentInfo* cms = CMS_sign(signer, key, certs, in.get(), flags | CMS_BINARY);
  // Frees the stack only; the certificates remain the caller's, and the message holds references
  // of its own.
  sk_X509_free(certs);
  std::string der;
  if (cms != nullptr) {
    unsigned char* buf = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &buf);
    if (n > 0) der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    CMS_ContentInfo_free(cms);
  }
  ERR_clear_error();
  return der;
}

// Returns the 32 raw digest bytes, not hex text.
std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr)) return std::string();
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. 5 bytes need 4 * (7 / 3) + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Pem(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  return bio && PEM_write_bio_X509(bio.get(), x) ? BioText(bio.get()) : std::string();
}

std::string Pem(X509_CRL* c) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  return bio && PEM_write_bio_X509_CRL(bio.get(), c) ? BioText(bio.get()) : std::string();
}

// The name under which OpenSSL looks up a certificate in a hashed directory: eight hex digits of
// the subject's hash, then n, which counts from 0 to tell apart subjects with the same hash.
std::string HashedName(X509* x, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(x), n);
  return name;
}

X509Ptr CertFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr KeyFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

namespace {

// Each step needs the one above, so a failure leaves that certificate and those below it null.
// Checking signer alone therefore tells whether the whole chain was made.
MadeChain MakeChain(CertSpec root_spec, CertSpec int_spec, CertSpec signer_spec) {
  MadeChain c;
  c.root_key = NewKey();
  c.int_key = NewKey();
  c.signer_key = NewKey();
  c.root = MakeCert(root_spec, c.root_key.get(), nullptr, nullptr);
  if (c.root) c.intermediate = MakeCert(int_spec, c.int_key.get(), c.root.get(), c.root_key.get());
  if (c.intermediate) c.signer = MakeCert(signer_spec, c.signer_key.get(), c.intermediate.get(), c.int_key.get());
  return c;
}

}  // namespace

// The URLs are signed into the signer's certificate, so both ports must be known before the chain
// is made.
MadeChain MakeSelfMadeChain(uint16_t ocsp_port, uint16_t crl_port) {
  return MakeChain(CaSpec("Self-Made Root"), CaSpec("Self-Made Intermediate"),
                   SignerSpec("Self-Made Signer", "http://127.0.0.1:" + std::to_string(ocsp_port) + "/",
                              "http://127.0.0.1:" + std::to_string(crl_port) + "/int.crl"));
}

// The signer's validity starts in 1950, before its intermediate's in 1968, and all three starts
// lie before the Unix epoch, so they are negative as time_t.
MadeChain MakeChainOf1968() {
  CertSpec root = CaSpec("Quelor Test Root Of 1950");
  CertSpec intermediate = CaSpec("Quelor Test Intermediate Of 1968");
  CertSpec signer = SignerSpec("Quelor Test Signer Of 1950");
  // ASN1_TIME_set_string_X509 stores years 1950 to 2049 as UTCTime with a two-digit year, so this
  // becomes 500101000000Z. The end in 2050 is just past that range and stays a GeneralizedTime.
  root.not_before = signer.not_before = "19500101000000Z";
  intermediate.not_before = "19680601000000Z";
  root.not_after = intermediate.not_after = signer.not_after = "20500101000000Z";
  return MakeChain(root, intermediate, signer);
}

}  // namespace quelor::madepki
