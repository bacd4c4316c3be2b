// Whole-file reads and writes for tests and benchmarks.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace quelor::testing {

// The bytes of the file at path; empty when it cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file at path with bytes (created when missing).
inline void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// text without the CR and LF bytes it ends with.
inline std::string TrimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace quelor::testing
