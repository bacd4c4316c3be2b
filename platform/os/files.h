// File access: the small set of file operations the service needs (reading
// its own executable and the revocation store, writing error reports, keeping
// revocation answers on disk).
//
// Every call that fails returns false or null and leaves a Win32-style code in
// the calling thread's last error (see last_error.h). Objects are used by one
// thread at a time; the FileSystem itself may be used from any thread. Paths
// are taken as given (no search, no expansion); the caller owns every buffer
// it passes and every object it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

  // Whether OpenRegularFile follows a symbolic link that is the last part
  // of its path (links among the directories before it are always followed).
  enum class Links { kFollow, kRefuse };
  // Opens path for reading only when it is a regular file, and never waits
  // on what is not one: the open itself does not block (a FIFO without a
  // writer, a device) and the kind is judged on the opened descriptor, so
  // nothing put at path after a check can be read in its place. On success
  // *kind is kFile and *identity that of the file opened. Null otherwise,
  // *kind saying what was there: kDirectory or kOther (a FIFO, device or
  // socket, and with Links::kRefuse a symbolic link, whatever it points to),
  // the last error then win32::kAccessDenied; kMissing when nothing is there
  // (win32::kFileNotFound) or the open failed for another reason (the last
  // error says why).
  virtual std::unique_ptr<ReadableFile> OpenRegularFile(const std::string& path, Links links, FileKind* kind,
                                                        Identity* identity) = 0;

  // An entry directly inside a directory: a regular file unless
  // ListEveryEntry gave it.
  struct DirectoryEntry {
    std::string name;  // the file name alone, without the directory
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970 (UTC)
    // kFile, kDirectory, or kOther for everything else (a symbolic link,
    // whatever it points to, a FIFO, device or socket).
    FileKind kind = FileKind::kFile;
    bool operator==(const DirectoryEntry&) const = default;
  };
  // Replaces *entries with the regular files directly in dir, in no
  // particular order. Subdirectories, symbolic links (even to files) and
  // other kinds are left out, and so is an entry that vanishes while it is
  // read. False when dir cannot be read (*entries is then unspecified).
  virtual bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries) = 0;
  // As ListDirectory, but with the entries of every other kind too, each
  // with its kind (links not followed); their size and time are those of
  // the entry itself. For a directory that must notice what does not belong
  // in it.
  virtual bool ListEveryEntry(const std::string& dir, std::vector<DirectoryEntry>* entries) = 0;
  // Removes the file at path (a directory is refused). False on failure,
  // including when nothing is there (win32::kFileNotFound).
  virtual bool RemoveFile(const std::string& path) = 0;
  // Renames from to to in one step, replacing a file at to: at every moment
  // to names either its old file or the new one. Both must lie on one file
  // system. False on failure; neither name changes then.
  virtual bool RenameFile(const std::string& from, const std::string& to) = 0;
  // Makes the directory's entries (files created, renamed or removed in it)
  // durable. False on failure.
  virtual bool SyncDirectory(const std::string& dir) = 0;

  // Makes sure path is a directory, creating its last level when nothing is
  // there (its parent must exist). Another thread or process creating it at
  // the same moment counts as success. False when something other than a
  // directory is there (win32::kAlreadyExists) or it cannot be created.
  bool EnsureDirectory(const std::string& path);
  // Whether files can be created in dir now: an empty file is created there
  // (named as WriteFileAtomically names its temporaries) and removed again.
  // When nothing is at dir, whether its last level could be made: the same
  // probe in its parent, and nothing is created at dir. False with the last
  // error set when not: win32::kDirectory when something other than a
  // directory is at dir, win32::kPathNotFound when neither dir nor its
  // parent is a directory, the create's own code otherwise (kAccessDenied,
  // kWriteProtect for a read-only file system, kDiskFull...).
  bool CanCreateFilesIn(const std::string& dir);
  // Replaces the file at path with bytes so that a reader, or the file
  // system after a crash, sees either the old contents or all of the new:
  // a temporary file in the same directory, created exclusively under a name
  // of its own (see IsAtomicWriteTemporary), receives bytes and is synced and
  // closed, renamed over path, and then the directory is synced. When any
  // step before the rename fails the temporary is removed, path is left as
  // it was and false is returned with the failing step's last error. When
  // only the directory sync fails, false is returned too, but path already
  // holds the new bytes (they may not survive a crash). Built from the calls
  // above, so a ForwardingFileSystem that breaks one of them breaks this
  // too. Thread-safe; two writers of one path leave one of their contents.
  bool WriteFileAtomically(const std::string& path, std::string_view bytes);
  // True when name (a file name without directory) is one WriteFileAtomically
  // gives its temporaries: "." + the target's name + ".tmp-" + 16 lowercase
  // hexadecimal digits. One found while no write is running is left over
  // from a crash and may be removed.
  static bool IsAtomicWriteTemporary(std::string_view name);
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
  std::unique_ptr<ReadableFile> OpenRegularFile(const std::string& path, Links links, FileKind* kind,
                                                Identity* identity) override {
    return target_->OpenRegularFile(path, links, kind, identity);
  }
  bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries) override {
    return target_->ListDirectory(dir, entries);
  }
  bool ListEveryEntry(const std::string& dir, std::vector<DirectoryEntry>* entries) override {
    return target_->ListEveryEntry(dir, entries);
  }
  bool RemoveFile(const std::string& path) override { return target_->RemoveFile(path); }
  bool RenameFile(const std::string& from, const std::string& to) override { return target_->RenameFile(from, to); }
  bool SyncDirectory(const std::string& dir) override { return target_->SyncDirectory(dir); }

 protected:
  FileSystem* target() const { return target_; }

 private:
  FileSystem* target_;
};

}  // namespace quelor::platform
