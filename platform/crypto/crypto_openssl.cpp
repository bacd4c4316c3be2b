// The OpenSSL CryptoApi: provider contexts, hashing, signed messages and
// certificate stores. Revocation and chains live in revocation.cpp and
// chain_engine.cpp.
#include "platform/crypto/crypto_openssl.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cmserr.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/crypto/failure_codes.h"
#include "platform/crypto/libctx_pool.h"
#include "platform/openssl/cms_walk.h"
#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/crypto/weak_crypto.h"

namespace quelor::platform::ossl {
namespace {

constexpr char kProviderName[] = "Quelor OpenSSL Provider";
constexpr char kContainerName[] = "MY";

// CryptAcquireContext flags this provider knows.
constexpr DWORD kCryptVerifyContext = 0xF0000000;
constexpr DWORD kCryptDeleteKeyset = 0x10;
constexpr DWORD kCryptMachineKeyset = 0x20;
constexpr DWORD kCryptSilent = 0x40;
constexpr DWORD kCryptDefaultContainerOptional = 0x80;
constexpr DWORD kKnownAcquireFlags = kCryptVerifyContext | CRYPT_NEWKEYSET | kCryptDeleteKeyset | kCryptMachineKeyset |
                                     kCryptSilent | kCryptDefaultContainerOptional;
constexpr DWORD kCmsgSigned = 2;
constexpr DWORD kSha256Size = 32;

BOOL Fail(uint32_t code) {
  SetLastError(code);
  return 0;
}

// Size-query convention: null data asks for the size; a short buffer fails
// with kMoreData; either way *size ends as the size needed.
BOOL CopyOut(const void* src, DWORD needed, void* data, DWORD* size) {
  if (!size) return Fail(win32::kInvalidParameter);
  if (!data) {
    *size = needed;
    return 1;
  }
  if (*size < needed) {
    *size = needed;
    return Fail(win32::kMoreData);
  }
  if (needed) std::memcpy(data, src, needed);
  *size = needed;
  return 1;
}

// A provider context of one API. Acquiring one makes nothing heavy: its
// library context is borrowed from the owner's pool by the first crypto call
// that needs it (Bind) and given back by the release, so a session that
// holds a provider context without verifying anything holds no library
// context.
//
// While the thread that uses it blocks on the network (StepAsideWhileWaiting
// below), its library context is away: it stays bound, but its place in the
// pool is given back. Every change of away, and the pool's count of places
// that goes with it, is made under mu, so a release on another thread meets
// either a place taken or one given back, never half of each.
struct Provider {
  const OpenSslCryptoApi* owner = nullptr;
  LibContextPool* pool = nullptr;  // the owner's; outlives the provider context
  std::mutex mu;
  LibContextPtr ctx;      // guarded by mu; null until bound
  bool released = false;  // guarded by mu; set by the release
  bool away = false;      // guarded by mu; ctx's place given back for a network wait

  // Gives ctx's place back, when it is bound and holds one.
  void StepAway() {
    std::lock_guard<std::mutex> lock(mu);
    if (!ctx || away) return;
    pool->StepAway();
    away = true;
  }
  // Takes a place again for ctx, when it is away; never waits.
  void StepBack() {
    std::lock_guard<std::mutex> lock(mu);
    if (!away) return;
    pool->StepBack();
    away = false;
  }

  LibContextPtr Bound() {
    std::lock_guard<std::mutex> lock(mu);
    return ctx;
  }
  bool Released() {
    std::lock_guard<std::mutex> lock(mu);
    return released;
  }
};

struct Hash {
  LibContextPtr ctx;
  EvpMdCtxPtr md;  // freed before ctx
  bool finished = false;
  BYTE value[kSha256Size] = {};
};

// Live certificate contexts, by context and by the address of their
// CERT_INFO (so that a CERT_INFO handed back can lead to its certificate).
class CertRegistry {
 public:
  CertContextImpl* Add(std::unique_ptr<CertContextImpl> c) {
    std::lock_guard<std::mutex> lock(mu_);
    CertContextImpl* p = c.get();
    by_info_.emplace(&p->info, p);
    by_context_.emplace(p, std::move(c));
    return p;
  }
  std::unique_ptr<CertContextImpl> Remove(const CERT_CONTEXT* c) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_context_.find(c);
    if (it == by_context_.end()) return nullptr;
    std::unique_ptr<CertContextImpl> owned = std::move(it->second);
    by_info_.erase(&owned->info);
    by_context_.erase(it);
    return owned;
  }
  // The certificate of a live context whose CERT_INFO is info, with a new
  // reference; null when info belongs to no live context.
  X509* CertOfInfo(const CERT_INFO* info) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_info_.find(info);
    if (it == by_info_.end()) return nullptr;
    X509_up_ref(it->second->x509);
    return it->second->x509;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const CERT_CONTEXT*, std::unique_ptr<CertContextImpl>> by_context_;
  std::unordered_map<const CERT_INFO*, CertContextImpl*> by_info_;
};

// The provider contexts the calling thread holds, newest last, of any API.
// An entry whose provider context was released on another thread (or whose
// API is gone) has expired.
thread_local std::vector<std::weak_ptr<Provider>> t_held;

// Whether the calling thread holds a provider context, of any API, that has
// its library context bound.
bool ThreadHoldsLibContext() {
  for (const std::weak_ptr<Provider>& w : t_held) {
    std::shared_ptr<Provider> p = w.lock();
    if (p && p->Bound()) return true;
  }
  return false;
}

// The revocation service's hook (revocation.h, Options::blocking_wait):
// while a thread blocks on the network, every library context it holds, of
// any API, is away from its pool, since the thread uses none of them until
// the wait ends; then each takes its place again without waiting. A thread
// that holds none (the refresher's) changes nothing. next, when set, is told
// as well.
class StepAsideWhileWaiting final : public revocation::BlockingWaitHook {
 public:
  explicit StepAsideWhileWaiting(std::shared_ptr<revocation::BlockingWaitHook> next) : next_(std::move(next)) {}

  void BlockingWaitBegins() override {
    for (const std::weak_ptr<Provider>& w : t_held) {
      if (std::shared_ptr<Provider> p = w.lock()) p->StepAway();
    }
    if (next_) next_->BlockingWaitBegins();
  }
  void BlockingWaitEnds() override {
    if (next_) next_->BlockingWaitEnds();
    for (const std::weak_ptr<Provider>& w : t_held) {
      if (std::shared_ptr<Provider> p = w.lock()) p->StepBack();
    }
  }

 private:
  const std::shared_ptr<revocation::BlockingWaitHook> next_;
};

// The library context of p, borrowed from pool by the first call. A thread
// that already holds a bound context does not wait for this one (it may get
// one beyond the pool's bound): the holders it would wait for could be
// waiting for it, and it gives both back when its run ends. Null with the
// last error set when no context can be made (the code of the pool's
// failure), or when p was released meanwhile. No lock is held while the pool
// is waited for.
LibContextPtr Bind(Provider& p, LibContextPool& pool) {
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.ctx) return p.ctx;
    if (p.released) {
      SetLastError(win32::kNteBadUid);
      return nullptr;
    }
  }
  LibContextResult borrowed = pool.Borrow(!ThreadHoldsLibContext());
  if (!borrowed) {
    SetLastError(LibContextErrorCode(borrowed.reason()));
    return nullptr;
  }
  LibContextPtr ctx = std::move(borrowed).value();
  LibContextPtr bound, spare;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.ctx && !p.released) {
      p.ctx = ctx;
    } else {
      spare = std::move(ctx);  // bound by another thread, or released, meanwhile
    }
    bound = p.ctx;
  }
  if (spare) pool.Return(std::move(spare));
  if (!bound) SetLastError(win32::kNteBadUid);
  return bound;
}

// --- DER helpers (the encoding is OpenSSL's; only the header is skipped) ---

// The content octets of a DER value: what follows its tag and length.
std::vector<BYTE> ContentOctets(const std::vector<BYTE>& der) {
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
  // 0x80 is ASN1_get_object's error bit.
  if (r & 0x80) return {};
  size_t off = static_cast<size_t>(p - der.data());
  if (off + static_cast<size_t>(len) > der.size()) return {};
  return std::vector<BYTE>(p, p + len);
}

std::vector<BYTE> IntegerContent(const ASN1_INTEGER* v) {
  if (!v) return {};
  int n = i2d_ASN1_INTEGER(v, nullptr);
  if (n <= 0) return {};
  std::vector<BYTE> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_ASN1_INTEGER(v, &p);
  return ContentOctets(der);
}

std::vector<BYTE> NameDer(const X509_NAME* name) {
  if (!name) return {};
  int n = i2d_X509_NAME(name, nullptr);
  if (n <= 0) return {};
  std::vector<BYTE> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509_NAME(name, &p);
  return der;
}

X509NamePtr ParseName(const CERT_NAME_BLOB& blob) {
  if (!blob.pbData || blob.cbData == 0) return nullptr;
  const unsigned char* p = blob.pbData;
  return X509NamePtr(d2i_X509_NAME(nullptr, &p, static_cast<long>(blob.cbData)));
}

bool BlobEquals(const CRYPT_DATA_BLOB& blob, const unsigned char* data, size_t len) {
  if (blob.cbData != len) return false;
  return len == 0 || (blob.pbData && std::memcmp(blob.pbData, data, len) == 0);
}
bool BlobEquals(const CRYPT_DATA_BLOB& blob, const std::vector<BYTE>& v) {
  return BlobEquals(blob, v.data(), v.size());
}

// The name a CERT_INFO's blob holds, compared with OpenSSL's names as
// X509_NAME_cmp compares one with the blob parsed (ParseName): equal when
// the comparison gives 0; a blob that is empty or does not parse equals no
// name. Parsing a name costs more than the rest of a signer lookup (OpenSSL
// builds its canonical form), so the blob is parsed only when a name's own
// encoding (X509_NAME_get0_der: the bytes it was decoded from) is not
// byte for byte the blob, and then once: the same bytes parse to the same
// name, which compares equal. Not thread-safe; blob must outlive it.
class BlobName {
 public:
  explicit BlobName(const CERT_NAME_BLOB& blob) : blob_(blob) {}

  bool Equals(const X509_NAME* name) {
    if (!name || !blob_.pbData || blob_.cbData == 0) return false;
    const unsigned char* der = nullptr;
    size_t der_len = 0;
    if (X509_NAME_get0_der(name, &der, &der_len) == 1 && BlobEquals(blob_, der, der_len)) return true;
    if (!parsed_) {
      parsed_name_ = ParseName(blob_);
      parsed_ = true;
    }
    return parsed_name_ && X509_NAME_cmp(name, parsed_name_.get()) == 0;
  }

 private:
  const CERT_NAME_BLOB& blob_;
  bool parsed_ = false;
  X509NamePtr parsed_name_;
};

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

FILETIME AsnTimeToFileTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || !ASN1_TIME_to_tm(t, &tm)) return FILETIME{};
  int64_t secs = static_cast<int64_t>(timegm(&tm));
  if (secs < -kSecondsFrom1601To1970) return FILETIME{};
  return U64ToFileTime(static_cast<uint64_t>(secs + kSecondsFrom1601To1970) * 10000000ULL);
}

FILETIME FileTimeNow() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  return U64ToFileTime(kUnixEpochAsFileTime + static_cast<uint64_t>(ticks));
}

// --- Certificate identity --------------------------------------------------

// Whether x is the certificate that id names: by issuer and serial when id
// has an issuer (id_issuer: id.Issuer's; the serial, cheaper, first), else
// by subject key identifier.
bool CertMatches(X509* x, const CERT_INFO& id, BlobName& id_issuer) {
  if (id.Issuer.cbData) {
    return BlobEquals(id.SerialNumber, IntegerContent(X509_get0_serialNumber(x))) &&
           id_issuer.Equals(X509_get_issuer_name(x));
  }
  if (id.SubjectKeyId.cbData) {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    return ski && BlobEquals(id.SubjectKeyId, ASN1_STRING_get0_data(ski), static_cast<size_t>(ASN1_STRING_length(ski)));
  }
  return false;
}

// Whether signer si is the one that id names, by the kind of identifier the
// signer uses: issuer and serial (id_issuer: id.Issuer's; the serial,
// cheaper, first), or subject key identifier.
bool SignerMatches(CMS_SignerInfo* si, const CERT_INFO& id, BlobName& id_issuer) {
  ASN1_OCTET_STRING* keyid = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (!CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial)) return false;
  if (keyid) {
    return id.SubjectKeyId.cbData &&
           BlobEquals(id.SubjectKeyId, ASN1_STRING_get0_data(keyid), static_cast<size_t>(ASN1_STRING_length(keyid)));
  }
  if (!issuer || !serial) return false;
  return BlobEquals(id.SerialNumber, IntegerContent(serial)) && id_issuer.Equals(issuer);
}

// The code for bytes that do not decode as a message.
uint32_t DecodeFailureCode(const BYTE* data, size_t len) {
  if (len == 0) return win32::kCryptEAsn1Eod;
  // A signed message starts with a DER SEQUENCE tag (0x30).
  if (data[0] != 0x30) return win32::kCryptEAsn1BadTag;
  uint32_t code = win32::kCryptEAsn1Corrupt;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    if (ERR_GET_LIB(e) != ERR_LIB_ASN1) continue;
    int reason = ERR_GET_REASON(e);
    if (reason == ASN1_R_TOO_LONG || reason == ASN1_R_HEADER_TOO_LONG || reason == ASN1_R_NOT_ENOUGH_DATA) {
      return win32::kCryptEAsn1Eod;
    }
    if (reason == ASN1_R_WRONG_TAG) code = win32::kCryptEAsn1BadTag;
  }
  return code;
}

bool HasReason(int lib, int reason) {
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    if (ERR_GET_LIB(e) == lib && ERR_GET_REASON(e) == reason) return true;
  }
  return false;
}

CryptMsg* LiveMessage(LiveObjects<CryptMsg>& messages, HCRYPTMSG h) {
  if (!h || !messages.Contains(h)) {
    SetLastError(win32::kInvalidHandle);
    return nullptr;
  }
  return h;
}

// A decoded message, or null with the last error set.
CryptMsg* DecodedMessage(LiveObjects<CryptMsg>& messages, HCRYPTMSG h) {
  CryptMsg* msg = LiveMessage(messages, h);
  if (msg && !msg->cms) {
    SetLastError(msg->failed ? win32::kCryptEBadMsg : win32::kCryptEStreamMsgNotReady);
    return nullptr;
  }
  return msg;
}

BOOL SignerCertInfo(CryptMsg* msg, DWORD index, void* data, DWORD* size) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(msg->cms);
  if (!signers || index >= static_cast<DWORD>(sk_CMS_SignerInfo_num(signers))) {
    return Fail(win32::kCryptEInvalidIndex);
  }
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, static_cast<int>(index));
  ASN1_OCTET_STRING* keyid = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (!CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial)) return Fail(win32::kCryptEBadMsg);

  std::vector<BYTE> serial_bytes = IntegerContent(serial);
  std::vector<BYTE> issuer_bytes = NameDer(issuer);
  std::vector<BYTE> keyid_bytes;
  if (keyid) keyid_bytes.assign(ASN1_STRING_get0_data(keyid), ASN1_STRING_get0_data(keyid) + ASN1_STRING_length(keyid));

  size_t total = sizeof(CERT_INFO) + serial_bytes.size() + issuer_bytes.size() + keyid_bytes.size();
  DWORD needed = static_cast<DWORD>(total);
  if (!size) return Fail(win32::kInvalidParameter);
  if (!data) {
    *size = needed;
    return 1;
  }
  if (*size < needed) {
    *size = needed;
    return Fail(win32::kMoreData);
  }
  // The record first, then the bytes its blobs point to, in the same buffer.
  BYTE* out = static_cast<BYTE*>(data);
  BYTE* tail = out + sizeof(CERT_INFO);
  CERT_INFO info;
  auto place = [&tail](CRYPT_DATA_BLOB& blob, const std::vector<BYTE>& bytes) {
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = bytes.empty() ? nullptr : tail;
    if (!bytes.empty()) std::memcpy(tail, bytes.data(), bytes.size());
    tail += bytes.size();
  };
  place(info.SerialNumber, serial_bytes);
  place(info.Issuer, issuer_bytes);
  place(info.SubjectKeyId, keyid_bytes);
  std::memcpy(out, &info, sizeof info);
  *size = needed;
  return 1;
}

// --- Decoding a message with its certificates kept parsed ----------------

using CmsPtr = OsslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

// A header of der[pos, limit) that the decode with kept certificates may
// rewrite: constructed, of the given class and tag, with a definite length
// in its shortest form, the element ending within limit.
struct PlainHeader {
  size_t header = 0;    // the header's length
  size_t contents = 0;  // the contents' length
  size_t end() const { return header + contents; }
};
std::optional<PlainHeader> ReadPlainHeader(const unsigned char* der, size_t pos, size_t limit, int cls, int tag) {
  if (pos >= limit || limit - pos > static_cast<size_t>(std::numeric_limits<long>::max())) return std::nullopt;
  const unsigned char* p = der + pos;
  long length = 0;
  int got_tag = 0, got_cls = 0;
  const int r = ASN1_get_object(&p, &length, &got_tag, &got_cls, static_cast<long>(limit - pos));
  // 0x80: ASN1_get_object's error bit; 0x01: an indefinite length.
  if ((r & 0x80) != 0 || (r & 0x01) != 0 || (r & V_ASN1_CONSTRUCTED) == 0 || length < 0) return std::nullopt;
  if (got_tag != tag || got_cls != cls) return std::nullopt;
  PlainHeader h;
  h.header = static_cast<size_t>(p - (der + pos));
  h.contents = static_cast<size_t>(length);
  // Only the shortest form of the length is written back the same way.
  if (ASN1_object_size(1, length, tag) != static_cast<long>(h.end())) return std::nullopt;
  return h;
}

// The message in bytes decoded with its certificates taken from the
// context's kept ones (ParsedCertCache), or null when this way does not
// apply: the caller then decodes the bytes as they are, which judges them.
//
// OpenSSL decodes a message as a whole, parsing every certificate in it
// again. So the message is decoded without its certificates field instead
// (the same bytes less that field, with the three lengths that enclose it,
// ContentInfo, its [0] EXPLICIT and SignedData, written anew), and the
// certificates of the field, each the kept one for its bytes or parsed now,
// are added to it in their order (CMS_add1_cert, which appends a plain
// certificate choice and changes nothing else, the SignedData version
// included). What the message's users read then is what the ordinary
// decode gives: the same certificates in the same order, the same signer
// infos, content and CRLs.
//
// Anything unusual is left to the ordinary decode: a message the walk
// cannot follow or without certificates, bytes after the ContentInfo, an
// indefinite or longer-than-needed length in a header rewritten or in the
// field, an element that is not a plain certificate (no SEQUENCE, or not
// exactly DER: see ParsedCertCache::Get), a certificate carried twice, a
// [0] after the field, and any failure of the rewritten decode.
CMS_ContentInfo* DecodeWithKeptCertificates(const LibContext& ctx, const std::vector<BYTE>& bytes,
                                            const MessageCertificates& walked) {
  const unsigned char* der = bytes.data();
  const size_t len = bytes.size();
  if (!walked.present || walked.elements.empty()) return nullptr;
  // ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT SignedData }
  const auto info = ReadPlainHeader(der, 0, len, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE);
  if (!info || info->end() != len) return nullptr;
  const size_t type_at = info->header;
  const unsigned char* p = der + type_at;
  long type_length = 0;
  int tag = 0, cls = 0;
  const int r = ASN1_get_object(&p, &type_length, &tag, &cls, static_cast<long>(len - type_at));
  if ((r & 0x80) != 0 || r != 0 || tag != V_ASN1_OBJECT || cls != V_ASN1_UNIVERSAL) return nullptr;
  const size_t explicit_at = static_cast<size_t>(p - der) + static_cast<size_t>(type_length);
  const auto explicit_content = ReadPlainHeader(der, explicit_at, len, V_ASN1_CONTEXT_SPECIFIC, 0);
  if (!explicit_content || explicit_at + explicit_content->end() != len) return nullptr;
  const size_t signed_at = explicit_at + explicit_content->header;
  const auto signed_data = ReadPlainHeader(der, signed_at, len, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE);
  if (!signed_data || signed_at + signed_data->end() != len) return nullptr;
  const size_t fields_at = signed_at + signed_data->header;
  const size_t field_at = walked.field.offset;
  const size_t field_end = field_at + walked.field.length;
  if (field_at < fields_at || field_end > len) return nullptr;
  const auto field = ReadPlainHeader(der, field_at, len, V_ASN1_CONTEXT_SPECIFIC, 0);
  if (!field || field->end() != walked.field.length) return nullptr;
  // With the field gone, a [0] after it would be read as the certificates:
  // the bytes OpenSSL refuses (a field twice) would decode. Such a message,
  // or a header that does not read there, goes to the ordinary decode.
  if (field_end < len) {
    const unsigned char* after = der + field_end;
    long after_length = 0;
    int after_tag = 0, after_cls = 0;
    const int got = ASN1_get_object(&after, &after_length, &after_tag, &after_cls, static_cast<long>(len - field_end));
    if ((got & 0x80) != 0 || (after_tag == 0 && after_cls == V_ASN1_CONTEXT_SPECIFIC)) return nullptr;
  }

  // Plain certificates, each once, before any is looked up.
  std::unordered_set<std::string_view> seen;
  for (const DerSpan& e : walked.elements) {
    if (e.length == 0 || der[e.offset] != (V_ASN1_CONSTRUCTED | V_ASN1_SEQUENCE)) return nullptr;
    if (!seen.emplace(reinterpret_cast<const char*>(der + e.offset), e.length).second) return nullptr;
  }
  // The certificates, kept or parsed now.
  X509StackPtr certs(sk_X509_new_null());
  if (!certs) return nullptr;
  for (const DerSpan& e : walked.elements) {
    X509* x = ctx.message_certs->Get(der + e.offset, e.length);
    if (x == nullptr) return nullptr;
    if (!sk_X509_push(certs.get(), x)) {
      X509_free(x);
      return nullptr;
    }
  }

  // The message without the field: new headers, then every byte of
  // SignedData but the field's.
  const long signed_length = static_cast<long>(signed_data->contents - walked.field.length);
  const long explicit_length = ASN1_object_size(1, signed_length, V_ASN1_SEQUENCE);
  const long type_size = static_cast<long>(explicit_at - type_at);
  const long info_length = explicit_length < 0 ? -1 : type_size + ASN1_object_size(1, explicit_length, 0);
  const long total = info_length < 0 ? -1 : ASN1_object_size(1, info_length, V_ASN1_SEQUENCE);
  if (explicit_length < 0 || info_length < 0 || total <= 0) return nullptr;
  std::vector<unsigned char> rewritten(static_cast<size_t>(total));
  unsigned char* out = rewritten.data();
  ASN1_put_object(&out, 1, info_length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  std::memcpy(out, der + type_at, static_cast<size_t>(type_size));
  out += type_size;
  ASN1_put_object(&out, 1, explicit_length, 0, V_ASN1_CONTEXT_SPECIFIC);
  ASN1_put_object(&out, 1, signed_length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  std::memcpy(out, der + fields_at, field_at - fields_at);
  out += field_at - fields_at;
  std::memcpy(out, der + field_end, len - field_end);
  out += len - field_end;
  if (out != rewritten.data() + rewritten.size()) return nullptr;

  CmsPtr cms(CMS_ContentInfo_new_ex(ctx.libctx, nullptr));
  if (!cms) return nullptr;
  CMS_ContentInfo* decoded = cms.release();
  const unsigned char* in = rewritten.data();
  // d2i frees the object it was given when it fails.
  if (!d2i_CMS_ContentInfo(&decoded, &in, total)) return nullptr;
  cms.reset(decoded);
  if (in != rewritten.data() + rewritten.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return nullptr;
  }
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    if (!CMS_add1_cert(cms.get(), sk_X509_value(certs.get(), i))) return nullptr;
  }
  return cms.release();
}

// How many certificates a decoded SignedData carries: CMS_get1_certs,
// which gives the certificates OpenSSL parsed in a new stack, each
// up-referenced, none copied. Other certificate choices (kept as their
// bytes, not parsed) are not among them: OpenSSL has no call that gives the
// field's whole stack.
size_t DecodedCertificates(CMS_ContentInfo* cms) {
  ERR_set_mark();
  X509StackPtr certs(CMS_get1_certs(cms));
  ERR_pop_to_mark();
  return certs ? static_cast<size_t>(sk_X509_num(certs.get())) : 0;
}

}  // namespace

std::shared_ptr<revocation::BlockingWaitHook> ContextsStepAsideWhileWaiting(
    std::shared_ptr<revocation::BlockingWaitHook> next) {
  return std::make_shared<StepAsideWhileWaiting>(std::move(next));
}

// --- The API's own state ---------------------------------------------------

struct OpenSslCryptoApi::Tables {
  HandleTable<Provider, std::shared_ptr<Provider>> providers;
  HandleTable<Hash> hashes;
  LiveObjects<CryptMsg> messages;
  LiveObjects<CertStore, std::shared_ptr<CertStore>> stores;
  CertRegistry certs;
};

CryptoEnvironment::CryptoEnvironment(const OpenSslConfig& config)
    : files(config.files),
      revocation_store(config.revocation_store),
      trust_file(config.trust_file),
      trust_dir(config.trust_dir),
      accept_weak_crypto(config.accept_weak_crypto),
      max_message_certificates(config.max_message_certificates),
      store_object_capacity(config.revocation.trust_cache_capacity == 0 ? 0 : StoreObjectCache::kDefaultCapacity),
      message_cert_capacity(config.message_cert_cache_capacity == 0
                                ? 0
                                : std::max<size_t>(1, config.message_cert_cache_capacity /
                                                          std::max<size_t>(1, config.max_contexts))),
      revocation([&config] {
        revocation::RevocationService::Options o = config.revocation;
        if (o.files == nullptr) o.files = config.files;
        o.blocking_wait = ContextsStepAsideWhileWaiting(std::move(o.blocking_wait));
        return o;
      }()),
      store_files(config.files, config.max_revocation_store_bytes, config.revocation.log),
      chain_paths(config.chain_cache_capacity) {}

CertContextImpl::~CertContextImpl() { X509_free(x509); }

OpenSslCryptoApi::OpenSslCryptoApi(const OpenSslConfig& config) {
  if (config.files == nullptr) throw std::invalid_argument("OpenSslConfig: no file system");
  // OpenSSL registers its clean-up at exit when it is first initialised:
  // from here on, that clean-up runs only after this object is gone (the
  // certificates' stored digests, cert_hash.h, are freed by a callback that
  // clean-up removes). An option is named because a call with none returns
  // at once, registering nothing; the digests' names are added on the first
  // lookup anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  env_ = std::make_shared<CryptoEnvironment>(config);
  pool_ = std::make_unique<LibContextPool>(env_, config.max_contexts, config.max_idle_contexts);
  tables_ = std::make_unique<Tables>();
}

// The members go in reverse order: the registries with what is still held
// (chains, engines, then certificate contexts, stores, messages, hashes and
// providers), then the fallback and the pool. A library context goes with
// the last of them that holds it.
OpenSslCryptoApi::~OpenSslCryptoApi() = default;

LibContextPtr OpenSslCryptoApi::FallbackLibContext() {
  std::call_once(fallback_once_, [this] {
    if (LibContextResult made = MakeLibContext(env_)) fallback_ = std::move(made).value();
  });
  return fallback_;
}

LibContextPtr OpenSslCryptoApi::CurrentLibContext() {
  for (size_t i = t_held.size(); i-- > 0;) {
    std::shared_ptr<Provider> p = t_held[i].lock();
    if (!p || p->Released()) {
      t_held.erase(t_held.begin() + static_cast<std::ptrdiff_t>(i));  // released elsewhere
      continue;
    }
    if (p->owner == this) {
      LastErrorPreserver keep;
      return Bind(*p, *pool_);
    }
  }
  return FallbackLibContext();
}

LibContextPtr OpenSslCryptoApi::ContextFor(HCRYPTPROV hProv) {
  if (hProv == 0) {
    LibContextPtr ctx = CurrentLibContext();
    if (!ctx) SetLastError(win32::kNteProviderDllFail);
    return ctx;
  }
  std::shared_ptr<Provider> p = tables_->providers.Share(hProv);
  if (!p) {
    SetLastError(win32::kNteBadUid);
    return nullptr;
  }
  return Bind(*p, *pool_);
}

CertContextImpl* OpenSslCryptoApi::NewCertContext(X509* x509, HCERTSTORE store) {
  ErrorQueueClear clear;
  if (!x509) {
    SetLastError(win32::kEInvalidArg);
    return nullptr;
  }
  LibContextPtr ctx = store ? store->ctx : CurrentLibContext();
  auto c = std::make_unique<CertContextImpl>();
  int n = i2d_X509(x509, nullptr);
  if (n <= 0) {
    SetLastError(win32::kCryptEBadEncode);
    return nullptr;
  }
  c->der.resize(static_cast<size_t>(n));
  unsigned char* p = c->der.data();
  i2d_X509(x509, &p);
  c->serial = IntegerContent(X509_get0_serialNumber(x509));
  c->issuer = NameDer(X509_get_issuer_name(x509));
  c->subject = NameDer(X509_get_subject_name(x509));
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x509)) {
    c->key_id.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
  }
  auto blob = [](std::vector<BYTE>& v) {
    return CRYPT_DATA_BLOB{static_cast<DWORD>(v.size()), v.empty() ? nullptr : v.data()};
  };
  c->info.SerialNumber = blob(c->serial);
  c->info.Issuer = blob(c->issuer);
  c->info.Subject = blob(c->subject);
  c->info.SubjectKeyId = blob(c->key_id);
  c->info.NotBefore = AsnTimeToFileTime(X509_get0_notBefore(x509));
  c->info.NotAfter = AsnTimeToFileTime(X509_get0_notAfter(x509));
  c->dwCertEncodingType = X509_ASN_ENCODING;
  c->pbCertEncoded = c->der.data();
  c->cbCertEncoded = static_cast<DWORD>(c->der.size());
  c->pCertInfo = &c->info;
  c->hCertStore = store;
  if (store) c->store = store->shared_from_this();
  X509_up_ref(x509);
  c->x509 = x509;
  c->ctx = std::move(ctx);
  return tables_->certs.Add(std::move(c));
}

CertStore* OpenSslCryptoApi::NewCertStore(LibContextPtr ctx) {
  ErrorQueueScope quiet;
  if (!ctx) ctx = CurrentLibContext();
  auto store = std::make_shared<CertStore>();
  store->certs = sk_X509_new_null();
  store->crls = sk_X509_CRL_new_null();
  if (!ctx || !store->certs || !store->crls) {
    SetLastError(win32::kNotEnoughMemory);
    return nullptr;
  }
  store->ctx = std::move(ctx);
  return tables_->stores.Add(std::move(store));
}

// --- Provider context ------------------------------------------------------

// There is one key container, "MY" (also the default for a null name), and
// it always exists: CRYPT_NEWKEYSET on it gives a context as flags 0 do, so a
// caller that retries a failed acquire with CRYPT_NEWKEYSET gets one. Other
// names do not exist (NTE_BAD_KEYSET) and cannot be made (with
// CRYPT_NEWKEYSET: NTE_PERM). CRYPT_DELETEKEYSET is refused (NTE_PERM).
BOOL OpenSslCryptoApi::CryptAcquireContextA(HCRYPTPROV* phProv, const char* container, const char* provider,
                                            DWORD provType, DWORD flags) {
  ErrorQueueClear clear;
  if (!phProv) return Fail(win32::kInvalidParameter);
  *phProv = 0;
  if (flags & ~kKnownAcquireFlags) return Fail(win32::kNteBadFlags);
  if (provType != PROV_RSA_AES) return Fail(win32::kNteBadProvType);
  if (provider && provider[0] != '\0' && std::strcmp(provider, kProviderName) != 0) {
    return Fail(win32::kNteKeysetNotDef);
  }
  bool is_mine = !container || strcasecmp(container, kContainerName) == 0;
  if (flags & kCryptDeleteKeyset) return Fail(win32::kNtePerm);
  if (!is_mine) return Fail((flags & CRYPT_NEWKEYSET) ? win32::kNtePerm : win32::kNteBadKeyset);

  // No library context yet: the first crypto call that needs one borrows it.
  auto p = std::make_shared<Provider>();
  p->owner = this;
  p->pool = pool_.get();
  t_held.push_back(p);
  *phProv = tables_->providers.Add(std::move(p));
  return 1;
}

BOOL OpenSslCryptoApi::CryptGetProvParam(HCRYPTPROV hProv, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) {
  if (!tables_->providers.Find(hProv)) return Fail(win32::kNteBadUid);
  if (!dataLen) return Fail(win32::kInvalidParameter);
  if (flags != 0) return Fail(win32::kNteBadFlags);
  switch (param) {
    case PP_NAME:
      return CopyOut(kProviderName, sizeof kProviderName, data, dataLen);
    case PP_CONTAINER:
      return CopyOut(kContainerName, sizeof kContainerName, data, dataLen);
    case PP_VERSION: {
      // Byte 1 the major, byte 0 the minor version: OpenSSL's own.
      DWORD version = ((OPENSSL_version_major() & 0xFF) << 8) | (OPENSSL_version_minor() & 0xFF);
      BYTE bytes[4] = {static_cast<BYTE>(version), static_cast<BYTE>(version >> 8), 0, 0};
      return CopyOut(bytes, sizeof bytes, data, dataLen);
    }
    default:
      return Fail(win32::kNteBadType);
  }
}

BOOL OpenSslCryptoApi::CryptReleaseContext(HCRYPTPROV hProv, DWORD flags) {
  ErrorQueueClear clear;
  std::shared_ptr<Provider> p = tables_->providers.Remove(hProv);
  if (!p) return Fail(win32::kNteBadUid);
  for (auto it = t_held.begin(); it != t_held.end(); ++it) {
    if (it->lock() == p) {
      t_held.erase(it);
      break;
    }
  }
  LibContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    p->released = true;
    ctx = std::move(p->ctx);
    // Released on another thread while its own waits on the network: it
    // takes its place again only to give it back with the context.
    if (p->away) pool_->StepBack();
    p->away = false;
  }
  pool_->Return(std::move(ctx));  // nothing when it was never bound
  // Non-zero flags are refused, but the context is released all the same.
  if (flags != 0) return Fail(win32::kNteBadFlags);
  return 1;
}

// --- Hashing ---------------------------------------------------------------

BOOL OpenSslCryptoApi::CryptCreateHash(HCRYPTPROV hProv, DWORD algId, HCRYPTKEY hKey, DWORD flags,
                                       HCRYPTHASH* phHash) {
  ErrorQueueClear clear;
  if (!phHash) return Fail(win32::kInvalidParameter);
  *phHash = 0;
  std::shared_ptr<Provider> p = tables_->providers.Share(hProv);
  if (!p) return Fail(win32::kNteBadUid);
  if (algId != CALG_SHA_256) return Fail(win32::kNteBadAlgId);
  if (hKey != 0) return Fail(win32::kNteBadKey);
  if (flags != 0) return Fail(win32::kNteBadFlags);
  LibContextPtr ctx = Bind(*p, *pool_);
  if (!ctx) return 0;  // last error set by Bind
  auto h = std::make_unique<Hash>();
  h->md.reset(EVP_MD_CTX_new());
  if (!h->md || !EVP_DigestInit_ex(h->md.get(), ctx->sha256, nullptr)) return Fail(win32::kNteNoMemory);
  h->ctx = std::move(ctx);
  *phHash = tables_->hashes.Add(std::move(h));
  return 1;
}

BOOL OpenSslCryptoApi::CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD dataLen, DWORD flags) {
  ErrorQueueClear clear;
  Hash* h = tables_->hashes.Find(hHash);
  if (!h) return Fail(win32::kNteBadHash);
  if (flags != 0) return Fail(win32::kNteBadFlags);
  if (!data && dataLen) return Fail(win32::kInvalidParameter);
  if (h->finished) return Fail(win32::kNteBadHashState);
  if (dataLen && !EVP_DigestUpdate(h->md.get(), data, dataLen)) return Fail(win32::kNteFail);
  return 1;
}

BOOL OpenSslCryptoApi::CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) {
  ErrorQueueClear clear;
  Hash* h = tables_->hashes.Find(hHash);
  if (!h) return Fail(win32::kNteBadHash);
  if (!dataLen) return Fail(win32::kInvalidParameter);
  if (flags != 0) return Fail(win32::kNteBadFlags);
  switch (param) {
    case HP_HASHSIZE: {
      DWORD n = kSha256Size;
      return CopyOut(&n, sizeof n, data, dataLen);
    }
    case HP_HASHVAL:
      // A size query leaves the hash open; reading the value finishes it,
      // and later reads give the same value.
      if (data && *dataLen >= kSha256Size && !h->finished) {
        unsigned int n = 0;
        if (!EVP_DigestFinal_ex(h->md.get(), h->value, &n) || n != kSha256Size) return Fail(win32::kNteFail);
        h->finished = true;
      }
      return CopyOut(h->value, kSha256Size, data, dataLen);
    default:
      return Fail(win32::kNteBadType);
  }
}

BOOL OpenSslCryptoApi::CryptDestroyHash(HCRYPTHASH hHash) {
  ErrorQueueClear clear;
  // The digest goes before the context it was made under.
  if (!tables_->hashes.Remove(hHash)) return Fail(win32::kNteBadHash);
  return 1;
}

// --- Signed messages -------------------------------------------------------

HCRYPTMSG OpenSslCryptoApi::CryptMsgOpenToDecode(DWORD encodingType, DWORD flags, DWORD msgType,
                                                 HCRYPTPROV hCryptProv, void* /*recipientInfo*/, void* streamInfo) {
  ErrorQueueClear clear;
  if (!(encodingType & PKCS_7_ASN_ENCODING)) {
    SetLastError(win32::kEInvalidArg);
    return nullptr;
  }
  if (flags != 0 || streamInfo) {
    // Detached and streamed decoding are not offered.
    SetLastError(win32::kNotSupported);
    return nullptr;
  }
  if (msgType != 0 && msgType != kCmsgSigned) {
    SetLastError(win32::kCryptEInvalidMsgType);
    return nullptr;
  }
  LibContextPtr ctx = ContextFor(hCryptProv);
  if (!ctx) return nullptr;
  auto msg = std::make_unique<CryptMsg>();
  msg->ctx = std::move(ctx);
  return tables_->messages.Add(std::move(msg));
}

BOOL OpenSslCryptoApi::CryptMsgUpdate(HCRYPTMSG hMsg, const BYTE* data, DWORD dataLen, BOOL final) {
  ErrorQueueClear clear;
  CryptMsg* msg = LiveMessage(tables_->messages, hMsg);
  if (!msg) return 0;
  if (!data && dataLen) return Fail(win32::kInvalidParameter);
  if (msg->cms || msg->failed) return Fail(win32::kCryptEMsgError);
  if (dataLen) msg->pending.insert(msg->pending.end(), data, data + dataLen);
  if (!final) return 1;

  std::vector<BYTE> bytes = std::move(msg->pending);
  msg->pending = {};
  msg->failed = true;  // until the bytes are known to parse
  // OpenSSL parses every certificate the message carries, each at a cost
  // (a key decoder is built for each), so a message with more than the bound
  // is refused before it is parsed. Their number comes from the DER headers;
  // a message the walk cannot follow goes to the decode, which judges it,
  // and its certificates are counted there (below).
  const uint64_t bound = msg->ctx->env->max_message_certificates;
  const bool keep_certificates = msg->ctx->message_certs->enabled();
  bool counted = false;  // the walk counted the certificates field's elements
  if (bound != 0 || keep_certificates) {
    auto walked = msg->ctx->env->walk_certificates(bytes.data(), bytes.size());
    counted = walked.ok();
    if (walked && bound != 0 && walked->elements.size() > bound) return Fail(win32::kCryptEBadMsg);
    if (walked && keep_certificates) {
      // Whatever this way leaves on the error queue goes: a message it does
      // not serve fails or passes the ordinary decode exactly as it would
      // without it.
      ERR_set_mark();
      CMS_ContentInfo* kept = DecodeWithKeptCertificates(*msg->ctx, bytes, *walked);
      ERR_pop_to_mark();
      if (kept != nullptr) {
        msg->cms = kept;
        msg->failed = false;
        return 1;
      }
    }
  }
  CMS_ContentInfo* cms = CMS_ContentInfo_new_ex(msg->ctx->libctx, nullptr);
  if (!cms) return Fail(win32::kNteNoMemory);
  const unsigned char* p = bytes.data();
  if (bytes.empty() || !d2i_CMS_ContentInfo(&cms, &p, static_cast<long>(bytes.size()))) {
    // d2i frees the object it was given when it fails.
    uint32_t code = DecodeFailureCode(bytes.data(), bytes.size());
    CMS_ContentInfo_free(cms);
    return Fail(code);
  }
  if (p != bytes.data() + bytes.size()) {
    // Bytes after the message are not part of it: refused, not ignored.
    CMS_ContentInfo_free(cms);
    return Fail(win32::kCryptEBadMsg);
  }
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
    CMS_ContentInfo_free(cms);
    return Fail(win32::kCryptEInvalidMsgType);
  }
  // A message the walk could not follow is held to the bound all the same,
  // now that its certificates are parsed: the cost is paid, but the message
  // fails as one the walk counted would.
  if (bound != 0 && !counted && DecodedCertificates(cms) > bound) {
    CMS_ContentInfo_free(cms);
    return Fail(win32::kCryptEBadMsg);
  }
  msg->cms = cms;
  msg->failed = false;
  return 1;
}

BOOL OpenSslCryptoApi::CryptMsgGetParam(HCRYPTMSG hMsg, DWORD paramType, DWORD index, void* data, DWORD* dataLen) {
  ErrorQueueClear clear;
  CryptMsg* msg = DecodedMessage(tables_->messages, hMsg);
  if (!msg) return 0;
  if (!dataLen) return Fail(win32::kInvalidParameter);
  switch (paramType) {
    case CMSG_CONTENT_PARAM: {
      ASN1_OCTET_STRING** content = CMS_get0_content(msg->cms);
      // A detached message carries no content to give.
      if (!content || !*content) return Fail(win32::kCryptENotFound);
      return CopyOut(ASN1_STRING_get0_data(*content), static_cast<DWORD>(ASN1_STRING_length(*content)), data,
                     dataLen);
    }
    case CMSG_SIGNER_CERT_INFO_PARAM:
      return SignerCertInfo(msg, index, data, dataLen);
    default:
      return Fail(win32::kCryptEInvalidMsgType);
  }
}

BOOL OpenSslCryptoApi::CryptMsgControl(HCRYPTMSG hMsg, DWORD /*flags*/, DWORD ctrlType, const void* ctrlPara) {
  ErrorQueueClear clear;
  CryptMsg* msg = DecodedMessage(tables_->messages, hMsg);
  if (!msg) return 0;
  if (ctrlType != CMSG_CTRL_VERIFY_SIGNATURE) return Fail(win32::kCryptEControlType);
  if (!ctrlPara) return Fail(win32::kEInvalidArg);
  const CERT_INFO& id = *static_cast<const CERT_INFO*>(ctrlPara);
  BlobName id_issuer(id.Issuer);

  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(msg->cms);
  CMS_SignerInfo* si = nullptr;
  for (int i = 0; signers && i < sk_CMS_SignerInfo_num(signers); ++i) {
    if (SignerMatches(sk_CMS_SignerInfo_value(signers, i), id, id_issuer)) {
      si = sk_CMS_SignerInfo_value(signers, i);
      break;
    }
  }
  if (!si) return Fail(win32::kCryptESignerNotFound);

  // The key comes from the certificate the record belongs to when it is one
  // of ours, else from the message's certificate that the signer names.
  X509* cert = tables_->certs.CertOfInfo(&id);
  if (!cert) {
    X509StackPtr certs(CMS_get1_certs(msg->cms));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
      X509* x = sk_X509_value(certs.get(), i);
      if (CMS_SignerInfo_cert_cmp(si, x) == 0) {
        X509_up_ref(x);
        cert = x;
        break;
      }
    }
  }
  if (!cert) return Fail(win32::kCryptENotFound);
  CMS_SignerInfo_set1_signer_cert(si, cert);
  // Weak cryptography fails before any signature is checked: a weak digest
  // as an unusable algorithm, a too-small signer key as a bad key.
  const SignerWeakness weakness = msg->ctx->env->accept_weak_crypto ? SignerWeakness::kNone : JudgeSigner(si, cert);
  X509_free(cert);
  if (weakness == SignerWeakness::kDigest) return Fail(win32::kNteBadAlgId);
  if (weakness == SignerWeakness::kKey) return Fail(win32::kNteBadKey);

  bool signed_attrs = CMS_signed_get_attr_count(si) >= 0;
  if (signed_attrs && CMS_SignerInfo_verify(si) <= 0) {
    return Fail(HasReason(ERR_LIB_CMS, CMS_R_UNKNOWN_DIGEST_ALGORITHM) ? win32::kCryptEUnknownAlgo
                                                                       : win32::kNteBadSignature);
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(msg->cms);
  if (!content || !*content) return Fail(win32::kCryptEMsgError);
  // Digest the content through OpenSSL's data path, then compare it with the
  // message-digest attribute (or, without signed attributes, verify the
  // signature over it).
  BioPtr chain(CMS_dataInit(msg->cms, nullptr));
  if (!chain) return Fail(win32::kCryptEMsgError);
  char buf[4096];
  while (BIO_read(chain.get(), buf, sizeof buf) > 0) {
  }
  if (CMS_SignerInfo_verify_content(si, chain.get()) <= 0) {
    if (!signed_attrs) return Fail(win32::kNteBadSignature);
    if (HasReason(ERR_LIB_CMS, CMS_R_NO_MSGSIGDIGEST)) return Fail(win32::kCryptEAuthAttrMissing);
    return Fail(win32::kCryptEHashValue);
  }
  return 1;
}

BOOL OpenSslCryptoApi::CryptMsgClose(HCRYPTMSG hMsg) {
  ErrorQueueClear clear;
  if (!hMsg) return 1;
  if (!tables_->messages.Remove(hMsg)) return Fail(win32::kInvalidHandle);
  return 1;
}

// --- Certificate stores ----------------------------------------------------

StoreFileStatus ReadStoreFile(const std::string& path, CertStore* store) {
  if (store == nullptr || store->ctx == nullptr || store->ctx->env == nullptr || store->certs == nullptr ||
      store->crls == nullptr) {
    return platform::Fail(StoreFileFailure::kInvalidArgument);
  }
  return store->ctx->env->store_files.ReadObjects(path, store->ctx->libctx, store->ctx->store_objects.get(),
                                                  store->certs, store->crls);
}

HCERTSTORE OpenSslCryptoApi::CertOpenStore(DWORD storeProvider, DWORD /*encodingType*/, HCRYPTPROV hCryptProv,
                                           DWORD /*flags*/, const void* para) {
  ErrorQueueClear clear;
  switch (storeProvider) {
    case CERT_STORE_PROV_MSG: {
      CryptMsg* msg = DecodedMessage(tables_->messages, static_cast<HCRYPTMSG>(const_cast<void*>(para)));
      if (!msg) return nullptr;
      CertStore* store = NewCertStore(msg->ctx);
      if (!store) return nullptr;
      STACK_OF(X509)* certs = CMS_get1_certs(msg->cms);
      STACK_OF(X509_CRL)* crls = CMS_get1_crls(msg->cms);
      if (certs) {
        sk_X509_free(store->certs);
        store->certs = certs;
      }
      if (crls) {
        sk_X509_CRL_free(store->crls);
        store->crls = crls;
      }
      return store;
    }
    case CERT_STORE_PROV_MEMORY: {
      LibContextPtr ctx = ContextFor(hCryptProv);
      return ctx ? NewCertStore(std::move(ctx)) : nullptr;
    }
    case CERT_STORE_PROV_FILENAME_A: {
      if (!para) {
        SetLastError(win32::kInvalidParameter);
        return nullptr;
      }
      LibContextPtr ctx = ContextFor(hCryptProv);
      CertStore* store = ctx ? NewCertStore(std::move(ctx)) : nullptr;
      if (!store) return nullptr;
      if (StoreFileStatus read = ReadStoreFile(static_cast<const char*>(para), store); !read) {
        // At once: an unreadable file's code is the file system's last error.
        const uint32_t code = StoreFileErrorCode(read.reason(), GetLastError());
        tables_->stores.Remove(store);
        SetLastError(code);
        return nullptr;
      }
      return store;
    }
    default:
      SetLastError(win32::kEInvalidArg);
      return nullptr;
  }
}

BOOL OpenSslCryptoApi::CertCloseStore(HCERTSTORE hStore, DWORD /*flags*/) {
  ErrorQueueClear clear;
  // Contexts from the store keep it readable until they are freed, so
  // closing it never leaves one dangling, with or without the force flag.
  if (!hStore) return 1;
  if (!tables_->stores.Remove(hStore)) return Fail(win32::kInvalidHandle);
  return 1;
}

PCCERT_CONTEXT OpenSslCryptoApi::CertGetSubjectCertificateFromStore(HCERTSTORE hStore, DWORD /*encodingType*/,
                                                                    const CERT_INFO* certId) {
  ErrorQueueClear clear;
  if (!hStore || !tables_->stores.Contains(hStore)) {
    SetLastError(win32::kInvalidHandle);
    return nullptr;
  }
  if (!certId) {
    SetLastError(win32::kEInvalidArg);
    return nullptr;
  }
  BlobName issuer(certId->Issuer);
  for (int i = 0; i < sk_X509_num(hStore->certs); ++i) {
    X509* x = sk_X509_value(hStore->certs, i);
    if (CertMatches(x, *certId, issuer)) return NewCertContext(x, hStore);
  }
  SetLastError(win32::kCryptENotFound);
  return nullptr;
}

BOOL OpenSslCryptoApi::CertFreeCertificateContext(PCCERT_CONTEXT cert) {
  ErrorQueueClear clear;
  if (!cert) return 1;
  if (!tables_->certs.Remove(cert)) return Fail(win32::kInvalidHandle);
  return 1;
}

LONG OpenSslCryptoApi::CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* certInfo) {
  if (!certInfo) {
    // No certificate to be within: reported as not yet valid, the answer
    // that no caller takes for a pass.
    SetLastError(win32::kEInvalidArg);
    return -1;
  }
  uint64_t t = FileTimeToU64(time ? *time : FileTimeNow());
  if (t < FileTimeToU64(certInfo->NotBefore)) return -1;
  if (t > FileTimeToU64(certInfo->NotAfter)) return 1;
  return 0;
}

}  // namespace quelor::platform::ossl

namespace quelor::platform {

std::unique_ptr<CryptoApi> NewOpenSslCryptoApi(OpenSslConfig config) {
  return std::make_unique<ossl::OpenSslCryptoApi>(config);
}

std::optional<revocation::RevocationFigures> RevocationFiguresOf(CryptoApi* api) {
  auto* openssl = dynamic_cast<ossl::OpenSslCryptoApi*>(api);
  if (openssl == nullptr) return std::nullopt;
  return openssl->env()->revocation.Figures();
}

std::optional<ChainCacheFigures> ChainCacheFiguresOf(CryptoApi* api) {
  auto* openssl = dynamic_cast<ossl::OpenSslCryptoApi*>(api);
  if (openssl == nullptr) return std::nullopt;
  ChainCacheFigures f;
  revocation::RevocationService& revocation = openssl->env()->revocation;
  std::tie(f.trust_gate_hits, f.trust_gate_misses) = revocation.TrustCacheHitsAndMisses();
  std::tie(f.issuer_hits, f.issuer_misses) = revocation.IssuerCacheHitsAndMisses();
  std::tie(f.chain_hits, f.chain_misses) = openssl->env()->chain_paths.HitsAndMisses();
  f.entries = revocation.PathCacheEntries() + openssl->env()->chain_paths.Size();
  f.store_file_hits = openssl->env()->store_object_counts.hits.load();
  f.store_file_misses = openssl->env()->store_object_counts.misses.load();
  f.message_cert_hits = openssl->env()->message_cert_counts.hits.load();
  f.message_cert_misses = openssl->env()->message_cert_counts.misses.load();
  return f;
}

void ClearChainCaches(CryptoApi* api) {
  auto* openssl = dynamic_cast<ossl::OpenSslCryptoApi*>(api);
  if (openssl == nullptr) return;
  openssl->env()->revocation.ForgetTrustedPaths();
  openssl->env()->revocation.ForgetIssuers();
  openssl->env()->chain_paths.Clear();
  // Every context's parsed store-file objects become stale at once (a lent
  // context drops its own on its next store-file read); the idle contexts'
  // are freed now.
  ++openssl->env()->store_object_counts.generation;
  ++openssl->env()->message_cert_counts.generation;
  for (const ossl::LibContextPtr& ctx : openssl->pool().IdleContexts()) {
    if (ctx->store_objects) ctx->store_objects->Clear();
    if (ctx->message_certs) ctx->message_certs->Clear();
  }
}

}  // namespace quelor::platform
