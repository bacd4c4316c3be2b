#include "service/crc32.h"

#include <zlib.h>

#include <memory>

namespace quelor::service {

namespace {

constexpr size_t kBufferSize = 8192;

}  // namespace

uint32_t UpdateCrc32(uint32_t reg, const void* bytes, int32_t count) {
  // zlib's crc32() takes and returns the finished value (the register with
  // the final exclusive-or applied), so the register goes in and comes out
  // inverted. A null buffer would make it return its initial value instead.
  if (count <= 0) return reg;
  return ~static_cast<uint32_t>(::crc32(~reg, static_cast<const Bytef*>(bytes), static_cast<uInt>(count)));
}

uint32_t FileCrc32(const std::string& path, platform::FileSystem* fs) {
  uint32_t reg = 0xFFFFFFFFu;
  auto buffer = std::make_unique<char[]>(kBufferSize);
  // Opened read-only; a file that does not open makes every read fail.
  std::unique_ptr<platform::ReadableFile> file = fs->OpenForRead(path);
  int64_t got;
  do {
    got = file ? file->Read(buffer.get(), kBufferSize) : -1;
    reg = UpdateCrc32(reg, buffer.get(), static_cast<int32_t>(got));
  } while (got == static_cast<int64_t>(kBufferSize));
  return reg ^ 0xFFFFFFFFu;
}

std::string Crc32Text(uint32_t crc) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kDigits[crc & 0xFu];
    crc >>= 4;
  }
  return text;
}

}  // namespace quelor::service
