// Small helpers shared by the command-line tools: reading an input file or
// standard input whole, walking "--name value" / "--name=value" arguments,
// the --version text, the service's texts made fit for a terminal, and the
// TLS options of the tools that connect to the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/tls_options.h"

namespace quelor::client::tools {

// The exit status of a usage error (and of an input that cannot be read).
inline constexpr int kExitUsage = 64;

// Writes "<tool>: <message>" and a pointer to "<tool> --help" on standard
// error; returns kExitUsage.
int UsageError(const char* tool, const std::string& message);

// Every byte of the file, or of standard input when path is "-". Nothing,
// with error set to a message naming the file, when it cannot be read.
std::optional<std::string> ReadInput(const std::string& path, std::string& error);

// What --version prints: "<tool> <version>" and "Executable CRC: " with the
// CRC-32 of the running executable (/proc/self/exe) as eight upper-case
// hexadecimal digits, each line ended by LF. The version is the package's.
// The CRC is the one the service greets with for its own executable (zlib's
// crc32 over every byte of the file); 00000000 when the file cannot be read.
std::string VersionText(const char* tool);

// The CRC-32 of every byte of the file at path (zlib's crc32), as
// VersionText prints it; nothing when the file cannot be read.
std::optional<std::string> FileChecksum(const std::string& path);

// text for a UTF-8 terminal: each byte 0x92, the right single quotation mark
// of Windows-1252 that the service's own texts carry (as in "can\x92t"),
// becomes U+2019 in UTF-8 (E2 80 99). Every other byte is left as it is.
std::string TerminalText(std::string_view text);

// Walks the arguments of main. Options are "--name value" or "--name=value";
// flags are "--name". Anything that does not begin with "--" is an error.
class ArgWalker {
 public:
  ArgWalker(int argc, char** argv);
  // Moves to the next argument; false at the end.
  bool Next();
  // The current option's name without the leading "--" and any "=value".
  const std::string& name() const { return name_; }
  // The current argument did not begin with "--".
  bool positional() const { return positional_; }
  // The option's value: the text behind "=", else the next argument.
  // Nothing when there is none.
  std::optional<std::string> Value();
  // True when the current flag came with "=value" (a flag takes none).
  bool has_inline_value() const { return inline_value_.has_value(); }
  const std::string& current() const { return current_; }

 private:
  std::vector<std::string> args_;
  size_t next_ = 0;
  std::string current_, name_;
  std::optional<std::string> inline_value_;
  bool positional_ = false;
};

// The TLS options, each one line of a tool's --help (the text ends in a
// line end):
//   --tls, --tls-ca FILE, --tls-server-name NAME, --tls-cert FILE, --tls-key FILE
extern const char kTlsHelp[];

// Takes the walker's current option when it is one of the TLS options:
// true, with tls updated, or with error set to a usage message (a value
// missing or empty, --tls with a value). False, with nothing changed, for
// any other option.
bool TakeTlsOption(ArgWalker& args, TlsOptions& tls, std::string& error);

// Once every argument is taken: a usage message when the TLS options do not
// go together (--tls-* without --tls, --tls-cert without --tls-key or the
// other way round); nothing when they do.
std::optional<std::string> TlsOptionsProblem(const TlsOptions& tls);

}  // namespace quelor::client::tools
