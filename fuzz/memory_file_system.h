// A FileSystem held in memory, for fuzz targets that drive code which takes
// one: no disk, no fsync, nothing left behind between inputs. Paths are
// compared as given; an entry's directory is the text before its last "/".
// Entries may be put as directories or as "other" (what a FIFO, device,
// socket or symbolic link is to the real one: never opened for reading).
// Not thread-safe: one fuzzing thread uses it.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/last_error.h"

namespace quelor::fuzz {

// Every path maps to one Entry in a single ordered map, and a file's parent directories exist only
// as entries of their own. Lookups go through Find, refusals through Fail or Error, which set the
// last error before returning null or false. Readers work on a copy of the bytes, while writers go
// back to the map on each append.
class MemoryFileSystem : public platform::FileSystem {
 public:
  struct Entry {
    platform::FileKind kind = platform::FileKind::kFile;
    std::string bytes;
  };

  // What is held, by path; a test puts and inspects entries here directly.
  std::map<std::string, Entry>& entries() { return entries_; }

  std::unique_ptr<platform::ReadableFile> OpenForRead(const std::string& path) override {
    const Entry* e = Find(path);
    if (e == nullptr || e->kind != platform::FileKind::kFile) return Fail<platform::ReadableFile>(e);
    // The Reader gets its own copy of the bytes, so later appends, renames or removals do not
    // change what an open reader returns.
    return std::make_unique<Reader>(e->bytes);
  }
  bool ReadAll(const std::string& path, std::string* out) override {
    const Entry* e = Find(path);
    if (e == nullptr || e->kind != platform::FileKind::kFile) {
      Fail<platform::ReadableFile>(e);
      return false;
    }
    *out = e->bytes;
    return true;
  }
  // Sets no last error for a missing path, since kMissing is itself the answer.
  platform::FileKind Kind(const std::string& path) override {
    const Entry* e = Find(path);
    return e == nullptr ? platform::FileKind::kMissing : e->kind;
  }
  bool CreateDirectory(const std::string& path) override {
    if (Find(path) != nullptr) return Error(platform::win32::kAlreadyExists);
    if (!ParentIsDirectory(path)) return Error(platform::win32::kPathNotFound);
    entries_[path] = Entry{platform::FileKind::kDirectory, {}};
    return true;
  }
  // The empty entry is in the map before the Writer is returned, so the path exists even if
  // nothing is ever appended, and a second call for it fails with kFileExists.
  std::unique_ptr<platform::WritableFile> CreateExclusive(const std::string& path) override {
    if (Find(path) != nullptr) {
      platform::SetLastError(platform::win32::kFileExists);
      return nullptr;
    }
    if (!ParentIsDirectory(path)) {
      platform::SetLastError(platform::win32::kPathNotFound);
      return nullptr;
    }
    entries_[path] = Entry{};
    return std::make_unique<Writer>(this, path);
  }
  bool GetIdentity(const std::string& path, Identity* out) override {
    const Entry* e = Find(path);
    if (e == nullptr) return Error(platform::win32::kFileNotFound);
    *out = IdentityOf(path, *e);
    return true;
  }
  // kind is set even when the open fails, so a caller can tell a missing path from a directory or
  // other entry; identity is written only on success. The Links argument has no effect here.
  std::unique_ptr<platform::ReadableFile> OpenRegularFile(const std::string& path, Links, platform::FileKind* kind,
                                                          Identity* identity) override {
    const Entry* e = Find(path);
    *kind = e == nullptr ? platform::FileKind::kMissing : e->kind;
    if (e == nullptr || e->kind != platform::FileKind::kFile) return Fail<platform::ReadableFile>(e);
    *identity = IdentityOf(path, *e);
    return std::make_unique<Reader>(e->bytes);
  }
  bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries) override {
    if (!List(dir, entries)) return false;
    // List returns directories and "other" entries too; only regular files stay.
    std::erase_if(*entries, [](const DirectoryEntry& d) { return d.kind != platform::FileKind::kFile; });
    return true;
  }
  bool ListEveryEntry(const std::string& dir, std::vector<DirectoryEntry>* entries) override {
    return List(dir, entries);
  }
  bool RemoveFile(const std::string& path) override {
    const auto it = entries_.find(path);
    if (it == entries_.end()) return Error(platform::win32::kFileNotFound);
    // Only directories are refused; an "other" entry is removed like a file.
    if (it->second.kind == platform::FileKind::kDirectory) return Error(platform::win32::kAccessDenied);
    entries_.erase(it);
    return true;
  }
  bool RenameFile(const std::string& from, const std::string& to) override {
    const auto it = entries_.find(from);
    if (it == entries_.end()) return Error(platform::win32::kFileNotFound);
    if (const Entry* target = Find(to); target != nullptr && target->kind == platform::FileKind::kDirectory) {
      return Error(platform::win32::kAccessDenied);
    }
    // The entry is moved out before its node is erased, and stored only afterwards. Storing first
    // and erasing last would lose the file when from and to are the same path. An existing
    // non-directory target is overwritten.
    Entry moved = std::move(it->second);
    entries_.erase(it);
    entries_[to] = std::move(moved);
    return true;
  }
  bool SyncDirectory(const std::string& dir) override {
    const Entry* e = Find(dir);
    if (e == nullptr || e->kind != platform::FileKind::kDirectory) return Error(platform::win32::kPathNotFound);
    return true;
  }

 private:
  class Reader : public platform::ReadableFile {
   public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
    int64_t Read(char* buf, size_t n) override {
      // at_ never passes bytes_.size(), so the subtraction cannot wrap. With 5 bytes and n = 3,
      // successive calls return 3, 2 and then 0 for the end.
      const size_t count = std::min(n, bytes_.size() - at_);
      std::memcpy(buf, bytes_.data() + at_, count);
      at_ += count;
      return static_cast<int64_t>(count);
    }

   private:
    std::string bytes_;
    size_t at_ = 0;
  };
  // Keeps the path, not a pointer to the Entry, because the entry may be erased or renamed while
  // the writer is open; Append then returns false if nothing is at the path. The file system must
  // outlive its writers.
  class Writer : public platform::WritableFile {
   public:
    Writer(MemoryFileSystem* files, std::string path) : files_(files), path_(std::move(path)) {}
    bool Append(std::string_view data) override {
      Entry* e = files_->Find(path_);
      if (e == nullptr) return false;
      e->bytes.append(data);
      return true;
    }
    // Nothing is buffered, as each Append has already changed the entry.
    bool Close() override { return true; }

   private:
    MemoryFileSystem* files_;
    std::string path_;
  };

  // The pointer stays valid while other entries come and go, but not after its own entry is
  // erased. Null means absent, and no last error is set.
  Entry* Find(const std::string& path) {
    const auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Gives "a/b" for "a/b/c", and an empty string for both "c" and "/c".
  static std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  bool ParentIsDirectory(const std::string& path) {
    const std::string parent = DirectoryOf(path);
    if (parent.empty()) return true;  // "/" and the working directory are always there
    const Entry* e = Find(parent);
    return e != nullptr && e->kind == platform::FileKind::kDirectory;
  }
  bool List(const std::string& dir, std::vector<DirectoryEntry>* out) {
    const Entry* d = Find(dir);
    if (d == nullptr || d->kind != platform::FileKind::kDirectory) return Error(platform::win32::kPathNotFound);
    // Cleared only after the directory check, so a failed call leaves the caller's vector as it
    // was.
    out->clear();
    const std::string prefix = dir + "/";
    // The map is sorted, so all paths starting with the prefix are adjacent and the loop can stop
    // at the first that does not.
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
      const std::string name = it->first.substr(prefix.size());
      // Skips deeper descendants: listing "a" yields "b" for "a/b", but passes over "a/c/d".
      if (name.find('/') != std::string::npos) continue;
      out->push_back({name, it->second.bytes.size(), 0, it->second.kind});
    }
    return true;
  }
  Identity IdentityOf(const std::string& path, const Entry& e) const {
    Identity id;
    // The inode is derived from the path alone, so it survives a rewrite of the contents but
    // changes with a rename.
    id.inode = std::hash<std::string>()(path);
    id.size = e.bytes.size();
    return id;
  }
  // Fails a call on e: the last error says what was (not) there.
  template <typename T>
  std::unique_ptr<T> Fail(const Entry* e) {
    platform::SetLastError(e == nullptr ? platform::win32::kFileNotFound : platform::win32::kAccessDenied);
    return nullptr;
  }
  static bool Error(uint32_t code) {
    platform::SetLastError(code);
    return false;
  }

  std::map<std::string, Entry> entries_;
};

}  // namespace quelor::fuzz
