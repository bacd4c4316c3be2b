#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "service/crc32.h"

namespace quelor::service {
namespace {

// CRC-32/ISO-HDLC one bit at a time, without a table: an independent check
// of the table-driven code.
uint32_t BitwiseCrc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Bytes that are not all alike, so that a block dropped, repeated or fed
// twice changes the CRC.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class Crc32FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quelor-crc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& p : files_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(Crc32FileTest, ChecksumTextOfFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;  // "" when it is the bitwise CRC of bytes
  };
  const Case cases[] = {
      {.name = "abc", .bytes = "abc", .text = "352441C2"},
      {.name = "check", .bytes = "123456789", .text = "CBF43926"},
      {.name = "empty", .bytes = "", .text = "00000000"},
      {.name = "one-block", .bytes = Pattern(8192), .text = ""},       // a block, then an empty read
      {.name = "block-and-byte", .bytes = Pattern(8193), .text = ""},  // 8192 bytes, then 1
      {.name = "two-blocks", .bytes = Pattern(16384), .text = ""},
      {.name = "long", .bytes = Pattern(3 * 8192 + 100), .text = ""},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.name, c.bytes);
    std::string expected = c.text.empty() ? Crc32Text(BitwiseCrc32(c.bytes)) : c.text;
    EXPECT_EQ(Crc32Text(FileCrc32(path)), expected) << c.name;
  }
}

TEST_F(Crc32FileTest, UnreadableFilesGiveZero) {
  EXPECT_EQ(FileCrc32(dir_ + "/missing"), 0u);
  EXPECT_EQ(Crc32Text(FileCrc32(dir_ + "/missing")), "00000000");
  // A directory opens but every read fails.
  EXPECT_EQ(FileCrc32(dir_), 0u);
}

// Records the reads of the files it opens and fails the read with the given
// 1-based number.
class FailingReadFileSystem : public platform::ForwardingFileSystem {
 public:
  FailingReadFileSystem(int fail_at) : ForwardingFileSystem(platform::DefaultFileSystem()), fail_at_(fail_at) {}

  std::unique_ptr<platform::ReadableFile> OpenForRead(const std::string& path) override {
    auto inner = target()->OpenForRead(path);
    if (!inner) return nullptr;
    return std::make_unique<File>(std::move(inner), this);
  }

  std::vector<size_t> requested;  // size asked for, per read

 private:
  class File : public platform::ReadableFile {
   public:
    File(std::unique_ptr<platform::ReadableFile> inner, FailingReadFileSystem* fs)
        : inner_(std::move(inner)), fs_(fs) {}
    int64_t Read(char* buf, size_t n) override {
      fs_->requested.push_back(n);
      if (static_cast<int>(fs_->requested.size()) == fs_->fail_at_) {
        platform::SetLastError(platform::win32::kReadFault);
        return -1;
      }
      return inner_->Read(buf, n);
    }

   private:
    std::unique_ptr<platform::ReadableFile> inner_;
    FailingReadFileSystem* fs_;
  };

  int fail_at_;
};

TEST_F(Crc32FileTest, ReadsInBlocksUntilAShortRead) {
  struct Case {
    size_t size;
    size_t reads;
  };
  const Case cases[] = {{0, 1}, {100, 1}, {8192, 2}, {8193, 2}, {16384, 3}};
  for (const Case& c : cases) {
    std::string path = Write("f" + std::to_string(c.size), Pattern(c.size));
    FailingReadFileSystem fs(/*fail_at=*/0);
    EXPECT_EQ(FileCrc32(path, &fs), BitwiseCrc32(Pattern(c.size))) << c.size;
    EXPECT_EQ(fs.requested, std::vector<size_t>(c.reads, 8192)) << c.size;
  }
}

TEST_F(Crc32FileTest, FailedReadEndsWithTheBlocksBefore) {
  const std::string bytes = Pattern(4 * 8192);
  std::string path = Write("four-blocks", bytes);
  FailingReadFileSystem fs(/*fail_at=*/3);
  EXPECT_EQ(FileCrc32(path, &fs), BitwiseCrc32(bytes.substr(0, 2 * 8192)));
  EXPECT_EQ(fs.requested.size(), 3u);

  FailingReadFileSystem first(/*fail_at=*/1);
  EXPECT_EQ(FileCrc32(path, &first), 0u);
}

TEST(Crc32, UpdateAndText) {
  const std::string bytes = "123456789";
  // Fed in two parts, the register carries over.
  uint32_t reg = UpdateCrc32(0xFFFFFFFFu, bytes.data(), 4);
  reg = UpdateCrc32(reg, bytes.data() + 4, 5);
  EXPECT_EQ(reg ^ 0xFFFFFFFFu, 0xCBF43926u);
  // Counts of 0 or less leave the register alone.
  EXPECT_EQ(UpdateCrc32(0x1234u, bytes.data(), 0), 0x1234u);
  EXPECT_EQ(UpdateCrc32(0x1234u, bytes.data(), -1), 0x1234u);

  EXPECT_EQ(Crc32Text(0), "00000000");
  EXPECT_EQ(Crc32Text(0xABCu), "00000ABC");
  EXPECT_EQ(Crc32Text(0xDEADBEEFu), "DEADBEEF");
}

}  // namespace
}  // namespace quelor::service
