#include "platform/os/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/os/last_error.h"
#include "platform/os/unique_fd.h"

namespace quelor::platform {

namespace {

class PosixReadableFile : public ReadableFile {
 public:
  explicit PosixReadableFile(UniqueFd fd) : fd_(std::move(fd)) {}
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
    int fd = fd_.release();
    if (fd < 0) return true;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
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
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->size = static_cast<uint64_t>(st.st_size);
    out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
  }
};

}  // namespace

FileSystem* DefaultFileSystem() {
  static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed: usable until exit
  return fs;
}

}  // namespace quelor::platform
