// The revocation answers kept on disk: OCSP responses and CRLs exactly as
// they were received, so that a restarted service need not fetch them again.
//
// The store does not judge an answer: it gives back the bytes it was given
// and says only that they are the ones stored under a key. The revocation
// service must verify a kept answer exactly as it verifies a fetched one
// (signature, issuer, nonce, update times) before it believes it; a kept
// answer that fails is as if it had never been kept. Kept answers therefore
// never change a verdict.
//
// Directory layout (format version 1). Every answer is two files, named after
// <key-hex>, the lowercase hexadecimal SHA-256 of its kind name ("ocsp" or
// "crl"), one line feed, and its key (`printf 'ocsp\n%s' KEY | sha256sum`):
//
//   <key-hex>-<der-hex>.der  exactly the DER received; <der-hex> is the
//                            lowercase hexadecimal SHA-256 of its contents.
//                            `openssl ocsp -respin FILE -resp_text` or
//                            `openssl crl -inform DER -in FILE -text` read it.
//   <key-hex>.id             its identity, seven lines, each ending in one
//                            line feed, in this order:
//       format: quelor-revocation-answer 1
//       kind: ocsp                               ("ocsp" or "crl")
//       key: <the key, escaped>
//       url: <the URL it came from, escaped>
//       der-sha256: <der-hex>
//       der-bytes: <the size of the .der in bytes, decimal>
//       stored: 2024-05-01T12:00:00.123456789Z   (when it was stored, UTC)
//     Escaped: the bytes "!" to "~" stand for themselves except "\", which
//     like every other byte (blanks and control bytes among them) is written
//     "\x" and two lowercase hexadecimal digits.
//
// A Keep writes the .der, then the .id, each through
// FileSystem::WriteFileAtomically, and then removes the .der of the answer
// it replaced. The rename of the .id is the moment the new answer replaces
// the old one: a Keep that fails (or a crash) at any earlier step leaves the
// old answer as it was, and an answer counts only when its .id parses, names
// a .der that exists, has the size the .id gives and hashes to the .id's
// SHA-256.
//
// Anything else found among the store's names is dropped (its files are
// removed) with one event-log line that names the file and says why: a .der
// that no .id names, an .id that does not parse or is of another format
// version or key, a .der that is missing, truncated, longer or altered, and
// temporaries of WriteFileAtomically left over by a crash. Files whose names
// are none of the store's are left alone and not counted.
//
// Only regular files are read, never through a symbolic link, never with a
// read that can wait: each file is opened without blocking and judged on
// the opened descriptor, and at most a little more than the size its .id
// gives (an .id: kMaxIdBytes; a .der: the bound) is read. Anything else
// under one of the store's names (a FIFO, a device, a socket, a symbolic
// link, whatever it points to) is removed, when the directory is read or
// when a Get meets it, with one event-log line, and its answer with it: a
// Get of it is a miss. A directory under such a name is not removed but
// logged once and passed over, and the answer it stands in is dropped.
// A Keep renames its files over whatever is at their names, so a FIFO or
// link put there is replaced, never written through. Nothing is thrown
// (short of memory running out); a call that keeps, gives or drops nothing
// says why with a DiskCacheFailure, and the thread's last error and the
// OpenSSL error queue stay as they were.
//
// Size bound: the bytes of all .der and .id files together stay at or below
// max_bytes. After each Keep, and when the directory is first read, the
// answers with the oldest stored times go first (the one just put stays).
// An answer that alone exceeds the bound is refused.
//
// max_bytes 0 or an empty directory make the store do nothing: Keep and Get
// fail with kDisabled, Forget has nothing to do, and no file system call is
// made.
//
// The directory is read the first time the store is used (any call): its
// last level is created when missing (its parent must exist), leftovers are
// dropped and the answers are indexed (sizes and stored times; contents are
// checked on Get). A directory that cannot be made or read makes that call
// fail with kDirectoryUnusable, with one event-log line, and the next call tries
// again. The store assumes it is the only writer of its directory: one store
// object per directory, in one process.
//
// Locking: one reader-writer lock per store. Get and ForEach read files under
// the shared lock, so lookups run in parallel; Keep, Forget, the first reading
// of the directory, eviction and the dropping of a malformed answer hold it
// exclusively (a Keep holds it over its writes and fsyncs; the SHA-256 of
// the DER is taken before). The event-log callback is called with the lock
// held exclusively (or from the constructor), so never from two threads at
// once, and must not call the store; the ForEach visitor is called with no
// lock held and may.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/openssl/openssl_ptr.h"
#include "platform/os/files.h"
#include "platform/os/result.h"

namespace quelor::platform::revocation {

enum class AnswerKind { kOcsp, kCrl };

// "ocsp" or "crl", as written in file names' hashes and in the .id.
const char* AnswerKindName(AnswerKind kind);

// An answer as the store keeps it.
struct KeptAnswer {
  AnswerKind kind = AnswerKind::kOcsp;
  std::string key;
  std::string url;        // where it was fetched from
  std::string der;        // the bytes received, unchanged
  int64_t stored_ns = 0;  // when Keep stored it, nanoseconds since 1970 (UTC)
  bool operator==(const KeptAnswer&) const = default;
};

// Why a call keeps, gives or drops no answer. The detail is the words of
// the event-log line, when the call wrote one.
enum class DiskCacheFailure {
  kDisabled,           // the store keeps answers in memory only
  kDirectoryUnusable,  // the directory cannot be made or read (logged once)
  kNoDigest,           // SHA-256 could not be made of the key or the answer
  kTooLarge,           // the answer, or its key and URL, exceed the bound (logged)
  kWriteFailed,        // a file could not be written; the old answer stays (logged)
  kNotKept,            // no answer is kept for the key
  kUnreadable,         // a file of the answer cannot be read now; it stays (logged)
  kMalformed,          // what was kept is no whole answer, and has been dropped (logged)
  kRemoveFailed,       // the answer's identity could not be removed (logged)
};
template <typename T>
using DiskCacheResult = Result<T, DiskCacheFailure>;
using DiskCacheStatus = Status<DiskCacheFailure>;

// The identity of one kept answer, as its .id holds it.
struct AnswerIdentity {
  AnswerKind kind = AnswerKind::kOcsp;
  std::string key;
  std::string url;
  std::string der_hex;     // <der-hex>: the lowercase hexadecimal SHA-256 of the .der
  uint64_t der_bytes = 0;  // the size of the .der
  int64_t stored_ns = 0;   // nanoseconds since 1970 (UTC); a negative time is written as 1970
  bool operator==(const AnswerIdentity&) const = default;
};

// id as the .id text Keep writes: the seven lines above.
std::string AnswerIdentityText(const AnswerIdentity& id);
// The identity an .id text holds. Only the text AnswerIdentityText writes
// for some identity is one, so every text that parses is given back byte
// for byte by AnswerIdentityText of the result (each byte has one spelling,
// a number no leading zero, the time one of the calendar). kMalformed
// otherwise, the detail saying why as the event-log line says it. Pure; it
// does not judge the text's size (the store reads at most kMaxIdBytes).
DiskCacheResult<AnswerIdentity> ParseAnswerIdentity(std::string_view text);

// One of the store's file names, parsed.
struct AnswerFileName {
  std::string key_hex;  // <key-hex>
  std::string der_hex;  // <der-hex> of a .der; "" for an .id
  bool operator==(const AnswerFileName&) const = default;
};
// What name (without directory) names: "<key-hex>.id" or
// "<key-hex>-<der-hex>.der", each hex 64 lowercase hexadecimal digits;
// nothing for any other name (WriteFileAtomically's temporaries among
// them: FileSystem::IsAtomicWriteTemporary tells those). Pure.
std::optional<AnswerFileName> ParseAnswerFileName(std::string_view name);
// The name that ParseAnswerFileName parses into name.
std::string AnswerFileNameText(const AnswerFileName& name);

class RevocationDiskCache {
 public:
  // An .id is a few hundred bytes; a longer one is no identity of the
  // store's, and Keep refuses a key and URL that would need more.
  static constexpr size_t kMaxIdBytes = 65536;

  struct Options {
    FileSystem* files = nullptr;  // borrowed; must outlive the store
    std::string directory;        // "" keeps answers in memory only
    uint64_t max_bytes = 0;       // 0 keeps answers in memory only
    // Receives each event-log line (without a line end); null drops them.
    std::function<void(const std::string&)> log;
    // The time Keep records, nanoseconds since 1970 (UTC); null means the
    // system clock.
    std::function<int64_t()> now_ns;
  };

  explicit RevocationDiskCache(Options options);
  RevocationDiskCache(const RevocationDiskCache&) = delete;
  RevocationDiskCache& operator=(const RevocationDiskCache&) = delete;

  // False when the options keep answers in memory only (or SHA-256 could
  // not be had from OpenSSL's default library context, which is logged).
  bool enabled() const { return enabled_; }

  // Keeps der as kind's answer for key, replacing the one kept before, then
  // holds the bound. Ok when the new answer is in place; otherwise the old
  // answer is left as it was (kDisabled, kDirectoryUnusable, kNoDigest,
  // kTooLarge, kWriteFailed).
  DiskCacheStatus Keep(AnswerKind kind, const std::string& key, const std::string& url, std::string_view der);
  // kind's answer for key when one is kept and whole; kNotKept when none is,
  // kMalformed when it was dropped, kUnreadable when it cannot be read now.
  DiskCacheResult<KeptAnswer> Get(AnswerKind kind, const std::string& key);
  // Drops kind's answer for key; ok when none is kept afterwards (also when
  // the store is disabled).
  DiskCacheStatus Forget(AnswerKind kind, const std::string& key);
  // Calls visit with every whole answer, oldest stored first, for warming a
  // cache at start; malformed ones are dropped as by Get. Answers put or
  // removed meanwhile may or may not be seen.
  void ForEach(const std::function<void(const KeptAnswer&)>& visit);

  // The answers indexed and their bytes on disk (.der and .id together).
  size_t Count();
  uint64_t TotalBytes();

  // The <key-hex> that names kind's answer for key on disk ("" when the
  // store is disabled).
  std::string KeyHex(AnswerKind kind, std::string_view key) const;

 private:
  // What the index knows of one answer.
  struct Indexed {
    AnswerKind kind;
    std::string key;
    std::string der_name;
    uint64_t bytes;
    int64_t stored_ns;
  };
  DiskCacheStatus EnsureOpen();
  DiskCacheStatus OpenLocked();
  // The identity under hex: kNotKept when there is none, kUnreadable or
  // kMalformed (the detail saying why) otherwise.
  // *kind (when given) says what was found at its path: kDirectory or
  // kOther when that is no regular file (then kNotKept).
  DiskCacheResult<AnswerIdentity> ReadIdentityLocked(const std::string& hex, FileKind* kind = nullptr);
  // The answer under hex as its files hold it. With repair (the lock held
  // exclusively) what is not whole is dealt with as well: a malformed answer
  // is dropped, an unreadable one logged, and the .der of an indexed answer
  // whose .id went is removed.
  DiskCacheResult<KeptAnswer> LoadLocked(const std::string& hex, bool repair);
  void DropLocked(const std::string& hex, const std::string& bad_path, const std::string& reason,
                  std::vector<std::string> also_remove);
  // Deals with path, one of hex's files, being no regular file: a FIFO,
  // device or link is removed with the answer, one log line; a directory is
  // left, and only the answer's files go.
  void NoFileLocked(const std::string& hex, const std::string& path, FileKind kind);
  // Removes path (no regular file, but under one of the store's names)
  // with one log line saying so, also_removed (when not "") in it too; a
  // directory is only logged, once.
  void SetAsideLocked(const std::string& path, FileKind kind, const std::string& also_removed);
  void IndexLocked(const std::string& hex, Indexed entry);
  void UnindexLocked(const std::string& hex);
  void EvictLocked(const std::string& keep_hex);
  std::string PathOf(const std::string& name) const { return directory_ + "/" + name; }
  std::string Sha256Hex(std::string_view bytes) const;
  int64_t Now() const;
  void Log(const std::string& line) const;

  const Options options_;
  const std::string directory_;  // without a trailing "/"
  ossl::EvpMdPtr sha256_;
  bool enabled_ = false;

  std::shared_mutex mu_;
  bool open_ = false;             // the directory has been read and indexed
  bool open_failure_logged_ = false;
  // Directories under the store's names that have been logged, so that a
  // Get of their key does not log them again (forgotten past kMaxIgnored).
  static constexpr size_t kMaxIgnored = 1024;
  std::set<std::string> ignored_;
  std::map<std::string, Indexed> index_;              // by <key-hex>
  std::set<std::pair<int64_t, std::string>> by_age_;  // (stored_ns, <key-hex>)
  uint64_t total_bytes_ = 0;
};

}  // namespace quelor::platform::revocation
