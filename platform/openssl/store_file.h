// The revocation store file: certificates and CRLs that the chain engine and
// the revocation service are offered besides the signed message's own.
//
// Accepted forms, told apart by their first bytes:
// - the Windows serialized certificate store: version 0 and the magic
//   0x54524543 ("CERT"), then elements {id, encoding type, length, value}
//   (little-endian 32-bit fields) up to an element with id 0; id 0x20 holds
//   an encoded certificate, 0x21 a CRL, everything else (0x22 CTLs, the
//   certificate properties) is skipped;
// - DER: one certificate, one CRL, or a PKCS #7 SignedData with certificates
//   and CRLs;
// - PEM: CERTIFICATE, X509 CERTIFICATE, X509 CRL and PKCS7 blocks in any
//   number and order; blocks of other types are skipped.
// An empty file is an empty store.
//
// Only a regular file is read, and never with a call that can wait: the file
// is opened without blocking (a FIFO or device at the path fails at once as
// kNotRegularFile) and judged on the opened descriptor. A symbolic link is
// followed, since the path is the operator's to set. A file larger than the
// reader's bound is refused without being read (kTooLarge, which the
// verification meets as a file that does not parse).
//
// Failures come back as a StoreFileFailure; the cryptography interface
// turns each into its code (failure_codes.h). A file that cannot be read is
// kUnreadable, and the file system's last error, set by the call that
// failed and left as it was, says why (files.h): the OS code travels only
// there, at the file system's boundary.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/defaults.h"
#include "platform/os/files.h"
#include "platform/os/result.h"

namespace quelor::platform::ossl {

// The DER encodings found in a store file, in file order.
struct StoreFileContents {
  std::vector<std::string> certs;
  std::vector<std::string> crls;
};

// Why a store file gives no objects.
enum class StoreFileFailure {
  kUnreadable,       // the file cannot be read: the file system's last error says why
  kNotRegularFile,   // what is at the path is no regular file (a FIFO or device would never end)
  kTooLarge,         // the file is larger than the reader's bound, and was not read
  kMalformed,        // contents in none of the forms, or a certificate or CRL that does not parse
  kNoMemory,         // a stack of the caller's could not grow
  kInvalidArgument,  // a stack or the contents are missing
};
template <typename T>
using StoreFileResult = Result<T, StoreFileFailure>;
using StoreFileStatus = Status<StoreFileFailure>;

// Parses the bytes of a store file; kMalformed when they are in none of the
// forms or an object in them does not parse (the detail says which).
StoreFileResult<StoreFileContents> ParseStoreFileBytes(std::string_view bytes);

// What the parsed-object caches of one API's library contexts have done,
// shared by all of them (CryptoEnvironment holds it; every context's cache
// bumps it). generation is raised to make every cache's objects stale at
// once, including those of contexts that are lent out now.
struct StoreObjectCounts {
  std::atomic<uint64_t> hits{0};    // contents whose objects were handed out again
  std::atomic<uint64_t> misses{0};  // contents parsed because no objects were kept
  std::atomic<uint64_t> generation{0};
};

// The certificates and CRLs of the store-file contents parsed last (up to
// its capacity) under one library context, so that a store file that has not
// changed is not decoded again on every verification. Keyed by the contents
// object the StoreFileReader handed out: an entry holds it, so its address
// cannot stand for other contents while the entry lives; a changed file gives
// new contents, hence new objects, and the oldest entry goes.
//
// The objects are made under the cache's library context and handed out
// only to its callers, one new reference each; the cache's own references
// go with Clear or with the cache, which its owner (LibContext) frees before
// the library context. Thread-safe: the lock is held to look an entry up,
// put one in or take them out, never while contents are parsed or objects
// freed.
//
// Sharing the objects between verifications that run at once (a store opened
// under a context may outlive its borrower's turn, and the fallback context
// serves every thread) relies on what OpenSSL 3.0 changes in a parsed X509
// and X509_CRL that is otherwise only read:
// - an X509 caches its extensions (key usage, key identifiers, constraints,
//   distribution points) on first use. That takes the certificate's own
//   lock, yet with certificates shared uncached ThreadSanitizer reports a
//   race between one thread caching and another comparing the cached
//   strings (store_file_test's concurrent readers, without the caching done
//   here: 2 runs of 8 reported, none of 20 with it);
// - a CRL's extensions are cached when it is decoded, but its revoked list is
//   sorted on its first lookup: under the CRL's lock, after a check of the
//   "sorted" flag made without it, so a second thread may read the list
//   while the first sorts it (a plain load inside libcrypto, which the
//   sanitizer cannot see).
// So the objects are brought into their settled state, extensions cached and
// revoked list sorted (which leaves the encoding the signature covers as it
// was read), when they are parsed, before any other thread can see them;
// each certificate's SHA-256 is stored in it then too (cert_hash.h).
class StoreObjectCache {
 public:
  static constexpr size_t kDefaultCapacity = 4;

  // libctx is borrowed and must outlive the cache (null: OpenSSL's default
  // context); so is counts (null: nothing counted). Capacity 0 keeps
  // nothing and counts nothing: every call parses.
  StoreObjectCache(OSSL_LIB_CTX* libctx, StoreObjectCounts* counts, size_t capacity = kDefaultCapacity);
  ~StoreObjectCache();
  StoreObjectCache(const StoreObjectCache&) = delete;
  StoreObjectCache& operator=(const StoreObjectCache&) = delete;

  // Appends contents' certificates and CRLs, made under libctx(), one new
  // reference each for the stacks' owner; nothing is appended on failure
  // (kMalformed when an object does not parse, kNoMemory when a stack cannot
  // grow, kInvalidArgument for a null argument).
  StoreFileStatus Append(const std::shared_ptr<const StoreFileContents>& contents, STACK_OF(X509)* certs,
                         STACK_OF(X509_CRL)* crls);
  // Drops the cache's references to every kept object.
  void Clear();

  OSSL_LIB_CTX* libctx() const { return libctx_; }
  size_t size();  // contents kept now

 private:
  struct Parsed;
  std::shared_ptr<const Parsed> Find(const StoreFileContents* contents);
  std::shared_ptr<const Parsed> Keep(std::shared_ptr<const Parsed> parsed);
  // Takes every entry out when the counts' generation moved; frees nothing.
  void TakeStaleLocked(std::list<std::shared_ptr<const Parsed>>* out);

  OSSL_LIB_CTX* const libctx_;
  StoreObjectCounts* const counts_;
  const size_t capacity_;
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::list<std::shared_ptr<const Parsed>> entries_;  // most recently used first
};

// Reads store files through a file system, and keeps the parsed contents of
// the files it read last (up to 16) for as long as it lives: a file is parsed
// again only when its identity or modification time changed. So is a file
// that did not parse (its failure is kept instead), and one over the bound
// is not read at all: an unchanged bad file costs each verification an open
// and an fstat, not a read. Thread-safe; its lock is held only to look an
// entry up or store one, never while a file is read or parsed (the log
// callback is called with it held, and must not call the reader). An
// OpenSslCryptoApi holds one for everything made through it.
class StoreFileReader {
 public:
  // files is borrowed: it must outlive the reader. Never null. A file of
  // more than max_bytes is refused (kTooLarge) without being read, with one
  // line to log (null: none) for each change of the file (size, time or
  // inode) that is refused.
  explicit StoreFileReader(FileSystem* files, uint64_t max_bytes = defaults::kMaxRevocationStoreBytes,
                           std::function<void(const std::string&)> log = nullptr)
      : files_(files), max_bytes_(max_bytes), log_(std::move(log)) {}
  StoreFileReader(const StoreFileReader&) = delete;
  StoreFileReader& operator=(const StoreFileReader&) = delete;

  // Reads the store file at path and appends its certificates and CRLs, made
  // under libctx (null: OpenSSL's default), to certs and crls, one reference
  // each for the stacks' owner; nothing is appended on failure. Only a regular
  // file is read. The objects come from parsed, when it is set and belongs to
  // libctx, which parses the file's contents only when it has not kept their
  // objects; otherwise they are parsed for this call. The failures are
  // those above. ReadStoreFile (lib_context.h) is this for a CertStore.
  StoreFileStatus ReadObjects(const std::string& path, OSSL_LIB_CTX* libctx, StoreObjectCache* parsed,
                              STACK_OF(X509)* certs, STACK_OF(X509_CRL)* crls);
  StoreFileStatus ReadObjects(const std::string& path, OSSL_LIB_CTX* libctx, STACK_OF(X509)* certs,
                              STACK_OF(X509_CRL)* crls) {
    return ReadObjects(path, libctx, nullptr, certs, crls);
  }

  // The contents of the file at path as the reader keeps them (the same
  // object while the file is unchanged); the failures are those above.
  StoreFileResult<std::shared_ptr<const StoreFileContents>> Contents(const std::string& path) {
    return LoadContents(path);
  }

  // The file system the files are read through.
  FileSystem* files() const { return files_; }

 private:
  using Loaded = StoreFileResult<std::shared_ptr<const StoreFileContents>>;
  // A file with the identity it was read (or refused) under, and what that
  // gave: its contents, or kMalformed or kTooLarge with the detail.
  struct CachedFile {
    FileSystem::Identity identity;
    Loaded loaded;
  };
  Loaded LoadContents(const std::string& path);
  std::optional<Loaded> Lookup(const std::string& path, const FileSystem::Identity& id);
  // Keeps what id gave; with log_line, that line is logged unless the same
  // outcome for the same identity was kept already.
  void Remember(const std::string& path, const FileSystem::Identity& id, Loaded loaded,
                const std::string& log_line = "");

  FileSystem* const files_;
  const uint64_t max_bytes_;
  const std::function<void(const std::string&)> log_;
  std::mutex mu_;
  std::map<std::string, CachedFile> cache_;
};

}  // namespace quelor::platform::ossl
