// CRC-32 of the service's own executable, the server checksum every client is
// greeted with. The CRC is the ISO-HDLC one (zlib, ZIP): reflected polynomial
// 0xEDB88320, initial value and final exclusive-or 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/files.h"

namespace quelor::service {

// Feeds the first count bytes into the register and returns the new register,
// through zlib's crc32(). A count of 0 or less returns the register
// unchanged. Pure; thread-safe.
uint32_t UpdateCrc32(uint32_t reg, const void* bytes, int32_t count);

// The CRC-32 of the bytes of the file at path, read through fs in blocks of
// 8192 bytes until a read does not deliver exactly 8192. Never fails: a file
// that cannot be opened yields 0 (no byte fed, then the final inversion); a
// read that fails ends the loop, so the result covers the blocks before it.
uint32_t FileCrc32(const std::string& path,
                   platform::FileSystem* fs = platform::DefaultFileSystem());

// The checksum text: eight upper-case hexadecimal digits, zero-padded.
std::string Crc32Text(uint32_t crc);

}  // namespace quelor::service
