// Reader of the revocation store file (see store_file.h for the forms).
#include "platform/crypto/store_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/crypto/crypto_openssl.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/crypto/openssl_ptr.h"

namespace quelor::platform::ossl {

namespace {

// Reads certificates and CRLs from a store file and appends them as OpenSSL objects to a caller's
// stacks. ReadStoreFile checks the store and hands over to ReadObjects, which gets the DER
// encodings from LoadContents and decodes them under the caller's library context. LoadContents
// asks the cache first; on a miss it reads the file, lets ParseStoreFileBytes pick a parser by the
// leading bytes, and remembers the result if the file held still. The cache keeps plain DER
// instead of objects, so one entry can serve callers with different library contexts. The mutex
// guards the cache map.
constexpr uint32_t kSerializedMagic = 0x54524543;  // "CERT" read little-endian
constexpr uint32_t kElementCert = 0x20;
constexpr uint32_t kElementCrl = 0x21;
constexpr uint32_t kElementEnd = 0;

// Returns false so that a caller can set the error and leave in one statement.
bool Fail() {
  SetLastError(win32::kCryptEFileError);
  return false;
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: 43 45 52 54 gives 0x54524543.
uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// True when der is exactly one certificate (nothing before or after it).
bool IsWholeCert(std::string_view der) {
  // d2i_X509 moves p past what it decoded. A 900-byte certificate followed by one stray byte
  // leaves p one short of the end, and the test fails.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return x && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}
bool IsWholeCrl(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CrlPtr c(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  return c && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

// Encodes obj and appends the bytes to out. With a null buf the encoder allocates the buffer
// itself, so it must be freed with OpenSSL's own function, which the owning pointer does. obj
// stays the caller's.
template <typename T, typename Encode>
bool AppendDer(T* obj, Encode encode, std::vector<std::string>* out) {
  unsigned char* buf = nullptr;
  int len = encode(obj, &buf);
  if (len <= 0) return false;
  OpenSslMemoryPtr<unsigned char> owned(buf);
  out->emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  return true;
}

// A PKCS #7 SignedData (any signers ignored): its certificates and CRLs.
// Null when der is not a whole SignedData.
bool ParsePkcs7(std::string_view der, StoreFileContents* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OsslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return false;
  // d is a union, so the type has to be known to be SignedData before d.sign is read.
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return false;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  // The certificates field is optional. For a null stack sk_X509_num gives -1, so the loop does
  // not run; the CRL loop relies on the same.
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (!AppendDer(sk_X509_value(certs, i), i2d_X509, &out->certs)) return false;
  }
  STACK_OF(X509_CRL)* crls = p7->d.sign->crl;
  for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
    if (!AppendDer(sk_X509_CRL_value(crls, i), i2d_X509_CRL, &out->crls)) return false;
  }
  return true;
}

// All three forms begin with a SEQUENCE tag, so the tag cannot tell them apart and each decoder is
// tried in turn.
bool ParseDer(std::string_view der, StoreFileContents* out) {
  if (IsWholeCert(der)) {
    out->certs.emplace_back(der);
    return true;
  }
  if (IsWholeCrl(der)) {
    out->crls.emplace_back(der);
    return true;
  }
  return ParsePkcs7(der, out);
}

bool ParsePem(std::string_view text, StoreFileContents* out) {
  // The BIO reads text in place without copying it, so text must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  // The mark lets the errors raised while reading be dropped later without touching those queued
  // before. Each way out below this point pops it.
  ERR_set_mark();
  int blocks = 0;
  for (;;) {
    char* name_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &len) != 1) break;
    OpenSslMemoryPtr<char> name(name_raw), header(header_raw);
    OpenSslMemoryPtr<unsigned char> data(data_raw);
    // Skipped block types count too, so a file holding nothing but a private key block parses as
    // an empty store, while text without a complete block fails.
    ++blocks;
    std::string_view der(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(len));
    if (std::strcmp(name.get(), PEM_STRING_X509) == 0 || std::strcmp(name.get(), PEM_STRING_X509_OLD) == 0) {
      if (!IsWholeCert(der)) {
        ERR_pop_to_mark();
        return false;
      }
      out->certs.emplace_back(der);
    } else if (std::strcmp(name.get(), PEM_STRING_X509_CRL) == 0) {
      if (!IsWholeCrl(der)) {
        ERR_pop_to_mark();
        return false;
      }
      out->crls.emplace_back(der);
    } else if (std::strcmp(name.get(), PEM_STRING_PKCS7) == 0) {
      if (!ParsePkcs7(der, out)) {
        ERR_pop_to_mark();
        return false;
      }
    }
  }
  // The loop ends at the first read that finds no further block; that is the
  // end of the text only when the failure is "no start line".
  unsigned long err = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_pop_to_mark();
  return clean_end && blocks > 0;
}

bool ParseSerialized(std::string_view bytes, StoreFileContents* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  if (left < 8 || ReadLe32(p) != 0 || ReadLe32(p + 4) != kSerializedMagic) return false;
  p += 8;
  left -= 8;
  // Elements until the end element; a file that stops cleanly after an
  // element is read as ended there too.
  while (left > 0) {
    // An element header: id, encoding and length, four bytes each.
    if (left < 12) return false;
    uint32_t id = ReadLe32(p);
    uint32_t length = ReadLe32(p + 8);
    // Whatever follows the end element is ignored.
    if (id == kElementEnd) return true;
    p += 12;
    left -= 12;
    // left already excludes the 12-byte header, so this compares the value alone: a length of 5
    // with 4 bytes left is refused before a view past the buffer can be made.
    if (length > left) return false;
    std::string_view value(reinterpret_cast<const char*>(p), length);
    if (id == kElementCert) {
      if (!IsWholeCert(value)) return false;
      out->certs.emplace_back(value);
    } else if (id == kElementCrl) {
      if (!IsWholeCrl(value)) return false;
      out->crls.emplace_back(value);
    }
    // Elements with other ids also get here, having passed the length check, and are stepped over.
    p += length;
    left -= length;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Parsing goes into a local, so a failure halfway through leaves out as it was.
bool ParseStoreFileBytes(std::string_view bytes, StoreFileContents* out) {
  StoreFileContents parsed;
  bool ok;
  if (bytes.empty()) {
    ok = true;
  } else if (StartsWith(bytes, std::string_view("\0\0\0\0CERT", 8))) {
    // The prefix is built with an explicit length of 8 because it starts with zero bytes, at which
    // a plain C string would end.
    ok = ParseSerialized(bytes, &parsed);
  } else if (static_cast<unsigned char>(bytes[0]) == 0x30) {
    // 0x30, a DER SEQUENCE tag: every certificate and CRL starts with one.
    ok = ParseDer(bytes, &parsed);
  } else if (bytes.find("-----BEGIN ") != std::string_view::npos) {
    // The marker may stand anywhere, so explanatory text ahead of the first block is accepted.
    ok = ParsePem(bytes, &parsed);
  } else {
    ok = false;
  }
  if (!ok) return Fail();
  *out = std::move(parsed);
  return true;
}

// --- StoreFileReader ---------------------------------------------------------

namespace {
constexpr size_t kMaxCachedFiles = 16;
}  // namespace

// Null means unknown path or changed file. An outdated entry is left in place until Remember
// overwrites it.
std::shared_ptr<const StoreFileContents> StoreFileReader::Lookup(const std::string& path,
                                                                 const FileSystem::Identity& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.find(path);
  if (it == cache_.end() || !(it->second.identity == id)) return nullptr;
  return it->second.contents;
}

void StoreFileReader::Remember(const std::string& path, const FileSystem::Identity& id,
                               std::shared_ptr<const StoreFileContents> contents) {
  std::lock_guard<std::mutex> lock(mu_);
  // A 17th path empties the whole cache instead of evicting one entry; refreshing a known path
  // does not. Contents already handed out survive through their shared pointers.
  if (cache_.size() >= kMaxCachedFiles && cache_.find(path) == cache_.end()) cache_.clear();
  cache_[path] = CachedFile{id, std::move(contents)};
}

// The parsed contents of the file at path, from the cache when the file has
// not changed since it was parsed.
std::shared_ptr<const StoreFileContents> StoreFileReader::LoadContents(const std::string& path) {
  FileSystem::Identity before;
  if (!files_->GetIdentity(path, &before)) return nullptr;
  // A hit returns before the file is opened or its kind is looked at.
  if (auto hit = Lookup(path, before)) return hit;
  // Only a regular file is read: a FIFO or device would block or never end.
  if (files_->Kind(path) != FileKind::kFile) {
    SetLastError(win32::kAccessDenied);
    return nullptr;
  }
  std::string bytes;
  if (!files_->ReadAll(path, &bytes)) return nullptr;
  auto contents = std::make_shared<StoreFileContents>();
  if (!ParseStoreFileBytes(bytes, contents.get())) return nullptr;
  // Cache only when the file did not change while it was read.
  FileSystem::Identity after;
  // The size is compared as well: if the identity says 1000 bytes but 990 were read, the contents
  // are still returned but not cached.
  if (files_->GetIdentity(path, &after) && after == before && after.size == bytes.size()) {
    Remember(path, before, contents);
  }
  return contents;
}

bool ReadStoreFile(const std::string& path, CertStore* store) {
  if (store == nullptr || store->ctx == nullptr || store->ctx->env == nullptr || store->certs == nullptr ||
      store->crls == nullptr) {
    SetLastError(win32::kInvalidParameter);
    return false;
  }
  return store->ctx->env->store_files.ReadObjects(path, store->ctx->libctx, store->certs, store->crls);
}

bool StoreFileReader::ReadObjects(const std::string& path, OSSL_LIB_CTX* libctx, STACK_OF(X509)* out_certs,
                                  STACK_OF(X509_CRL)* out_crls) {
  if (out_certs == nullptr || out_crls == nullptr) {
    SetLastError(win32::kInvalidParameter);
    return false;
  }
  std::shared_ptr<const StoreFileContents> contents = LoadContents(path);
  if (!contents) return false;

  // Objects are made under the caller's library context.
  std::vector<X509Ptr> certs;
  std::vector<CrlPtr> crls;
  for (const std::string& der : contents->certs) {
    // The empty object carries libctx, and d2i_X509 fills it in place; letting d2i allocate would
    // tie the object to the default context.
    X509Ptr x(X509_new_ex(libctx, nullptr));
    X509* raw = x.get();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (!raw || d2i_X509(&raw, &p, static_cast<long>(der.size())) == nullptr) {
      x.release();  // d2i frees a reused object on failure
      return Fail();
    }
    certs.push_back(std::move(x));
  }
  for (const std::string& der : contents->crls) {
    CrlPtr c(X509_CRL_new_ex(libctx, nullptr));
    X509_CRL* raw = c.get();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (!raw || d2i_X509_CRL(&raw, &p, static_cast<long>(der.size())) == nullptr) {
      c.release();
      return Fail();
    }
    crls.push_back(std::move(c));
  }
  for (auto& x : certs) {
    if (!sk_X509_push(out_certs, x.get())) {
      SetLastError(win32::kNotEnoughMemory);
      return false;
    }
    // The stack now owns the reference, so the pointer gives it up. Had the push failed, the
    // pointer would still free the object.
    x.release();
  }
  for (auto& c : crls) {
    if (!sk_X509_CRL_push(out_crls, c.get())) {
      SetLastError(win32::kNotEnoughMemory);
      return false;
    }
    c.release();
  }
  return true;
}

}  // namespace quelor::platform::ossl
