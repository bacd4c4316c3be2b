// Reader of the revocation store file (see store_file.h for the forms).
#include "platform/openssl/store_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/openssl/cert_hash.h"
#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/openssl/pem_blocks.h"
#include "platform/os/files.h"

namespace quelor::platform::ossl {

namespace {

constexpr uint32_t kSerializedMagic = 0x54524543;  // "CERT" read little-endian
constexpr uint32_t kElementCert = 0x20;
constexpr uint32_t kElementCrl = 0x21;
constexpr uint32_t kElementEnd = 0;

Failure<StoreFileFailure> Malformed(std::string detail) {
  return Fail(StoreFileFailure::kMalformed, std::move(detail));
}

uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// True when der is exactly one certificate (nothing before or after it).
bool IsWholeCert(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return x && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}
bool IsWholeCrl(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CrlPtr c(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  return c && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

template <typename T, typename Encode>
StoreFileStatus AppendDer(T* obj, Encode encode, std::vector<std::string>* out) {
  unsigned char* buf = nullptr;
  int len = encode(obj, &buf);
  if (len <= 0) return Malformed("an object of the PKCS #7 cannot be encoded again");
  OpenSslMemoryPtr<unsigned char> owned(buf);
  out->emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  return {};
}

// Appends the certificates and CRLs of a PKCS #7 SignedData (any signers
// ignored) to out; kMalformed when der is not a whole SignedData.
StoreFileStatus AppendPkcs7(std::string_view der, StoreFileContents* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OsslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Malformed("no whole PKCS #7");
  }
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return Malformed("a PKCS #7 that is no SignedData");
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (StoreFileStatus put = AppendDer(sk_X509_value(certs, i), i2d_X509, &out->certs); !put) return put;
  }
  STACK_OF(X509_CRL)* crls = p7->d.sign->crl;
  for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
    if (StoreFileStatus put = AppendDer(sk_X509_CRL_value(crls, i), i2d_X509_CRL, &out->crls); !put) return put;
  }
  return {};
}

StoreFileResult<StoreFileContents> ParseDer(std::string_view der) {
  StoreFileContents out;
  if (IsWholeCert(der)) {
    out.certs.emplace_back(der);
  } else if (IsWholeCrl(der)) {
    out.crls.emplace_back(der);
  } else if (StoreFileStatus p7 = AppendPkcs7(der, &out); !p7) {
    return p7.failure();
  }
  return out;
}

StoreFileResult<StoreFileContents> ParsePem(std::string_view text) {
  PemBlocks read = ReadPemBlocks(text);
  StoreFileContents out;
  for (PemBlock& block : read.blocks) {
    if (block.type == PEM_STRING_X509 || block.type == PEM_STRING_X509_OLD) {
      if (!IsWholeCert(block.der)) return Malformed("a " + block.type + " block that is no certificate");
      out.certs.push_back(std::move(block.der));
    } else if (block.type == PEM_STRING_X509_CRL) {
      if (!IsWholeCrl(block.der)) return Malformed("an X509 CRL block that is no CRL");
      out.crls.push_back(std::move(block.der));
    } else if (block.type == PEM_STRING_PKCS7) {
      if (StoreFileStatus p7 = AppendPkcs7(block.der, &out); !p7) return p7.failure();
    }
  }
  // Reading ends at the first block it cannot read; that is the end of the
  // text only when no further block begins.
  if (!read.end) return Malformed("a PEM block that cannot be read (" + read.end.detail() + ")");
  if (read.blocks.empty()) return Malformed("PEM text without a block");
  return out;
}

StoreFileResult<StoreFileContents> ParseSerialized(std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  if (left < 8 || ReadLe32(p) != 0 || ReadLe32(p + 4) != kSerializedMagic) {
    return Malformed("no serialized store of version 0");
  }
  p += 8;
  left -= 8;
  StoreFileContents out;
  // Elements until the end element; a file that stops cleanly after an
  // element is read as ended there too.
  while (left > 0) {
    // An element header: id, encoding and length, four bytes each.
    if (left < 12) return Malformed("a serialized element header cut short");
    uint32_t id = ReadLe32(p);
    uint32_t length = ReadLe32(p + 8);
    if (id == kElementEnd) return out;
    p += 12;
    left -= 12;
    if (length > left) return Malformed("a serialized element longer than the file");
    std::string_view value(reinterpret_cast<const char*>(p), length);
    if (id == kElementCert) {
      if (!IsWholeCert(value)) return Malformed("a serialized certificate element that is no certificate");
      out.certs.emplace_back(value);
    } else if (id == kElementCrl) {
      if (!IsWholeCrl(value)) return Malformed("a serialized CRL element that is no CRL");
      out.crls.emplace_back(value);
    }
    p += length;
    left -= length;
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

StoreFileResult<StoreFileContents> ParseStoreFileBytes(std::string_view bytes) {
  // What the checks of the objects put on the error queue is taken off again.
  ErrorQueueScope quiet;
  if (bytes.empty()) return StoreFileContents{};
  if (StartsWith(bytes, std::string_view("\0\0\0\0CERT", 8))) return ParseSerialized(bytes);
  // 0x30, a DER SEQUENCE tag: every certificate and CRL starts with one.
  if (static_cast<unsigned char>(bytes[0]) == 0x30) return ParseDer(bytes);
  if (bytes.find("-----BEGIN ") != std::string_view::npos) return ParsePem(bytes);
  return Malformed("in none of the store-file forms");
}

// --- StoreFileReader ---------------------------------------------------------

namespace {
constexpr size_t kMaxCachedFiles = 16;
}  // namespace

std::optional<StoreFileReader::Loaded> StoreFileReader::Lookup(const std::string& path,
                                                               const FileSystem::Identity& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.find(path);
  if (it == cache_.end() || !(it->second.identity == id)) return std::nullopt;
  return it->second.loaded;
}

void StoreFileReader::Remember(const std::string& path, const FileSystem::Identity& id, Loaded loaded,
                               const std::string& log_line) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.find(path);
  // Readers that met the same file at once log it once.
  const bool known = it != cache_.end() && it->second.identity == id && !it->second.loaded == !loaded &&
                     (loaded || it->second.loaded.reason() == loaded.reason());
  if (!log_line.empty() && !known && log_) log_(log_line);
  if (cache_.size() >= kMaxCachedFiles && it == cache_.end()) cache_.clear();
  cache_.insert_or_assign(path, CachedFile{id, std::move(loaded)});
}

// The parsed contents of the file at path, or why it gives none, from the
// cache when the file has not changed since it was read. A file system call
// that fails leaves its last error for the caller (kUnreadable).
StoreFileReader::Loaded StoreFileReader::LoadContents(const std::string& path) {
  FileKind kind;
  FileSystem::Identity before;
  // Only a regular file is read: a FIFO or device would block or never end,
  // and the open itself never waits on one.
  std::unique_ptr<ReadableFile> file = files_->OpenRegularFile(path, FileSystem::Links::kFollow, &kind, &before);
  if (!file) {
    if (kind == FileKind::kDirectory || kind == FileKind::kOther) {
      return Fail(StoreFileFailure::kNotRegularFile, path);
    }
    return Fail(StoreFileFailure::kUnreadable, path);
  }
  if (std::optional<Loaded> hit = Lookup(path, before)) return *std::move(hit);
  if (before.size > max_bytes_) {
    Loaded refused = Fail(StoreFileFailure::kTooLarge, path + " is larger than " + std::to_string(max_bytes_) +
                                                           " bytes");
    Remember(path, before, refused,
             "Revocation store file " + path + ": " + std::to_string(before.size) +
                 " bytes, more than the bound of " + std::to_string(max_bytes_) +
                 " bytes (QUELOR_MAX_REVOCATION_STORE_BYTES); it is not read and gives no certificates or CRLs");
    return refused;
  }
  // One byte past the bound tells that the file grew past it meanwhile.
  std::string bytes;
  bytes.reserve(static_cast<size_t>(before.size));
  char buf[65536];
  while (bytes.size() <= max_bytes_) {
    const int64_t got =
        file->Read(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, max_bytes_ + 1 - bytes.size())));
    if (got < 0) return Fail(StoreFileFailure::kUnreadable, path);
    if (got == 0) break;
    bytes.append(buf, static_cast<size_t>(got));
  }
  if (bytes.size() > max_bytes_) {
    return Fail(StoreFileFailure::kTooLarge, path + " grew past " + std::to_string(max_bytes_) + " bytes");
  }
  file.reset();
  StoreFileResult<StoreFileContents> parsed = ParseStoreFileBytes(bytes);
  Loaded loaded = parsed ? Loaded(std::make_shared<const StoreFileContents>(std::move(parsed).value()))
                         : Loaded(parsed.failure());
  // Kept only when the file did not change while it was read.
  FileSystem::Identity after;
  if (files_->GetIdentity(path, &after) && after == before && after.size == bytes.size()) {
    Remember(path, before, loaded);
  }
  return loaded;
}

StoreFileStatus StoreFileReader::ReadObjects(const std::string& path, OSSL_LIB_CTX* libctx,
                                             StoreObjectCache* parsed, STACK_OF(X509)* out_certs,
                                             STACK_OF(X509_CRL)* out_crls) {
  if (out_certs == nullptr || out_crls == nullptr) return Fail(StoreFileFailure::kInvalidArgument);
  StoreFileResult<std::shared_ptr<const StoreFileContents>> contents = LoadContents(path);
  if (!contents) return contents.failure();
  // Another context's objects are never handed out: a cache that is not
  // libctx's is passed over, and the objects are made for this call alone.
  if (parsed != nullptr && parsed->libctx() == libctx) return parsed->Append(*contents, out_certs, out_crls);
  StoreObjectCache once(libctx, nullptr, 0);
  return once.Append(*contents, out_certs, out_crls);
}

// --- StoreObjectCache --------------------------------------------------------

// The objects of one contents, made under the cache's context. Read only
// once it is published; freed with its last holder (the cache, or an Append
// that is handing its objects out).
struct StoreObjectCache::Parsed {
  Parsed() = default;
  ~Parsed() {
    for (X509* x : certs) X509_free(x);
    for (X509_CRL* c : crls) X509_CRL_free(c);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  std::shared_ptr<const StoreFileContents> contents;  // the key, held
  std::vector<X509*> certs;                           // one reference each
  std::vector<X509_CRL*> crls;
};

namespace {

// contents' objects made under libctx and brought into the state in which
// concurrent readers change nothing of them (see store_file.h); kMalformed
// when one does not parse.
template <typename Parsed>
StoreFileResult<std::shared_ptr<Parsed>> ParseObjects(const std::shared_ptr<const StoreFileContents>& contents,
                                                      OSSL_LIB_CTX* libctx) {
  // What decoding and settling put on the error queue is taken off again.
  ErrorQueueScope quiet;
  auto parsed = std::make_shared<Parsed>();
  parsed->contents = contents;
  parsed->certs.reserve(contents->certs.size());
  parsed->crls.reserve(contents->crls.size());
  const EvpMdPtr sha256(contents->certs.empty() ? nullptr : EVP_MD_fetch(libctx, "SHA256", nullptr));
  for (const std::string& der : contents->certs) {
    X509* x = X509_new_ex(libctx, nullptr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (x == nullptr || d2i_X509(&x, &p, static_cast<long>(der.size())) == nullptr) {
      // d2i frees a reused object on failure
      return Fail(StoreFileFailure::kMalformed, "a certificate does not parse under the library context");
    }
    parsed->certs.push_back(x);
    // Caches the extensions (key usage, key ids, constraints) now, and
    // stores the certificate's SHA-256, by which the chain engine and the
    // revocation service name it (cert_hash.h).
    X509_check_purpose(x, -1, 0);
    KeepCertSha256(x, sha256.get());
  }
  for (const std::string& der : contents->crls) {
    X509_CRL* c = X509_CRL_new_ex(libctx, nullptr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (c == nullptr || d2i_X509_CRL(&c, &p, static_cast<long>(der.size())) == nullptr) {
      return Fail(StoreFileFailure::kMalformed, "a CRL does not parse under the library context");
    }
    parsed->crls.push_back(c);
    // A first lookup sorts the revoked list by serial; the encoding the
    // signature covers is kept as it was read.
    OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free> zero(ASN1_INTEGER_new());
    X509_REVOKED* entry = nullptr;
    if (zero) X509_CRL_get0_by_serial(c, &entry, zero.get());
  }
  return parsed;
}

}  // namespace

StoreObjectCache::StoreObjectCache(OSSL_LIB_CTX* libctx, StoreObjectCounts* counts, size_t capacity)
    : libctx_(libctx), counts_(counts), capacity_(capacity) {
  if (counts_ != nullptr) generation_ = counts_->generation.load();
}

StoreObjectCache::~StoreObjectCache() = default;

void StoreObjectCache::TakeStaleLocked(std::list<std::shared_ptr<const Parsed>>* out) {
  if (counts_ == nullptr) return;
  uint64_t now = counts_->generation.load();
  if (now == generation_) return;
  generation_ = now;
  out->splice(out->end(), entries_);
}

std::shared_ptr<const StoreObjectCache::Parsed> StoreObjectCache::Find(const StoreFileContents* contents) {
  std::list<std::shared_ptr<const Parsed>> stale;  // freed after the lock is let go
  std::shared_ptr<const Parsed> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    TakeStaleLocked(&stale);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((*it)->contents.get() == contents) {
        entries_.splice(entries_.begin(), entries_, it);
        found = *it;
        break;
      }
    }
  }
  if (counts_ != nullptr) ++(found ? counts_->hits : counts_->misses);
  return found;
}

std::shared_ptr<const StoreObjectCache::Parsed> StoreObjectCache::Keep(std::shared_ptr<const Parsed> parsed) {
  std::list<std::shared_ptr<const Parsed>> dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(mu_);
  TakeStaleLocked(&dropped);
  // Another caller may have parsed the same contents meanwhile: everyone
  // gets the objects kept first.
  for (const auto& kept : entries_) {
    if (kept->contents == parsed->contents) {
      dropped.push_back(std::move(parsed));
      return kept;
    }
  }
  entries_.push_front(parsed);
  while (entries_.size() > capacity_) {
    dropped.push_back(std::move(entries_.back()));
    entries_.pop_back();
  }
  return parsed;
}

StoreFileStatus StoreObjectCache::Append(const std::shared_ptr<const StoreFileContents>& contents,
                                         STACK_OF(X509)* out_certs, STACK_OF(X509_CRL)* out_crls) {
  if (!contents || out_certs == nullptr || out_crls == nullptr) return Fail(StoreFileFailure::kInvalidArgument);
  std::shared_ptr<const Parsed> parsed = capacity_ > 0 ? Find(contents.get()) : nullptr;
  if (!parsed) {
    StoreFileResult<std::shared_ptr<Parsed>> made = ParseObjects<Parsed>(contents, libctx_);
    if (!made) return made.failure();
    parsed = capacity_ > 0 ? Keep(std::move(made).value()) : std::move(made).value();
  }
  // Both stacks make room first (reserve takes the number of pushes to
  // come), so that nothing is appended when one cannot grow.
  ErrorQueueScope quiet;
  if (!sk_X509_reserve(out_certs, static_cast<int>(parsed->certs.size())) ||
      !sk_X509_CRL_reserve(out_crls, static_cast<int>(parsed->crls.size()))) {
    return Fail(StoreFileFailure::kNoMemory);
  }
  for (X509* x : parsed->certs) {
    X509_up_ref(x);
    sk_X509_push(out_certs, x);
  }
  for (X509_CRL* c : parsed->crls) {
    X509_CRL_up_ref(c);
    sk_X509_CRL_push(out_crls, c);
  }
  return {};
}

void StoreObjectCache::Clear() {
  std::list<std::shared_ptr<const Parsed>> dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(entries_);
}

size_t StoreObjectCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace quelor::platform::ossl
