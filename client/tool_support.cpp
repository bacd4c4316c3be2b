/*
 * Gives the command-line tools their shared argument walking, whole-file input, checksum and
 * terminal text. A tool calls ArgWalker::Next in a loop, offers each option to TakeTlsOption first
 * and calls Value itself for the options that are its own. TlsOptionsProblem comes after the loop,
 * when all the TLS fields are known. Failures come back as an empty optional or an error text, and
 * the caller decides whether to pass them to UsageError.
 */
#include "client/tool_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <zlib.h>

namespace quelor::client::tools {

int UsageError(const char* tool, const std::string& message) {
  std::cerr << tool << ": " << message << "\n"
            << "Try '" << tool << " --help'.\n";
  return kExitUsage;
}

std::optional<std::string> ReadInput(const std::string& path, std::string& error) {
  if (path == "-") {
    std::ostringstream all;
    // Empty input sets the fail state of the string stream only, not of std::cin, so it yields an
    // empty string and no error.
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
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> FileChecksum(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  char buffer[8192];
  // The last, short read fails but still leaves its bytes in the buffer. A file of 10000 bytes
  // gives 8192, then a failed read with a count of 1808, then a count of 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  // Fills from the right, four bits at a time, so leading zeros stay: 0x1A2B gives "00001A2B".
  for (int i = 7; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kDigits[crc & 0xFu];
    crc >>= 4;
  }
  return text;
}

std::string VersionText(const char* tool) {
  return std::string(tool) + " " + QUELOR_VERSION + "\nExecutable CRC: " +
         FileChecksum("/proc/self/exe").value_or("00000000") + "\n";
}

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, this byte is negative and would never equal 0x92 without the cast.
    if (static_cast<unsigned char>(c) == 0x92) {
      out += "\xE2\x80\x99";
    } else {
      out += c;
    }
  }
  return out;
}

// Skips the program name, but not when argc is 0, where the range would begin behind its end.
ArgWalker::ArgWalker(int argc, char** argv) : args_(argv + (argc > 0 ? 1 : 0), argv + argc) {}

bool ArgWalker::Next() {
  if (next_ >= args_.size()) return false;
  current_ = args_[next_++];
  inline_value_.reset();
  // A bare "--" counts as positional, as do "-" and "-h".
  positional_ = !current_.starts_with("--") || current_ == "--";
  name_.clear();
  if (positional_) return true;
  const size_t eq = current_.find('=');
  // Splits at the first "=" only: "--content=a=b" has the value "a=b", and "--date=" has an empty
  // value rather than none.
  name_ = current_.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  if (eq != std::string::npos) inline_value_ = current_.substr(eq + 1);
  return true;
}

// Without an inline value, each call uses up one more argument, so call it once per option.
std::optional<std::string> ArgWalker::Value() {
  if (inline_value_) return inline_value_;
  if (next_ >= args_.size()) return std::nullopt;
  return args_[next_++];
}

const char kTlsHelp[] =
    R"(  --tls              speak TLS (1.2 or later) to the service, for a TLS
                     terminator in front of it; the service's certificate must
                     chain to a trusted CA and name the server (--host, or
                     --tls-server-name)
  --tls-ca FILE      the CA certificates (PEM) to trust (default: OpenSSL's
                     default paths, SSL_CERT_FILE / SSL_CERT_DIR when set)
  --tls-server-name NAME
                     the name the certificate must carry, and the SNI sent
                     (default: --host)
  --tls-cert FILE    a client certificate (PEM) for a terminator that asks
                     for one; needs --tls-key
  --tls-key FILE     its private key (PEM)
)";

bool TakeTlsOption(ArgWalker& args, TlsOptions& tls, std::string& error) {
  const std::string& name = args.name();
  if (name == "tls") {
    if (args.has_inline_value()) error = "--tls takes no value";
    tls.enabled = true;
    return true;
  }
  std::string* field = name == "tls-ca"            ? &tls.ca_file
                       : name == "tls-server-name" ? &tls.server_name
                       : name == "tls-cert"        ? &tls.cert_file
                       : name == "tls-key"         ? &tls.key_file
                                                   : nullptr;
  // Returns before Value() is called, so the caller can still take the value of its own option.
  if (field == nullptr) return false;
  const std::optional<std::string> value = args.Value();
  // An empty value is refused because TlsOptions uses the empty string for "not given".
  if (!value || value->empty()) {
    error = "--" + name + (name == "tls-server-name" ? " needs a name" : " needs a file");
    return true;
  }
  *field = *value;
  return true;
}

std::optional<std::string> TlsOptionsProblem(const TlsOptions& tls) {
  const bool any = !tls.ca_file.empty() || !tls.server_name.empty() || !tls.cert_file.empty() ||
                   !tls.key_file.empty();
  if (any && !tls.enabled) return "--tls-ca, --tls-server-name, --tls-cert and --tls-key need --tls";
  // True when exactly one of the two is empty.
  if (tls.cert_file.empty() != tls.key_file.empty()) return "--tls-cert and --tls-key go together";
  return std::nullopt;
}

}  // namespace quelor::client::tools
