// What a trusted-roots file holds, as the service's reload judges it.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/trust_check.h"
#include "support/chain_fixtures.h"
#include "support/file_bytes.h"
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

}  // namespace
}  // namespace quelor::platform
