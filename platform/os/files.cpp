/*
 * Implements the abstract file operations on POSIX calls and builds the compound ones, such as the
 * atomic replace and the write probe, from those virtual calls. Open calls hand out file objects
 * that own their descriptor, so dropping the object closes it. Failures travel as a false, null,
 * -1 or kMissing result plus a code in the thread's last error, which later cleanup calls could
 * overwrite; the compound operations therefore save or preserve it around such calls. An atomic
 * replace runs in a fixed order: create a temporary, append, sync and close, rename, sync the
 * directory. Temporary names come from one process-wide number sequence, which the write probe
 * shares.
 */
#include "platform/os/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>

#include "platform/os/last_error.h"
#include "platform/os/unique_fd.h"

namespace quelor::platform {

namespace {

class PosixReadableFile : public ReadableFile {
 public:
  explicit PosixReadableFile(UniqueFd fd) : fd_(std::move(fd)) {}
  // A read may deliver fewer than n bytes before the end of the file, so a caller loops until it
  // gets 0, as ReadAll does. A read interrupted by a signal is simply repeated.
  int64_t Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return -1;
    }
  }

 private:
  UniqueFd fd_;
};

class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}
  // One write may take only part of the data, so the loop drops what was taken and goes on: of 10
  // bytes with 4 written, the next pass offers the remaining 6. Empty data succeeds without a
  // system call. After a failure, the part already written stays in the file.
  bool Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t put = ::write(fd_.get(), data.data(), data.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        SetLastErrorFromErrno(errno);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }
  bool Close() override {
    // Ownership leaves fd_ before anything can fail, so the destructor can't close the same number
    // again, which another thread might have been given by then. A second Close finds no
    // descriptor and returns true.
    int fd = fd_.release();
    if (fd < 0) return true;
    // EINVAL and EROFS mean that the target does not support syncing, which is not counted as lost
    // data.
    bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    // close may change errno, so the sync's code is kept first. The first failure is the one
    // reported: a close error counts only when the sync went well.
    int saved = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok) SetLastErrorFromErrno(saved);
    return ok;
  }

 private:
  UniqueFd fd_;
};

// Keeps no fields of its own: each call works from its arguments, so threads can share the one
// instance.
class PosixFileSystem : public FileSystem {
 public:
  std::unique_ptr<ReadableFile> OpenForRead(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    return std::make_unique<PosixReadableFile>(std::move(fd));
  }

  bool ReadAll(const std::string& path, std::string* out) override {
    auto file = OpenForRead(path);
    if (!file) return false;
    // Cleared only once the file is open, so a failed open leaves *out as it was, while a failed
    // read leaves the part read so far.
    out->clear();
    char buf[65536];
    for (;;) {
      int64_t got = file->Read(buf, sizeof buf);
      if (got < 0) return false;
      if (got == 0) return true;
      out->append(buf, static_cast<size_t>(got));
    }
  }

  FileKind Kind(const std::string& path) override {
    struct stat st;
    // stat follows symbolic links: a link to a directory counts as kDirectory, and a dangling link
    // as kMissing.
    if (::stat(path.c_str(), &st) != 0) {
      SetLastErrorFromErrno(errno);
      return FileKind::kMissing;
    }
    if (S_ISREG(st.st_mode)) return FileKind::kFile;
    if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
    return FileKind::kOther;
  }

  bool CreateDirectory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      int err = errno;
      // EEXIST gets its code by name because WriteFileAtomically tries another name on exactly
      // this code and gives up on any other.
      SetLastError(err == EEXIST ? win32::kFileExists : Win32FromErrno(err));
      return nullptr;
    }
    return std::make_unique<PosixWritableFile>(std::move(fd));
  }

  bool GetIdentity(const std::string& path, Identity* out) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    *out = IdentityOf(st);
    return true;
  }

  std::unique_ptr<ReadableFile> OpenRegularFile(const std::string& path, Links links, FileKind* kind,
                                                Identity* identity) override {
    *kind = FileKind::kMissing;
    // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at
    // once instead of waiting.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (links == Links::kRefuse) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
      const int err = errno;
      // ELOOP: the link O_NOFOLLOW refused. ENXIO: a socket, or a FIFO
      // opened for writing; either way something other than a file.
      if ((err == ELOOP && links == Links::kRefuse) || err == ENXIO) {
        *kind = FileKind::kOther;
        SetLastError(win32::kAccessDenied);
      } else {
        SetLastErrorFromErrno(err);
      }
      return nullptr;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      *kind = S_ISDIR(st.st_mode) ? FileKind::kDirectory : FileKind::kOther;
      // The open succeeded, so errno describes no failure here; the code is set by hand.
      SetLastError(win32::kAccessDenied);
      return nullptr;
    }
    // Reads of a regular file never block; the flag goes so that the file
    // reads like any other.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and put
    // back without O_NONBLOCK.
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    *kind = FileKind::kFile;
    *identity = IdentityOf(st);
    return std::make_unique<PosixReadableFile>(std::move(fd));
  }

  bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries) override {
    return List(dir, /*every_kind=*/false, entries);
  }
  bool ListEveryEntry(const std::string& dir, std::vector<DirectoryEntry>* entries) override {
    return List(dir, /*every_kind=*/true, entries);
  }

  bool RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  bool RenameFile(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  bool SyncDirectory(const std::string& dir) override {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // When the open failed, the fsync is skipped and errno is still the open's.
    if (!fd.valid() || (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

 private:
  // ListDirectory, and with every_kind ListEveryEntry.
  bool List(const std::string& dir, bool every_kind, std::vector<DirectoryEntry>* entries) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    // fdopendir takes the descriptor over only on success. Until the release below, fd still
    // closes it on the error return; after it, closedir does, and keeping both would close it
    // twice.
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    fd.release();  // the stream owns it now
    entries->clear();
    bool ok = true;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is reset on every pass because the fstatat below may have left a code there.
      errno = 0;
      const dirent* d = ::readdir(stream);
      if (d == nullptr) {
        if (errno != 0) {
          SetLastErrorFromErrno(errno);
          ok = false;
        }
        break;
      }
      struct stat st;
      // Not following links: a link is no regular file of this directory.
      if (::fstatat(::dirfd(stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      const FileKind kind = S_ISREG(st.st_mode)   ? FileKind::kFile
                            : S_ISDIR(st.st_mode) ? FileKind::kDirectory
                                                  : FileKind::kOther;
      // Without every_kind, "." and ".." drop out as directories; with it, they have to be named,
      // since other directories are kept.
      if (kind != FileKind::kFile && (!every_kind || std::string_view(d->d_name) == "." ||
                                      std::string_view(d->d_name) == "..")) {
        continue;
      }
      entries->push_back({d->d_name, static_cast<uint64_t>(st.st_size), MtimeNs(st), kind});
    }
    ::closedir(stream);
    return ok;
  }

  static int64_t MtimeNs(const struct stat& st) {
    // A time of 2 s and 5 ns becomes 2000000005.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  static Identity IdentityOf(const struct stat& st) {
    // Device and inode change when another file is renamed over the path; size and modification
    // time reveal a rewrite in place.
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
            MtimeNs(st)};
  }
};

// The directory part of path ("." when it has none) and the name after it.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  // "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and "b" gives "." and "b".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// The mark and the digit count are shared by the code that builds names and by
// IsAtomicWriteTemporary. Changing either stops temporaries left by an earlier build from being
// recognised.
constexpr std::string_view kTemporaryMark = ".tmp-";
// Sixteen hexadecimal digits hold a full 64-bit number; the "%016llx" formats below must keep the
// same width.
constexpr size_t kTemporarySuffixDigits = 16;

// A 64-bit value no other temporary name of this process has had: a random
// start (so that processes differ) plus a counter (so that threads differ).
uint64_t NextTemporaryNumber() {
  static const uint64_t start = [] {
    uint64_t seed = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting when the system's random pool is not
    // ready yet.
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint64_t>(::getpid()) << 32;  // the exclusive create still keeps names apart
    }
    return seed;
  }();
  // Relaxed order is enough: the numbers only have to differ, and they order no other memory.
  // Multiplying by an odd number modulo 2^64 maps different counts to different results.
  static std::atomic<uint64_t> counter{0};
  // An odd multiplier spreads consecutive counts over all the digits.
  return start + counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
}

}  // namespace

bool FileSystem::EnsureDirectory(const std::string& path) {
  if (Kind(path) == FileKind::kDirectory) return true;
  if (CreateDirectory(path)) return true;
  // Kind may overwrite the last error, so the create's code is taken before the second look.
  const uint32_t create_error = GetLastError();
  const FileKind now = Kind(path);
  if (now == FileKind::kDirectory) return true;  // someone else made it meanwhile
  SetLastError(now == FileKind::kMissing ? create_error : win32::kAlreadyExists);
  return false;
}

bool FileSystem::WriteFileAtomically(const std::string& path, std::string_view bytes) {
  std::string dir, name;
  SplitPath(path, &dir, &name);
  // Another writer may hold a name a moment before us; a few tries find a
  // free one, any other failure is final.
  constexpr int kTries = 8;
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  for (int i = 0; i < kTries && !file; ++i) {
    char digits[kTemporarySuffixDigits + 1];
    ::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(NextTemporaryNumber()));
    // For "/a/b" this is "/a/.b.tmp-" and 16 digits. A root directory contributes an empty string,
    // which avoids a double slash.
    temporary = (dir == "/" ? "" : dir) + "/." + name + std::string(kTemporaryMark) + digits;
    file = CreateExclusive(temporary);
    if (!file && GetLastError() != win32::kFileExists) return false;
  }
  if (!file) return false;
  const bool written = file->Append(bytes);
  // Close syncs; it runs even after a failed append so that the descriptor
  // goes, and its code counts only when the append went well.
  bool closed;
  {
    std::optional<LastErrorPreserver> keep_append_error;
    if (!written) keep_append_error.emplace();
    closed = file->Close();
  }
  // The order of the tests matters: the rename runs only after both the append and the close
  // succeeded, so an incomplete file can't replace path.
  if (!written || !closed || !RenameFile(temporary, path)) {
    // Keeps the failed step's code from being replaced by that of the removal.
    LastErrorPreserver keep;
    RemoveFile(temporary);
    return false;
  }
  return SyncDirectory(dir);
}

bool FileSystem::CanCreateFilesIn(const std::string& dir) {
  std::string where = dir;
  switch (Kind(dir)) {
    case FileKind::kDirectory:
      break;
    case FileKind::kMissing: {
      std::string name;
      // Nothing is at dir, so the probe moves to its parent: for a missing "/a/b", where becomes
      // "/a".
      SplitPath(dir, &where, &name);
      if (Kind(where) != FileKind::kDirectory) {
        SetLastError(win32::kPathNotFound);
        return false;
      }
      break;
    }
    default:
      SetLastError(win32::kDirectory);
      return false;
  }
  char digits[kTemporarySuffixDigits + 1];
  ::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(NextTemporaryNumber()));
  // Ends like an atomic write's temporary, so IsAtomicWriteTemporary also recognises a probe left
  // by a crash.
  const std::string probe = (where == "/" ? "" : where) + "/.write-probe" + std::string(kTemporaryMark) + digits;
  std::unique_ptr<WritableFile> file = CreateExclusive(probe);
  if (!file) return false;
  const bool closed = file->Close();
  LastErrorPreserver keep;
  RemoveFile(probe);
  return closed;
}

bool FileSystem::IsAtomicWriteTemporary(std::string_view name) {
  // The shortest accepted length is 1 + 5 + 16 = 22, which keeps the leading dot separate from the
  // mark's own dot and the substr positions below in range. In ".a.tmp-0123456789abcdef", 23
  // characters long, the digits start at 7 and the mark at 2.
  if (name.size() < 1 + kTemporaryMark.size() + kTemporarySuffixDigits || name[0] != '.') return false;
  const std::string_view digits = name.substr(name.size() - kTemporarySuffixDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kTemporarySuffixDigits - kTemporaryMark.size(), kTemporaryMark.size()) ==
         kTemporaryMark;
}

FileSystem* DefaultFileSystem() {
  static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed: usable until exit
  return fs;
}

}  // namespace quelor::platform
