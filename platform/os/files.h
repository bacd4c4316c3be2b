// File access: the small set of file operations the service needs (reading
// its own executable and the revocation store, writing error reports).
//
// Every call that fails returns false or null and leaves a Win32-style code in
// the calling thread's last error (see last_error.h). Objects are used by one
// thread at a time; the FileSystem itself may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quelor::platform {

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to n bytes into buf. Returns the count delivered (0 at the end of
  // the file) or -1 when the read fails.
  virtual int64_t Read(char* buf, size_t n) = 0;
};

class WritableFile {
 public:
  // Destroying an open file closes it and ignores the result; call Close to
  // learn whether the data reached the file.
  virtual ~WritableFile() = default;
  // Writes all of data. False when not everything could be written.
  virtual bool Append(std::string_view data) = 0;
  // Flushes and closes. False when that fails; the file is closed either way.
  virtual bool Close() = 0;
};

enum class FileKind { kMissing, kFile, kDirectory, kOther };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing file for reading. Null on failure.
  virtual std::unique_ptr<ReadableFile> OpenForRead(const std::string& path) = 0;
  // Reads a whole file into *out. False on failure (*out is then unspecified).
  virtual bool ReadAll(const std::string& path, std::string* out) = 0;
  // What is at path. kMissing also when its attributes cannot be read (the
  // last error then says why).
  virtual FileKind Kind(const std::string& path) = 0;
  // Creates one directory level; the parent must exist. False on failure,
  // including when something already exists at path.
  virtual bool CreateDirectory(const std::string& path) = 0;
  // Creates a new file for writing, readable by others but never replacing an
  // existing one (win32::kFileExists then). Null on failure.
  virtual std::unique_ptr<WritableFile> CreateExclusive(const std::string& path) = 0;
  // Identity and modification time of a file, for caches keyed on them.
  struct Identity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  virtual bool GetIdentity(const std::string& path, Identity* out) = 0;
};

// The Linux file system. Never null; lives for the whole process.
FileSystem* DefaultFileSystem();

// Forwards every call to a target; a test derives from it and overrides only
// the call it breaks.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem* target) : target_(target) {}
  std::unique_ptr<ReadableFile> OpenForRead(const std::string& path) override { return target_->OpenForRead(path); }
  bool ReadAll(const std::string& path, std::string* out) override { return target_->ReadAll(path, out); }
  FileKind Kind(const std::string& path) override { return target_->Kind(path); }
  bool CreateDirectory(const std::string& path) override { return target_->CreateDirectory(path); }
  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path) override {
    return target_->CreateExclusive(path);
  }
  bool GetIdentity(const std::string& path, Identity* out) override { return target_->GetIdentity(path, out); }

 protected:
  FileSystem* target() const { return target_; }

 private:
  FileSystem* target_;
};

}  // namespace quelor::platform
