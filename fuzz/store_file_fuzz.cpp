// Parses arbitrary bytes as a revocation store file (serialized store, DER,
// PKCS #7 or PEM) and checks what the reader promises:
// - a failure is kMalformed, and leaves the thread's last error and its
//   OpenSSL error queue as they were (so does a success);
// - an empty file is an empty store;
// - every certificate and CRL found is one whole DER object of its kind;
// - what was found, written out again as a serialized store (with an element
//   to skip before each object), as PEM (with a block of another type to
//   skip) and, for one object, as bare DER, reads back exactly the same; as
//   PKCS #7 it reads back as the same objects in their OpenSSL encoding (the
//   CRLs in the order of their encodings: OpenSSL writes them as a DER SET OF,
//   which is sorted).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/openssl/openssl_ptr.h"
#include "platform/openssl/store_file.h"
#include "platform/os/last_error.h"

namespace {

using namespace quelor::platform;
using ossl::ParseStoreFileBytes;
using ossl::StoreFileContents;

void Check(bool ok) {
  if (!ok) std::abort();
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool SameContents(const StoreFileContents& a, const StoreFileContents& b) {
  return a.certs == b.certs && a.crls == b.crls;
}

// Parses bytes that must parse.
StoreFileContents MustParse(std::string_view bytes) {
  auto parsed = ParseStoreFileBytes(bytes);
  Check(parsed.ok());
  return std::move(parsed).value();
}

template <typename T, auto D2i, auto Free>
bool IsWhole(const std::string& der) {
  const unsigned char* p = Bytes(der);
  T* obj = D2i(nullptr, &p, static_cast<long>(der.size()));
  const bool whole = obj != nullptr && p == Bytes(der) + der.size();
  Free(obj);
  return whole;
}

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutElement(std::string& out, uint32_t id, std::string_view value) {
  PutLe32(out, id);
  PutLe32(out, 1);  // encoding type: X509_ASN_ENCODING
  PutLe32(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

std::string AsSerialized(const StoreFileContents& c) {
  std::string out(4, '\0');
  out += "CERT";
  for (const std::string& der : c.certs) {
    PutElement(out, 0x0F, "property");  // skipped by the reader
    PutElement(out, 0x20, der);
  }
  for (const std::string& der : c.crls) PutElement(out, 0x21, der);
  PutElement(out, 0, "");
  return out;
}

std::string AsPem(const StoreFileContents& c) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr);
  auto put = [&](const char* type, const std::string& der) {
    Check(PEM_write_bio(bio.get(), type, "", Bytes(der), static_cast<long>(der.size())) > 0);
  };
  put("QUELOR SKIPPED", "ABC");  // a block of another type, skipped by the reader
  for (const std::string& der : c.certs) put(PEM_STRING_X509, der);
  for (const std::string& der : c.crls) put(PEM_STRING_X509_CRL, der);
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(n));
}

// A PKCS #7 SignedData without signers that carries the objects; and the
// objects as OpenSSL encodes them when it writes them there.
std::string AsPkcs7(const StoreFileContents& c, StoreFileContents* encoded) {
  ossl::OsslPtr<PKCS7, PKCS7_free> p7(PKCS7_new());
  Check(p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed) && PKCS7_content_new(p7.get(), NID_pkcs7_data));
  for (const std::string& der : c.certs) {
    const unsigned char* p = Bytes(der);
    ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    Check(x && PKCS7_add_certificate(p7.get(), x.get()));
    unsigned char* buf = nullptr;
    const int len = i2d_X509(x.get(), &buf);
    Check(len > 0);
    encoded->certs.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  }
  for (const std::string& der : c.crls) {
    const unsigned char* p = Bytes(der);
    ossl::CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
    Check(crl && PKCS7_add_crl(p7.get(), crl.get()));
    unsigned char* buf = nullptr;
    const int len = i2d_X509_CRL(crl.get(), &buf);
    Check(len > 0);
    encoded->crls.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  }
  unsigned char* buf = nullptr;
  const int len = i2d_PKCS7(p7.get(), &buf);
  Check(len > 0);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  constexpr uint32_t kUntouched = 0x12345678;
  SetLastError(kUntouched);
  ERR_clear_error();
  auto parsed = ParseStoreFileBytes(bytes);
  Check(GetLastError() == kUntouched);
  Check(ERR_peek_error() == 0);
  if (!parsed) {
    Check(parsed.reason() == ossl::StoreFileFailure::kMalformed);
    return 0;
  }
  const StoreFileContents got = std::move(parsed).value();
  if (bytes.empty()) Check(got.certs.empty() && got.crls.empty());
  for (const std::string& der : got.certs) Check(IsWhole<X509, d2i_X509, X509_free>(der));
  for (const std::string& der : got.crls) Check(IsWhole<X509_CRL, d2i_X509_CRL, X509_CRL_free>(der));

  Check(SameContents(MustParse(AsSerialized(got)), got));
  Check(SameContents(MustParse(AsPem(got)), got));
  if (got.certs.size() + got.crls.size() == 1) {
    Check(SameContents(MustParse(got.certs.empty() ? got.crls[0] : got.certs[0]), got));
  }
  StoreFileContents encoded;
  const std::string p7 = AsPkcs7(got, &encoded);
  StoreFileContents back = MustParse(p7);
  std::sort(encoded.crls.begin(), encoded.crls.end());
  Check(std::is_sorted(back.crls.begin(), back.crls.end()));
  Check(SameContents(back, encoded));
  return 0;
}
