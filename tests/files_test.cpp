// The file system calls behind the on-disk caches: listing, removing,
// renaming, directory creation and the atomic replacement of a file,
// including what a failure at each of its steps leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace quelor::platform {
namespace {

using quelor::testing::TempDir;
using quelor::testing::ReadFileBytes;
using quelor::testing::WriteFileBytes;

// Sorted, because a directory is read in no fixed order. A failed listing is reported with its
// code, but the helper still returns whatever names it has.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<FileSystem::DirectoryEntry> entries;
  EXPECT_TRUE(DefaultFileSystem()->ListDirectory(dir, &entries)) << GetLastError();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ListDirectory, GivesRegularFilesWithSizesAndTimesOnly) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WriteFileBytes(dir / "a", "12345");
  WriteFileBytes(dir / "empty", "");
  // UTIME_OMIT leaves the access time alone; only the modification time is set, down to the
  // nanosecond.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  // The link points to a regular file and still must not be listed, so the kind is that of the
  // entry itself and not of what it leads to.
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  // The stale entry must be gone afterwards: a listing replaces what the vector held and does not
  // append, or the size below would be 3.
  std::vector<FileSystem::DirectoryEntry> entries{{"stale", 1, 1}};
  ASSERT_TRUE(DefaultFileSystem()->ListDirectory(dir.path(), &entries)) << GetLastError();
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 2u);
  // The time is in nanoseconds since the epoch: 1700000000 seconds times 10^9 plus 123456789. The
  // time of "empty" is whatever the clock said when it was written, so it is not compared.
  EXPECT_EQ(entries[0], (FileSystem::DirectoryEntry{"a", 5, 1700000000123456789}));
  EXPECT_EQ(entries[1].name, "empty");
  EXPECT_EQ(entries[1].size, 0u);
}

TEST(ListDirectory, FailsWithTheCodeOfTheOsFailure) {
  TempDir dir;
  std::vector<FileSystem::DirectoryEntry> entries;
  // Cleared first, so that the code read afterwards must come from this call and not from an
  // earlier failure. The other failure tests do the same.
  SetLastError(0);
  EXPECT_FALSE(DefaultFileSystem()->ListDirectory(dir / "missing", &entries));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
  WriteFileBytes(dir / "file", "x");
  SetLastError(0);
  EXPECT_FALSE(DefaultFileSystem()->ListDirectory(dir / "file", &entries));
  EXPECT_EQ(GetLastError(), win32::kPathNotFound);  // ENOTDIR
}

// A file that is already gone counts as a failure, so a caller that does not mind has to look for
// kFileNotFound.
TEST(RemoveFile, RemovesFilesOnly) {
  TempDir dir;
  FileSystem* fs = DefaultFileSystem();
  WriteFileBytes(dir / "f", "x");
  EXPECT_TRUE(fs->RemoveFile(dir / "f"));
  EXPECT_EQ(fs->Kind(dir / "f"), FileKind::kMissing);
  SetLastError(0);
  EXPECT_FALSE(fs->RemoveFile(dir / "f"));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  SetLastError(0);
  EXPECT_FALSE(fs->RemoveFile(dir / "sub"));
  EXPECT_EQ(GetLastError(), win32::kAccessDenied);  // EISDIR
  EXPECT_EQ(fs->Kind(dir / "sub"), FileKind::kDirectory);
}

TEST(RenameFile, ReplacesTheTargetOrChangesNothing) {
  TempDir dir;
  FileSystem* fs = DefaultFileSystem();
  WriteFileBytes(dir / "new", "new");
  WriteFileBytes(dir / "old", "old");
  ASSERT_TRUE(fs->RenameFile(dir / "new", dir / "old"));
  EXPECT_EQ(ReadFileBytes(dir / "old"), "new");
  // The source name is gone as well; the rename moves the file and leaves no copy.
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"old"});
  SetLastError(0);
  EXPECT_FALSE(fs->RenameFile(dir / "missing", dir / "old"));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
  // The failed rename must not have removed the target before finding that the source is missing.
  EXPECT_EQ(ReadFileBytes(dir / "old"), "new");
}

TEST(SyncDirectory, SyncsADirectoryAndFailsForAMissingOne) {
  TempDir dir;
  // Only the return value can be checked here; whether the entries would survive a power loss is
  // beyond a unit test.
  EXPECT_TRUE(DefaultFileSystem()->SyncDirectory(dir.path()));
  SetLastError(0);
  EXPECT_FALSE(DefaultFileSystem()->SyncDirectory(dir / "missing"));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
}

// Another process creates the directory between the look and the mkdir.
class CreatedMeanwhile : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool CreateDirectory(const std::string& path) override {
    // Stands for the other process; its result is dropped on purpose, and the caller gets the
    // failure of the second call.
    target()->CreateDirectory(path);
    return target()->CreateDirectory(path);  // now fails: it exists
  }
};

TEST(EnsureDirectory, CreatesTheLastLevelOnly) {
  TempDir dir;
  FileSystem* fs = DefaultFileSystem();
  EXPECT_TRUE(fs->EnsureDirectory(dir / "cache"));
  EXPECT_EQ(fs->Kind(dir / "cache"), FileKind::kDirectory);
  EXPECT_TRUE(fs->EnsureDirectory(dir / "cache"));  // already there

  SetLastError(0);
  EXPECT_FALSE(fs->EnsureDirectory(dir / "missing/cache"));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
  // The missing parent was not created on the way.
  EXPECT_EQ(fs->Kind(dir / "missing"), FileKind::kMissing);

  WriteFileBytes(dir / "file", "x");
  SetLastError(0);
  EXPECT_FALSE(fs->EnsureDirectory(dir / "file"));
  // A regular file in the place is a failure, so an "exists" error alone does not count as
  // success; what exists has to be a directory.
  EXPECT_EQ(GetLastError(), win32::kAlreadyExists);

  CreatedMeanwhile racing(fs);
  // The counterpart of the case above: creation fails because the path exists, but it is a
  // directory, so the result is success.
  EXPECT_TRUE(racing.EnsureDirectory(dir / "raced"));
}

// A temporary is a dot, the target's name, ".tmp-" and exactly 16 lower case hex digits. The name
// part may be empty, as in the second row.
TEST(AtomicWriteTemporary, NamesAreRecognised) {
  struct Row {
    const char* name;
    bool temporary;
  };
  const Row rows[] = {
      {".x.der.tmp-0123456789abcdef", true},
      {"..tmp-0123456789abcdef", true},
      {"x.der.tmp-0123456789abcdef", false},   // no leading dot
      {".x.der.tmp-0123456789ABCDEF", false},  // upper case digits
      {".x.der.tmp-0123456789abcde", false},   // 15 digits
      {".x.der.tmp-0123456789abcdefg", false},
      {".x.der.tmq-0123456789abcdef", false},
      {".x.der", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(FileSystem::IsAtomicWriteTemporary(r.name), r.temporary) << r.name;
}

// Records each temporary's path, and breaks the step it is told to.
class FaultyFileSystem : public ForwardingFileSystem {
 public:
  // kCreateClash differs from the others in that it breaks only the first create, so the write can
  // still succeed.
  enum class Step { kNone, kCreate, kCreateClash, kAppend, kClose, kRename, kSyncDirectory };
  FaultyFileSystem(FileSystem* target, Step step) : ForwardingFileSystem(target), step_(step) {}

  // One code for the broken steps, different from the kFileExists of a clash and the kWriteFault
  // that Close sets after a failed append, so a test can tell which one got through.
  static constexpr uint32_t kCode = win32::kDiskFull;

  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path) override {
    // Recorded before a failure is chosen, so refused names count too and the clash check below
    // sees a size of 1 on the first call.
    created.push_back(path);
    if (step_ == Step::kCreate) return Fail<std::unique_ptr<WritableFile>>(nullptr);
    if (step_ == Step::kCreateClash && created.size() == 1) {
      SetLastError(win32::kFileExists);
      return nullptr;
    }
    auto file = target()->CreateExclusive(path);
    if (!file) return file;
    return std::make_unique<File>(std::move(file), step_);
  }
  bool RenameFile(const std::string& from, const std::string& to) override {
    // The real rename is not called when this step is broken, so the target keeps its old
    // contents.
    return step_ == Step::kRename ? Fail(false) : target()->RenameFile(from, to);
  }
  bool SyncDirectory(const std::string& dir) override {
    return step_ == Step::kSyncDirectory ? Fail(false) : target()->SyncDirectory(dir);
  }

  std::vector<std::string> created;

 private:
  // Sets the code and hands back the failure value in one expression. CreateExclusive names T
  // itself, because nullptr alone would not give the pointer type it has to return.
  template <typename T>
  static T Fail(T value) {
    SetLastError(kCode);
    return value;
  }
  class File : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> inner, Step step) : inner_(std::move(inner)), step_(step) {}
    bool Append(std::string_view data) override {
      if (step_ != Step::kAppend) return inner_->Append(data);
      inner_->Append(data.substr(0, data.size() / 2));  // a short write
      return Fail(false);
    }
    bool Close() override {
      // The inner file is closed first in each case, so a pretended failure does not leave it
      // open.
      bool closed = inner_->Close();
      if (step_ == Step::kClose) return Fail(false);  // the fsync failed
      // Close must not wipe the code of a failed append.
      if (step_ == Step::kAppend) SetLastError(win32::kWriteFault);
      return closed;
    }

   private:
    std::unique_ptr<WritableFile> inner_;
    Step step_;
  };
  Step step_;
};

TEST(WriteFileAtomically, CreatesAndReplacesThroughATemporaryBeside) {
  TempDir dir;
  FaultyFileSystem fs(DefaultFileSystem(), FaultyFileSystem::Step::kNone);
  // The length is given because the literal holds a zero byte: 5 + 1 + 5 bytes. Without it the
  // string would stop at "first".
  ASSERT_TRUE(fs.WriteFileAtomically(dir / "answer.der", std::string("first\0bytes", 11))) << GetLastError();
  EXPECT_EQ(ReadFileBytes(dir / "answer.der"), std::string("first\0bytes", 11));
  ASSERT_TRUE(fs.WriteFileAtomically(dir / "answer.der", "second")) << GetLastError();
  EXPECT_EQ(ReadFileBytes(dir / "answer.der"), "second");
  ASSERT_TRUE(fs.WriteFileAtomically(dir / "answer.der", "")) << GetLastError();
  EXPECT_EQ(ReadFileBytes(dir / "answer.der"), "");
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"answer.der"});

  ASSERT_EQ(fs.created.size(), 3u);
  for (const std::string& t : fs.created) {
    // The last slash comes right after the directory's path, so the temporary lies in the target's
    // own directory. A rename cannot cross file systems, so a temporary elsewhere could fail to
    // replace the target.
    ASSERT_EQ(t.rfind('/'), dir.path().size()) << t;
    EXPECT_EQ(t.substr(0, dir.path().size()), dir.path());
    EXPECT_TRUE(FileSystem::IsAtomicWriteTemporary(t.substr(dir.path().size() + 1))) << t;
  }
  // Each write picks a new name, even for the same target.
  EXPECT_NE(fs.created[0], fs.created[1]);
}

TEST(WriteFileAtomically, ANameTakenByAnotherWriterIsPassedOver) {
  TempDir dir;
  FaultyFileSystem fs(DefaultFileSystem(), FaultyFileSystem::Step::kCreateClash);
  ASSERT_TRUE(fs.WriteFileAtomically(dir / "f", "bytes")) << GetLastError();
  EXPECT_EQ(ReadFileBytes(dir / "f"), "bytes");
  // The refused name and the one that worked. Only the retry created a file.
  ASSERT_EQ(fs.created.size(), 2u);
  EXPECT_NE(fs.created[0], fs.created[1]);
}

TEST(WriteFileAtomically, AFailureBeforeTheRenameLeavesTheOldFileAndNoTemporary) {
  struct Row {
    FaultyFileSystem::Step step;
    const char* what;
  };
  // The directory sync is missing from these rows because it comes after the rename, when the old
  // contents are already gone; it has a test of its own below.
  const Row rows[] = {
      {FaultyFileSystem::Step::kCreate, "create"},
      {FaultyFileSystem::Step::kAppend, "write"},
      {FaultyFileSystem::Step::kClose, "fsync"},
      {FaultyFileSystem::Step::kRename, "rename"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    WriteFileBytes(dir / "f", "old");
    FaultyFileSystem fs(DefaultFileSystem(), r.step);
    SetLastError(0);
    EXPECT_FALSE(fs.WriteFileAtomically(dir / "f", "new contents"));
    // In the "write" row Close sets kWriteFault after the failed append, so finding kCode here
    // shows that the code of the first failure is kept through the clean-up.
    EXPECT_EQ(GetLastError(), FaultyFileSystem::kCode);
    EXPECT_EQ(ReadFileBytes(dir / "f"), "old");
    EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(WriteFileAtomically, AFailedDirectorySyncIsReportedAfterTheReplacement) {
  TempDir dir;
  WriteFileBytes(dir / "f", "old");
  FaultyFileSystem fs(DefaultFileSystem(), FaultyFileSystem::Step::kSyncDirectory);
  SetLastError(0);
  // False does not mean that the old file is still there: the new contents are in place, but their
  // directory entry is not known to be on disk.
  EXPECT_FALSE(fs.WriteFileAtomically(dir / "f", "new"));
  EXPECT_EQ(GetLastError(), FaultyFileSystem::kCode);
  EXPECT_EQ(ReadFileBytes(dir / "f"), "new");
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomically, AMissingDirectoryFails) {
  TempDir dir;
  SetLastError(0);
  EXPECT_FALSE(DefaultFileSystem()->WriteFileAtomically(dir / "missing/f", "x"));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
}

TEST(WriteFileAtomically, ConcurrentWritersLeaveOneWholeContents) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::string> contents;
  // The contents differ in letter and in length, from 4096 to 4103 bytes, so a mixed or cut file
  // matches none of them.
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(4096 + t, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the counts are read only
  // after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!DefaultFileSystem()->WriteFileAtomically(dir / "f", contents[t])) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // Which writer comes last is open, so any one of the contents will do as long as it is whole.
  EXPECT_NE(std::find(contents.begin(), contents.end(), ReadFileBytes(dir / "f")), contents.end());
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace quelor::platform
