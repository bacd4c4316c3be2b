// Runs the walk to a signed message's certificates field (cms_walk.h) and the
// message decode that takes its certificates from the parsed-certificate
// cache (CryptMsgUpdate of the OpenSSL API) on arbitrary bytes, the whole
// input being the message. Checks, besides no crash, leak or hang:
// - the walk leaves the thread's OpenSSL error queue as it found it;
// - every span the walk gives lies inside the input, each element inside
//   the field, in increasing order and without overlap;
// - the walk finds what OpenSSL's own decode finds. When d2i_CMS_ContentInfo
//   takes all the bytes as a SignedData: the walk does not refuse them (a
//   refusal would send the message past the bound on its certificates);
//   without the field the decode has no certificate choices; with it, the
//   walk's elements are as many as the choices OpenSSL decodes (counted by
//   walking OpenSSL's own DER of the decoded message), and its plain
//   certificates (universal SEQUENCE) are the message's certificates
//   (CMS_get1_certs) one for one and in order, each element's bytes those of
//   the certificate encoded again or, for one not in DER, parsing alone to
//   that certificate;
// - the decode through an API whose parsed-certificate cache is on gives the
//   same as through one whose cache is off: CryptMsgUpdate's result and last
//   error, the message store's certificates (DER, in order), the signer
//   records, the content and the decoded message encoded again; each input
//   is decoded twice with the cache on, cold (the cache cleared) then warm.
//
// The two APIs are made once for the process; their decodes use the API's
// fallback library context (no provider context is acquired).
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/lib_context.h"
#include "platform/crypto/openssl_api.h"
#include "platform/openssl/cms_walk.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"

namespace {

using namespace quelor::platform;

// Aborts on a violated property, naming the line of its check.
void Check(bool ok, unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "cms_walk_fuzz: check at line %u failed\n", line);
  std::abort();
}

const std::string kRoots = std::string(QUELOR_SOURCE_DIR) + "/tests/data/pki/root.pem";

// capacity 0: the parsed-certificate cache is off.
CryptoApi* MakeApi(size_t capacity) {
  OpenSslConfig config;
  config.files = DefaultFileSystem();
  config.trust_file = kRoots;
  config.message_cert_cache_capacity = capacity;
  return NewOpenSslCryptoApi(std::move(config)).release();
}

CryptoApi& CacheOff() {
  static CryptoApi* api = MakeApi(0);
  return *api;
}
CryptoApi& CacheOn() {
  static CryptoApi* api = MakeApi(defaults::kChainCacheEntries);
  return *api;
}

std::string Der(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  Check(n > 0);
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

std::string Blob(const CRYPT_DATA_BLOB& b) {
  return b.cbData == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.pbData), b.cbData);
}

// What a message's users can read of one decode.
struct Decoded {
  BOOL ok = 0;
  DWORD error = 0;
  std::vector<std::string> certificates;  // the message store's, in order
  size_t crls = 0;
  // Each signer record until the index runs out: result, last error, and
  // serial, issuer and key identifier.
  std::vector<std::string> signers;
  std::string content;    // result and last error, then the bytes
  std::string reencoded;  // the decoded message, encoded again
  bool operator==(const Decoded&) const = default;
};

std::string Answer(BOOL ok) {
  return std::to_string(ok) + "/" + std::to_string(ok ? 0 : GetLastError()) + ":";
}

Decoded Decode(CryptoApi& api, const uint8_t* data, size_t size) {
  Decoded d;
  HCRYPTMSG msg = api.CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  Check(msg != nullptr);
  SetLastError(0);
  d.ok = api.CryptMsgUpdate(msg, data, static_cast<DWORD>(size), 1);
  d.error = d.ok ? 0 : GetLastError();
  if (d.ok) {
    HCERTSTORE store = api.CertOpenStore(CERT_STORE_PROV_MSG, PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, msg);
    Check(store != nullptr);
    for (int i = 0; i < sk_X509_num(store->certs); ++i) d.certificates.push_back(Der(sk_X509_value(store->certs, i)));
    d.crls = static_cast<size_t>(sk_X509_CRL_num(store->crls));
    Check(api.CertCloseStore(store, 0));

    for (DWORD index = 0; index < 8; ++index) {
      DWORD n = 0;
      SetLastError(0);
      BOOL got = api.CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, index, nullptr, &n);
      std::string answer = Answer(got);
      if (got) {
        std::vector<BYTE> buf(n);
        got = api.CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, index, buf.data(), &n);
        answer += Answer(got);
        if (got) {
          CERT_INFO info;
          std::memcpy(&info, buf.data(), sizeof info);
          answer += Blob(info.SerialNumber) + "|" + Blob(info.Issuer) + "|" + Blob(info.SubjectKeyId);
        }
      }
      d.signers.push_back(std::move(answer));
      if (!got) break;
    }

    DWORD n = 0;
    SetLastError(0);
    BOOL got = api.CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n);
    d.content = Answer(got);
    if (got) {
      std::vector<BYTE> buf(n);
      got = api.CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, buf.data(), &n);
      d.content += Answer(got);
      if (got) d.content.append(reinterpret_cast<const char*>(buf.data()), n);
    }

    unsigned char* buf = nullptr;
    const int len = i2d_CMS_ContentInfo(msg->cms, &buf);
    if (len > 0) d.reencoded.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  }
  Check(api.CryptMsgClose(msg));
  return d;
}

// The walk's spans: inside the input, each element inside the field, one
// after another.
void CheckSpans(const ossl::MessageCertificates& walked, size_t size) {
  if (!walked.present) {
    Check(walked.elements.empty() && walked.field.offset == 0 && walked.field.length == 0);
    return;
  }
  const ossl::DerSpan& field = walked.field;
  Check(field.length >= 2 && field.offset < size && field.length <= size - field.offset);
  size_t at = field.offset + 2;  // past the field's header, at least two bytes
  for (const ossl::DerSpan& e : walked.elements) {
    Check(e.length >= 2 && e.offset >= at && e.offset < field.offset + field.length);
    Check(e.length <= field.offset + field.length - e.offset);
    at = e.offset + e.length;
  }
}

// Whether the element is a plain certificate choice: a universal SEQUENCE,
// its tag read as OpenSSL reads it (a high tag number form included).
bool IsPlainCertificate(const uint8_t* data, const ossl::DerSpan& e) {
  const unsigned char* p = data + e.offset;
  long length = 0;
  int tag = 0, cls = 0;
  const int r = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(e.length));
  ERR_clear_error();
  return (r & 0x80) == 0 && cls == V_ASN1_UNIVERSAL && tag == V_ASN1_SEQUENCE;
}

// The number of certificate choices in the decoded message: the walk over
// OpenSSL's DER of it, which writes every choice it decoded.
size_t DecodedChoices(CMS_ContentInfo* cms, bool* counted) {
  unsigned char* buf = nullptr;
  const int len = i2d_CMS_ContentInfo(cms, &buf);
  ERR_clear_error();
  *counted = false;
  if (len <= 0) return 0;
  auto walked = ossl::WalkMessageCertificates(buf, static_cast<size_t>(len));
  OPENSSL_free(buf);
  Check(walked.ok());  // OpenSSL's own DER of a SignedData
  *counted = true;
  return walked->elements.size();
}

// The walk against OpenSSL's own decode of the same bytes.
void CheckAgainstDecode(const Result<ossl::MessageCertificates, ossl::CmsWalkFailure>& walk,
                        const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  ossl::OsslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
  ERR_clear_error();
  if (!cms || p != data + size || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return;
  if (!walk) {
    std::fprintf(stderr, "cms_walk_fuzz: the walk refuses a SignedData OpenSSL decodes: %s\n",
                 walk.detail().c_str());
  }
  Check(walk.ok());
  const ossl::MessageCertificates& walked = *walk;
  ossl::X509StackPtr certs(CMS_get1_certs(cms.get()));
  ERR_clear_error();
  const int n = certs ? sk_X509_num(certs.get()) : 0;
  bool counted = false;
  const size_t choices = DecodedChoices(cms.get(), &counted);
  if (counted) Check(choices == walked.elements.size());
  if (!walked.present) {
    Check(n == 0);
    return;
  }
  std::vector<const ossl::DerSpan*> plain;
  for (const ossl::DerSpan& e : walked.elements) {
    if (IsPlainCertificate(data, e)) plain.push_back(&e);
  }
  Check(static_cast<size_t>(n) == plain.size());
  for (int i = 0; i < n; ++i) {
    const ossl::DerSpan& e = *plain[static_cast<size_t>(i)];
    const std::string decoded = Der(sk_X509_value(certs.get(), i));
    const std::string element(reinterpret_cast<const char*>(data + e.offset), e.length);
    if (element == decoded) continue;
    // Not in DER (OpenSSL encodes a certificate it read anew, but for the
    // part it keeps as read): the element alone must parse to the same.
    const unsigned char* q = data + e.offset;
    ossl::OsslPtr<X509, X509_free> alone(d2i_X509(nullptr, &q, static_cast<long>(e.length)));
    ERR_clear_error();
    Check(alone != nullptr && q == data + e.offset + e.length);
    Check(Der(alone.get()) == decoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CacheOff();
  CacheOn();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The walk, with an error of the caller's on the queue: it stays, alone.
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT, "the caller's");
  const unsigned long mark = ERR_peek_last_error();
  auto walked = ossl::WalkMessageCertificates(data, size);
  Check(ERR_get_error() == mark && ERR_get_error() == 0);
  if (walked) CheckSpans(*walked, size);
  CheckAgainstDecode(walked, data, size);

  const Decoded off = Decode(CacheOff(), data, size);
  ClearChainCaches(&CacheOn());
  const Decoded cold = Decode(CacheOn(), data, size);
  Check(cold == off);
  const Decoded warm = Decode(CacheOn(), data, size);
  Check(warm == off);
  return 0;
}
