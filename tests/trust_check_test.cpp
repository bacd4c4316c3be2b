// What a trusted-roots file and directory hold, as the service's reload
// judges them.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/trust_check.h"
#include "support/chain_fixtures.h"
#include "support/file_bytes.h"
#include "support/made_pki.h"
#include "support/temp_dir.h"

namespace quelor::platform {
namespace {

using chaintest::PkiRev;
using quelor::testing::ReadFileBytes;

TEST(TrustFile, ReadsTheWayTheReloadJudgesIt) {
  const std::string root = ReadFileBytes(PkiRev("root.pem"));
  const std::string other = ReadFileBytes(PkiRev("other-root.pem"));
  ASSERT_FALSE(root.empty());
  ASSERT_FALSE(other.empty());
  // The root with one Base64 character of its body changed into one that
  // is no Base64, and the root cut in the middle of its body.
  std::string damaged = root;
  damaged[damaged.find('\n') + 10] = '*';
  const std::string cut = root.substr(0, root.size() / 2);
  // A certificate block whose Base64 reads but decodes to no certificate.
  const std::string not_a_cert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  const std::string crl = ReadFileBytes(PkiRev("int.crl.pem"));
  struct Case {
    const char* what;
    std::string text;
    bool parses;
    size_t certificates;
  };
  const Case cases[] = {
      {"one root", root, true, 1},
      {"two roots", root + other, true, 2},
      {"the same root twice", root + root, true, 1},
      {"comments around the blocks", "# bundle\n" + root + "# next\n" + other + "# end\n", true, 2},
      {"a CRL beside a root", root + crl, true, 1},
      {"empty", "", true, 0},
      {"blank", " \n\n", true, 0},
      {"other text", "these are no certificates\n", false, 0},
      {"damaged Base64", damaged, false, 0},
      {"cut short", cut, false, 0},
      {"a block that is no certificate", other + not_a_cert, false, 1},
  };
  quelor::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "roots.pem";
    quelor::testing::WriteFileBytes(path, c.text);
    const TrustFileResult got = ReadTrustFile(path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->parses, c.parses);
    EXPECT_EQ(got->certificates, c.certificates);
  }
  const TrustFileResult missing = ReadTrustFile(dir / "missing.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.reason(), TrustFileFailure::kUnreadable);
}

// A directory is read as a library context reads it: only its hashed-name
// files, and only their certificates count. The reload refuses one that
// cannot be read, or holds no certificate, where it held some.
TEST(TrustDirectory, ReadsAndJudgesTheWayTheReloadDoes) {
  const std::string root = ReadFileBytes(PkiRev("root.pem"));
  const std::string other = ReadFileBytes(PkiRev("other-root.pem"));
  const std::string crl = ReadFileBytes(PkiRev("int.crl.pem"));
  ASSERT_FALSE(root.empty());
  ASSERT_FALSE(other.empty());
  ASSERT_FALSE(crl.empty());
  const std::string root_name = madepki::HashedName(madepki::CertFromPem(root).get());
  const std::string other_name = madepki::HashedName(madepki::CertFromPem(other).get());
  std::string upper_name = root_name;
  for (char& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper_name, root_name);  // the hash has a letter in it
  const std::string hash = root_name.substr(0, 8);
  std::string damaged = root;
  damaged[damaged.find('\n') + 10] = '*';
  using Files = std::map<std::string, std::string>;  // name, bytes
  struct Case {
    const char* what;
    std::optional<Files> files;  // nothing: a file where the directory should be
    size_t held;
    std::optional<size_t> certificates;  // nothing: it cannot be read
    TrustLoss loss;
  };
  const Case cases[] = {
      {"one root", Files{{root_name, root}}, 1, 1, TrustLoss::kNone},
      {"two roots, one under two numbers", Files{{root_name, root}, {hash + ".1", root}, {other_name, other}}, 2, 2,
       TrustLoss::kNone},
      {"a root and a CRL", Files{{root_name, root}, {hash + ".r0", crl}}, 1, 1, TrustLoss::kNone},
      {"empty, where it held roots", Files{}, 1, 0, TrustLoss::kNoCertificate},
      {"empty, where it held none", Files{}, 0, 0, TrustLoss::kNone},
      {"a root without a hashed name only", Files{{"root.pem", root}}, 1, 0, TrustLoss::kNoCertificate},
      {"a root under an upper-case hash only", Files{{upper_name, root}}, 1, 0, TrustLoss::kNoCertificate},
      {"a CRL only", Files{{hash + ".r0", crl}}, 1, 0, TrustLoss::kNoCertificate},
      {"a damaged root only", Files{{root_name, damaged}}, 1, 0, TrustLoss::kNoCertificate},
      {"a file in its place", std::nullopt, 1, std::nullopt, TrustLoss::kUnreadable},
      {"a file in its place, where it held none", std::nullopt, 0, std::nullopt, TrustLoss::kNone},
  };
  quelor::testing::TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = temp / "certs";
    std::filesystem::remove_all(dir);
    if (c.files) {
      std::filesystem::create_directory(dir);
      for (const auto& [name, bytes] : *c.files) quelor::testing::WriteFileBytes(dir + "/" + name, bytes);
    } else {
      quelor::testing::WriteFileBytes(dir, root);
    }
    const TrustDirResult got = ReadTrustDirectory(dir);
    ASSERT_EQ(got.ok(), c.certificates.has_value());
    if (got) {
      EXPECT_EQ(got->certificates, *c.certificates);
    } else {
      EXPECT_EQ(got.reason(), TrustFileFailure::kUnreadable);
    }
    EXPECT_EQ(JudgeTrustDirectory(got, c.held), c.loss);
  }
  const TrustDirResult missing = ReadTrustDirectory(temp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(JudgeTrustDirectory(missing, 1), TrustLoss::kUnreadable);
  EXPECT_EQ(JudgeTrustDirectory(missing, 0), TrustLoss::kNone);
}

// The directories of SSL_CERT_DIR, as the contexts and the reload walk them.
TEST(TrustDirectory, ListSplitsAtColonsAndLeavesOutEmptyParts) {
  struct Case {
    const char* list;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"", {}},
      {"/etc/ssl/certs", {"/etc/ssl/certs"}},
      {"/a:/b", {"/a", "/b"}},
      {":/a::/b:", {"/a", "/b"}},
      {":", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TrustDirectories(c.list), c.dirs) << c.list;
}

}  // namespace
}  // namespace quelor::platform
