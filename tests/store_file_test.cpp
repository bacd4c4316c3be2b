// The revocation store file: every accepted form, malformed contents, read
// failures, the cache of parsed files, and opening it through CertOpenStore.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/crypto/store_file.h"
#include "support/chain_fixtures.h"

namespace quelor::platform::ossl {
namespace {

using chaintest::DerOf;
using chaintest::LoadCert;
using chaintest::LoadCrl;
using chaintest::PkiRev;
using chaintest::ReadFixture;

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
  ASSERT_TRUE(reader.ReadObjects(PkiRev(c.file), nullptr, got.certs, got.crls)) << GetLastError();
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

TEST_P(StoreFileBytes, ParsesOrFailsWithFileError) {
  const BytesCase& c = GetParam();
  StoreFileContents out;
  SetLastError(0);
  bool ok = ParseStoreFileBytes(c.bytes, &out);
  ASSERT_EQ(ok, c.ok);
  if (!ok) {
    EXPECT_EQ(GetLastError(), win32::kCryptEFileError);
    return;
  }
  EXPECT_EQ(static_cast<int>(out.certs.size()), c.certs);
  EXPECT_EQ(static_cast<int>(out.crls.size()), c.crls);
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

TEST_F(StoreFileOnDisk, ReadFailuresCarryTheirCodes) {
  struct Case {
    std::string path;
    uint32_t code;
  } cases[] = {
      {(dir_ / "missing.sto").string(), win32::kFileNotFound},
      {dir_.string(), win32::kAccessDenied},  // a directory is no store file
      {Write("garbage.sto", "garbage"), win32::kCryptEFileError},
  };
  for (const Case& c : cases) {
    Stacks got;
    SetLastError(0);
    EXPECT_FALSE(reader_.ReadObjects(c.path, nullptr, got.certs, got.crls)) << c.path;
    EXPECT_EQ(GetLastError(), c.code) << c.path;
    EXPECT_EQ(sk_X509_num(got.certs) + sk_X509_CRL_num(got.crls), 0);
  }
}

TEST_F(StoreFileOnDisk, ChangedFileIsReadAgain) {
  std::string path = Write("store.sto", ReadFixture("store.pem"));
  {
    Stacks got;
    ASSERT_TRUE(reader_.ReadObjects(path, nullptr, got.certs, got.crls));
    EXPECT_EQ(sk_X509_num(got.certs), 1);
  }
  // Same path, other contents (and size): the cached copy must not be used.
  Write("store.sto", ReadFixture("store-crl.der"));
  Stacks got;
  ASSERT_TRUE(reader_.ReadObjects(path, nullptr, got.certs, got.crls));
  EXPECT_EQ(sk_X509_num(got.certs), 0);
  EXPECT_EQ(sk_X509_CRL_num(got.crls), 1);
}

TEST_F(StoreFileOnDisk, RemovedFileIsNotServedFromTheCache) {
  std::string path = Write("store.sto", ReadFixture("store.pem"));
  Stacks first;
  ASSERT_TRUE(reader_.ReadObjects(path, nullptr, first.certs, first.crls));
  std::filesystem::remove(path);
  Stacks second;
  EXPECT_FALSE(reader_.ReadObjects(path, nullptr, second.certs, second.crls));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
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

}  // namespace
}  // namespace quelor::platform::ossl
