// The revocation store file: every accepted form, malformed contents, read
// failures and the codes CertOpenStore makes of them, the cache of parsed
// files, the parsed objects each library context keeps, and opening it
// through CertOpenStore.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/crypto/failure_codes.h"
#include "platform/crypto/libctx_pool.h"
#include "platform/crypto/openssl_api.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/os/defaults.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/openssl/store_file.h"
#include "support/chain_fixtures.h"
#include "support/returns_in_time.h"

namespace quelor::platform::ossl {
namespace {

using chaintest::DerOf;
using chaintest::LoadCert;
using chaintest::LoadCrl;
using chaintest::PkiRev;
using chaintest::ReadFixture;
using quelor::testing::ReturnsInTime;

struct Stacks {
  Stacks() : certs(sk_X509_new_null()), crls(sk_X509_CRL_new_null()) {}
  ~Stacks() {
    sk_X509_pop_free(certs, X509_free);
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
  }
  STACK_OF(X509)* certs;
  STACK_OF(X509_CRL)* crls;
};

struct FormatCase {
  const char* file;
  bool has_cert;  // holds int-missing.pem
  bool has_crl;   // holds int.crl
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.file; }

class StoreFileFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(StoreFileFormats, YieldsTheFixtureObjects) {
  const FormatCase& c = GetParam();
  StoreFileReader reader(DefaultFileSystem());
  Stacks got;
  StoreFileStatus read = reader.ReadObjects(PkiRev(c.file), nullptr, got.certs, got.crls);
  ASSERT_TRUE(read.ok()) << read.detail();
  ASSERT_EQ(sk_X509_num(got.certs), c.has_cert ? 1 : 0);
  ASSERT_EQ(sk_X509_CRL_num(got.crls), c.has_crl ? 1 : 0);
  if (c.has_cert) {
    EXPECT_EQ(DerOf(sk_X509_value(got.certs, 0)), DerOf(LoadCert("int-missing.pem").get()));
  }
  if (c.has_crl) {
    EXPECT_EQ(DerOf(sk_X509_CRL_value(got.crls, 0)), ReadFixture("int.crl.der"));
  }
}

INSTANTIATE_TEST_SUITE_P(AllForms, StoreFileFormats,
                         ::testing::Values(FormatCase{.file = "store.pem", .has_cert = true, .has_crl = true},
                                           FormatCase{.file = "store-cert.der", .has_cert = true, .has_crl = false},
                                           FormatCase{.file = "store-crl.der", .has_cert = false, .has_crl = true},
                                           FormatCase{.file = "store.p7b", .has_cert = true, .has_crl = true},
                                           FormatCase{.file = "store-p7.pem", .has_cert = true, .has_crl = true},
                                           FormatCase{.file = "store.sst", .has_cert = true, .has_crl = true}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// A serialized store element {id, encoding 1, length, value}.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string Element(uint32_t id, const std::string& value) { return Le32(id) + Le32(1) + Le32(value.size()) + value; }
const std::string kSerializedHeader = Le32(0) + Le32(0x54524543);
const std::string kEnd = Le32(0) + Le32(0) + Le32(0);

struct BytesCase {
  const char* name;
  std::string bytes;
  bool ok;
  int certs, crls;
};
void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class StoreFileBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(StoreFileBytes, ParsesOrIsMalformed) {
  const BytesCase& c = GetParam();
  SetLastError(0);
  StoreFileResult<StoreFileContents> out = ParseStoreFileBytes(c.bytes);
  EXPECT_EQ(GetLastError(), 0u);  // the reason alone says why
  ASSERT_EQ(out.ok(), c.ok);
  if (!out.ok()) {
    EXPECT_EQ(out.reason(), StoreFileFailure::kMalformed);
    return;
  }
  EXPECT_EQ(static_cast<int>(out->certs.size()), c.certs);
  EXPECT_EQ(static_cast<int>(out->crls.size()), c.crls);
}

std::vector<BytesCase> ByteCases() {
  const std::string cert = ReadFixture("store-cert.der");
  const std::string crl = ReadFixture("int.crl.der");
  const std::string pem = ReadFixture("store.pem");
  std::string corrupt_pem = pem;
  corrupt_pem.replace(corrupt_pem.find("MII") + 10, 4, "!!!!");
  return {
      {.name = "Empty", .bytes = "", .ok = true, .certs = 0, .crls = 0},
      {.name = "PlainText", .bytes = "this is no store file\n", .ok = false, .certs = 0, .crls = 0},
      {.name = "DerWithTrailingBytes", .bytes = cert + "xx", .ok = false, .certs = 0, .crls = 0},
      {.name = "DerCut", .bytes = cert.substr(0, cert.size() - 5), .ok = false, .certs = 0, .crls = 0},
      {.name = "PemCorruptBlock", .bytes = corrupt_pem, .ok = false, .certs = 0, .crls = 0},
      {.name = "PemOtherBlocksOnly", .bytes = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       .ok = true, .certs = 0, .crls = 0},
      {.name = "PemTwiceConcatenated", .bytes = pem + pem, .ok = true, .certs = 2, .crls = 2},
      {.name = "SerializedHeaderAndEnd", .bytes = kSerializedHeader + kEnd, .ok = true, .certs = 0, .crls = 0},
      {.name = "SerializedWithoutEnd", .bytes = kSerializedHeader + Element(0x20, cert),
       .ok = true, .certs = 1, .crls = 0},
      {.name = "SerializedCtlAndPropertiesSkipped",
       .bytes =
           kSerializedHeader + Element(0x0b, "description") + Element(0x22, "not a ctl") + Element(0x21, crl) + kEnd,
       .ok = true, .certs = 0, .crls = 1},
      {.name = "SerializedStopsAtEnd",
       .bytes = kSerializedHeader + Element(0x20, cert) + kEnd + "garbage after the end",
       .ok = true, .certs = 1, .crls = 0},
      {.name = "SerializedLengthPastEnd",
       .bytes = kSerializedHeader + Le32(0x20) + Le32(1) + Le32(cert.size() + 1) + cert,
       .ok = false, .certs = 0, .crls = 0},
      {.name = "SerializedCutHeader", .bytes = kSerializedHeader + Le32(0x20) + Le32(1),
       .ok = false, .certs = 0, .crls = 0},
      {.name = "SerializedBadCertificate", .bytes = kSerializedHeader + Element(0x20, "not DER") + kEnd,
       .ok = false, .certs = 0, .crls = 0},
      {.name = "SerializedBadCrl", .bytes = kSerializedHeader + Element(0x21, cert) + kEnd,
       .ok = false, .certs = 0, .crls = 0},
      {.name = "SerializedOtherVersion", .bytes = Le32(1) + Le32(0x54524543) + kEnd,
       .ok = false, .certs = 0, .crls = 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Contents, StoreFileBytes, ::testing::ValuesIn(ByteCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class StoreFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(chaintest::StorePath()).parent_path() / "disk";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  std::filesystem::path dir_;
  StoreFileReader reader_{DefaultFileSystem()};  // a fresh cache for each test
};

// Each read failure with its reason, and the code CertOpenStore sets for it:
// an unreadable file's is the one the file system left as its last error.
TEST_F(StoreFileOnDisk, ReadFailuresCarryTheirCodes) {
  OpenSslCryptoApi own(chaintest::ChainConfig());
  struct Case {
    std::string path;
    StoreFileFailure reason;
    uint32_t code;
  } cases[] = {
      {(dir_ / "missing.sto").string(), StoreFileFailure::kUnreadable, win32::kFileNotFound},
      {dir_.string(), StoreFileFailure::kNotRegularFile, win32::kAccessDenied},  // a directory is no store file
      {Write("garbage.sto", "garbage"), StoreFileFailure::kMalformed, win32::kCryptEFileError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Stacks got;
    SetLastError(0);
    StoreFileStatus read = reader_.ReadObjects(c.path, nullptr, got.certs, got.crls);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.reason(), c.reason);
    if (c.reason == StoreFileFailure::kUnreadable) {
      EXPECT_EQ(GetLastError(), c.code);
    }
    EXPECT_EQ(sk_X509_num(got.certs) + sk_X509_CRL_num(got.crls), 0);
    SetLastError(0);
    EXPECT_EQ(own.CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0, c.path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.code);
  }
}

// Every reason's code, those no file on disk brings about among them.
TEST(StoreFileErrorCodes, EachReasonHasTheCodeCertOpenStoreSets) {
  constexpr uint32_t kFileSystemCode = win32::kSharingViolation;  // whatever the file system said
  const struct {
    StoreFileFailure reason;
    uint32_t code;
  } cases[] = {
      {StoreFileFailure::kUnreadable, kFileSystemCode},
      {StoreFileFailure::kNotRegularFile, win32::kAccessDenied},
      {StoreFileFailure::kMalformed, win32::kCryptEFileError},
      {StoreFileFailure::kTooLarge, win32::kCryptEFileError},  // as a file that does not parse
      {StoreFileFailure::kNoMemory, win32::kNotEnoughMemory},
      {StoreFileFailure::kInvalidArgument, win32::kInvalidParameter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoreFileErrorCode(c.reason, kFileSystemCode), c.code) << static_cast<int>(c.reason);
  }
}

TEST_F(StoreFileOnDisk, ChangedFileIsReadAgain) {
  std::string path = Write("store.sto", ReadFixture("store.pem"));
  {
    Stacks got;
    ASSERT_TRUE(reader_.ReadObjects(path, nullptr, got.certs, got.crls).ok());
    EXPECT_EQ(sk_X509_num(got.certs), 1);
  }
  // Same path, other contents (and size): the cached copy must not be used.
  Write("store.sto", ReadFixture("store-crl.der"));
  Stacks got;
  ASSERT_TRUE(reader_.ReadObjects(path, nullptr, got.certs, got.crls).ok());
  EXPECT_EQ(sk_X509_num(got.certs), 0);
  EXPECT_EQ(sk_X509_CRL_num(got.crls), 1);
}

TEST_F(StoreFileOnDisk, RemovedFileIsNotServedFromTheCache) {
  std::string path = Write("store.sto", ReadFixture("store.pem"));
  Stacks first;
  ASSERT_TRUE(reader_.ReadObjects(path, nullptr, first.certs, first.crls).ok());
  std::filesystem::remove(path);
  Stacks second;
  StoreFileStatus read = reader_.ReadObjects(path, nullptr, second.certs, second.crls);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.reason(), StoreFileFailure::kUnreadable);
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);  // the file system's
}

// --- What is at the path and how much of it is read -----------------------------

// Counts the bytes read through it, and once armed puts a FIFO in the place
// of the file at swap_path right after the first look at it (Kind, or an
// open that returns the file), as another process could at any moment.
class WatchedFileSystem : public ForwardingFileSystem {
 public:
  WatchedFileSystem() : ForwardingFileSystem(DefaultFileSystem()) {}
  std::string swap_path;  // "" leaves the file alone
  std::atomic<uint64_t> bytes_read{0};

  std::unique_ptr<ReadableFile> OpenForRead(const std::string& p) override {
    return Counted(ForwardingFileSystem::OpenForRead(p));
  }
  std::unique_ptr<ReadableFile> OpenRegularFile(const std::string& p, Links links, FileKind* kind,
                                                Identity* identity) override {
    auto file = Counted(ForwardingFileSystem::OpenRegularFile(p, links, kind, identity));
    Swap(p);
    return file;
  }
  bool ReadAll(const std::string& p, std::string* out) override {
    const bool ok = ForwardingFileSystem::ReadAll(p, out);
    bytes_read += out->size();
    return ok;
  }
  FileKind Kind(const std::string& p) override {
    const FileKind kind = ForwardingFileSystem::Kind(p);
    Swap(p);
    return kind;
  }

 private:
  class CountedFile : public ReadableFile {
   public:
    CountedFile(std::unique_ptr<ReadableFile> file, std::atomic<uint64_t>* n) : file_(std::move(file)), n_(n) {}
    int64_t Read(char* buf, size_t n) override {
      const int64_t got = file_->Read(buf, n);
      if (got > 0) *n_ += static_cast<uint64_t>(got);
      return got;
    }

   private:
    std::unique_ptr<ReadableFile> file_;
    std::atomic<uint64_t>* n_;
  };
  std::unique_ptr<ReadableFile> Counted(std::unique_ptr<ReadableFile> file) {
    if (!file) return file;
    return std::make_unique<CountedFile>(std::move(file), &bytes_read);
  }
  void Swap(const std::string& p) {
    if (swap_path.empty() || p != swap_path) return;
    const std::string fifo = swap_path + ".fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(::rename(fifo.c_str(), swap_path.c_str()), 0);
    swap_path.clear();
  }
};

// A FIFO at the store path never blocks a read: neither one put there just
// after the reader looked at the file (the read gets the file it opened, or
// nothing), nor one found there, directly or through a link (which is
// otherwise followed).
TEST_F(StoreFileOnDisk, AFifoAtThePathIsNeverWaitedOn) {
  WatchedFileSystem files;
  StoreFileReader reader(&files);
  const std::string path = Write("store.sto", ReadFixture("store.pem"));
  const std::string link = (dir_ / "link.sto").string();
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  {
    // A link to a store file is followed: the path is the operator's to set.
    Stacks got;
    ASSERT_TRUE(reader.ReadObjects(link, nullptr, got.certs, got.crls).ok());
    EXPECT_EQ(sk_X509_num(got.certs), 1);
  }
  files.swap_path = path;
  StoreFileStatus first = StoreFileStatus();
  ASSERT_TRUE(ReturnsInTime(
      [&] {
        Stacks got;
        first = reader.ReadObjects(path, nullptr, got.certs, got.crls);
      },
      {path}));
  EXPECT_TRUE(first.ok() || first.reason() == StoreFileFailure::kNotRegularFile);
  ASSERT_EQ(files.Kind(path), FileKind::kOther);  // the FIFO is there now

  for (const std::string& p : {path, link}) {
    SCOPED_TRACE(p);
    StoreFileStatus read = StoreFileStatus();
    ASSERT_TRUE(ReturnsInTime(
        [&] {
          Stacks got;
          read = reader.ReadObjects(p, nullptr, got.certs, got.crls);
        },
        {path}));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.reason(), StoreFileFailure::kNotRegularFile);
  }
}

// A file past the bound is refused without a byte of it being read, fails
// CertOpenStore as a file that does not parse, and is logged once for each
// change of the file; a file that does not parse is read once per change.
TEST_F(StoreFileOnDisk, AnOversizeFileIsRefusedUnreadAndLoggedOncePerChange) {
  WatchedFileSystem files;
  std::mutex log_mu;
  std::vector<std::string> log;
  OpenSslConfig config = chaintest::ChainConfig();
  config.files = &files;
  config.revocation.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mu);
    log.push_back(line);
  };
  auto take_log = [&] {
    std::lock_guard<std::mutex> lock(log_mu);
    return std::exchange(log, {});
  };
  OpenSslCryptoApi api(config);
  auto open_store = [&](const std::string& p) {
    SetLastError(0);
    HCERTSTORE store = api.CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0, p.c_str());
    const uint32_t code = GetLastError();
    if (store != nullptr) api.CertCloseStore(store, 0);
    return store != nullptr ? 0 : code;
  };

  // Sparse: one byte past the default bound costs no disk.
  const std::string big = Write("big.sto", "");
  std::filesystem::resize_file(big, defaults::kMaxRevocationStoreBytes + 1);
  const std::string garbage = Write("garbage.sto", "garbage that is in none of the forms");
  const uint32_t unparsable = open_store(garbage);
  EXPECT_EQ(unparsable, win32::kCryptEFileError);
  const uint64_t garbage_bytes = files.bytes_read.exchange(0);
  EXPECT_EQ(garbage_bytes, std::filesystem::file_size(garbage));
  EXPECT_EQ(take_log(), std::vector<std::string>{});

  // Sixteen verifications at once, then more one after another.
  std::vector<std::thread> threads;
  std::atomic<int> same_code{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] { same_code += open_store(big) == unparsable ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same_code.load(), 16);
  EXPECT_EQ(open_store(big), unparsable);
  EXPECT_EQ(open_store(garbage), unparsable);
  EXPECT_EQ(files.bytes_read.load(), 0u);  // neither the big file nor the unchanged garbage again
  std::vector<std::string> lines = take_log();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(big), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(std::to_string(defaults::kMaxRevocationStoreBytes + 1) + " bytes"), std::string::npos)
      << lines[0];

  // A change (here of the modification time) is logged again, once.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  EXPECT_EQ(open_store(big), unparsable);
  EXPECT_EQ(open_store(big), unparsable);
  EXPECT_EQ(take_log().size(), 1u);
  EXPECT_EQ(files.bytes_read.load(), 0u);

  // A reader of a smaller bound; a file within it is read as always.
  StoreFileReader small(&files, 100);
  Stacks got;
  StoreFileStatus read = small.ReadObjects(garbage, nullptr, got.certs, got.crls);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.reason(), StoreFileFailure::kMalformed);
  const std::string pem = Write("store.sto", ReadFixture("store.pem"));
  read = small.ReadObjects(pem, nullptr, got.certs, got.crls);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.reason(), StoreFileFailure::kTooLarge);
}

TEST_F(StoreFileOnDisk, CertOpenStoreReadsEveryForm) {
  OpenSslCryptoApi own(chaintest::ChainConfig());
  CryptoApi* api = &own;
  for (const char* name : {"store.pem", "store.p7b", "store.sst"}) {
    HCERTSTORE store = api->CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0,
                                          PkiRev(name).c_str());
    ASSERT_NE(store, nullptr) << name << " " << GetLastError();
    EXPECT_EQ(sk_X509_num(store->certs), 1) << name;
    EXPECT_EQ(sk_X509_CRL_num(store->crls), 1) << name;
    EXPECT_TRUE(api->CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
  }
  std::string garbage = Write("garbage.sto", "garbage");
  SetLastError(0);
  EXPECT_EQ(api->CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0, garbage.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), win32::kCryptEFileError);
}

// --- Parsed objects kept per library context -----------------------------------

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* c) const { OSSL_LIB_CTX_free(c); }
};
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, LibCtxFree>;

// The first objects of a read, for comparing who handed out what.
struct Firsts {
  X509* cert = nullptr;
  X509_CRL* crl = nullptr;
  bool operator==(const Firsts&) const = default;
};
Firsts FirstsOf(const Stacks& s) {
  return {sk_X509_num(s.certs) > 0 ? sk_X509_value(s.certs, 0) : nullptr,
          sk_X509_CRL_num(s.crls) > 0 ? sk_X509_CRL_value(s.crls, 0) : nullptr};
}

// A second read of an unchanged file, after one under context A through A's
// cache: the objects are A's own only when the read is A's through A's cache.
enum class SecondRead { kSameContext, kOtherContext, kOtherContextsCache, kNoCache };
struct SecondReadCase {
  const char* name;
  SecondRead read;
  bool same_objects;
  uint64_t a_hits, a_misses, b_misses;  // counts after both reads
};
void PrintTo(const SecondReadCase& c, std::ostream* os) { *os << c.name; }

class StoreObjectsSecondRead : public StoreFileOnDisk, public ::testing::WithParamInterface<SecondReadCase> {};

TEST_P(StoreObjectsSecondRead, HandsOutTheContextsOwnObjects) {
  const SecondReadCase& c = GetParam();
  std::string path = Write("store.sto", ReadFixture("store.pem"));
  LibCtxPtr a_ctx(OSSL_LIB_CTX_new()), b_ctx(OSSL_LIB_CTX_new());
  ASSERT_TRUE(a_ctx && b_ctx);
  StoreObjectCounts a_counts, b_counts;
  Stacks first, second;
  {
    // Declared after the stacks: the caches go first, the handed-out objects
    // must stay usable through the stacks' own references.
    StoreObjectCache a(a_ctx.get(), &a_counts), b(b_ctx.get(), &b_counts);
    ASSERT_TRUE(reader_.ReadObjects(path, a_ctx.get(), &a, first.certs, first.crls).ok());
    bool ok = false;
    switch (c.read) {
      case SecondRead::kSameContext:
        ok = reader_.ReadObjects(path, a_ctx.get(), &a, second.certs, second.crls).ok();
        break;
      case SecondRead::kOtherContext:
        ok = reader_.ReadObjects(path, b_ctx.get(), &b, second.certs, second.crls).ok();
        break;
      case SecondRead::kOtherContextsCache:
        ok = reader_.ReadObjects(path, b_ctx.get(), &a, second.certs, second.crls).ok();
        break;
      case SecondRead::kNoCache:
        ok = reader_.ReadObjects(path, a_ctx.get(), second.certs, second.crls).ok();
        break;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(a.size(), 1u);
  }
  ASSERT_EQ(sk_X509_num(second.certs), 1);
  ASSERT_EQ(sk_X509_CRL_num(second.crls), 1);
  EXPECT_EQ(FirstsOf(first) == FirstsOf(second), c.same_objects);
  if (!c.same_objects) {
    EXPECT_NE(FirstsOf(first).cert, FirstsOf(second).cert);
    EXPECT_NE(FirstsOf(first).crl, FirstsOf(second).crl);
  }
  EXPECT_EQ(a_counts.hits.load(), c.a_hits);
  EXPECT_EQ(a_counts.misses.load(), c.a_misses);
  EXPECT_EQ(b_counts.hits.load(), 0u);
  EXPECT_EQ(b_counts.misses.load(), c.b_misses);
  // Whatever was handed out outlives the caches, with the file's bytes.
  for (const Stacks* s : {&first, &second}) {
    EXPECT_EQ(DerOf(sk_X509_value(s->certs, 0)), DerOf(LoadCert("int-missing.pem").get()));
    EXPECT_EQ(DerOf(sk_X509_CRL_value(s->crls, 0)), ReadFixture("int.crl.der"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, StoreObjectsSecondRead,
    ::testing::Values(
        SecondReadCase{.name = "SameContext", .read = SecondRead::kSameContext, .same_objects = true,
                       .a_hits = 1, .a_misses = 1, .b_misses = 0},
        SecondReadCase{.name = "OtherContext", .read = SecondRead::kOtherContext, .same_objects = false,
                       .a_hits = 0, .a_misses = 1, .b_misses = 1},
        // A cache passed with another context is passed over.
        SecondReadCase{.name = "OtherContextsCache", .read = SecondRead::kOtherContextsCache, .same_objects = false,
                       .a_hits = 0, .a_misses = 1, .b_misses = 0},
        SecondReadCase{.name = "NoCache", .read = SecondRead::kNoCache, .same_objects = false,
                       .a_hits = 0, .a_misses = 1, .b_misses = 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A changed file gives new contents, so new objects; the objects of the last
// four contents are kept, the oldest go.
TEST_F(StoreFileOnDisk, ChangedFileGetsNewObjectsAndTheOldestGo) {
  LibCtxPtr ctx(OSSL_LIB_CTX_new());
  ASSERT_TRUE(ctx);
  StoreObjectCounts counts;
  StoreObjectCache cache(ctx.get(), &counts);
  const std::string path = (dir_ / "store.sto").string();
  // Five contents of different sizes, so that each write changes the file's
  // identity even within one tick of the clock.
  struct Step {
    const char* fixture;
    int certs, crls;
  } steps[] = {{"store.pem", 1, 1}, {"store-crl.der", 0, 1}, {"store-cert.der", 1, 0},
               {"store.p7b", 1, 1}, {"store.sst", 1, 1}};
  std::vector<Firsts> seen;
  std::vector<std::unique_ptr<Stacks>> held;  // so that no address is reused
  uint64_t misses = 0;
  for (const Step& step : steps) {
    Write("store.sto", ReadFixture(step.fixture));
    Stacks& got = *held.emplace_back(std::make_unique<Stacks>());
    Stacks again;
    ASSERT_TRUE(reader_.ReadObjects(path, ctx.get(), &cache, got.certs, got.crls).ok()) << step.fixture;
    ASSERT_TRUE(reader_.ReadObjects(path, ctx.get(), &cache, again.certs, again.crls).ok()) << step.fixture;
    EXPECT_EQ(sk_X509_num(got.certs), step.certs) << step.fixture;
    EXPECT_EQ(sk_X509_CRL_num(got.crls), step.crls) << step.fixture;
    EXPECT_EQ(FirstsOf(got), FirstsOf(again)) << step.fixture;
    for (const Firsts& earlier : seen) {
      if (FirstsOf(got).cert != nullptr) {
        EXPECT_NE(FirstsOf(got).cert, earlier.cert) << step.fixture;
      }
      if (FirstsOf(got).crl != nullptr) {
        EXPECT_NE(FirstsOf(got).crl, earlier.crl) << step.fixture;
      }
    }
    seen.push_back(FirstsOf(got));
    EXPECT_EQ(counts.misses.load(), ++misses) << step.fixture;
    EXPECT_EQ(counts.hits.load(), misses) << step.fixture;
  }
  EXPECT_EQ(cache.size(), StoreObjectCache::kDefaultCapacity);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
}

// Readers that run at once get the same objects (those who parsed at the
// same moment too: the objects kept first win) and use them together: each
// builds paths through the file's intermediate with its CRL checked. Only the
// file's objects are shared: each thread has its own root and leaves. Under
// ThreadSanitizer this covers the cache's own state, the references handed
// across threads, and what libcrypto does on the shared objects as far as the
// sanitizer sees it (its locks and the memory calls it makes; libcrypto
// itself is not instrumented).
TEST_F(StoreFileOnDisk, ConcurrentReadersShareOneParse) {
  const std::string path = Write("store.sto", ReadFixture("int.pem") + ReadFixture("int.crl.pem"));
  LibCtxPtr ctx(OSSL_LIB_CTX_new());
  ASSERT_TRUE(ctx);
  // The reader keeps the file's contents before the threads start, so that
  // every thread asks the cache about the same contents.
  ASSERT_TRUE(reader_.Contents(path).ok());
  StoreObjectCounts counts;
  StoreObjectCache cache(ctx.get(), &counts);
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<Firsts> firsts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      chaintest::X509Ptr root = LoadCert("root.pem"), good = LoadCert("signer-good.pem"),
                         revoked = LoadCert("signer-revoked.pem");
      OsslPtr<X509_STORE, X509_STORE_free> trusted(X509_STORE_new());
      if (!root || !good || !revoked || !trusted || !X509_STORE_add_cert(trusted.get(), root.get())) {
        ++failures;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        Stacks got;
        if (!reader_.ReadObjects(path, ctx.get(), &cache, got.certs, got.crls).ok() || sk_X509_num(got.certs) != 1) {
          ++failures;
          return;
        }
        if (i == 0) firsts[t] = FirstsOf(got);
        if (!(FirstsOf(got) == firsts[t])) ++failures;
        for (X509* leaf : {good.get(), revoked.get()}) {
          OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free> sctx(X509_STORE_CTX_new_ex(ctx.get(), nullptr));
          int rc = 0;
          if (sctx && X509_STORE_CTX_init(sctx.get(), trusted.get(), leaf, got.certs)) {
            X509_STORE_CTX_set0_crls(sctx.get(), got.crls);
            X509_STORE_CTX_set_flags(sctx.get(), X509_V_FLAG_CRL_CHECK);
            rc = X509_verify_cert(sctx.get());
          }
          int want_error = leaf == good.get() ? X509_V_OK : X509_V_ERR_CERT_REVOKED;
          if ((rc == 1) != (want_error == X509_V_OK) || X509_STORE_CTX_get_error(sctx.get()) != want_error) {
            ++failures;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const Firsts& f : firsts) EXPECT_EQ(f, firsts[0]);
  EXPECT_GE(counts.misses.load(), 1u);
  EXPECT_LE(counts.misses.load(), static_cast<uint64_t>(kThreads));
  EXPECT_EQ(counts.hits.load() + counts.misses.load(), static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(cache.size(), 1u);
}

// Through the API: the additional store opened from the file under one
// context holds the same objects every time while the file is unchanged, and
// a changed file changes the chain that is built with it.
struct ChainResult {
  bool ok = false;
  DWORD error = 0;
};
ChainResult ChainWith(CryptoApi* api, PCCERT_CONTEXT cert, HCERTSTORE store) {
  ChainResult r;
  const CERT_CHAIN_ENGINE_CONFIG config = chaintest::OneStoreEngineConfig(&store, 15000);
  HCERTCHAINENGINE engine = nullptr;
  if (!api->CertCreateCertificateChainEngine(&config, &engine)) return r;
  CERT_CHAIN_PARA para;
  para.cbSize = 16;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (api->CertGetCertificateChain(engine, cert, nullptr, nullptr, &para, 0, nullptr, &chain)) {
    r.ok = true;
    r.error = chain->TrustStatus.dwErrorStatus;
    api->CertFreeCertificateChain(chain);
  }
  api->CertFreeCertificateChainEngine(engine);
  return r;
}

class StoreObjectsThroughTheApi : public ::testing::Test {
 protected:
  void TearDown() override { chaintest::InstallStoreFile(""); }
  HCERTSTORE Open(HCRYPTPROV prov) {
    return api->CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, prov, 0,
                              chaintest::StorePath().c_str());
  }
  std::pair<uint64_t, uint64_t> HitsAndMisses() {
    auto f = ChainCacheFiguresOf(api);
    if (!f) return {~uint64_t{0}, ~uint64_t{0}};
    return {f->store_file_hits, f->store_file_misses};
  }
  OpenSslCryptoApi own{chaintest::ChainConfig()};
  CryptoApi* api = &own;
};

TEST_F(StoreObjectsThroughTheApi, UnchangedFileSameObjectsChangedFileOtherChain) {
  chaintest::InstallStoreFile("store.pem");  // holds int-missing
  chaintest::SignedMessage msg(api, "msg-missing.der");
  ASSERT_TRUE(msg.ok());
  struct Step {
    const char* name;
    const char* install;  // null: the file stays as it is
    bool clear_first;     // ClearChainCaches before the read
    int certs;
    DWORD error;          // of the signer's chain with the store
    bool same_objects;    // as the step before
    uint64_t hits, misses;
  } steps[] = {
      {"first read", nullptr, false, 1, 0, false, 0, 1},
      {"unchanged", nullptr, false, 1, 0, true, 1, 1},
      {"changed: CRL only", "store-crl.der", false, 0, CERT_TRUST_IS_PARTIAL_CHAIN, false, 1, 2},
      {"unchanged again", nullptr, false, 0, CERT_TRUST_IS_PARTIAL_CHAIN, true, 2, 2},
      {"changed back", "store.sst", false, 1, 0, false, 2, 3},
      {"after clearing", nullptr, true, 1, 0, false, 2, 4},
  };
  Firsts before;
  HCERTSTORE previous = nullptr;  // open until compared with, so that no address is reused
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.install) chaintest::InstallStoreFile(step.install);
    if (step.clear_first) ClearChainCaches(api);
    HCERTSTORE store = Open(0);
    ASSERT_NE(store, nullptr) << GetLastError();
    EXPECT_EQ(sk_X509_num(store->certs), step.certs);
    EXPECT_EQ(sk_X509_CRL_num(store->crls), 1);
    Firsts now{sk_X509_num(store->certs) > 0 ? sk_X509_value(store->certs, 0) : nullptr,
               sk_X509_CRL_value(store->crls, 0)};
    EXPECT_EQ(now == before, step.same_objects);
    before = now;
    ChainResult r = ChainWith(api, msg.signer(), store);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, step.error) << std::hex << r.error;
    EXPECT_EQ(HitsAndMisses(), std::make_pair(step.hits, step.misses));
    if (previous) {
      EXPECT_TRUE(api->CertCloseStore(previous, CERT_CLOSE_STORE_FORCE_FLAG));
    }
    previous = store;
  }
  EXPECT_TRUE(api->CertCloseStore(previous, CERT_CLOSE_STORE_FORCE_FLAG));
}

// Two provider contexts hold two library contexts: each store gets its own
// context's objects, the same again for the same context. Once released the
// contexts are idle, and clearing frees what they kept.
TEST_F(StoreObjectsThroughTheApi, EachContextHandsOutOnlyItsOwnObjects) {
  chaintest::InstallStoreFile("store.pem");
  HCRYPTPROV prov[2] = {0, 0};
  for (HCRYPTPROV& p : prov) ASSERT_TRUE(api->CryptAcquireContextA(&p, "MY", "", PROV_RSA_AES, 0));
  HCERTSTORE a1 = Open(prov[0]), b1 = Open(prov[1]), a2 = Open(prov[0]);
  ASSERT_TRUE(a1 && b1 && a2);
  ASSERT_NE(a1->ctx, b1->ctx);
  EXPECT_EQ(a1->ctx, a2->ctx);
  EXPECT_EQ(sk_X509_value(a1->certs, 0), sk_X509_value(a2->certs, 0));
  EXPECT_EQ(sk_X509_CRL_value(a1->crls, 0), sk_X509_CRL_value(a2->crls, 0));
  EXPECT_NE(sk_X509_value(a1->certs, 0), sk_X509_value(b1->certs, 0));
  EXPECT_NE(sk_X509_CRL_value(a1->crls, 0), sk_X509_CRL_value(b1->crls, 0));
  EXPECT_EQ(HitsAndMisses(), std::make_pair(uint64_t{1}, uint64_t{2}));
  for (HCERTSTORE s : {a1, b1, a2}) EXPECT_TRUE(api->CertCloseStore(s, CERT_CLOSE_STORE_FORCE_FLAG));
  for (HCRYPTPROV p : prov) EXPECT_TRUE(api->CryptReleaseContext(p, 0));
  std::vector<LibContextPtr> idle = own.pool().IdleContexts();
  ASSERT_EQ(idle.size(), 2u);
  for (const LibContextPtr& ctx : idle) EXPECT_EQ(ctx->store_objects->size(), 1u);
  ClearChainCaches(api);
  for (const LibContextPtr& ctx : idle) EXPECT_EQ(ctx->store_objects->size(), 0u);
}

// With the certificate-level caches turned off nothing is kept or counted.
TEST_F(StoreFileOnDisk, NoCacheWhenTheChainCachesAreOff) {
  OpenSslConfig config = chaintest::ChainConfig();
  config.revocation.trust_cache_capacity = 0;
  OpenSslCryptoApi own(config);
  // Both stay open, so that the second's objects cannot reuse the first's
  // memory.
  HCERTSTORE stores[2];
  for (HCERTSTORE& store : stores) {
    store = own.CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0, PkiRev("store.pem").c_str());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->ctx->store_objects->size(), 0u);
  }
  EXPECT_EQ(stores[0]->ctx, stores[1]->ctx);
  EXPECT_NE(sk_X509_value(stores[0]->certs, 0), sk_X509_value(stores[1]->certs, 0));
  EXPECT_NE(sk_X509_CRL_value(stores[0]->crls, 0), sk_X509_CRL_value(stores[1]->crls, 0));
  for (HCERTSTORE store : stores) EXPECT_TRUE(own.CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
  auto f = ChainCacheFiguresOf(&own);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->store_file_hits + f->store_file_misses, 0u);
}

}  // namespace
}  // namespace quelor::platform::ossl
