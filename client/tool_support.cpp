/*
 * Reads whole inputs and steps through command-line arguments for the tools, reporting trouble
 * through return values instead of exceptions. ArgWalker is a cursor: each Next replaces what the
 * accessors show, and Value may move the same cursor on.
 */
#include "client/tool_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace quelor::client::tools {

int UsageError(const char* tool, const std::string& message) {
  std::cerr << tool << ": " << message << "\n"
            << "Try '" << tool << " --help'.\n";
  return kExitUsage;
}

std::optional<std::string> ReadInput(const std::string& path, std::string& error) {
  if (path == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    if (std::cin.bad()) {
      error = "cannot read standard input";
      return std::nullopt;
    }
    return std::move(all).str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return bytes;
}

// Skips the program name; an argc of 0 gives an empty list.
ArgWalker::ArgWalker(int argc, char** argv) : args_(argv + (argc > 0 ? 1 : 0), argv + argc) {}

bool ArgWalker::Next() {
  if (next_ >= args_.size()) return false;
  current_ = args_[next_++];
  inline_value_.reset();
  // A bare "--" counts as positional, so it never yields an empty option name.
  positional_ = !current_.starts_with("--") || current_ == "--";
  name_.clear();
  if (positional_) return true;
  const size_t eq = current_.find('=');
  name_ = current_.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  if (eq != std::string::npos) inline_value_ = current_.substr(eq + 1);
  return true;
}

// Without "=", this consumes the next argument even if it begins with "--", so call it once per
// option, and not for flags.
std::optional<std::string> ArgWalker::Value() {
  if (inline_value_) return inline_value_;
  if (next_ >= args_.size()) return std::nullopt;
  return args_[next_++];
}

}  // namespace quelor::client::tools
