// quelor-sign: makes the signature field for a content text, the way client
// applications of the Quelor Verify service do, and prints it.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client/signer.h"
#include "client/tool_support.h"

namespace {

namespace tools = quelor::client::tools;

// Also the status after --help and --version. Usage errors and unreadable input files return what
// tools::UsageError gives instead, so a change to these values has to be matched in the exit
// status table of kHelp.
constexpr int kExitSigned = 0;
constexpr int kExitFailed = 1;
// Base64 line length of the output.
constexpr size_t kLineLength = 64;

// Printed verbatim by --help. The line length of 64 is spelled out in the text and has to follow
// kLineLength if that changes.
constexpr const char* kHelp = R"(Usage: quelor-sign --key KEY.pem --cert CERT.pem [--chain CERTS.pem]... [--in FILE|-]
       quelor-sign --version | --help

Makes the signature field that a client sends to the Quelor Verify service for
a content text and writes it to standard output: the Base64 text of a PKCS #7
(CMS) SignedData in DER, whose attached content is the 32-byte SHA-256 of the
content's bytes (exactly as given), signed with SHA-256 over signed attributes,
carrying the signer certificate and every chain certificate. The Base64 comes
in lines of 64 characters, each ended by a line feed; the service skips line
breaks, so the output can be sent as it is (quelor-verify --signature FILE).

  --key KEY.pem      the signer's private key, PEM, not encrypted
  --cert CERT.pem    the signer's certificate, PEM
  --chain CERTS.pem  further certificates to include (intermediates), PEM, one
                     or more per file; may be given several times
  --in FILE          the content text; "-" (the default) reads standard input
  --version          print the version and the executable's checksum
  --help             print this text

Example:
  quelor-sign --key signer.key --cert signer.pem --chain inter.pem \
      --in letter.txt > letter.sig
  quelor-verify --content letter.txt --signature letter.sig --date 2024-01-31

Exit status:
  0   the signature was written
  1   the key or a certificate cannot be read, the key does not belong to the
      certificate, or signing failed (the reason on standard error)
  64  usage error, or an input file that cannot be read
)";

int Usage(const std::string& message) { return tools::UsageError("quelor-sign", message); }

// Reads the options, then signs, then writes. The signature reaches standard output only once it
// is complete, so a bad key or unreadable content leaves the output empty. Only SignError is
// caught here; any other exception passes through main.
int Run(int argc, char** argv) {
  std::optional<std::string> key_path, cert_path;
  std::vector<std::string> chain_paths;
  std::string in_path = "-";

  tools::ArgWalker args(argc, argv);
  while (args.Next()) {
    if (args.positional()) return Usage("unexpected argument '" + args.current() + "'");
    const std::string& name = args.name();
    // Acts as soon as it is met, so the order of arguments matters: "--help --bogus" prints the
    // help, while "--bogus --help" is a usage error.
    if (name == "help" || name == "version") {
      if (args.has_inline_value()) return Usage("--" + name + " takes no value");
      std::cout << (name == "help" ? std::string(kHelp) : tools::VersionText("quelor-sign"));
      return kExitSigned;
    }
    // Tested before the value is asked for, so that an unknown option is reported as unknown even
    // when nothing follows it. It also leaves "in" as the one name the final else below can mean.
    if (name != "key" && name != "cert" && name != "chain" && name != "in") {
      return Usage("unknown option '" + args.current() + "'");
    }
    const std::optional<std::string> value = args.Value();
    if (!value || value->empty()) return Usage("--" + name + " needs a file name");
    // For --key, --cert and --in the last one given wins: "--key a.pem --key b.pem" signs with
    // b.pem. Each --chain adds to the list, in command line order.
    if (name == "key") {
      key_path = *value;
    } else if (name == "cert") {
      cert_path = *value;
    } else if (name == "chain") {
      chain_paths.push_back(*value);
    } else {
      in_path = *value;
    }
  }
  if (!key_path) return Usage("--key is required");
  if (!cert_path) return Usage("--cert is required");

  std::string signature;
  try {
    // Key and certificates first, so that their errors come before reading a
    // content that may be standard input.
    const quelor::client::Signer signer(*key_path, *cert_path, chain_paths);
    std::string error;
    const std::optional<std::string> content = tools::ReadInput(in_path, error);
    // Unreadable content counts as a usage error, not as kExitFailed, as the help text promises.
    if (!content) return Usage(error);
    signature = quelor::client::Base64(signer.SignedMessage(*content), kLineLength);
  } catch (const quelor::client::SignError& e) {
    std::cerr << "quelor-sign: " << e.what() << "\n";
    return kExitFailed;
  }
  // fwrite may only fill the stdio buffer, so a full disk can first show up in the flush; without
  // that check a truncated signature could still exit with 0.
  if (std::fwrite(signature.data(), 1, signature.size(), stdout) != signature.size() ||
      std::fflush(stdout) != 0) {
    std::perror("quelor-sign: cannot write the signature");
    return kExitFailed;
  }
  return kExitSigned;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
