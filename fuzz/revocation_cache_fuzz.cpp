// The revocation disk cache's entry format: an .id text, a file name and a
// .der, parsed alone and then loaded by the store from a directory held in
// memory (fuzz/memory_file_system.h: no disk, a fresh directory per input).
//
// Input: byte 0 flags, two bytes (little-endian) the length of the .id text,
// the .id text, one byte the length of a file name, the name, and the rest
// the .der's bytes. The .id is written as the name given, the .der as the
// given name's first 64 bytes, "-", the .id's der-sha256 and ".der", unless
// the flags say otherwise:
//   bit 0  the .id is named after its content (<key-hex>.id of its kind and
//          key) when it parses;
//   bit 1  the .der is named after the SHA-256 of its bytes;
//   bit 2  the .id, when it parses, is written again with the .der's SHA-256
//          and size (so whole answers are met whatever the .der holds);
//   bit 3  no .der at all;
//   bit 4  the .der's name holds something other than a file (a FIFO, say);
//   bit 5  the .der's name holds a directory;
//   bit 6  the .id's name holds something other than a file;
//   bit 7  the answer is asked for by Get before ForEach walks the store.
//
// Checked, beyond no crash:
// - every .id text that parses is given back byte for byte when written
//   again; one that does not parse fails as kMalformed;
// - a file name parses exactly when it is "<64 hex>.id" or
//   "<64 hex>-<64 hex>.der" (lowercase), and is given back when written
//   again;
// - the store gives an answer exactly when the files make a whole one: the
//   .id is a file that parses, is named after its kind and key, names a .der
//   that is a file under <key-hex>-<der-sha256>.der, whose bytes have the
//   .id's size and SHA-256; the answer's DER is then the .der's bytes and
//   its kind, key, URL and time the .id's;
// - what is not a whole answer under the store's names is removed (a
//   directory is left), and what is not under its names is left alone.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/memory_file_system.h"
#include "platform/os/files.h"
#include "platform/revocation/disk_cache.h"

namespace {

using namespace quelor::platform;
using namespace quelor::platform::revocation;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kDir = "/store";
constexpr uint64_t kMaxBytes = 1 << 20;  // far above any input: the bound evicts nothing

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) == 1);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

std::string KeyHex(const AnswerIdentity& id) {
  return Sha256Hex(std::string(AnswerKindName(id.kind)) + "\n" + id.key);
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The store's names, judged apart from the store.
bool IsStoreName(std::string_view name) {
  if (name.size() == 67 && name.ends_with(".id")) return IsHex64(name.substr(0, 64));
  if (name.size() == 133 && name.ends_with(".der") && name[64] == '-') {
    return IsHex64(name.substr(0, 64)) && IsHex64(name.substr(65, 64));
  }
  return false;
}

struct Input {
  uint8_t flags = 0;
  std::string id_text, name, der;
};

std::optional<Input> Split(std::string_view in) {
  if (in.size() < 3) return std::nullopt;
  Input out;
  out.flags = static_cast<uint8_t>(in[0]);
  const size_t id_len = static_cast<uint8_t>(in[1]) | static_cast<size_t>(static_cast<uint8_t>(in[2])) << 8;
  in.remove_prefix(3);
  if (in.size() < id_len + 1) return std::nullopt;
  out.id_text = in.substr(0, id_len);
  in.remove_prefix(id_len);
  const size_t name_len = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  if (in.size() < name_len) return std::nullopt;
  out.name = in.substr(0, name_len);
  out.der = in.substr(name_len);
  return out;
}

void CheckPureParsers(const Input& in) {
  DiskCacheResult<AnswerIdentity> id = ParseAnswerIdentity(in.id_text);
  if (id) {
    Check(AnswerIdentityText(*id) == in.id_text);
  } else {
    Check(id.reason() == DiskCacheFailure::kMalformed);
  }
  const std::optional<AnswerFileName> name = ParseAnswerFileName(in.name);
  Check(name.has_value() == IsStoreName(in.name));
  if (name) {
    Check(AnswerFileNameText(*name) == in.name);
    Check(name->key_hex == in.name.substr(0, 64));
    Check(name->der_hex == (in.name.ends_with(".der") ? in.name.substr(65, 64) : ""));
  }
}

void CheckLoad(const Input& in) {
  const bool named_by_content = in.flags & 1, der_named_by_hash = in.flags & 2, fix_id = in.flags & 4,
             no_der = in.flags & 8, der_other = in.flags & 16, der_dir = in.flags & 32, id_other = in.flags & 64,
             get_first = in.flags & 128;

  std::string id_text = in.id_text;
  DiskCacheResult<AnswerIdentity> id = ParseAnswerIdentity(id_text);
  if (id && fix_id) {
    id->der_hex = Sha256Hex(in.der);
    id->der_bytes = in.der.size();
    id_text = AnswerIdentityText(*id);
  }
  const std::string id_name = id && named_by_content ? KeyHex(*id) + ".id" : in.name;
  if (id_name.empty() || id_name.find('/') != std::string::npos || id_name == "." || id_name == "..") return;
  const std::string der_name =
      id_name.substr(0, 64) + "-" + (der_named_by_hash ? Sha256Hex(in.der) : id ? id->der_hex : "") + ".der";
  if (der_name == id_name) return;

  quelor::fuzz::MemoryFileSystem files;
  auto& entries = files.entries();
  const std::string dir(kDir);
  entries[dir] = {FileKind::kDirectory, {}};
  entries[dir + "/" + id_name] = {id_other ? FileKind::kOther : FileKind::kFile, id_text};
  if (!no_der) {
    entries[dir + "/" + der_name] = {der_dir ? FileKind::kDirectory : der_other ? FileKind::kOther : FileKind::kFile,
                                     der_dir ? std::string() : in.der};
  }
  const std::map<std::string, quelor::fuzz::MemoryFileSystem::Entry> before = entries;

  const bool files_there = !id_other && !no_der && !der_other && !der_dir;
  const bool whole = id && files_there && id_text.size() <= RevocationDiskCache::kMaxIdBytes &&
                     id_name == KeyHex(*id) + ".id" && der_name == id_name.substr(0, 64) + "-" + id->der_hex + ".der" &&
                     in.der.size() == id->der_bytes && Sha256Hex(in.der) == id->der_hex;

  RevocationDiskCache cache({&files, dir, kMaxBytes, nullptr, [] { return int64_t{0}; }});
  Check(cache.enabled());
  auto check_answer = [&](const KeptAnswer& a) {
    Check(whole);
    Check(a.der == in.der);
    Check(a.kind == id->kind && a.key == id->key && a.url == id->url && a.stored_ns == id->stored_ns);
  };
  if (get_first && id) {
    DiskCacheResult<KeptAnswer> got = cache.Get(id->kind, id->key);
    Check(got.ok() == whole);
    if (got) check_answer(*got);
  }
  int seen = 0;
  cache.ForEach([&](const KeptAnswer& a) {
    check_answer(a);
    ++seen;
  });
  Check(seen == (whole ? 1 : 0));
  Check(cache.Count() == (whole ? 1u : 0u));
  if (id && !get_first) {
    DiskCacheResult<KeptAnswer> got = cache.Get(id->kind, id->key);
    Check(got.ok() == whole);
    if (got) check_answer(*got);
  }

  // What is left: the whole answer's files, directories, and whatever is
  // not under one of the store's names, each as it was.
  for (const auto& [path, entry] : before) {
    const auto now = entries.find(path);
    const std::string name = path == dir ? std::string() : path.substr(dir.size() + 1);
    const bool stays = path == dir || whole || entry.kind == FileKind::kDirectory ||
                       !(IsStoreName(name) || FileSystem::IsAtomicWriteTemporary(name));
    Check((now != entries.end()) == stays);
    if (stays) Check(now->second.kind == entry.kind && now->second.bytes == entry.bytes);
  }
  Check(entries.size() <= before.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<Input> in = Split(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!in) return 0;
  CheckPureParsers(*in);
  CheckLoad(*in);
  return 0;
}
