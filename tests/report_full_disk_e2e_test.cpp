// Error reports of the real service on a file system that is really full: a
// 64 KiB tmpfs holding the report directory, filled up before the failed
// verification. Its report cannot be written; the client gets the
// "-2^Error: Stream write error" reply and no empty report stays behind.
// Once there is room again, the next failure leaves its report.
//
// The case runs this test binary again under `unshare -m`, in a mount
// namespace of its own where it mounts the tmpfs; nothing of it is seen
// outside. Where no such namespace may be made or no tmpfs be mounted (no
// unshare, not permitted) the case is skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "client/quelor_client.h"
#include "support/self_in_namespace.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quelor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Inside the namespace: a 64 KiB tmpfs at dir, private to the namespace.
// Empty, or why not.
std::string MountSmallTmpfs(const std::string& dir) {
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    return std::string("cannot mount a 64 KiB tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// Writes path until the file system says it is full. False when it never
// does (or another error comes first).
bool FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  int error = 0;
  for (int i = 0; i < 1024 && error == 0; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) error = errno;
  }
  ::close(fd);
  return error == ENOSPC;
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(FullDisk, FailedVerificationLeavesNoEmptyReportAndAnErrorReply) {
  if (!testing::InsideTestNamespace()) return testing::RunSelfInNamespace({"-m"}, "mount", milliseconds(60000));
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string disk = dir / "disk";
  ASSERT_TRUE(fs::create_directory(disk));
  const std::string why = MountSmallTmpfs(disk);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string reports = disk + "/QuelorServer";
  ASSERT_TRUE(fs::create_directory(reports));
  ASSERT_TRUE(FillUp(disk + "/filler")) << "the tmpfs never filled up";

  testing::ServiceOptions options;
  options.env = {
      {"SSL_CERT_FILE", std::string(QUELOR_TESTDATA_DIR) + "/pki/root.pem"},
      {"SSL_CERT_DIR", dir / "no-certs"},
      {"QUELOR_REPORT_DIR", reports},
      {"QUELOR_REVOCATION_STORE", dir / "no-store.sto"},
  };
  testing::ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();
  client::Options client_options;
  client_options.port = service.port();
  client_options.read_timeout = milliseconds(20000);
  client::Client client(client_options);

  const std::string reply = client.Verify("content", "AAECAwQF", "3240131").raw;
  const std::regex form(
      R"(-2\^Error: Stream write errorInitial Comment: (07 CryptGetProvParam fCryptVer = [^ ]*)  Current Comment: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply, m, form)) << reply;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(FileNames(reports), std::vector<std::string>{}) << "a report that could not be written stayed behind";

  // Room again: the same failure leaves its whole report.
  ASSERT_TRUE(fs::remove(disk + "/filler"));
  EXPECT_EQ(client.Verify("content", "AAECAwQF", "3240131").raw, "-1^89802015^Digital signature corrupted.");
  const std::vector<std::string> names = FileNames(reports);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("ZentVerifyError_")) << names[0];
  EXPECT_GT(fs::file_size(reports + "/" + names[0]), 0u);

  client.Quit();
  service.Stop();
  const auto status = service.Wait(milliseconds(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << status->ToString();
}

}  // namespace
}  // namespace quelor
