/*
 * Keeps OCSP answers and CRLs in one directory, each as a pair of files: a .der with the bytes,
 * and a small .id text that names the .der by its SHA-256 and gives the key, URL, size and time of
 * storing. The first call that needs the directory lists it, pairs the files, sweeps out what does
 * not fit and builds an index in memory. The index serves for counting, ordering by age and
 * evicting, while Get reads and checks the files themselves. A .der is written before the .id that
 * names it, and the .id is removed first, so an interruption leaves at worst a .der that the next
 * opening clears away. One shared mutex guards the index: lookups share it, and whatever changes
 * files or index holds it alone.
 */
#include "platform/revocation/disk_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/openssl/error_queue.h"
#include "platform/os/last_error.h"

namespace quelor::platform::revocation {

namespace {

constexpr std::string_view kLogPrefix = "Revocation disk cache: ";
// Kept apart from the version so that ParseAnswerIdentity can tell a file that is no identity at
// all from an identity of another format version.
constexpr std::string_view kFormatPrefix = "format: quelor-revocation-answer ";
constexpr std::string_view kFormatVersion = "1";
// Counts the format line too: format, kind, key, url, der-sha256, der-bytes, stored. A line added
// to AnswerIdentityText needs this count, the line numbers given to FieldOf and the format version
// changed with it.
constexpr size_t kIdLines = 7;
constexpr size_t kHexDigits = 64;  // a SHA-256 in hexadecimal
constexpr int64_t kNsPerSecond = 1000000000;

// The detail is worded as the tail of a sentence, since DropLocked puts it after a path and a
// colon: "removed <path>: is cut short ...".
Failure<DiskCacheFailure> Malformed(std::string detail) {
  return Fail(DiskCacheFailure::kMalformed, std::move(detail));
}

// True for an empty text, so callers settle the length as well. Uppercase digits are refused
// because ToHex writes none; one digest thus has one spelling and one file name.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<key-hex>.id".
bool IsIdName(std::string_view name) {
  // The length test, 64 + 3 = 67, comes first, so the digits are looked at only in a name of
  // exactly the right size.
  return name.size() == kHexDigits + 3 && name.ends_with(".id") && IsLowerHex(name.substr(0, kHexDigits));
}

// "<key-hex>-<der-hex>.der".
bool IsDerName(std::string_view name) {
  // 64 digits, a dash, 64 digits and ".der" make 133 characters. The size is tested first, which
  // makes the index of the dash valid.
  return name.size() == 2 * kHexDigits + 5 && name[kHexDigits] == '-' && name.ends_with(".der") &&
         IsLowerHex(name.substr(0, kHexDigits)) && IsLowerHex(name.substr(kHexDigits + 1, kHexDigits));
}

// With the digest of the content in the name, a new answer for a key gets a file of its own, and
// the old .der stays whole until the new .id is in place.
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
  // Spaces and line ends are escaped too, so no key or URL can add a line to the identity: "a b"
  // becomes "a\x20b". A backslash becomes "\x5c", which leaves a bare backslash free to mean only
  // the start of an escape.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where char is signed, a byte from 0x80 up would be negative; as unsigned it falls outside
    // the printable range from above and ToHex gets its true value.
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      out.append("\\x").append(ToHex(&b, 1));
    }
  }
  return out;
}

// The strict inverse of Escape: it accepts just the spelling Escape would have written and fails
// on anything else, uppercase digits included.
DiskCacheResult<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\\') {
      // An escape takes four characters, i to i + 3, so the last of them must exist: for "\x5c"
      // alone, i is 0 and 3 < 4 passes.
      if (i + 3 >= s.size()) return Malformed("an escape cut short");
      if (s[i + 1] != 'x' || !IsLowerHex(s.substr(i + 2, 2))) return Malformed("an escape other than \\x and two digits");
      // Right only for the lowercase digits checked just above. For "5c" it gives 5 and 12, and 5
      // * 16 + 12 = 92 is the backslash.
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      const auto byte = static_cast<unsigned char>(nibble(s[i + 2]) * 16 + nibble(s[i + 3]));
      // Each byte has one spelling, so that a text read is the text written.
      if (byte > 0x20 && byte < 0x7F && byte != '\\') return Malformed("an escape of a byte that stands for itself");
      out.push_back(static_cast<char>(byte));
      // Skips three of the four characters; the loop's own step skips the last.
      i += 3;
    } else if (b > 0x20 && b < 0x7F) {
      out.push_back(s[i]);
    } else {
      return Malformed("a byte that would have been escaped");
    }
  }
  return out;
}

// A text from a file, fit for a log line: escaped and cut after 64 bytes.
std::string Printable(std::string_view s) {
  // The cut comes before the escaping, so no escape is split. 64 bytes can still grow to 256
  // characters, plus the dots.
  constexpr size_t kMax = 64;
  return Escape(s.substr(0, kMax)) + (s.size() > kMax ? "..." : "");
}

// Decimal digits without a leading zero (but "0") whose value fits.
DiskCacheResult<uint64_t> ParseDecimal(std::string_view s) {
  // "0" passes, "007" and the empty text do not: each number has one spelling, as std::to_string
  // writes it.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return Malformed("no decimal number");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Malformed("no decimal number");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a further digit 5 just reaches the maximum, while a 6 lowers the
    // quotient to ...160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return Malformed("a number too large");
    v = v * 10 + digit;
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" in UTC; a negative time is written as 1970.
std::string FormatTime(int64_t ns) {
  // Without this the remainder below would be negative for such a time, and its minus sign would
  // break the fixed shape that ParseTime demands.
  if (ns < 0) ns = 0;
  const time_t secs = static_cast<time_t>(ns / kNsPerSecond);
  struct tm t;
  gmtime_r(&secs, &t);
  char buf[64];
  // The fraction is padded to nine digits, so every text has the same length for years of four
  // digits: 1500000000 gives "1970-01-01T00:00:01.500000000Z".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09" PRId64 "Z", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ns % kNsPerSecond);
  return buf;
}

// The time FormatTime wrote as s.
DiskCacheResult<int64_t> ParseTime(std::string_view s) {
  // A "d" stands for any digit and every other character for itself. The positions given to number
  // below are offsets into this shape and must move with it.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  if (s.size() != kShape.size()) return Malformed("not of the shape " + std::string(kShape));
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) {
      return Malformed("not of the shape " + std::string(kShape));
    }
  }
  // Needs no check of its own: the loop above has proved that the positions read are digits.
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
  // Reads the fields as UTC, the inverse of gmtime_r. It also normalizes them: 30 February 2023
  // comes out as 2 March, which the comparison with FormatTime then catches.
  const time_t secs = timegm(&t);
  // Refuses times before 1970, and with them the -1 timegm returns on failure. The upper limit is
  // one second under the quotient, 9223372035, so that adding up to 999999999 nanoseconds to the
  // product cannot overflow.
  if (secs < 0 || secs > std::numeric_limits<int64_t>::max() / kNsPerSecond - 1) return Malformed("out of range");
  const int64_t value = static_cast<int64_t>(secs) * kNsPerSecond + number(20, 9);
  // timegm moves fields that are out of range (a 13th month, say) on; such a
  // text does not come back the same.
  if (FormatTime(value) != s) return Malformed("no time of the calendar");
  return value;
}

// Why a .der of actual bytes is not the one its identity describes.
std::string SizeReason(uint64_t actual, uint64_t expected) {
  // The actual size is left out when it is the larger one: ReadUpTo stops one byte past its limit,
  // so the number may not be the file's real size.
  return actual > expected ? "holds more bytes than the " + std::to_string(expected) + " its identity says"
                           : "holds only " + std::to_string(actual) + " bytes where its identity says " +
                                 std::to_string(expected);
}

// The value of line i, "<name>: <value>", as parse reads it; kMalformed
// ("has no valid <name> line") when the line is not of that form or parse
// refuses the value.
template <typename Parse>
auto FieldOf(const std::vector<std::string_view>& lines, size_t i, std::string_view name, Parse parse)
    -> decltype(parse(std::string_view())) {
  // Does not test i; ParseAnswerIdentity has compared the number of lines with kIdLines before it
  // calls this.
  const std::string_view line = lines[i];
  if (line.size() >= name.size() + 2 && line.substr(0, name.size()) == name && line.substr(name.size(), 2) == ": ") {
    // The parser's own detail is dropped here, and the failure names just the line. An empty value
    // still reaches parse, so "url: " with nothing after it is a valid empty URL.
    if (auto value = parse(line.substr(name.size() + 2))) return value;
  }
  return Malformed("has no valid " + std::string(name) + " line");
}

// What a log line says of an entry of the store's names that is no regular
// file.
std::string_view NoFileReason(FileKind kind) {
  return kind == FileKind::kDirectory ? "is a directory, not a file of an answer"
                                      : "is no regular file (a FIFO, device, socket or symbolic link)";
}

// False for kFile and kMissing, which keeps a failed read or an absent file apart from an entry
// that is of the wrong kind.
bool IsNoFile(FileKind kind) { return kind == FileKind::kDirectory || kind == FileKind::kOther; }

// The failure of a file system call that just failed, by its last error:
// kNotKept when nothing is at the path, else kUnreadable with the system's
// words.
Failure<DiskCacheFailure> FileFailure() {
  // Must come directly after the failed call, because any later system call may replace the last
  // error.
  const uint32_t code = GetLastError();
  return Fail(code == win32::kFileNotFound ? DiskCacheFailure::kNotKept : DiskCacheFailure::kUnreadable,
              SystemMessageText(code));
}

// Up to limit + 1 bytes of path: enough to tell that it is longer, and
// never more, whatever the file's size. Only a regular file is read, and
// never through a symbolic link: anything else at the path (a FIFO that would
// block the read, a device that never ends, a link to a file elsewhere) is
// kNotKept with *kind saying what it is (kDirectory or kOther; kFile or
// kMissing otherwise). Fails as FileFailure says when it cannot be opened or
// read.
DiskCacheResult<std::string> ReadUpTo(FileSystem* files, const std::string& path, uint64_t limit, FileKind* kind) {
  FileSystem::Identity identity;
  auto file = files->OpenRegularFile(path, FileSystem::Links::kRefuse, kind, &identity);
  if (!file) {
    // The reason is the same as for an absent file, so a caller to whom the difference matters has
    // to look at *kind before the reason.
    if (*kind == FileKind::kDirectory || *kind == FileKind::kOther) {
      return Fail(DiskCacheFailure::kNotKept, std::string(NoFileReason(*kind)));
    }
    return FileFailure();
  }
  const uint64_t most = limit + 1;
  std::string out;
  // The size seen at opening is only a hint for the reservation, capped so that a huge file
  // reserves no more than is going to be read. The loop below goes by what Read returns, should
  // the file have grown or shrunk.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(identity.size, most)));
  char buf[65536];
  while (out.size() < most) {
    // Asks for no more than is still missing, so out never passes limit + 1 bytes: with a limit of
    // 100, a result of 101 bytes means the file is longer. A short read just leads to another
    // round.
    const int64_t got = file->Read(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, most - out.size())));
    if (got < 0) return FileFailure();
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// For a caller to whom every failure is alike, such as Keep reading back the .id it wrote.
DiskCacheResult<std::string> ReadUpTo(FileSystem* files, const std::string& path, uint64_t limit) {
  FileKind kind;
  return ReadUpTo(files, path, limit, &kind);
}

}  // namespace

// These words go into the .id and also into the digest that KeyHex makes file names from, so
// changing one makes the answers already on disk unreachable under their keys.
const char* AnswerKindName(AnswerKind kind) { return kind == AnswerKind::kOcsp ? "ocsp" : "crl"; }

// The order of the lines is part of the format, since ParseAnswerIdentity finds them by number.
// Key and URL are escaped; the digest goes in as it is and must already be 64 lowercase digits.
// The last line ends with a line feed too, which is how the parser notices a text cut short. Equal
// identities give equal bytes, which Keep relies on to recognise its own text on disk.
std::string AnswerIdentityText(const AnswerIdentity& id) {
  std::string text;
  text.append(kFormatPrefix).append(kFormatVersion).append("\n");
  text.append("kind: ").append(AnswerKindName(id.kind)).append("\n");
  text.append("key: ").append(Escape(id.key)).append("\n");
  text.append("url: ").append(Escape(id.url)).append("\n");
  text.append("der-sha256: ").append(id.der_hex).append("\n");
  text.append("der-bytes: ").append(std::to_string(id.der_bytes)).append("\n");
  text.append("stored: ").append(FormatTime(id.stored_ns)).append("\n");
  return text;
}

// Format and version are judged before anything else, so that a file of another version is
// reported as that, whatever its other lines look like. Then come the line end, the number of
// lines and each field in order; the first failure ends the parse, and no half-filled identity is
// returned.
DiskCacheResult<AnswerIdentity> ParseAnswerIdentity(std::string_view text) {
  const size_t first_end = text.find('\n');
  // Without any line end first_end is npos, and the whole text is taken as the first line.
  const std::string_view first = text.substr(0, first_end);
  if (!first.starts_with(kFormatPrefix)) return Malformed("is no answer identity");
  const std::string_view version = first.substr(kFormatPrefix.size());
  if (version != kFormatVersion) return Malformed("is of unknown format version \"" + Printable(version) + "\"");
  if (!text.ends_with('\n')) return Malformed("is cut short (no line end after its last line)");
  std::vector<std::string_view> lines;
  // Relies on the check just above that the text ends with a line feed: find then succeeds in each
  // round. Otherwise npos + 1 would wrap to 0, nothing would be removed, and the loop would not
  // end.
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // Guards the fixed line numbers, 1 to 6, that the FieldOf calls below use as indexes.
  if (lines.size() != kIdLines) {
    return Malformed("has " + std::to_string(lines.size()) + " lines instead of " + std::to_string(kIdLines));
  }
  const auto kind = FieldOf(lines, 1, "kind", [](std::string_view v) -> DiskCacheResult<AnswerKind> {
    if (v == "ocsp") return AnswerKind::kOcsp;
    if (v == "crl") return AnswerKind::kCrl;
    return Malformed("an unknown kind");
  });
  if (!kind) return kind.failure();
  auto key = FieldOf(lines, 2, "key", Unescape);
  if (!key) return key.failure();
  auto url = FieldOf(lines, 3, "url", Unescape);
  if (!url) return url.failure();
  auto der_hex = FieldOf(lines, 4, "der-sha256", [](std::string_view v) -> DiskCacheResult<std::string> {
    if (v.size() != kHexDigits || !IsLowerHex(v)) return Malformed("no SHA-256 in hexadecimal");
    return std::string(v);
  });
  if (!der_hex) return der_hex.failure();
  const auto der_bytes = FieldOf(lines, 5, "der-bytes", ParseDecimal);
  if (!der_bytes) return der_bytes.failure();
  const auto stored_ns = FieldOf(lines, 6, "stored", ParseTime);
  if (!stored_ns) return stored_ns.failure();
  AnswerIdentity id;
  id.kind = *kind;
  id.key = std::move(key).value();
  id.url = std::move(url).value();
  id.der_hex = std::move(der_hex).value();
  id.der_bytes = *der_bytes;
  id.stored_ns = *stored_ns;
  return id;
}

// An empty der_hex in the result marks an .id name; AnswerFileNameText goes by the same rule, so a
// name parsed here is written back unchanged.
std::optional<AnswerFileName> ParseAnswerFileName(std::string_view name) {
  if (IsIdName(name)) return AnswerFileName{std::string(name.substr(0, kHexDigits)), std::string()};
  if (IsDerName(name)) {
    return AnswerFileName{std::string(name.substr(0, kHexDigits)),
                          std::string(name.substr(kHexDigits + 1, kHexDigits))};
  }
  return std::nullopt;
}

std::string AnswerFileNameText(const AnswerFileName& name) {
  return name.der_hex.empty() ? name.key_hex + ".id" : DerName(name.key_hex, name.der_hex);
}

// One trailing slash is cut from the directory, but "/" alone stays, as the size test asks for
// more than one character. The initializer reads options_ because the parameter has already been
// moved from. The directory is not touched here; EnsureOpen does that on first use.
RevocationDiskCache::RevocationDiskCache(Options options)
    : options_(std::move(options)),
      directory_(options_.directory.size() > 1 && options_.directory.ends_with('/')
                     ? options_.directory.substr(0, options_.directory.size() - 1)
                     : options_.directory) {
  // With no file system, no directory or a bound of zero the cache stays disabled: Keep and Get
  // then fail with kDisabled, Forget succeeds, and the counts are 0.
  if (options_.files == nullptr || directory_.empty() || options_.max_bytes == 0) return;
  {
    ossl::ErrorQueueScope quiet;
    sha256_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  }
  if (!sha256_) {
    Log(std::string(kLogPrefix) + "SHA-256 is not available; answers are kept in memory only");
    return;
  }
  // Set last, so that a method which finds enabled_ true can use sha256_ without testing it.
  enabled_ = true;
}

// Empty when the digest cannot be computed, which no real digest is. Keep, Get and Forget turn an
// empty result into kNoDigest before they form a file name from it.
std::string RevocationDiskCache::Sha256Hex(std::string_view bytes) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ossl::ErrorQueueScope quiet;
  const bool ok = EVP_Digest(bytes.data(), bytes.size(), md, &len, sha256_.get(), nullptr) == 1;
  return ok ? ToHex(md, len) : std::string();
}

// Hashes the kind's name, a line feed and the key, so that an OCSP answer and a CRL under the same
// key get different files. The digest also gives a name of fixed length whatever the key holds.
std::string RevocationDiskCache::KeyHex(AnswerKind kind, std::string_view key) const {
  if (!enabled_) return std::string();
  std::string named(AnswerKindName(kind));
  named.push_back('\n');
  named.append(key);
  return Sha256Hex(named);
}

// Takes the wall clock, not a steady one, because the times are written to disk and order the
// answers by age after a restart. A now_ns in the options takes its place.
int64_t RevocationDiskCache::Now() const {
  if (options_.now_ns) return options_.now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RevocationDiskCache::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// Once the cache is open, callers pass through with the shared lock alone. A shared lock cannot be
// turned into an exclusive one, so it is released first, and open_ is tested again because another
// thread may have done the opening in between. After a failure open_ stays false and the next call
// tries again.
DiskCacheStatus RevocationDiskCache::EnsureOpen() {
  {
    std::shared_lock lock(mu_);
    if (open_) return {};
  }
  std::unique_lock lock(mu_);
  if (open_) return {};
  return OpenLocked();
}

// The caller holds mu_ exclusively. Reads each .id but no .der: here a .der is compared by name
// and size only, and its digest waits until LoadLocked reads it, so opening does not have to read
// every stored byte.
DiskCacheStatus RevocationDiskCache::OpenLocked() {
  FileSystem* files = options_.files;
  std::vector<FileSystem::DirectoryEntry> entries;
  if (!files->EnsureDirectory(directory_) || !files->ListEveryEntry(directory_, &entries)) {
    const std::string why = SystemMessageText(GetLastError());
    // Each later call tries the directory again and returns the reason, but the log gets this line
    // only the first time.
    if (!open_failure_logged_) {
      Log(std::string(kLogPrefix) + "cannot use the directory " + directory_ + ": " + why);
      open_failure_logged_ = true;
    }
    return Fail(DiskCacheFailure::kDirectoryUnusable, why);
  }
  // Both kinds are collected before any are paired, since the listing may give a .der before or
  // after its .id.
  std::map<std::string, uint64_t> ids;   // <key-hex> -> size of its .id
  std::map<std::string, uint64_t> ders;  // .der name -> size
  for (const auto& e : entries) {
    if (e.kind != FileKind::kFile) {
      // A FIFO, device or link under one of the store's names would block
      // or mislead a later read; other names are not the store's business.
      if (FileSystem::IsAtomicWriteTemporary(e.name) || IsIdName(e.name) || IsDerName(e.name)) {
        SetAsideLocked(PathOf(e.name), e.kind, "");
      }
    } else if (FileSystem::IsAtomicWriteTemporary(e.name)) {
      files->RemoveFile(PathOf(e.name));
      Log(std::string(kLogPrefix) + "removed " + PathOf(e.name) + ": left over from an interrupted write");
    } else if (IsIdName(e.name)) {
      ids[e.name.substr(0, kHexDigits)] = e.size;
    } else if (IsDerName(e.name)) {
      ders[e.name] = e.size;
    }
  }

  std::set<std::string> handled_ders;  // named by an .id, whole or dropped
  std::set<std::string> unreadable;    // <key-hex> of .id files that could not be read
  for (const auto& [hex, id_size] : ids) {
    const std::string id_path = PathOf(hex + ".id");
    FileKind id_kind;
    DiskCacheResult<AnswerIdentity> id = ReadIdentityLocked(hex, &id_kind);
    if (!id) {
      if (IsNoFile(id_kind)) {
        // Listed as a file a moment ago, something else now.
        NoFileLocked(hex, id_path, id_kind);
      } else if (id.reason() == DiskCacheFailure::kMalformed) {
        // Whatever .der it had goes with it, in the same line.
        std::vector<std::string> its_ders;
        // The .der names start with the key's digest and the map is sorted, so those of one key
        // stand together, beginning at lower_bound.
        for (auto d = ders.lower_bound(hex); d != ders.end() && d->first.starts_with(hex); ++d) {
          its_ders.push_back(PathOf(d->first));
          handled_ders.insert(d->first);
        }
        DropLocked(hex, id_path, id.detail(), std::move(its_ders));
      } else if (id.reason() == DiskCacheFailure::kUnreadable) {
        // Nothing is deleted for a read that failed: it may succeed later. The key is remembered
        // so that the sweep below spares its .der as well. An .id that has vanished is not
        // remembered, and its .der goes in that sweep.
        unreadable.insert(hex);
        Log(std::string(kLogPrefix) + "cannot read " + id_path + ": " + id.detail());
      }
      continue;
    }
    const std::string der_name = DerName(hex, id->der_hex);
    const auto der = ders.find(der_name);
    if (der == ders.end()) {
      DropLocked(hex, id_path, "names " + der_name + ", which is missing", {});
      continue;
    }
    handled_ders.insert(der_name);
    // The size from the listing is enough to find a truncated .der without reading it. DropLocked
    // adds the .id to the removal by itself.
    if (der->second != id->der_bytes) {
      DropLocked(hex, PathOf(der_name), SizeReason(der->second, id->der_bytes), {PathOf(der_name)});
      continue;
    }
    // Both files count towards the bound: an .id of 300 bytes and a .der of 2000 enter as 2300.
    // Keep counts in the same way.
    IndexLocked(hex, {id->kind, id->key, der_name, id_size + id->der_bytes, id->stored_ns});
  }
  for (const auto& [name, size] : ders) {
    // What is left was named by no .id, for instance because a Keep was interrupted after its .der
    // or could not delete the .der it replaced.
    if (handled_ders.count(name) != 0 || unreadable.count(name.substr(0, kHexDigits)) != 0) continue;
    files->RemoveFile(PathOf(name));
    Log(std::string(kLogPrefix) + "removed " + PathOf(name) + ": no identity names it");
  }
  // Set only after the index is complete. The eviction follows because the bound may be lower than
  // when the files were stored; the empty key spares no entry.
  open_ = true;
  EvictLocked(std::string());
  return {};
}

DiskCacheResult<AnswerIdentity> RevocationDiskCache::ReadIdentityLocked(const std::string& hex,
                                                                                       FileKind* kind) {
  FileKind found;
  // ReadUpTo writes through the pointer, so a caller that passes none gets a local in its place.
  if (kind == nullptr) kind = &found;
  DiskCacheResult<std::string> text = ReadUpTo(options_.files, PathOf(hex + ".id"), kMaxIdBytes, kind);
  if (!text) return text.failure();
  // ReadUpTo returns at most one byte beyond the limit, and that byte is what shows here.
  if (text->size() > kMaxIdBytes) return Malformed("is longer than " + std::to_string(kMaxIdBytes) + " bytes");
  DiskCacheResult<AnswerIdentity> id = ParseAnswerIdentity(*text);
  // Computes the file name anew from the content. An .id copied or renamed to another key's name
  // would otherwise answer for that key.
  if (id && KeyHex(id->kind, id->key) != hex) return Malformed("is the identity of another key");
  return id;
}

// Goes by the files, not the index: reads the .id, then the .der it names, and checks size and
// digest before returning anything. Without repair the shared lock is enough, as nothing is
// removed, logged or changed in the index. With repair the caller must hold mu_ exclusively,
// because broken entries are then dropped.
DiskCacheResult<KeptAnswer> RevocationDiskCache::LoadLocked(const std::string& hex, bool repair) {
  const std::string id_path = PathOf(hex + ".id");
  FileKind id_kind;
  DiskCacheResult<AnswerIdentity> id = ReadIdentityLocked(hex, &id_kind);
  if (!id && IsNoFile(id_kind)) {
    // Not kNotKept, which Get would take for a plain miss when the index has no entry, and so
    // never come back with repair.
    if (!repair) return Fail(DiskCacheFailure::kUnreadable, id.detail());  // for the caller to look again alone
    NoFileLocked(hex, id_path, id_kind);
    return id.failure();  // kNotKept: nothing is kept for the key
  }
  if (!id) {
    if (repair) {
      switch (id.reason()) {
        case DiskCacheFailure::kNotKept:
          // The .id went while the index still held the answer: its .der is
          // named by nothing now.
          if (const auto indexed = index_.find(hex); indexed != index_.end()) {
            // The path is built before the drop, which erases the index entry it comes from.
            const std::string der_path = PathOf(indexed->second.der_name);
            DropLocked(hex, der_path, "no identity names it (" + hex + ".id is missing)", {der_path});
          }
          break;
        case DiskCacheFailure::kUnreadable:
          Log(std::string(kLogPrefix) + "cannot read " + id_path + ": " + id.detail());
          break;
        case DiskCacheFailure::kMalformed:
          // No .der is listed, since the digest in a malformed identity is unknown; DropLocked
          // adds the one the index knows, if there is one.
          DropLocked(hex, id_path, id.detail(), {});
          break;
        default:
          break;
      }
    }
    return id.failure();
  }
  const std::string der_name = DerName(hex, id->der_hex);
  const std::string der_path = PathOf(der_name);
  if (id->der_bytes > options_.max_bytes) {
    // No answer of that size is kept under the bound; nor is it read.
    const std::string reason = "gives a size beyond the bound of " + std::to_string(options_.max_bytes) + " bytes";
    if (repair) DropLocked(hex, id_path, reason, {der_path});
    return Malformed(reason);
  }
  FileKind der_kind;
  // With the promised size as the limit, a .der that has grown costs one extra byte of reading and
  // then fails the size check.
  DiskCacheResult<std::string> der = ReadUpTo(options_.files, der_path, id->der_bytes, &der_kind);
  if (!der && IsNoFile(der_kind)) {
    if (!repair) return Fail(DiskCacheFailure::kUnreadable, der.detail());
    NoFileLocked(hex, der_path, der_kind);
    return Fail(DiskCacheFailure::kNotKept, der.detail());
  }
  if (!der && der.reason() == DiskCacheFailure::kNotKept) {
    const std::string reason = "names " + der_name + ", which is missing";
    if (repair) DropLocked(hex, id_path, reason, {});
    // The .id exists but cannot be honoured, so this is kMalformed rather than kNotKept, and that
    // sends Get on to its second, repairing look.
    return Malformed(reason);
  }
  if (!der) {
    if (repair) Log(std::string(kLogPrefix) + "cannot read " + der_path + ": " + der.detail());
    // A failed read says nothing about the content, so the files and the index entry stay for a
    // later try.
    return der.failure();
  }
  std::string reason;
  // The cheap comparison goes first; the digest is computed only over a .der of the right size.
  if (der->size() != id->der_bytes) {
    reason = SizeReason(der->size(), id->der_bytes);
  } else if (Sha256Hex(*der) != id->der_hex) {
    reason = "does not have the SHA-256 its identity gives";
  }
  if (!reason.empty()) {
    if (repair) DropLocked(hex, der_path, reason, {der_path});
    return Malformed(reason);
  }
  return KeptAnswer{id->kind, std::move(id->key), std::move(id->url), std::move(der).value(), id->stored_ns};
}

// Removes one answer whole: the .id, the paths given, the .der known to the index and the index
// entry. It writes a single log line, in which bad_path and reason lead and the other removals
// follow. Needs mu_ held exclusively.
void RevocationDiskCache::DropLocked(const std::string& hex, const std::string& bad_path, const std::string& reason,
                                     std::vector<std::string> also_remove) {
  FileSystem* files = options_.files;
  const std::string id_path = PathOf(hex + ".id");
  // The .id goes first, so that a stop halfway leaves a .der without identity, which the next
  // opening removes.
  also_remove.insert(also_remove.begin(), id_path);
  if (const auto indexed = index_.find(hex); indexed != index_.end()) {
    // The index may know a different .der than the caller does, for example when the .id was
    // changed on disk after the opening.
    also_remove.push_back(PathOf(indexed->second.der_name));
  }
  std::string line = std::string(kLogPrefix) + "removed " + bad_path + ": " + reason;
  std::set<std::string> done;
  for (const std::string& path : also_remove) {
    // The caller and the index often give the same .der; each path is tried once.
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

// Handles an entry under one of the store's names that is not a regular file. Links, FIFOs and the
// like are removed along with the answer. A directory stays in place, and only the files around it
// go: the .der when the directory stands at the .id, the .id when it stands at the .der.
void RevocationDiskCache::NoFileLocked(const std::string& hex, const std::string& path, FileKind kind) {
  const std::string id_path = PathOf(hex + ".id");
  const std::string reason(NoFileReason(kind));
  if (kind != FileKind::kDirectory) {
    // The name is the store's and no directory: unlinking it removes the
    // entry only, never what a link points to.
    DropLocked(hex, path, reason, {path});
  } else if (path == id_path) {
    // The answer has no identity now; the .der the index knew goes.
    std::string der_path;
    if (const auto indexed = index_.find(hex); indexed != index_.end()) {
      der_path = PathOf(indexed->second.der_name);
      UnindexLocked(hex);
      // Cleared when the removal fails, so that the log line does not claim it.
      if (!options_.files->RemoveFile(der_path)) der_path.clear();
    }
    SetAsideLocked(path, kind, der_path);
  } else {
    // The identity names a directory as its .der: the identity goes, the
    // directory stays.
    UnindexLocked(hex);
    // As the index entry is already gone, DropLocked removes the .id alone. With the entry still
    // there it would add the indexed .der, which can be the directory itself, to its list.
    DropLocked(hex, id_path, "names " + path + ", which " + reason, {});
  }
}

void RevocationDiskCache::SetAsideLocked(const std::string& path, FileKind kind, const std::string& also_removed) {
  std::string line = std::string(kLogPrefix);
  if (kind != FileKind::kDirectory) {
    // An entry that vanished in the meantime counts as removed, since the result is the same.
    if (options_.files->RemoveFile(path) || GetLastError() == win32::kFileNotFound) {
      line.append("removed ").append(path).append(": ").append(NoFileReason(kind));
    } else {
      line.append("cannot remove ").append(path).append(" (it ").append(NoFileReason(kind)).append("): ");
      line.append(SystemMessageText(GetLastError()));
    }
  } else {
    // Only files are removed: a directory is left as it is, and said once.
    if (!ignored_.insert(path).second && also_removed.empty()) return;
    // Keeps the memory of reported directories bounded: past kMaxIgnored it starts over with this
    // path alone, and earlier ones may then be logged once more.
    if (ignored_.size() > kMaxIgnored) ignored_ = {path};
    line.append("ignored ").append(path).append(": ").append(NoFileReason(kind));
  }
  if (!also_removed.empty()) line.append("; also removed ").append(also_removed);
  Log(line);
}

// Together with UnindexLocked it keeps index_, by_age_ and total_bytes_ in step; entries should be
// added and removed through these two. An existing entry is taken out first, so that storing a key
// again does not count its bytes twice.
void RevocationDiskCache::IndexLocked(const std::string& hex, Indexed entry) {
  UnindexLocked(hex);
  // The digest is part of the element, so two answers stored at the same nanosecond both keep
  // their place. The time and size are read before the entry is moved away below.
  by_age_.insert({entry.stored_ns, hex});
  total_bytes_ += entry.bytes;
  index_.emplace(hex, std::move(entry));
}

void RevocationDiskCache::UnindexLocked(const std::string& hex) {
  const auto it = index_.find(hex);
  if (it == index_.end()) return;
  // The element is found by the time held in the index entry, so stored_ns must not change while
  // the entry is indexed, and that entry is erased last.
  by_age_.erase({it->second.stored_ns, hex});
  total_bytes_ -= it->second.bytes;
  index_.erase(it);
}

// Removes the answers stored longest ago until the total fits. With a bound of 100 and entries of
// 40, 50 and a new 30, the total of 120 drops to 80 after the first removal. The entry keep_hex is
// passed over, so Keep does not lose the answer it has just written, even if the clock went back
// and made it the oldest.
void RevocationDiskCache::EvictLocked(const std::string& keep_hex) {
  FileSystem* files = options_.files;
  while (total_bytes_ > options_.max_bytes) {
    auto oldest = by_age_.begin();
    if (oldest != by_age_.end() && oldest->second == keep_hex) ++oldest;
    // Only the spared entry is left, or none.
    if (oldest == by_age_.end()) break;
    // A copy, because UnindexLocked erases the element this would otherwise refer to.
    const std::string hex = oldest->second;
    const std::string id_path = PathOf(hex + ".id");
    // The .id first: once it is gone the answer is, whatever happens to the .der.
    if (files->RemoveFile(id_path) || GetLastError() == win32::kFileNotFound) {
      files->RemoveFile(PathOf(index_.at(hex).der_name));
    } else {
      Log(std::string(kLogPrefix) + "cannot remove " + id_path + ": " + SystemMessageText(GetLastError()));
    }
    // Done even when the removal failed: the total has to shrink in each round, or the loop would
    // pick the same entry for ever.
    UnindexLocked(hex);
  }
}

// Stores der as the answer for the key, replacing an earlier one. Until the new .id is in place
// the old answer stays readable, and a failure before that point leaves it as it was.
DiskCacheStatus RevocationDiskCache::Keep(AnswerKind kind, const std::string& key, const std::string& url,
                                          std::string_view der) {
  if (!enabled_) return Fail(DiskCacheFailure::kDisabled);
  LastErrorPreserver keep_error;
  if (DiskCacheStatus open = EnsureOpen(); !open) return open;
  FileSystem* files = options_.files;

  AnswerIdentity id;
  id.kind = kind;
  id.key = key;
  id.url = url;
  // The digests and the text are made before the lock is taken, so that hashing a large CRL holds
  // up no other thread.
  id.der_hex = Sha256Hex(der);
  id.der_bytes = der.size();
  id.stored_ns = Now();
  const std::string text = AnswerIdentityText(id);
  const std::string hex = KeyHex(kind, key);
  const uint64_t bytes = text.size() + der.size();
  if (id.der_hex.empty() || hex.empty()) return Fail(DiskCacheFailure::kNoDigest);

  std::unique_lock lock(mu_);
  // Refused before any file is touched, so an earlier answer for the key stays. This also means
  // that a single answer always fits the bound, which lets EvictLocked spare it.
  if (text.size() > kMaxIdBytes || bytes > options_.max_bytes) {
    const std::string why = text.size() > kMaxIdBytes
                                ? " has a key and URL too long for its identity"
                                : " is larger than the bound of " + std::to_string(options_.max_bytes) + " bytes";
    Log(std::string(kLogPrefix) + "not kept: the " + AnswerKindName(kind) + " answer of " + std::to_string(bytes) +
        " bytes from " + Printable(url) + why);
    // Drops the leading space, which is there for the log line.
    return Fail(DiskCacheFailure::kTooLarge, why.substr(1));
  }
  const auto old = index_.find(hex);
  // Equal to the new name when the same bytes are stored again. In that case the file is also the
  // old answer's and must not be deleted on a failure.
  const std::string old_der = old == index_.end() ? std::string() : old->second.der_name;
  const std::string der_name = DerName(hex, id.der_hex);
  const std::string der_path = PathOf(der_name);
  const std::string id_path = PathOf(hex + ".id");

  if (!files->WriteFileAtomically(der_path, der)) {
    // Taken at once, because the removal below can change the last error.
    const std::string why = SystemMessageText(GetLastError());
    // Only a directory sync can have failed after the rename; the .der
    // then stands there, named by nothing.
    if (der_name != old_der) files->RemoveFile(der_path);
    Log(std::string(kLogPrefix) + "cannot store " + der_path + ": " + why);
    return Fail(DiskCacheFailure::kWriteFailed, why);
  }
  if (!files->WriteFileAtomically(id_path, text)) {
    const std::string why = SystemMessageText(GetLastError());
    // A failed directory sync comes after the rename: the new .id is in
    // place then, and the new answer with it.
    const DiskCacheResult<std::string> now = ReadUpTo(files, id_path, kMaxIdBytes);
    // The whole text is compared, the time of storing included, to tell the new .id from an older
    // one that is still in place.
    const bool in_place = now && *now == text;
    Log(std::string(kLogPrefix) + "cannot store " + id_path + ": " + why +
        (in_place ? " (the new answer is in place but may not survive a crash)" : ""));
    // If the new .id is in place, the call goes on as a success, since a reader would already find
    // the new answer.
    if (!in_place) {
      if (der_name != old_der) files->RemoveFile(der_path);
      return Fail(DiskCacheFailure::kWriteFailed, why);
    }
  }
  // Only now does no .id name the old .der. If this removal fails, the next opening sweeps the
  // file out.
  if (!old_der.empty() && old_der != der_name) files->RemoveFile(PathOf(old_der));
  IndexLocked(hex, {kind, key, der_name, bytes, id.stored_ns});
  EvictLocked(hex);
  return {};
}

// Looks twice at most: first under the shared lock, changing nothing, then, if something was
// wrong, alone and with repair.
DiskCacheResult<KeptAnswer> RevocationDiskCache::Get(AnswerKind kind, const std::string& key) {
  if (!enabled_) return Fail(DiskCacheFailure::kDisabled);
  LastErrorPreserver keep_error;
  if (DiskCacheStatus open = EnsureOpen(); !open) return open.failure();
  const std::string hex = KeyHex(kind, key);
  if (hex.empty()) return Fail(DiskCacheFailure::kNoDigest);
  {
    std::shared_lock lock(mu_);
    DiskCacheResult<KeptAnswer> got = LoadLocked(hex, /*repair=*/false);
    if (got) return got;
    // A plain miss ends here, without the exclusive lock. If the index still lists the key, its
    // .id has disappeared, and the second look cleans up what remains.
    if (got.reason() == DiskCacheFailure::kNotKept && index_.count(hex) == 0) return got;
  }
  // Something is amiss: look again alone (a Keep may have been between the
  // .der and the .id a moment ago), and drop what is still malformed.
  std::unique_lock lock(mu_);
  // Reads everything again instead of acting on the first result, so an answer completed in the
  // meantime is returned, not dropped.
  return LoadLocked(hex, /*repair=*/true);
}

// Removes the answer for a key; a key without one is a success, and so is a disabled cache, which
// holds nothing.
DiskCacheStatus RevocationDiskCache::Forget(AnswerKind kind, const std::string& key) {
  if (!enabled_) return {};
  LastErrorPreserver keep_error;
  if (DiskCacheStatus open = EnsureOpen(); !open) return open;
  FileSystem* files = options_.files;
  const std::string hex = KeyHex(kind, key);
  if (hex.empty()) return Fail(DiskCacheFailure::kNoDigest);
  std::unique_lock lock(mu_);
  // Collected from the identity on disk and from the index, as the two may differ or one may be
  // lacking. This has to happen before the .id goes.
  std::vector<std::string> ders;
  FileKind id_kind;
  if (DiskCacheResult<AnswerIdentity> id = ReadIdentityLocked(hex, &id_kind)) {
    ders.push_back(PathOf(DerName(hex, id->der_hex)));
  }
  if (const auto indexed = index_.find(hex); indexed != index_.end()) {
    ders.push_back(PathOf(indexed->second.der_name));
  }
  const std::string id_path = PathOf(hex + ".id");
  if (id_kind == FileKind::kDirectory) {
    // No identity, hence no answer, is there; the directory stays.
    for (const std::string& path : ders) files->RemoveFile(path);
    UnindexLocked(hex);
    SetAsideLocked(id_path, id_kind, "");
    return {};
  }
  // If the .id cannot be removed, the call stops before touching the .der, so the answer stays
  // whole and the failure is reported. An .id already missing is no failure.
  if (!files->RemoveFile(id_path) && GetLastError() != win32::kFileNotFound) {
    const std::string why = SystemMessageText(GetLastError());
    Log(std::string(kLogPrefix) + "cannot remove " + id_path + ": " + why);
    return Fail(DiskCacheFailure::kRemoveFailed, why);
  }
  // The results are not checked: without its .id a .der is no answer, and the next opening removes
  // one that stays behind.
  for (const std::string& path : ders) files->RemoveFile(path);
  UnindexLocked(hex);
  return {};
}

// Visits the answers from the oldest to the newest. The keys are copied under the lock and the
// lock is released, so visit may itself call Keep or Forget.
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
    // Loads and checks one answer at a time, so not all are in memory together. An answer evicted,
    // forgotten or found broken since the keys were copied is passed over.
    if (DiskCacheResult<KeptAnswer> answer = Get(kind, key)) visit(*answer);
  }
}

// Opens the directory if need be. A disabled cache or an unusable directory gives 0, just as an
// empty one does.
size_t RevocationDiskCache::Count() {
  if (!enabled_) return 0;
  {
    LastErrorPreserver keep_error;
    if (!EnsureOpen()) return 0;
  }
  std::shared_lock lock(mu_);
  return index_.size();
}

// The sum over the indexed answers of the bytes in both files, the figure held against max_bytes;
// it is not the space that the file system allots.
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
