#include "service/crc32.h"

#include <array>
#include <memory>

namespace quelor::service {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr size_t kBufferSize = 8192;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int step = 0; step < 8; ++step) value = (value & 1) ? (value >> 1) ^ kPolynomial : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t UpdateCrc32(uint32_t reg, const void* bytes, int32_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (int32_t i = 0; i < count; ++i) reg = (reg >> 8) ^ kTable[(reg ^ p[i]) & 0xFFu];
  return reg;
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
