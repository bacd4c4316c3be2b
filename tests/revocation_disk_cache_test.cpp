// The revocation answers kept on disk: the files as an operator finds them,
// replacement, the size bound, everything malformed being dropped, failed
// writes leaving the old answer, concurrent use, and memory-only mode.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/revocation/disk_cache.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "support/file_bytes.h"
#include "support/chain_fixtures.h"
#include "support/returns_in_time.h"
#include "support/temp_dir.h"

namespace quelor::platform::revocation {
namespace {

using namespace ::quelor::platform::ossl;

using quelor::testing::TempDir;
using quelor::testing::ReadFileBytes;
using quelor::testing::ReturnsInTime;
using quelor::testing::WriteFileBytes;

// The digest comes straight from OpenSSL and not from the store, so file names built on it check
// the store's naming independently. Each digest byte gives two lower-case digits: 32 bytes of
// SHA-256 make 64 characters.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two digits and the terminating NUL that snprintf writes.
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// The names in dir, sorted (every kind of entry).
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  // With an error code given, a directory that does not exist yields an empty list in place of an
  // exception. An expectation of no names therefore holds for a missing directory as well as for
  // an empty one.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sums what the directory holds, whoever put it there, so it equals the store's TotalBytes only
// while no foreign file is present. Unlike NamesIn it throws when the directory is missing, and it
// is meant for regular files.
uint64_t BytesIn(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) total += e.file_size();
  return total;
}

// 2024-05-01T12:00:00.123456789Z
constexpr int64_t kT0 = 1714564800123456789;

// The answer Get found, to compare; nothing when it found none.
std::optional<KeptAnswer> Found(DiskCacheResult<KeptAnswer> got) {
  // The result is taken by value so that the answer can be moved out of it. An optional lets
  // EXPECT_EQ compare a miss and a full answer in one step.
  if (!got) return std::nullopt;
  return std::move(got).value();
}

// Why a call of the store did nothing; nothing when it succeeded.
template <typename R>
std::optional<DiskCacheFailure> ReasonOf(const R& result) {
  // Works for results that carry a value and for those that do not, since it needs only the
  // conversion to bool and reason(), which is read on failure alone.
  if (result) return std::nullopt;
  return result.reason();
}

// Gives each test a fresh temporary directory, a clock that it sets by hand and a log that it can
// inspect. The cache directory itself is not created here, so a test that needs it before the
// store has made it must call mkdir. The stores hold callbacks into the fixture and so must not
// outlive it; as locals of a test body they do not.
class DiskCache : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running; otherwise dir_ would be built on an
  // empty path.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  // The default bound of 1 << 20 is 1048576 bytes, far more than the small answers here need, so
  // nothing is dropped for size unless a test passes a bound of its own.
  RevocationDiskCache::Options Opts(FileSystem* files = DefaultFileSystem(), uint64_t max_bytes = 1 << 20) {
    RevocationDiskCache::Options o;
    o.files = files;
    o.directory = dir_;
    o.max_bytes = max_bytes;
    o.log = [this](const std::string& line) {
      // The concurrency test may have several threads logging at once, hence the lock here and in
      // TakeLog.
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(line);
    };
    // The clock is read at each call, so assigning now_ sets the stored time of the Keep that
    // follows, also for a store already open.
    o.now_ns = [this] { return now_.load(); };
    return o;
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lock(log_mu_);
    // Takes the lines and leaves the log empty. Each check therefore covers just what was logged
    // since the previous TakeLog, and a second call without activity in between returns nothing.
    return std::exchange(log_, {});
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The two file names of an answer.
  static std::string IdName(const RevocationDiskCache& c, AnswerKind kind, const std::string& key) {
    // The hash is asked of the store. That is sound for the other tests because the first test
    // compares KeyHex with an independently computed SHA-256.
    return c.KeyHex(kind, key) + ".id";
  }
  static std::string DerName(const RevocationDiskCache& c, AnswerKind kind, const std::string& key,
                             const std::string& der) {
    // The hash of the DER is part of the name, so an answer with new bytes gets a new .der file
    // while its .id keeps the same name.
    return c.KeyHex(kind, key) + "-" + Sha256Hex(der) + ".der";
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir tmp_;
  // Initialized from tmp_, which must therefore stay declared before it.
  const std::string dir_ = tmp_ / "cache";
  std::atomic<int64_t> now_{kT0};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Covers the whole contract of the files: lookup by kind and key, the names, the exact bytes of
// both files, the counts, and that a second store rebuilds all of it from disk. Any change of the
// format or the naming has to show up here.
TEST_F(DiskCache, KeepsAnswersAsOperatorsCanReadThemAndFindsThemAfterARestart) {
  const std::string crl = chaintest::ReadFixture("int.crl.der");
  const std::string crl_url = "http://127.0.0.1:18080/int.crl";
  // The length is given because the key starts with a NUL, where a plain C string would end. The
  // six bytes are the ones hardest to write on a text line: control characters, a backslash, a
  // space, a line feed and 0xff.
  const std::string binary_key("\x00\x01\\ \n\xff", 6);
  const std::string ocsp = std::string("\x30\x03\x0a\x01\x00", 5);  // any bytes: the store does not judge them
  {
    RevocationDiskCache cache(Opts());
    ASSERT_TRUE(cache.enabled());
    ASSERT_TRUE(cache.Keep(AnswerKind::kCrl, crl_url, crl_url, crl).ok());
    // One nanosecond apart is enough to give the three answers a definite order, which the ForEach
    // after the restart relies on.
    now_ = kT0 + 1;
    ASSERT_TRUE(cache.Keep(AnswerKind::kOcsp, binary_key, "http://ocsp.example/", ocsp).ok());
    now_ = kT0 + 2;
    // The same key under the other kind is another answer.
    ASSERT_TRUE(cache.Keep(AnswerKind::kCrl, binary_key, "http://crl.example/x.crl", "crl bytes").ok());

    // The comparison takes in the stored time too: this answer was kept while the clock stood at
    // kT0, the next one at kT0 + 1.
    EXPECT_EQ(Found(cache.Get(AnswerKind::kCrl, crl_url)), (KeptAnswer{AnswerKind::kCrl, crl_url, crl_url, crl, kT0}));
    EXPECT_EQ(Found(cache.Get(AnswerKind::kOcsp, binary_key)),
              (KeptAnswer{AnswerKind::kOcsp, binary_key, "http://ocsp.example/", ocsp, kT0 + 1}));
    EXPECT_EQ(cache.Get(AnswerKind::kCrl, binary_key)->der, "crl bytes");
    // The key is kept, but under the other kind, so this must miss.
    EXPECT_FALSE(cache.Get(AnswerKind::kOcsp, crl_url));
    EXPECT_EQ(ReasonOf(cache.Get(AnswerKind::kOcsp, "never stored")), DiskCacheFailure::kNotKept);

    // The names: SHA-256 of kind, line feed, key; the .der named after its own hash too.
    const std::string crl_hex = Sha256Hex("crl\n" + crl_url);
    EXPECT_EQ(cache.KeyHex(AnswerKind::kCrl, crl_url), crl_hex);
    EXPECT_EQ(cache.KeyHex(AnswerKind::kOcsp, binary_key), Sha256Hex("ocsp\n" + binary_key));
    EXPECT_EQ(NamesIn(dir_), Sorted({crl_hex + ".id", crl_hex + "-" + Sha256Hex(crl) + ".der",
                                     IdName(cache, AnswerKind::kOcsp, binary_key),
                                     DerName(cache, AnswerKind::kOcsp, binary_key, ocsp),
                                     IdName(cache, AnswerKind::kCrl, binary_key),
                                     DerName(cache, AnswerKind::kCrl, binary_key, "crl bytes")}));

    // The .der is exactly what was received: OpenSSL reads it as the CRL.
    const std::string der_file = ReadFileBytes(Path(crl_hex + "-" + Sha256Hex(crl) + ".der"));
    EXPECT_EQ(der_file, crl);
    // d2i_X509_CRL advances the pointer it is given, so it gets a copy and not the start of the
    // string itself.
    const auto* p = reinterpret_cast<const unsigned char*>(der_file.data());
    X509_CRL* parsed = d2i_X509_CRL(nullptr, &p, static_cast<long>(der_file.size()));
    EXPECT_NE(parsed, nullptr);
    // X509_CRL_free accepts null, so a failed parse is reported by the expectation above without a
    // crash here.
    X509_CRL_free(parsed);

    // Compared as a whole, so the order of the lines, the single spaces and the final line end are
    // all part of the format, not only the values.
    EXPECT_EQ(ReadFileBytes(Path(crl_hex + ".id")),
              "format: quelor-revocation-answer 1\n"
              "kind: crl\n"
              "key: " + crl_url + "\n"
              "url: " + crl_url + "\n"
              "der-sha256: " + Sha256Hex(crl) + "\n"
              "der-bytes: " + std::to_string(crl.size()) + "\n"
              "stored: 2024-05-01T12:00:00.123456789Z\n");
    const std::string ocsp_id = ReadFileBytes(Path(IdName(cache, AnswerKind::kOcsp, binary_key)));
    // In the file each of the six bytes stands as an escape: the backslash is \x5c, the space
    // \x20, the line feed \x0a. The leading line feed in the search string ties the match to the
    // start of a line.
    EXPECT_NE(ocsp_id.find("\nkey: \\x00\\x01\\x5c\\x20\\x0a\\xff\n"), std::string::npos) << ocsp_id;
    // Stored at kT0 + 1, so the last digit goes from 789 to 790: the time keeps its full
    // nanoseconds.
    EXPECT_NE(ocsp_id.find("\nstored: 2024-05-01T12:00:00.123456790Z\n"), std::string::npos) << ocsp_id;

    EXPECT_EQ(cache.Count(), 3u);
    EXPECT_EQ(cache.TotalBytes(), BytesIn(dir_));
  }

  // The first store was destroyed at the end of the block above, so whatever this one knows comes
  // from the files.
  RevocationDiskCache restarted(Opts());
  std::vector<KeptAnswer> seen;
  restarted.ForEach([&](const KeptAnswer& a) { seen.push_back(a); });
  ASSERT_EQ(seen.size(), 3u);  // oldest first
  EXPECT_EQ(seen[0], (KeptAnswer{AnswerKind::kCrl, crl_url, crl_url, crl, kT0}));
  EXPECT_EQ(seen[1], (KeptAnswer{AnswerKind::kOcsp, binary_key, "http://ocsp.example/", ocsp, kT0 + 1}));
  EXPECT_EQ(seen[2].key, binary_key);
  EXPECT_EQ(seen[2].kind, AnswerKind::kCrl);
  EXPECT_EQ(restarted.TotalBytes(), BytesIn(dir_));
  // Covers both stores: neither the ordinary calls nor the misses nor reading a sound directory
  // may log anything.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

// Follows one key through replacement, a repeat of the same bytes and removal. After each step the
// directory must hold exactly the files of the current answer, and TotalBytes must agree with it.
TEST_F(DiskCache, KeepReplacesTheAnswerAndItsFiles) {
  RevocationDiskCache cache(Opts());
  ASSERT_TRUE(cache.Keep(AnswerKind::kOcsp, "k", "http://a/1", "first answer").ok());
  now_ = kT0 + 5;
  ASSERT_TRUE(cache.Keep(AnswerKind::kOcsp, "k", "http://a/2", "second").ok());
  EXPECT_EQ(Found(cache.Get(AnswerKind::kOcsp, "k")), (KeptAnswer{AnswerKind::kOcsp, "k", "http://a/2", "second", kT0 + 5}));
  // The two answers have .der files of different names, so writing the second does not overwrite
  // the first. The old .der is gone only if the store removed it.
  EXPECT_EQ(NamesIn(dir_), Sorted({IdName(cache, AnswerKind::kOcsp, "k"),
                                   DerName(cache, AnswerKind::kOcsp, "k", "second")}));
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.TotalBytes(), BytesIn(dir_));
  // The same bytes again: one .der still.
  ASSERT_TRUE(cache.Keep(AnswerKind::kOcsp, "k", "http://a/2", "second").ok());
  EXPECT_EQ(NamesIn(dir_).size(), 2u);
  EXPECT_EQ(cache.TotalBytes(), BytesIn(dir_));

  EXPECT_TRUE(cache.Forget(AnswerKind::kOcsp, "k").ok());
  EXPECT_FALSE(cache.Get(AnswerKind::kOcsp, "k"));
  EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{});
  EXPECT_EQ(cache.TotalBytes(), 0u);
  EXPECT_TRUE(cache.Forget(AnswerKind::kOcsp, "k").ok());  // nothing kept: as good
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

// The bound is set to a whole number of equal answers, so each step drops a predictable key. Age
// goes by stored time, with the answer just written exempt for that write.
TEST_F(DiskCache, TheSizeBoundDropsTheOldestStoredFirst) {
  // Answers of one size: keys, URLs and DER of equal lengths.
  auto der_of = [](int i) { return std::string(1000, static_cast<char>('a' + i)); };
  auto key_of = [](int i) { return "key-" + std::to_string(i); };
  // The size on disk of one answer, .id and .der together, measured and not computed so that the
  // test does not depend on the length of the .id lines.
  uint64_t one = 0;
  {
    RevocationDiskCache probe(Opts(DefaultFileSystem(), 1 << 20));
    ASSERT_TRUE(probe.Keep(AnswerKind::kCrl, key_of(9), "http://u/", der_of(9)).ok());
    one = probe.TotalBytes();
    // Leaves the directory empty, so the store under test starts without the probe's answer.
    ASSERT_TRUE(probe.Forget(AnswerKind::kCrl, key_of(9)).ok());
  }
  // More than the 1000 bytes of DER: the .id counts towards the bound as well.
  ASSERT_GT(one, 1000u);

  // Room for exactly three answers. The bound is inclusive: a total equal to it drops nothing, as
  // the first check of kept() shows.
  RevocationDiskCache cache(Opts(DefaultFileSystem(), 3 * one));
  auto put = [&](int i, int64_t at) {
    now_ = at;
    return cache.Keep(AnswerKind::kCrl, key_of(i), "http://u/", der_of(i)).ok();
  };
  // Probes keys 0 to 7 through Get and lists those found, in order of their number and not of
  // their age.
  auto kept = [&]() {
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i) {
      if (cache.Get(AnswerKind::kCrl, key_of(i))) keys.push_back(key_of(i));
    }
    return keys;
  };
  ASSERT_TRUE(put(1, kT0 + 10));
  ASSERT_TRUE(put(2, kT0 + 20));
  ASSERT_TRUE(put(3, kT0 + 30));
  EXPECT_EQ(kept(), (std::vector<std::string>{"key-1", "key-2", "key-3"}));
  // A fourth answer brings the total to 4 * one, so one must go: key-1, stored at kT0 + 10.
  ASSERT_TRUE(put(4, kT0 + 40));
  EXPECT_EQ(kept(), (std::vector<std::string>{"key-2", "key-3", "key-4"}));
  // A replacement is stored anew: key-2 is now the youngest, key-3 the oldest.
  ASSERT_TRUE(put(2, kT0 + 50));
  // At this point key-3 has 30, key-4 has 40 and key-2 has 50 nanoseconds past kT0, so key-3 is
  // dropped although key-2 was first written before it.
  ASSERT_TRUE(put(5, kT0 + 60));
  EXPECT_EQ(kept(), (std::vector<std::string>{"key-2", "key-4", "key-5"}));
  // The one just put stays even when its stored time is the oldest (a clock
  // set back).
  ASSERT_TRUE(put(6, kT0 + 1));
  // By time alone key-6, at 1, would go. It is exempt, so the oldest of the others goes: key-4 at
  // 40, ahead of key-2 at 50 and key-5 at 60.
  EXPECT_EQ(kept(), (std::vector<std::string>{"key-2", "key-5", "key-6"}));
  EXPECT_EQ(cache.TotalBytes(), 3 * one);
  EXPECT_EQ(BytesIn(dir_), 3 * one);
  EXPECT_EQ(NamesIn(dir_).size(), 6u);

  // Alone larger than the bound: refused, nothing else disturbed.
  EXPECT_EQ(ReasonOf(cache.Keep(AnswerKind::kCrl, "huge", "http://u/huge", std::string(3 * one, 'h'))),
            DiskCacheFailure::kTooLarge);
  EXPECT_EQ(kept(), (std::vector<std::string>{"key-2", "key-5", "key-6"}));
  const auto refused = TakeLog();
  // The log was not emptied before in this test, so one line in total also shows that dropping
  // answers for size is not logged.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("larger than the bound"), std::string::npos) << refused[0];

  // A smaller bound at the next start drops the oldest at once.
  RevocationDiskCache smaller(Opts(DefaultFileSystem(), 2 * one));
  EXPECT_EQ(smaller.Count(), 2u);
  // The exemption for key-6 lasted only for its own Keep; at a start just the stored times count.
  EXPECT_FALSE(smaller.Get(AnswerKind::kCrl, key_of(6)));  // stored at kT0 + 1
  EXPECT_TRUE(smaller.Get(AnswerKind::kCrl, key_of(2)));
  EXPECT_TRUE(smaller.Get(AnswerKind::kCrl, key_of(5)));
  EXPECT_EQ(BytesIn(dir_), 2 * one);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

// --- Malformed files -----------------------------------------------------------

enum class Fault {
  kTruncatedDer,
  kLongerDer,
  kFlippedDerByte,
  kMissingId,
  kMissingDer,
  kGarbageId,
  kWrongVersion,
  kIdWithoutLastLineEnd,
  kBadDerBytesField,
  kBadStoredField,
  kNeedlessEscape,
  kIdOfAnotherKey,
  kOversizedId,
  kStrayTemporary,
};

// One row of the malformed-file table: which damage to do, and what the store must make of it. The
// name is also turned into part of the test's name.
struct FaultCase {
  const char* name;
  Fault fault;
  const char* reason;    // in the log line
  bool answer_survives;  // only a leftover beside a whole answer
  bool seen_while_open;  // found by Get on a store that has read its directory
                         // (leftover temporaries are looked for only then)
};
// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The numbers in the reasons follow from MalformedAnswers: kDer has 40 bytes, and the truncated
// file is cut to 20. Each reason is matched as a part of the log line, so it must be worded as the
// store words it.
const FaultCase kFaultCases[] = {
    {.name = "truncated .der", .fault = Fault::kTruncatedDer,
     .reason = "holds only 20 bytes where its identity says 40", .answer_survives = false, .seen_while_open = true},
    {.name = "longer .der", .fault = Fault::kLongerDer,
     .reason = "holds more bytes than the 40 its identity says", .answer_survives = false, .seen_while_open = true},
    {.name = "flipped byte", .fault = Fault::kFlippedDerByte,
     .reason = "does not have the SHA-256 its identity gives", .answer_survives = false, .seen_while_open = true},
    {.name = "missing .id", .fault = Fault::kMissingId,
     .reason = "no identity names it", .answer_survives = false, .seen_while_open = true},
    {.name = "missing .der", .fault = Fault::kMissingDer,
     .reason = "which is missing", .answer_survives = false, .seen_while_open = true},
    {.name = "garbage .id", .fault = Fault::kGarbageId,
     .reason = "is no answer identity", .answer_survives = false, .seen_while_open = true},
    {.name = "wrong version", .fault = Fault::kWrongVersion,
     .reason = "is of unknown format version \"2\"", .answer_survives = false, .seen_while_open = true},
    {.name = ".id cut short", .fault = Fault::kIdWithoutLastLineEnd,
     .reason = "is cut short", .answer_survives = false, .seen_while_open = true},
    {.name = "bad der-bytes", .fault = Fault::kBadDerBytesField,
     .reason = "has no valid der-bytes line", .answer_survives = false, .seen_while_open = true},
    {.name = "bad stored time", .fault = Fault::kBadStoredField,
     .reason = "has no valid stored line", .answer_survives = false, .seen_while_open = true},
    // "/" stands for itself: an .id spelling it "\x2f" is none the store wrote.
    {.name = "needless escape", .fault = Fault::kNeedlessEscape,
     .reason = "has no valid url line", .answer_survives = false, .seen_while_open = true},
    {.name = ".id of another key", .fault = Fault::kIdOfAnotherKey,
     .reason = "is the identity of another key", .answer_survives = false, .seen_while_open = true},
    {.name = "oversized .id", .fault = Fault::kOversizedId,
     .reason = "is longer than 65536 bytes", .answer_survives = false, .seen_while_open = true},
    {.name = "stray temporary", .fault = Fault::kStrayTemporary,
     .reason = "left over from an interrupted write", .answer_survives = true, .seen_while_open = false},
};

// Replaces the first occurrence only. Text that is not found is a test failure, since the file
// would otherwise stay undamaged; the second check then avoids calling replace with npos, which
// would throw.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Runs on a pair: the damage, and whether a new store is started after it (true) or the open one
// has to notice (false).
class MalformedAnswers : public DiskCache, public ::testing::WithParamInterface<std::tuple<FaultCase, bool>> {
 protected:
  const std::string kDer = std::string(40, 'D');
  // Damages the answer for "victim"; the path of the file at fault, which
  // the log line must name.
  std::string Damage(const RevocationDiskCache& c, Fault fault) {
    const std::string id = Path(IdName(c, AnswerKind::kOcsp, "victim"));
    const std::string der = Path(DerName(c, AnswerKind::kOcsp, "victim", kDer));
    switch (fault) {
      case Fault::kTruncatedDer:
        // The first 20 bytes are still right, so the length is what gives it away.
        std::filesystem::resize_file(der, 20);
        return der;
      case Fault::kLongerDer:
        // 41 bytes, of which the first 40 are right: a reader that stopped at the length given in
        // the .id would not notice.
        WriteFileBytes(der, kDer + "!");
        return der;
      case Fault::kFlippedDerByte:
        // Only the first D becomes an E. The length stays 40, which leaves the hash as the one
        // thing that differs.
        WriteFileBytes(der, Replace(kDer, "D", "E"));
        return der;
      case Fault::kMissingId:
        std::filesystem::remove(id);
        // The .id is gone, so the file to be removed and named in the log is the .der left without
        // it. With a missing .der it is the other way round.
        return der;
      case Fault::kMissingDer:
        std::filesystem::remove(der);
        return id;
      case Fault::kGarbageId:
        // The length covers two control bytes, the seven letters and the line feed.
        WriteFileBytes(id, std::string("\x01\x02garbage\n", 10));
        return id;
      case Fault::kWrongVersion:
        WriteFileBytes(id, Replace(ReadFileBytes(id), "quelor-revocation-answer 1\n", "quelor-revocation-answer 2\n"));
        return id;
      case Fault::kIdWithoutLastLineEnd: {
        std::string text = ReadFileBytes(id);
        // Takes away just the final line feed. Every field can still be read in full, and only the
        // missing line end tells that the file may have been cut.
        text.pop_back();
        WriteFileBytes(id, text);
        return id;
      }
      case Fault::kBadDerBytesField:
        // 040 is the right number in a spelling the store does not use; a lenient number parser
        // would let it pass.
        WriteFileBytes(id, Replace(ReadFileBytes(id), "der-bytes: 40\n", "der-bytes: 040\n"));
        return id;
      case Fault::kBadStoredField:
        // The shape of a time is kept, but there is no month 13.
        WriteFileBytes(id, Replace(ReadFileBytes(id), "stored: 2024-05-01", "stored: 2024-13-01"));
        return id;
      case Fault::kNeedlessEscape:
        // Unescaped, this is the same URL as before. It is refused because each text has just one
        // accepted spelling.
        WriteFileBytes(id, Replace(ReadFileBytes(id), "url: http://ocsp/\n", "url: http:\\x2f/ocsp/\n"));
        return id;
      case Fault::kIdOfAnotherKey:
        // The .id stays well formed, but its file name is the hash of victim and no longer fits
        // the key inside.
        WriteFileBytes(id, Replace(ReadFileBytes(id), "key: victim\n", "key: bystander\n"));
        return id;
      case Fault::kOversizedId:
        // 70000 extra bytes take the file past the limit of 65536 that the reason names.
        WriteFileBytes(id, ReadFileBytes(id) + std::string(70000, '#'));
        return id;
      case Fault::kStrayTemporary: {
        // A temporary has the name of its target with a dot in front and .tmp- and 16 hex digits
        // behind. The victim's real files are left untouched.
        const std::string temp = Path("." + IdName(c, AnswerKind::kOcsp, "victim") + ".tmp-00000000deadbeef");
        WriteFileBytes(temp, "half an identity");
        return temp;
      }
    }
    return "";
  }
};

// Keeps a victim and a bystander, damages the victim, then lets the open store or a fresh one meet
// the damage. The victim must go completely with a single log line, and the bystander must stay as
// it was.
TEST_P(MalformedAnswers, AreDroppedWithOneLogLine) {
  const auto& [c, restart] = GetParam();
  // Held by pointer so that the restart runs can put a second store in its place.
  auto cache = std::make_unique<RevocationDiskCache>(Opts());
  ASSERT_TRUE(cache->Keep(AnswerKind::kOcsp, "victim", "http://ocsp/", kDer).ok());
  ASSERT_TRUE(cache->Keep(AnswerKind::kOcsp, "bystander", "http://ocsp/", "bystander's answer").ok());
  const std::vector<std::string> bystander_files = {IdName(*cache, AnswerKind::kOcsp, "bystander"),
                                                    DerName(*cache, AnswerKind::kOcsp, "bystander",
                                                            "bystander's answer")};
  const std::vector<std::string> victim_files = {IdName(*cache, AnswerKind::kOcsp, "victim"),
                                                 DerName(*cache, AnswerKind::kOcsp, "victim", kDer)};
  const std::string bad = Damage(*cache, c.fault);
  ASSERT_EQ(TakeLog(), std::vector<std::string>{});

  std::vector<std::string> visited;
  if (restart) {
    // The new store is constructed before the old one is destroyed, as the right side is evaluated
    // first. The old store is not called again.
    cache = std::make_unique<RevocationDiskCache>(Opts());
    cache->ForEach([&](const KeptAnswer& a) { visited.push_back(a.key); });
  }
  const auto victim = cache->Get(AnswerKind::kOcsp, "victim");
  // Taken after both ForEach and Get, so the single line allowed below means the damage is
  // reported at the first meeting and not again at the second.
  const auto log = TakeLog();

  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_NE(log[0].find("removed " + bad + ": "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(c.reason), std::string::npos) << log[0];
  // Only the bystander's files are expected at first: when an answer is dropped, its undamaged
  // other file has to go too.
  std::vector<std::string> expected_files = bystander_files;
  if (c.answer_survives) {
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->der, kDer);
    expected_files.insert(expected_files.end(), victim_files.begin(), victim_files.end());
  } else {
    EXPECT_FALSE(victim);
  }
  EXPECT_EQ(NamesIn(dir_), Sorted(expected_files));
  if (restart) {
    // Both answers were stored at kT0, so the order of the visits is not fixed by their times;
    // hence the sorting.
    EXPECT_EQ(Sorted(visited), c.answer_survives ? Sorted({"bystander", "victim"})
                                                 : std::vector<std::string>{"bystander"});
  }
  ASSERT_TRUE(cache->Get(AnswerKind::kOcsp, "bystander"));
  EXPECT_EQ(cache->Count(), c.answer_survives ? 2u : 1u);
  // The dropped files must have left the running total as well, or the bound would later be
  // applied to bytes that are gone.
  EXPECT_EQ(cache->TotalBytes(), BytesIn(dir_));
  // Dropped once: asking again finds nothing and says nothing.
  EXPECT_EQ(cache->Get(AnswerKind::kOcsp, "victim").ok(), c.answer_survives);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

// Every case after a restart, and those a store that is open can meet.
std::vector<std::tuple<FaultCase, bool>> FaultRuns() {
  // The 14 cases all run after a restart, and 13 of them also on an open store; the stray
  // temporary is the exception. That makes 27 runs.
  std::vector<std::tuple<FaultCase, bool>> runs;
  for (const FaultCase& c : kFaultCases) {
    runs.emplace_back(c, true);
    if (c.seen_while_open) runs.emplace_back(c, false);
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Faults, MalformedAnswers, ::testing::ValuesIn(FaultRuns()),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param).name) +
                                              (std::get<1>(info.param) ? "_AfterRestart" : "_WhileOpen");
                           // GoogleTest test names may hold only letters, digits and underscores,
                           // so "truncated .der" becomes truncated__der_AfterRestart. The cast is
                           // there because isalnum is undefined for negative char values.
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// An operator may keep other files in the directory. The store must neither remove nor report
// them, nor count them towards its size.
TEST_F(DiskCache, FilesOfOtherNamesAreLeftAloneAndNotCounted) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  WriteFileBytes(Path("README"), "notes");
  WriteFileBytes(Path("answer.der"), "not one of ours");
  // Right in length and ending, wrong only in the case of its digits.
  WriteFileBytes(Path(std::string(64, 'A') + ".id"), "upper-case hex is no name of ours");
  RevocationDiskCache cache(Opts());
  ASSERT_TRUE(cache.Keep(AnswerKind::kCrl, "k", "http://u/", "der").ok());
  EXPECT_EQ(cache.Count(), 1u);
  // The three foreign files have 5, 15 and 33 bytes, which is exactly what the store's total must
  // lack.
  EXPECT_EQ(cache.TotalBytes() + 5 + 15 + 33, BytesIn(dir_));
  RevocationDiskCache restarted(Opts());
  EXPECT_EQ(restarted.Count(), 1u);
  // Three foreign files and the two of the one answer.
  EXPECT_EQ(NamesIn(dir_).size(), 5u);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

// --- Entries that are no regular files -----------------------------------------

// What is put in the place of one of the victim's files. Each would block a
// read (a FIFO, directly or through a link), never end it (a device), or
// have the store read or remove something outside its directory (a link).
enum class Hostile {
  kFifo,
  kLinkToFifo,
  kLinkToOutsideFile,
  kDirectory,
  kCharDevice,  // made with mknod as /dev/zero is
  kLinkToDevZero,
};

// One entry to plant and the file it takes the place of. The name goes into the test name as it
// is, so it has to keep to letters, digits and underscores.
struct HostileCase {
  const char* name;
  Hostile what;
  bool at_id;  // in the place of the .id (else of the .der)
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kHostileCases[] = {
    {"fifo_as_id", Hostile::kFifo, true},
    {"fifo_as_der", Hostile::kFifo, false},
    {"link_to_fifo_as_id", Hostile::kLinkToFifo, true},
    {"link_to_outside_file_as_id", Hostile::kLinkToOutsideFile, true},
    {"link_to_outside_file_as_der", Hostile::kLinkToOutsideFile, false},
    {"directory_as_id", Hostile::kDirectory, true},
    {"directory_as_der", Hostile::kDirectory, false},
    {"char_device_as_der", Hostile::kCharDevice, false},
    {"link_to_dev_zero_as_id", Hostile::kLinkToDevZero, true},
};

// Who meets the entry: a Get of a store that had read its directory before,
// a store started afresh (ForEach, then Get), or a Forget.
enum class Meeter { kGetWhileOpen, kAfterRestart, kForget };

// Runs each planted entry against each way of meeting it. The store is built by the test body,
// while the fixture supplies the entry and remembers the FIFOs.
class HostileEntries : public DiskCache, public ::testing::WithParamInterface<std::tuple<HostileCase, Meeter>> {
 protected:
  const std::string kDer = std::string(40, 'D');
  // Beside the cache directory and not in it, so a scan of the cache does not come across it,
  // while both lie under one temporary directory and a rename can move files between them.
  const std::string outside_ = tmp_ / "outside";
  std::vector<std::string> fifos_;  // every FIFO made, to let a stuck read go

  // Puts c's entry in the place of the victim's file; its path.
  std::string Plant(const RevocationDiskCache& cache, const HostileCase& c) {
    const std::string at = Path(c.at_id ? IdName(cache, AnswerKind::kOcsp, "victim")
                                        : DerName(cache, AnswerKind::kOcsp, "victim", kDer));
    const std::string outside_file = outside_ + "/moved";
    const std::string outside_fifo = outside_ + "/fifo";
    // The file it replaces goes outside (a whole answer's file, for a link
    // to lead to), or away.
    EXPECT_EQ(::rename(at.c_str(), outside_file.c_str()), 0);
    switch (c.what) {
      case Hostile::kFifo:
        EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0);
        fifos_.push_back(at);
        break;
      case Hostile::kLinkToFifo:
        EXPECT_EQ(::mkfifo(outside_fifo.c_str(), 0644), 0);
        // The FIFO itself is noted, not the link, since that is what a reader would be waiting on.
        fifos_.push_back(outside_fifo);
        EXPECT_EQ(::symlink(outside_fifo.c_str(), at.c_str()), 0);
        break;
      case Hostile::kLinkToOutsideFile:
        EXPECT_EQ(::symlink(outside_file.c_str(), at.c_str()), 0);
        break;
      case Hostile::kDirectory:
        EXPECT_EQ(::mkdir(at.c_str(), 0755), 0);
        break;
      case Hostile::kCharDevice:
        EXPECT_EQ(::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << std::strerror(errno);
        break;
      case Hostile::kLinkToDevZero:
        EXPECT_EQ(::symlink("/dev/zero", at.c_str()), 0);
        break;
    }
    return at;
  }
};

// The entry must be met in limited time, must count as a miss and must be removed unless it is a
// directory, with nothing outside the cache touched. The bystander has to survive each run.
TEST_P(HostileEntries, AreAMissThatNeverBlocksAndAreRemovedWhenTheyAreNoDirectory) {
  const auto& [c, meeter] = GetParam();
  if (c.what == Hostile::kCharDevice && ::geteuid() != 0) GTEST_SKIP() << "mknod of a device needs root";
  // Plant moves the replaced file in here, so the directory has to exist first.
  ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
  auto cache = std::make_unique<RevocationDiskCache>(Opts());
  ASSERT_TRUE(cache->Keep(AnswerKind::kOcsp, "victim", "http://ocsp/", kDer).ok());
  ASSERT_TRUE(cache->Keep(AnswerKind::kOcsp, "bystander", "http://ocsp/", "bystander's answer").ok());
  const std::string bad = Plant(*cache, c);
  // Read before the store meets the entry, to show afterwards that the file behind a link is still
  // there with the same bytes.
  const std::string moved_bytes = ReadFileBytes(outside_ + "/moved");
  ASSERT_EQ(TakeLog(), std::vector<std::string>{});

  std::vector<std::string> visited;
  std::optional<DiskCacheFailure> got;  // why the victim was not found (nothing: it was)
  // The calls run under a time limit, with the FIFOs passed along so that a blocked read can be
  // released. The findings are collected in variables outside and judged after the return.
  ASSERT_TRUE(ReturnsInTime(
      [&] {
        if (meeter == Meeter::kForget) {
          (void)cache->Forget(AnswerKind::kOcsp, "victim");
        } else {
          if (meeter == Meeter::kAfterRestart) {
            cache = std::make_unique<RevocationDiskCache>(Opts());
            cache->ForEach([&](const KeptAnswer& a) { visited.push_back(a.key); });
          }
          got = ReasonOf(cache->Get(AnswerKind::kOcsp, "victim"));
        }
      },
      fifos_));

  // Nothing outside the directory was read through the link, or removed.
  EXPECT_EQ(ReadFileBytes(outside_ + "/moved"), moved_bytes);
  if (c.what == Hostile::kLinkToFifo) {
    EXPECT_TRUE(std::filesystem::exists(outside_ + "/fifo"));
  }
  const bool is_directory = c.what == Hostile::kDirectory;
  // symlink_status looks at the entry itself. Following a link would report on its target, which
  // is meant to go on existing after the link is removed.
  EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(bad)), is_directory);
  const auto names = NamesIn(dir_);
  for (const std::string& name : names) {
    // The victim's other file went with it; a directory stays alone.
    if (name.starts_with(cache->KeyHex(AnswerKind::kOcsp, "victim"))) {
      EXPECT_EQ(Path(name), bad);
    }
  }
  // A run with Forget performs no Get inside the timed call, so got stays empty there and its log
  // is not judged.
  if (meeter != Meeter::kForget) {
    EXPECT_EQ(got, DiskCacheFailure::kNotKept);
    const auto log = TakeLog();
    const auto naming = std::count_if(log.begin(), log.end(),
                                      [&](const std::string& l) { return l.find(bad) != std::string::npos; });
    // Counts just the lines that name the planted entry; unlike in the malformed-file test, other
    // lines are allowed here.
    EXPECT_EQ(naming, 1) << ::testing::PrintToString(log);
    const std::string reason = is_directory ? "is a directory" : "is no regular file";
    for (const std::string& l : log) {
      if (l.find(bad) != std::string::npos) {
        EXPECT_NE(l.find(reason), std::string::npos) << l;
      }
    }
    if (meeter == Meeter::kAfterRestart) {
      EXPECT_EQ(visited, std::vector<std::string>{"bystander"});
    }
    // Met once: asking again is a miss that says nothing.
    EXPECT_EQ(ReasonOf(cache->Get(AnswerKind::kOcsp, "victim")), DiskCacheFailure::kNotKept);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  }
  ASSERT_TRUE(cache->Get(AnswerKind::kOcsp, "bystander"));
  // A new answer is written as files of the store's own, over whatever is left.
  if (!is_directory) {
    ASSERT_TRUE(cache->Keep(AnswerKind::kOcsp, "victim", "http://ocsp/", kDer).ok());
    const auto again = cache->Get(AnswerKind::kOcsp, "victim");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->der, kDer);
    // Again without following links: the name must now be a file of its own, not a link that
    // happens to lead to one.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(bad)));
  }
}

std::string HostileRunName(const ::testing::TestParamInfo<std::tuple<HostileCase, Meeter>>& info) {
  // Indexed by the value of Meeter, so the order must stay that of the enum. A full name is, for
  // example, fifo_as_id_GetWhileOpen.
  static const char* const kMeeters[] = {"GetWhileOpen", "AfterRestart", "Forget"};
  return std::string(std::get<0>(info.param).name) + "_" + kMeeters[static_cast<int>(std::get<1>(info.param))];
}

// Nine entries times three ways of meeting them: 27 runs.
INSTANTIATE_TEST_SUITE_P(Entries, HostileEntries,
                         ::testing::Combine(::testing::ValuesIn(kHostileCases),
                                            ::testing::Values(Meeter::kGetWhileOpen, Meeter::kAfterRestart,
                                                              Meeter::kForget)),
                         HostileRunName);

// --- Failed writes -------------------------------------------------------------

// Breaks one step of the atomic write of the file whose name ends in suffix,
// once armed.
class BrokenWrite : public ForwardingFileSystem {
 public:
  enum class Step { kRename, kFsync, kDirectorySync };
  BrokenWrite(std::string suffix, Step step) : ForwardingFileSystem(DefaultFileSystem()), suffix_(suffix), step_(step) {}

  // Off at first, so that a test can store its old answers through the same object before the
  // failures begin.
  std::atomic<bool> armed{false};

  // path is the temporary of the file written ("." + its name + ".tmp-...").
  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path) override {
    // The temporary is really created before anything fails, so a store that did not clean up
    // would leave it in the directory for the test to find.
    auto file = target()->CreateExclusive(path);
    if (!file || !(armed && step_ == Step::kFsync && path.find(suffix_ + ".tmp-") != std::string::npos)) {
      return file;
    }
    return std::make_unique<FailingClose>(std::move(file));
  }
  bool RenameFile(const std::string& from, const std::string& to) override {
    // Refused before the real rename, so the file already at the target name stays as it was.
    if (armed && step_ == Step::kRename && to.ends_with(suffix_)) return Fail();
    // Noted for SyncDirectory, which is given only the directory and could not otherwise tell
    // whether the .der or the .id was just renamed.
    last_renamed_ = to;
    return target()->RenameFile(from, to);
  }
  // The directory is synced right after the rename of the file written.
  bool SyncDirectory(const std::string& dir) override {
    // The real sync is done and then reported as failed. The renamed file is in place by now,
    // which is why this step has a different outcome for the .id than for the .der.
    const bool ok = target()->SyncDirectory(dir);
    if (armed && step_ == Step::kDirectorySync && last_renamed_.ends_with(suffix_)) return Fail();
    return ok;
  }

 private:
  static bool Fail() {
    // The error code is set as a real failure would set it; the test looks for its message text in
    // the store's log line.
    SetLastError(win32::kDiskFull);
    return false;
  }
  // Lets the data through and fails at Close, so the temporary holds all its bytes but may not be
  // renamed into place.
  class FailingClose : public WritableFile {
   public:
    explicit FailingClose(std::unique_ptr<WritableFile> inner) : inner_(std::move(inner)) {}
    bool Append(std::string_view data) override { return inner_->Append(data); }
    bool Close() override {
      // The wrapped file is closed all the same; only its result is replaced by a failure.
      inner_->Close();
      return Fail();
    }

   private:
    std::unique_ptr<WritableFile> inner_;
  };
  const std::string suffix_;
  const Step step_;
  std::string last_renamed_;
};

struct WriteFaultCase {
  const char* name;
  const char* suffix;  // ".der" or ".id"
  BrokenWrite::Step step;
  bool new_answer_in_place;  // only a failed directory sync after the .id's rename
};
void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }

class FailedWrites : public DiskCache, public ::testing::WithParamInterface<WriteFaultCase> {};

// Breaks one step while an existing answer is replaced and a new key is added. Either the old
// state stays whole or, in the one case where the .id is already in place, the new one does; a
// mixture is never accepted.
TEST_P(FailedWrites, LeaveTheOldAnswerWhole) {
  const WriteFaultCase& c = GetParam();
  BrokenWrite files(c.suffix, c.step);
  RevocationDiskCache cache(Opts(&files));
  ASSERT_TRUE(cache.Keep(AnswerKind::kOcsp, "k", "http://old/", "old answer").ok());
  ASSERT_TRUE(cache.Keep(AnswerKind::kOcsp, "other", "http://other/", "other answer").ok());
  files.armed = true;
  now_ = kT0 + 1;
  // An arbitrary marker. The failing step sets the last error to kDiskFull inside Keep, yet the
  // caller must find its own value unchanged afterwards.
  SetLastError(4242);
  EXPECT_EQ(cache.Keep(AnswerKind::kOcsp, "k", "http://new/", "new answer").ok(), c.new_answer_in_place);
  EXPECT_EQ(GetLastError(), 4242u);
  // A new key fails as a whole too, leaving nothing.
  EXPECT_EQ(cache.Keep(AnswerKind::kOcsp, "fresh", "http://new/", "fresh answer").ok(), c.new_answer_in_place);
  files.armed = false;
  const auto log = TakeLog();
  // One line for each of the two calls, also in the IdDirectorySync case, where Keep succeeds but
  // the failed sync is still reported.
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  for (const std::string& line : log) {
    EXPECT_NE(line.find("cannot store "), std::string::npos) << line;
    EXPECT_NE(line.find(c.suffix + std::string(": ") + SystemMessageText(win32::kDiskFull)), std::string::npos)
        << line;
  }

  const KeptAnswer expected = c.new_answer_in_place
                                  ? KeptAnswer{AnswerKind::kOcsp, "k", "http://new/", "new answer", kT0 + 1}
                                  : KeptAnswer{AnswerKind::kOcsp, "k", "http://old/", "old answer", kT0};
  EXPECT_EQ(Found(cache.Get(AnswerKind::kOcsp, "k")), expected);
  EXPECT_EQ(cache.Get(AnswerKind::kOcsp, "fresh").ok(), c.new_answer_in_place);
  std::vector<std::string> files_expected = {IdName(cache, AnswerKind::kOcsp, "k"),
                                             DerName(cache, AnswerKind::kOcsp, "k", expected.der),
                                             IdName(cache, AnswerKind::kOcsp, "other"),
                                             DerName(cache, AnswerKind::kOcsp, "other", "other answer")};
  if (c.new_answer_in_place) {
    files_expected.push_back(IdName(cache, AnswerKind::kOcsp, "fresh"));
    files_expected.push_back(DerName(cache, AnswerKind::kOcsp, "fresh", "fresh answer"));
  }
  EXPECT_EQ(NamesIn(dir_), Sorted(files_expected));  // no temporary, no stray .der
  EXPECT_EQ(cache.TotalBytes(), BytesIn(dir_));

  // After a restart everything is whole: nothing to drop.
  RevocationDiskCache restarted(Opts());
  EXPECT_EQ(Found(restarted.Get(AnswerKind::kOcsp, "k")), expected);
  // k and other, and fresh as well where the new answers were accepted.
  EXPECT_EQ(restarted.Count(), c.new_answer_in_place ? 3u : 2u);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedWrites,
    ::testing::Values(
        WriteFaultCase{.name = "DerRename", .suffix = ".der", .step = BrokenWrite::Step::kRename,
                       .new_answer_in_place = false},
        WriteFaultCase{.name = "DerFsync", .suffix = ".der", .step = BrokenWrite::Step::kFsync,
                       .new_answer_in_place = false},
        WriteFaultCase{.name = "DerDirectorySync", .suffix = ".der", .step = BrokenWrite::Step::kDirectorySync,
                       .new_answer_in_place = false},
        WriteFaultCase{.name = "IdRename", .suffix = ".id", .step = BrokenWrite::Step::kRename,
                       .new_answer_in_place = false},
        WriteFaultCase{.name = "IdFsync", .suffix = ".id", .step = BrokenWrite::Step::kFsync,
                       .new_answer_in_place = false},
        WriteFaultCase{.name = "IdDirectorySync", .suffix = ".id", .step = BrokenWrite::Step::kDirectorySync,
                       .new_answer_in_place = true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Directory ------------------------------------------------------------------

TEST_F(DiskCache, CreatesOnlyTheLastLevelOfItsDirectoryAndTriesAgainLater) {
  // Deliberately not created yet, so two levels are missing and making the last one alone cannot
  // succeed.
  const std::string parent = tmp_ / "parent";
  RevocationDiskCache::Options o = Opts();
  // The trailing slash is on purpose: the log line checked below names the directory without it.
  o.directory = parent + "/cache/";
  RevocationDiskCache cache(o);
  // Failing to use the directory must not disturb the caller's last error either.
  SetLastError(4242);
  EXPECT_EQ(ReasonOf(cache.Keep(AnswerKind::kCrl, "k", "http://u/", "der")), DiskCacheFailure::kDirectoryUnusable);
  EXPECT_FALSE(cache.Get(AnswerKind::kCrl, "k"));
  EXPECT_FALSE(cache.Keep(AnswerKind::kCrl, "k", "http://u/", "der").ok());
  EXPECT_EQ(GetLastError(), 4242u);
  EXPECT_EQ(std::filesystem::exists(parent), false);
  const auto log = TakeLog();
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);  // said once
  EXPECT_NE(log[0].find("cannot use the directory " + parent + "/cache: "), std::string::npos) << log[0];

  // The same store object is used on, without a restart: it has to try the directory again and not
  // remember the failure for good.
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  EXPECT_TRUE(cache.Keep(AnswerKind::kCrl, "k", "http://u/", "der").ok());
  EXPECT_EQ(cache.Get(AnswerKind::kCrl, "k")->der, "der");
  EXPECT_EQ(NamesIn(parent + "/cache").size(), 2u);
}

// --- Threads --------------------------------------------------------------------

TEST_F(DiskCache, ConcurrentPutsAndGetsSeeOnlyWholeAnswers) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 6;
  constexpr int kRounds = 150;
  // 2800 bytes. An answer takes 500 bytes of DER and a little over 200 of .id, so three fit and a
  // fourth does not.
  RevocationDiskCache::Options o = Opts(DefaultFileSystem(), 4 * 700);  // room for fewer than the 6
  std::atomic<int64_t> clock{kT0};
  // A clock of its own, moving on by one at each reading, so no two readings are equal and the age
  // of answers is well defined.
  o.now_ns = [&clock] { return clock.fetch_add(1); };
  RevocationDiskCache cache(o);
  std::atomic<int> bad{0}, hits{0};

  // The DER and URL of one Put name the same key and version, so a Get that
  // mixed two Puts' files would show.
  auto der_of = [](int key, int version) {
    std::string der = "key " + std::to_string(key) + " version " + std::to_string(version) + " ";
    // Padded to one length, so that a mixture of two versions could not be told by size and has to
    // be found by content.
    der.resize(500, '.');
    return der;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number: each thread draws the same operations in every run, while
      // their interleaving is up to the scheduler.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kRounds; ++i) {
        const int key = static_cast<int>(rng() % kKeys);
        const std::string key_text = "k" + std::to_string(key);
        // Of eight equally frequent values, three keep, four read, and one visits all answers in
        // thread 0, forgets in thread 1 and does nothing in the others.
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2: {
            // Unique across threads because i stays below 150: thread 3 in round 20 writes version
            // 3020.
            const int version = t * 1000 + i;
            if (!cache.Keep(AnswerKind::kOcsp, key_text, "http://u/" + std::to_string(version),
                           der_of(key, version)).ok()) {
              ++bad;
            }
            break;
          }
          case 3:
            if (t == 0) {
              cache.ForEach([&](const KeptAnswer& a) {
                if (a.der != der_of(std::stoi(a.key.substr(1)), std::stoi(a.url.substr(9)))) ++bad;
              });
            } else if (t == 1) {
              if (!cache.Forget(AnswerKind::kOcsp, key_text).ok()) ++bad;
            }
            break;
          default:
            // A miss is no error here: the key may not have been kept yet, or may have been
            // dropped or forgotten.
            if (auto a = cache.Get(AnswerKind::kOcsp, key_text)) {
              ++hits;
              if (a->key != key_text || a->der != der_of(key, std::stoi(a->url.substr(9)))) ++bad;
            }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against a run in which no Get found anything and the comparisons above were not
  // reached.
  EXPECT_GT(hits.load(), 0);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});  // nothing taken for malformed
  EXPECT_LE(cache.TotalBytes(), o.max_bytes);
  EXPECT_EQ(cache.TotalBytes(), BytesIn(dir_));
  // Two files for each answer, so neither temporaries nor replaced .der files are left.
  EXPECT_EQ(NamesIn(dir_).size(), 2 * cache.Count());

  // With the same bound nothing has to be dropped at the start, so the count must match and the
  // log stay empty.
  RevocationDiskCache restarted(Opts(DefaultFileSystem(), o.max_bytes));
  EXPECT_EQ(restarted.Count(), cache.Count());
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

// --- Memory only ------------------------------------------------------------------

// Counts every call that reaches the file system.
class CountingFileSystem : public ForwardingFileSystem {
 public:
  CountingFileSystem() : ForwardingFileSystem(DefaultFileSystem()) {}
  // Raised by each override below before it forwards the call. Atomic, so that the count holds
  // whichever thread calls. An operation added to the file system interface needs an override here
  // too, or it goes uncounted.
  std::atomic<int> calls{0};
  std::unique_ptr<ReadableFile> OpenForRead(const std::string& p) override {
    ++calls;
    return ForwardingFileSystem::OpenForRead(p);
  }
  bool ReadAll(const std::string& p, std::string* out) override {
    ++calls;
    return ForwardingFileSystem::ReadAll(p, out);
  }
  FileKind Kind(const std::string& p) override {
    ++calls;
    return ForwardingFileSystem::Kind(p);
  }
  bool CreateDirectory(const std::string& p) override {
    ++calls;
    return ForwardingFileSystem::CreateDirectory(p);
  }
  std::unique_ptr<WritableFile> CreateExclusive(const std::string& p) override {
    ++calls;
    return ForwardingFileSystem::CreateExclusive(p);
  }
  bool GetIdentity(const std::string& p, Identity* out) override {
    ++calls;
    return ForwardingFileSystem::GetIdentity(p, out);
  }
  bool ListDirectory(const std::string& d, std::vector<DirectoryEntry>* e) override {
    ++calls;
    return ForwardingFileSystem::ListDirectory(d, e);
  }
  bool RemoveFile(const std::string& p) override {
    ++calls;
    return ForwardingFileSystem::RemoveFile(p);
  }
  bool RenameFile(const std::string& f, const std::string& t) override {
    ++calls;
    return ForwardingFileSystem::RenameFile(f, t);
  }
  bool SyncDirectory(const std::string& d) override {
    ++calls;
    return ForwardingFileSystem::SyncDirectory(d);
  }
};

// A store that is switched off must still answer each call sensibly: Keep says kDisabled, Get
// misses, Forget succeeds and the counts are zero, all without one call to the file system.
TEST_F(DiskCache, MemoryOnlyTouchesNoDisk) {
  struct Row {
    const char* name;
    bool empty_directory;
    uint64_t max_bytes;
  };
  // Either setting alone switches the store off: a bound of 0 with a directory given, or an empty
  // directory with room to spare.
  const Row rows[] = {{"no bound", false, 0}, {"no directory", true, 1 << 20}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CountingFileSystem files;
    RevocationDiskCache::Options o = Opts(&files, r.max_bytes);
    if (r.empty_directory) o.directory.clear();
    RevocationDiskCache cache(o);
    EXPECT_FALSE(cache.enabled());
    EXPECT_EQ(ReasonOf(cache.Keep(AnswerKind::kOcsp, "k", "http://u/", "der")), DiskCacheFailure::kDisabled);
    EXPECT_FALSE(cache.Get(AnswerKind::kOcsp, "k"));
    EXPECT_TRUE(cache.Forget(AnswerKind::kOcsp, "k").ok());
    int visits = 0;
    cache.ForEach([&](const KeptAnswer&) { ++visits; });
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(cache.TotalBytes(), 0u);
    EXPECT_EQ(files.calls.load(), 0);
    // Checked on the real disk as well, which would also show a directory made without going
    // through the counter.
    EXPECT_FALSE(std::filesystem::exists(dir_));
  }
  // The same counter does see a store that is on.
  CountingFileSystem files;
  RevocationDiskCache on(Opts(&files));
  EXPECT_TRUE(on.Keep(AnswerKind::kOcsp, "k", "http://u/", "der").ok());
  EXPECT_GT(files.calls.load(), 0);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelor::platform::revocation
