#include "platform/revocation/disk_cache.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/os/last_error.h"

namespace quelor::platform::revocation {

namespace {

constexpr std::string_view kLogPrefix = "Revocation disk cache: ";
constexpr std::string_view kFormatPrefix = "format: quelor-revocation-answer ";
constexpr std::string_view kFormatVersion = "1";
constexpr size_t kIdLines = 7;
constexpr size_t kHexDigits = 64;  // a SHA-256 in hexadecimal
constexpr int64_t kNsPerSecond = 1000000000;

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<key-hex>.id": sets *hex.
bool IsIdName(std::string_view name, std::string* hex) {
  if (name.size() != kHexDigits + 3 || !name.ends_with(".id") || !IsLowerHex(name.substr(0, kHexDigits))) {
    return false;
  }
  hex->assign(name.substr(0, kHexDigits));
  return true;
}

// "<key-hex>-<der-hex>.der".
bool IsDerName(std::string_view name) {
  return name.size() == 2 * kHexDigits + 5 && name[kHexDigits] == '-' && name.ends_with(".der") &&
         IsLowerHex(name.substr(0, kHexDigits)) && IsLowerHex(name.substr(kHexDigits + 1, kHexDigits));
}

std::string DerName(const std::string& key_hex, const std::string& der_hex) {
  return key_hex + "-" + der_hex + ".der";
}

std::string ToHex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The .id escaping: "!" to "~" as themselves except "\", every other byte as
// "\x" and two lowercase hexadecimal digits.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      out.append("\\x").append(ToHex(&b, 1));
    }
  }
  return out;
}

bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\\') {
      if (i + 3 >= s.size()) return false;
      if (s[i + 1] != 'x' || !IsLowerHex(s.substr(i + 2, 2))) return false;
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      out->push_back(static_cast<char>(nibble(s[i + 2]) * 16 + nibble(s[i + 3])));
      i += 3;
    } else if (b > 0x20 && b < 0x7F) {
      out->push_back(s[i]);
    } else {
      return false;  // a byte that would have been escaped
    }
  }
  return true;
}

// A text from a file, fit for a log line: escaped and cut after 64 bytes.
std::string Printable(std::string_view s) {
  constexpr size_t kMax = 64;
  return Escape(s.substr(0, kMax)) + (s.size() > kMax ? "..." : "");
}

// Decimal digits without a leading zero (but "0") whose value fits.
bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" in UTC; a negative time is written as 1970.
std::string FormatTime(int64_t ns) {
  if (ns < 0) ns = 0;
  const time_t secs = static_cast<time_t>(ns / kNsPerSecond);
  struct tm t;
  gmtime_r(&secs, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09" PRId64 "Z", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ns % kNsPerSecond);
  return buf;
}

bool ParseTime(std::string_view s, int64_t* ns) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto number = [s](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm t = {};
  t.tm_year = static_cast<int>(number(0, 4)) - 1900;
  t.tm_mon = static_cast<int>(number(5, 2)) - 1;
  t.tm_mday = static_cast<int>(number(8, 2));
  t.tm_hour = static_cast<int>(number(11, 2));
  t.tm_min = static_cast<int>(number(14, 2));
  t.tm_sec = static_cast<int>(number(17, 2));
  const time_t secs = timegm(&t);
  if (secs < 0 || secs > std::numeric_limits<int64_t>::max() / kNsPerSecond - 1) return false;
  const int64_t value = static_cast<int64_t>(secs) * kNsPerSecond + number(20, 9);
  // timegm moves fields that are out of range (a 13th month, say) on; such a
  // text does not come back the same.
  if (FormatTime(value) != s) return false;
  *ns = value;
  return true;
}

// Why a .der of actual bytes is not the one its identity describes.
std::string SizeReason(uint64_t actual, uint64_t expected) {
  return actual > expected ? "holds more bytes than the " + std::to_string(expected) + " its identity says"
                           : "holds only " + std::to_string(actual) + " bytes where its identity says " +
                                 std::to_string(expected);
}

// Reads up to a little more than limit bytes of path: enough to tell that it
// is longer. False when it cannot be opened or read (last error set).
bool ReadUpTo(FileSystem* files, const std::string& path, uint64_t limit, std::string* out) {
  auto file = files->OpenForRead(path);
  if (!file) return false;
  out->clear();
  char buf[65536];
  while (out->size() <= limit) {
    const int64_t got = file->Read(buf, sizeof buf);
    if (got < 0) return false;
    if (got == 0) break;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

const char* AnswerKindName(AnswerKind kind) { return kind == AnswerKind::kOcsp ? "ocsp" : "crl"; }

struct RevocationDiskCache::Identity {
  AnswerKind kind = AnswerKind::kOcsp;
  std::string key, url, der_hex;
  uint64_t der_bytes = 0;
  int64_t stored_ns = 0;

  std::string Text() const {
    std::string text;
    text.append(kFormatPrefix).append(kFormatVersion).append("\n");
    text.append("kind: ").append(AnswerKindName(kind)).append("\n");
    text.append("key: ").append(Escape(key)).append("\n");
    text.append("url: ").append(Escape(url)).append("\n");
    text.append("der-sha256: ").append(der_hex).append("\n");
    text.append("der-bytes: ").append(std::to_string(der_bytes)).append("\n");
    text.append("stored: ").append(FormatTime(stored_ns)).append("\n");
    return text;
  }

  // Reads text into *this; the reason it is no identity otherwise.
  std::optional<std::string> Parse(std::string_view text) {
    const size_t first_end = text.find('\n');
    const std::string_view first = text.substr(0, first_end);
    if (!first.starts_with(kFormatPrefix)) return "is no answer identity";
    const std::string_view version = first.substr(kFormatPrefix.size());
    if (version != kFormatVersion) return "is of unknown format version \"" + Printable(version) + "\"";
    if (!text.ends_with('\n')) return "is cut short (no line end after its last line)";
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
      const size_t end = rest.find('\n');
      lines.push_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    if (lines.size() != kIdLines) {
      return "has " + std::to_string(lines.size()) + " lines instead of " + std::to_string(kIdLines);
    }
    auto value = [&lines](size_t i, std::string_view name, std::string_view* out) {
      const std::string_view line = lines[i];
      if (line.size() < name.size() + 2 || line.substr(0, name.size()) != name ||
          line.substr(name.size(), 2) != ": ") {
        return false;
      }
      *out = line.substr(name.size() + 2);
      return true;
    };
    std::string_view v;
    if (!value(1, "kind", &v) || (v != "ocsp" && v != "crl")) return "has no valid kind line";
    kind = v == "ocsp" ? AnswerKind::kOcsp : AnswerKind::kCrl;
    if (!value(2, "key", &v) || !Unescape(v, &key)) return "has no valid key line";
    if (!value(3, "url", &v) || !Unescape(v, &url)) return "has no valid url line";
    if (!value(4, "der-sha256", &v) || v.size() != kHexDigits || !IsLowerHex(v)) {
      return "has no valid der-sha256 line";
    }
    der_hex.assign(v);
    if (!value(5, "der-bytes", &v) || !ParseDecimal(v, &der_bytes)) return "has no valid der-bytes line";
    if (!value(6, "stored", &v) || !ParseTime(v, &stored_ns)) return "has no valid stored line";
    return std::nullopt;
  }
};

struct RevocationDiskCache::Loaded {
  enum class State { kWhole, kMissing, kUnreadable, kMalformed };
  State state = State::kMissing;
  KeptAnswer answer;     // kWhole
  std::string bad_path;  // kUnreadable, kMalformed: the file at fault
  std::string reason;    // kUnreadable, kMalformed
  std::vector<std::string> also_remove;  // kMalformed: the .der, when known
};

RevocationDiskCache::RevocationDiskCache(Options options)
    : options_(std::move(options)),
      directory_(options_.directory.size() > 1 && options_.directory.ends_with('/')
                     ? options_.directory.substr(0, options_.directory.size() - 1)
                     : options_.directory) {
  if (options_.files == nullptr || directory_.empty() || options_.max_bytes == 0) return;
  ERR_set_mark();
  sha256_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  ERR_pop_to_mark();
  if (!sha256_) {
    Log(std::string(kLogPrefix) + "SHA-256 is not available; answers are kept in memory only");
    return;
  }
  enabled_ = true;
}

std::string RevocationDiskCache::Sha256Hex(std::string_view bytes) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ERR_set_mark();
  const bool ok = EVP_Digest(bytes.data(), bytes.size(), md, &len, sha256_.get(), nullptr) == 1;
  ERR_pop_to_mark();
  return ok ? ToHex(md, len) : std::string();
}

std::string RevocationDiskCache::KeyHex(AnswerKind kind, std::string_view key) const {
  if (!enabled_) return std::string();
  std::string named(AnswerKindName(kind));
  named.push_back('\n');
  named.append(key);
  return Sha256Hex(named);
}

int64_t RevocationDiskCache::Now() const {
  if (options_.now_ns) return options_.now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RevocationDiskCache::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

bool RevocationDiskCache::EnsureOpen() {
  {
    std::shared_lock lock(mu_);
    if (open_) return true;
  }
  std::unique_lock lock(mu_);
  return open_ || OpenLocked();
}

bool RevocationDiskCache::OpenLocked() {
  FileSystem* files = options_.files;
  std::vector<FileSystem::DirectoryEntry> entries;
  if (!files->EnsureDirectory(directory_) || !files->ListDirectory(directory_, &entries)) {
    if (!open_failure_logged_) {
      Log(std::string(kLogPrefix) + "cannot use the directory " + directory_ + ": " +
          SystemMessageText(GetLastError()));
      open_failure_logged_ = true;
    }
    return false;
  }
  std::map<std::string, uint64_t> ids;   // <key-hex> -> size of its .id
  std::map<std::string, uint64_t> ders;  // .der name -> size
  for (const auto& e : entries) {
    std::string hex;
    if (FileSystem::IsAtomicWriteTemporary(e.name)) {
      files->RemoveFile(PathOf(e.name));
      Log(std::string(kLogPrefix) + "removed " + PathOf(e.name) + ": left over from an interrupted write");
    } else if (IsIdName(e.name, &hex)) {
      ids[hex] = e.size;
    } else if (IsDerName(e.name)) {
      ders[e.name] = e.size;
    }
  }

  std::set<std::string> handled_ders;  // named by an .id, whole or dropped
  std::set<std::string> unreadable;    // <key-hex> of .id files that could not be read
  for (const auto& [hex, id_size] : ids) {
    const std::string id_path = PathOf(hex + ".id");
    Identity id;
    Loaded problem;
    if (!ReadIdentityLocked(hex, &id, &problem)) {
      if (problem.state == Loaded::State::kMalformed) {
        // Whatever .der it had goes with it, in the same line.
        std::vector<std::string> its_ders;
        for (auto d = ders.lower_bound(hex); d != ders.end() && d->first.starts_with(hex); ++d) {
          its_ders.push_back(PathOf(d->first));
          handled_ders.insert(d->first);
        }
        DropLocked(hex, problem.bad_path, problem.reason, std::move(its_ders));
      } else if (problem.state == Loaded::State::kUnreadable) {
        unreadable.insert(hex);
        Log(std::string(kLogPrefix) + "cannot read " + problem.bad_path + ": " + problem.reason);
      }
      continue;
    }
    const std::string der_name = DerName(hex, id.der_hex);
    const auto der = ders.find(der_name);
    if (der == ders.end()) {
      DropLocked(hex, id_path, "names " + der_name + ", which is missing", {});
      continue;
    }
    handled_ders.insert(der_name);
    if (der->second != id.der_bytes) {
      DropLocked(hex, PathOf(der_name), SizeReason(der->second, id.der_bytes), {PathOf(der_name)});
      continue;
    }
    IndexLocked(hex, {id.kind, id.key, der_name, id_size + id.der_bytes, id.stored_ns});
  }
  for (const auto& [name, size] : ders) {
    if (handled_ders.count(name) != 0 || unreadable.count(name.substr(0, kHexDigits)) != 0) continue;
    files->RemoveFile(PathOf(name));
    Log(std::string(kLogPrefix) + "removed " + PathOf(name) + ": no identity names it");
  }
  open_ = true;
  EvictLocked(std::string());
  return true;
}

bool RevocationDiskCache::ReadIdentityLocked(const std::string& hex, Identity* id, Loaded* problem) {
  const std::string id_path = PathOf(hex + ".id");
  std::string text;
  if (!ReadUpTo(options_.files, id_path, kMaxIdBytes, &text)) {
    const uint32_t code = GetLastError();
    problem->state = code == win32::kFileNotFound ? Loaded::State::kMissing : Loaded::State::kUnreadable;
    problem->bad_path = id_path;
    problem->reason = SystemMessageText(code);
    return false;
  }
  problem->state = Loaded::State::kMalformed;
  problem->bad_path = id_path;
  if (text.size() > kMaxIdBytes) {
    problem->reason = "is longer than " + std::to_string(kMaxIdBytes) + " bytes";
    return false;
  }
  if (auto reason = id->Parse(text)) {
    problem->reason = *reason;
    return false;
  }
  if (KeyHex(id->kind, id->key) != hex) {
    problem->reason = "is the identity of another key";
    return false;
  }
  return true;
}

RevocationDiskCache::Loaded RevocationDiskCache::LoadLocked(const std::string& hex) {
  Loaded got;
  Identity id;
  if (!ReadIdentityLocked(hex, &id, &got)) return got;
  const std::string id_path = PathOf(hex + ".id");
  const std::string der_name = DerName(hex, id.der_hex);
  const std::string der_path = PathOf(der_name);
  std::string der;
  if (!ReadUpTo(options_.files, der_path, id.der_bytes, &der)) {
    const uint32_t code = GetLastError();
    if (code == win32::kFileNotFound) {
      got.state = Loaded::State::kMalformed;
      got.bad_path = id_path;
      got.reason = "names " + der_name + ", which is missing";
    } else {
      got.state = Loaded::State::kUnreadable;
      got.bad_path = der_path;
      got.reason = SystemMessageText(code);
    }
    return got;
  }
  got.state = Loaded::State::kMalformed;
  got.bad_path = der_path;
  got.also_remove = {der_path};
  if (der.size() != id.der_bytes) {
    got.reason = SizeReason(der.size(), id.der_bytes);
    return got;
  }
  if (Sha256Hex(der) != id.der_hex) {
    got.reason = "does not have the SHA-256 its identity gives";
    return got;
  }
  got.state = Loaded::State::kWhole;
  got.bad_path.clear();
  got.also_remove.clear();
  got.answer = {id.kind, std::move(id.key), std::move(id.url), std::move(der), id.stored_ns};
  return got;
}

std::optional<KeptAnswer> RevocationDiskCache::DropOrGetLocked(const std::string& hex) {
  Loaded got = LoadLocked(hex);
  const auto indexed = index_.find(hex);
  switch (got.state) {
    case Loaded::State::kWhole:
      return std::move(got.answer);
    case Loaded::State::kMissing:
      // The .id went while the index still held the answer: its .der is
      // named by nothing now.
      if (indexed != index_.end()) {
        const std::string der_path = PathOf(indexed->second.der_name);
        DropLocked(hex, der_path, "no identity names it (" + hex + ".id is missing)", {der_path});
      }
      return std::nullopt;
    case Loaded::State::kUnreadable:
      Log(std::string(kLogPrefix) + "cannot read " + got.bad_path + ": " + got.reason);
      return std::nullopt;
    case Loaded::State::kMalformed:
      DropLocked(hex, got.bad_path, got.reason, std::move(got.also_remove));
      return std::nullopt;
  }
  return std::nullopt;
}

void RevocationDiskCache::DropLocked(const std::string& hex, const std::string& bad_path, const std::string& reason,
                                     std::vector<std::string> also_remove) {
  FileSystem* files = options_.files;
  const std::string id_path = PathOf(hex + ".id");
  also_remove.insert(also_remove.begin(), id_path);
  if (const auto indexed = index_.find(hex); indexed != index_.end()) {
    also_remove.push_back(PathOf(indexed->second.der_name));
  }
  std::string line = std::string(kLogPrefix) + "removed " + bad_path + ": " + reason;
  std::set<std::string> done;
  for (const std::string& path : also_remove) {
    if (!done.insert(path).second) continue;
    if (files->RemoveFile(path)) {
      if (path != bad_path) line.append("; also removed ").append(path);
    } else if (GetLastError() != win32::kFileNotFound) {
      line.append("; cannot remove ").append(path).append(": ").append(SystemMessageText(GetLastError()));
    }
  }
  UnindexLocked(hex);
  Log(line);
}

void RevocationDiskCache::IndexLocked(const std::string& hex, Indexed entry) {
  UnindexLocked(hex);
  by_age_.insert({entry.stored_ns, hex});
  total_bytes_ += entry.bytes;
  index_.emplace(hex, std::move(entry));
}

void RevocationDiskCache::UnindexLocked(const std::string& hex) {
  const auto it = index_.find(hex);
  if (it == index_.end()) return;
  by_age_.erase({it->second.stored_ns, hex});
  total_bytes_ -= it->second.bytes;
  index_.erase(it);
}

void RevocationDiskCache::EvictLocked(const std::string& keep_hex) {
  FileSystem* files = options_.files;
  while (total_bytes_ > options_.max_bytes) {
    auto oldest = by_age_.begin();
    if (oldest != by_age_.end() && oldest->second == keep_hex) ++oldest;
    if (oldest == by_age_.end()) break;
    const std::string hex = oldest->second;
    const std::string id_path = PathOf(hex + ".id");
    // The .id first: once it is gone the answer is, whatever happens to the .der.
    if (files->RemoveFile(id_path) || GetLastError() == win32::kFileNotFound) {
      files->RemoveFile(PathOf(index_.at(hex).der_name));
    } else {
      Log(std::string(kLogPrefix) + "cannot remove " + id_path + ": " + SystemMessageText(GetLastError()));
    }
    UnindexLocked(hex);
  }
}

bool RevocationDiskCache::Put(AnswerKind kind, const std::string& key, const std::string& url, std::string_view der) {
  if (!enabled_) return false;
  LastErrorPreserver keep_error;
  if (!EnsureOpen()) return false;
  FileSystem* files = options_.files;

  Identity id;
  id.kind = kind;
  id.key = key;
  id.url = url;
  id.der_hex = Sha256Hex(der);
  id.der_bytes = der.size();
  id.stored_ns = Now();
  const std::string text = id.Text();
  const std::string hex = KeyHex(kind, key);
  const uint64_t bytes = text.size() + der.size();
  if (id.der_hex.empty() || hex.empty()) return false;

  std::unique_lock lock(mu_);
  if (text.size() > kMaxIdBytes || bytes > options_.max_bytes) {
    Log(std::string(kLogPrefix) + "not kept: the " + AnswerKindName(kind) + " answer of " + std::to_string(bytes) +
        " bytes from " + Printable(url) +
        (text.size() > kMaxIdBytes ? " has a key and URL too long for its identity"
                                   : " is larger than the bound of " + std::to_string(options_.max_bytes) + " bytes"));
    return false;
  }
  const auto old = index_.find(hex);
  const std::string old_der = old == index_.end() ? std::string() : old->second.der_name;
  const std::string der_name = DerName(hex, id.der_hex);
  const std::string der_path = PathOf(der_name);
  const std::string id_path = PathOf(hex + ".id");

  if (!files->WriteFileAtomically(der_path, der)) {
    const uint32_t code = GetLastError();
    // Only a directory sync can have failed after the rename; the .der
    // then stands there, named by nothing.
    if (der_name != old_der) files->RemoveFile(der_path);
    Log(std::string(kLogPrefix) + "cannot store " + der_path + ": " + SystemMessageText(code));
    return false;
  }
  if (!files->WriteFileAtomically(id_path, text)) {
    const uint32_t code = GetLastError();
    // A failed directory sync comes after the rename: the new .id is in
    // place then, and the new answer with it.
    std::string now;
    const bool in_place = ReadUpTo(files, id_path, kMaxIdBytes, &now) && now == text;
    Log(std::string(kLogPrefix) + "cannot store " + id_path + ": " + SystemMessageText(code) +
        (in_place ? " (the new answer is in place but may not survive a crash)" : ""));
    if (!in_place) {
      if (der_name != old_der) files->RemoveFile(der_path);
      return false;
    }
  }
  if (!old_der.empty() && old_der != der_name) files->RemoveFile(PathOf(old_der));
  IndexLocked(hex, {kind, key, der_name, bytes, id.stored_ns});
  EvictLocked(hex);
  return true;
}

std::optional<KeptAnswer> RevocationDiskCache::Get(AnswerKind kind, const std::string& key) {
  if (!enabled_) return std::nullopt;
  LastErrorPreserver keep_error;
  if (!EnsureOpen()) return std::nullopt;
  const std::string hex = KeyHex(kind, key);
  if (hex.empty()) return std::nullopt;
  {
    std::shared_lock lock(mu_);
    Loaded got = LoadLocked(hex);
    if (got.state == Loaded::State::kWhole) return std::move(got.answer);
    if (got.state == Loaded::State::kMissing && index_.count(hex) == 0) return std::nullopt;
  }
  // Something is amiss: look again alone (a Put may have been between the
  // .der and the .id a moment ago), and drop what is still malformed.
  std::unique_lock lock(mu_);
  return DropOrGetLocked(hex);
}

bool RevocationDiskCache::Remove(AnswerKind kind, const std::string& key) {
  if (!enabled_) return true;
  LastErrorPreserver keep_error;
  if (!EnsureOpen()) return false;
  FileSystem* files = options_.files;
  const std::string hex = KeyHex(kind, key);
  if (hex.empty()) return false;
  std::unique_lock lock(mu_);
  std::vector<std::string> ders;
  Identity id;
  Loaded problem;
  if (ReadIdentityLocked(hex, &id, &problem)) ders.push_back(PathOf(DerName(hex, id.der_hex)));
  if (const auto indexed = index_.find(hex); indexed != index_.end()) {
    ders.push_back(PathOf(indexed->second.der_name));
  }
  const std::string id_path = PathOf(hex + ".id");
  if (!files->RemoveFile(id_path) && GetLastError() != win32::kFileNotFound) {
    Log(std::string(kLogPrefix) + "cannot remove " + id_path + ": " + SystemMessageText(GetLastError()));
    return false;
  }
  for (const std::string& path : ders) files->RemoveFile(path);
  UnindexLocked(hex);
  return true;
}

void RevocationDiskCache::ForEach(const std::function<void(const KeptAnswer&)>& visit) {
  if (!enabled_) return;
  {
    LastErrorPreserver keep_error;
    if (!EnsureOpen()) return;
  }
  std::vector<std::pair<AnswerKind, std::string>> keys;
  {
    std::shared_lock lock(mu_);
    keys.reserve(by_age_.size());
    for (const auto& [stored, hex] : by_age_) {
      const Indexed& e = index_.at(hex);
      keys.emplace_back(e.kind, e.key);
    }
  }
  for (const auto& [kind, key] : keys) {
    if (auto answer = Get(kind, key)) visit(*answer);
  }
}

size_t RevocationDiskCache::Count() {
  if (!enabled_) return 0;
  {
    LastErrorPreserver keep_error;
    if (!EnsureOpen()) return 0;
  }
  std::shared_lock lock(mu_);
  return index_.size();
}

uint64_t RevocationDiskCache::TotalBytes() {
  if (!enabled_) return 0;
  {
    LastErrorPreserver keep_error;
    if (!EnsureOpen()) return 0;
  }
  std::shared_lock lock(mu_);
  return total_bytes_;
}

}  // namespace quelor::platform::revocation
