// Runs a program to its end for the client tests: arguments, bytes for its
// standard input, captured standard output and error, a bound on its run.
#pragma once

#include "support/file_bytes.h"
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quelor::client::testing {

struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it
  bool timed_out = false;
  std::string out, err;
  // "exit 3", "signal 9", "timed out", with the error output, for messages.
  std::string Describe() const;
};

// Runs path with args (argv[0] = path). stdin_bytes go to its standard
// input, which is then closed. env entries are set in the child. A child
// still running after the bound is killed.
RunResult RunTool(const std::string& path, const std::vector<std::string>& args,
              const std::string& stdin_bytes = "",
              const std::vector<std::pair<std::string, std::string>>& env = {},
              std::chrono::milliseconds bound = std::chrono::milliseconds(30000));

// A new empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to the named file in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// Every byte of a file ("" when it cannot be read).
using quelor::testing::ReadFileBytes;

}  // namespace quelor::client::testing
