// quelor-verify: sends one verification to a Quelor Verify service and
// prints its reply.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "client/quelor_client.h"
#include "client/tool_support.h"

namespace {

using quelor::client::ClientError;
using quelor::client::Reply;
namespace tools = quelor::client::tools;

// Statuses 0 to 2 mirror the three forms of a reply. 3 covers a ClientError, a reply that
// ParseReply rejects and a checksum of the wrong shape; usage errors leave with tools::kExitUsage
// (64) instead.
constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitError = 2;
constexpr int kExitUnreachable = 3;

// The help is split in two so that Run can print the shared tools::kTlsHelp between the halves.
constexpr const char* kHelp = R"(Usage: quelor-verify [--host H] [--port P] --content FILE|- --signature FILE|-
                     --date DATE [--timeout SECONDS] [--retries N] [--raw]
                     [--tls [--tls-ca FILE] [--tls-server-name NAME]
                      [--tls-cert FILE --tls-key FILE]]
       quelor-verify --check [--host H] [--port P] [--timeout SECONDS] [--retries N]
                     [--tls ...]
       quelor-verify --version | --help

Sends one verification to a Quelor Verify service and prints its reply; with
--check, only sees whether the service answers.

  --host H           host name or address of the service (default 127.0.0.1)
  --port P           its TCP port (default 10265)
  --content FILE     the content text that was signed; "-" reads standard
                     input. The bytes are sent unchanged.
  --signature FILE   the signature field: the Base64 text of the PKCS #7
                     signed message, as quelor-sign writes it; "-" reads
                     standard input. Sent as it is (line breaks included;
                     the service skips them).
  --date DATE        the day of signing, one of:
                       YYYY-MM-DD   e.g. 2024-01-31 (years 1700 to 2699)
                       NNNNNNN      the service's own seven digits: the year
                                    less 1700, month, day (3240131), sent as is
                       ""           no date: the service uses the current time
  --timeout SECONDS  bound on connecting and on each wait for the service
                     (default 60; 0: wait for replies without a limit)
  --retries N        when the connection cannot be made, or is closed or
                     reset before the reply has arrived, connect again and
                     send the verification again, up to N times (default 0;
                     at most 100). Safe: a verification changes nothing but
                     its own report. A reply that does not come in time
                     (--timeout) or comes out of protocol is not retried.
                     Each retry is noted on standard error.
  --raw              print the reply exactly as the service sent it
  --check            health check: connect, read the service's greeting, end
                     the session with QUIT and print one line,
                       OK <host>:<port> server CRC <checksum>
                     Exit status 0 when the greeting and the end are as the
                     protocol has them, 3 otherwise (the reason on standard
                     error). Sends no verification; takes no --content,
                     --signature, --date or --raw.
  --version          print the version and the executable's checksum
  --help             print this text
)";

// The line end right behind the opening parenthesis is part of the text: it sets a blank line
// between the TLS options and the output section.
constexpr const char* kHelpEnd = R"(
Output, one line on standard output:
  OK                  the signature passed every check
  FAIL <code> <text>  the verification failed with a coded message, e.g.
                      FAIL 89802016 Mismatched digital signature hash values.
  FAIL - <text>       it failed with a text that has no code, e.g.
                      FAIL - Certificate Chain Error: ...
  ERROR <message>     the service could not finish the verification
Control characters in the text are printed as blanks, and the byte 0x92 of the
service's texts (Windows-1252's right single quotation mark, as in "can't")
as that character in UTF-8 (U+2019); other bytes are printed as they came.
With --raw the line is the reply itself, byte for byte: "OK", "-1^" + result
text or "-2^Error: " + message.

Exit status:
  0   OK      (reply "OK"; with --check: the service answered as it should)
  1   FAIL    (reply "-1^...")
  2   ERROR   (reply "-2^Error: ...")
  3   the service could not be reached (with --tls also: the TLS handshake
      failed, e.g. a certificate that is not trusted), closed the connection,
      did not answer in time or answered out of protocol (details on
      standard error)
  64  usage error, or an input file that cannot be read
)";

int Usage(const std::string& message) { return tools::UsageError("quelor-verify", message); }

// A decimal number within [min, max], digits only.
std::optional<long> ParseNumber(const std::string& text, long min, long max) {
  // Nine digits make at most 999999999, which fits even a 32-bit long, so the loop below cannot
  // overflow. Longer text is refused even when it is only leading zeros; "0080" passes and gives
  // 80.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

// Writes by length rather than as a C string, so that a zero byte inside a raw reply does not cut
// the line short.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Accepts the form tools::FileChecksum produces: "0012ABCD" passes, "0012abcd" and "12ABCD" do
// not.
bool IsChecksum(const std::string& text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// --check: the greeting (the client reads and judges it while connecting),
// its checksum, and a polite end.
int Check(const quelor::client::Options& options) {
  const std::string where = options.host + ":" + std::to_string(options.port);
  try {
    // A service that is unreachable or greets wrongly makes this constructor throw, so the lines
    // below run only after an accepted greeting.
    quelor::client::Client client(options);
    const std::string checksum = client.server_checksum();
    // Quit runs before the checksum is judged, so the session is ended in order even when the
    // checksum is malformed. Unlike in Run, a failure here decides the result: the handler below
    // turns it into status 3.
    client.Quit();
    if (!IsChecksum(checksum)) {
      std::cerr << "quelor-verify: unexpected line: the checksum line \"" << client.checksum_line()
                << "\" of " << where << " holds no eight hexadecimal digits\n";
      return kExitUnreachable;
    }
    PrintLine("OK " + where + " server CRC " + checksum);
    return kExitOk;
  } catch (const ClientError& e) {
    std::cerr << "quelor-verify: " << quelor::client::ErrorKindName(e.kind()) << ": " << e.what() << "\n";
    return kExitUnreachable;
  }
}

// Works in three stages: take and check all arguments, read the inputs, then talk to the service.
// Usage errors and unreadable files therefore end the run before a connection is made.
int Run(int argc, char** argv) {
  quelor::client::Options options;
  // Optionals keep "not given" apart from "given but empty": --date "" stores an empty string,
  // which counts as present in the checks below.
  std::optional<std::string> content_path, signature_path, date;
  bool raw = false, check = false;

  tools::ArgWalker args(argc, argv);
  // An option given twice simply overwrites its earlier value, so the last one wins.
  while (args.Next()) {
    if (args.positional()) return Usage("unexpected argument '" + args.current() + "'");
    // This refers to the walker's own string. Value() leaves it alone and Next() replaces it, so
    // it holds for one round of the loop.
    const std::string& name = args.name();
    std::string tls_error;
    // True means the option was a TLS one, even if it was malformed; only tls_error tells the two
    // apart, so it must be looked at before moving on.
    if (tools::TakeTlsOption(args, options.tls, tls_error)) {
      if (!tls_error.empty()) return Usage(tls_error);
      continue;
    }
    if (name == "help" || name == "version" || name == "raw" || name == "check") {
      if (args.has_inline_value()) return Usage("--" + name + " takes no value");
      // Both act at once: required options are not asked for and later arguments are not looked
      // at, but a mistake in an earlier argument is still reported first.
      if (name == "help" || name == "version") {
        if (name == "help") {
          std::cout << kHelp << "\nTLS:\n" << tools::kTlsHelp << kHelpEnd;
        } else {
          std::cout << tools::VersionText("quelor-verify");
        }
        return kExitOk;
      }
      (name == "raw" ? raw : check) = true;
      continue;
    }
    // Unknown names are refused before Value() is called; otherwise an unknown option at the end
    // of the line would be reported as lacking a value.
    if (name != "host" && name != "port" && name != "content" && name != "signature" &&
        name != "date" && name != "timeout" && name != "retries") {
      return Usage("unknown option '" + args.current() + "'");
    }
    // The next argument is taken whatever it looks like, which lets "-" and "" through as values.
    // It also means that "--content --raw" names a file called "--raw".
    const std::optional<std::string> value = args.Value();
    if (!value) return Usage("--" + name + " needs a value");
    if (name == "host") {
      if (value->empty()) return Usage("--host needs a host name or address");
      options.host = *value;
    } else if (name == "port") {
      // The upper bound is the largest uint16_t, so the cast below loses nothing.
      const auto port = ParseNumber(*value, 1, 65535);
      if (!port) return Usage("--port needs a number from 1 to 65535, not '" + *value + "'");
      options.port = static_cast<uint16_t>(*port);
    } else if (name == "content") {
      content_path = *value;
    } else if (name == "signature") {
      signature_path = *value;
    } else if (name == "date") {
      // Holds the field as it is sent, not the text typed: "2024-01-31" becomes "3240131", since
      // 2024 - 1700 = 324.
      date = quelor::client::SigningDateField(*value);
      if (!date) {
        return Usage("--date needs YYYY-MM-DD (1700 to 2699), seven digits or \"\", not '" +
                     *value + "'");
      }
    } else if (name == "timeout") {
      const auto seconds = ParseNumber(*value, 0, 86400);
      if (!seconds) return Usage("--timeout needs whole seconds from 0 to 86400, not '" + *value + "'");
      options.read_timeout = std::chrono::seconds(*seconds);
      // Zero lifts the limit on waiting for replies only; connecting stays bounded. "--timeout 5"
      // sets both to 5 seconds, "--timeout 0" sets 0 for reading and 60 for connecting.
      options.connect_timeout = std::chrono::seconds(*seconds > 0 ? *seconds : 60);
    } else if (name == "retries") {
      const auto retries = ParseNumber(*value, 0, 100);
      if (!retries) return Usage("--retries needs a whole number from 0 to 100, not '" + *value + "'");
      options.retries = static_cast<unsigned>(*retries);
    }
  }
  // Checked only after the loop because the options may come in any order, for example --tls-ca in
  // front of --tls.
  if (const auto problem = tools::TlsOptionsProblem(options.tls)) return Usage(*problem);
  if (check) {
    // Tests presence, not content, so even --date "" conflicts with --check.
    if (content_path || signature_path || date || raw) {
      return Usage("--check takes no --content, --signature, --date or --raw");
    }
    return Check(options);
  }
  if (!content_path) return Usage("--content is required");
  if (!signature_path) return Usage("--signature is required");
  if (!date) return Usage("--date is required (use --date \"\" for none)");
  // Standard input can be read to its end only once; the second field would come out empty.
  if (*content_path == "-" && *signature_path == "-") {
    return Usage("only one of --content and --signature can read standard input");
  }

  std::string error;
  // The path is used only here; from now on the bytes are in memory, unchanged, so a verification
  // can be sent again without reading the input twice.
  const std::optional<std::string> content = tools::ReadInput(*content_path, error);
  if (!content) return Usage(error);
  const std::optional<std::string> signature = tools::ReadInput(*signature_path, error);
  if (!signature) return Usage(error);

  // Has to be set before the client is built from options below. It captures nothing, so it
  // depends on no local variable.
  options.on_retry = [](const ClientError& e) {
    std::cerr << "quelor-verify: retrying after " << quelor::client::ErrorKindName(e.kind()) << ": "
              << e.what() << "\n";
  };
  // Lives outside the try block because the reply is parsed and printed after the client has been
  // destroyed.
  std::string reply_text;
  try {
    quelor::client::Client client(options);
    reply_text = client.VerifyRaw(*content, *signature, *date);
    // Without this inner try, a ClientError from Quit would reach the outer handler, and a reply
    // already received would be lost to status 3.
    try {
      client.Quit();
    } catch (const ClientError& e) {
      // The verdict has arrived; a session that does not end politely does
      // not change it.
      std::cerr << "quelor-verify: warning: " << e.what() << "\n";
    }
  } catch (const ClientError& e) {
    std::cerr << "quelor-verify: " << quelor::client::ErrorKindName(e.kind()) << ": " << e.what()
              << "\n";
    return kExitUnreachable;
  }

  const std::optional<Reply> reply = quelor::client::ParseReply(reply_text);
  // Printed before the reply is judged: with --raw an unrecognised reply still reaches standard
  // output, while without it only standard error gets a message. The exit status is 3 either way.
  if (raw) PrintLine(reply_text);
  if (!reply) {
    std::cerr << "quelor-verify: unexpected reply: \"" << reply_text
              << "\" is no verification reply\n";
    return kExitUnreachable;
  }
  // For example, "-1^89802016^Mismatched digital signature hash values." is printed as "FAIL
  // 89802016 Mismatched digital signature hash values."
  if (!raw) PrintLine(tools::TerminalText(quelor::client::DescribeReply(*reply)));
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when Form gains one.
  switch (reply->form) {
    case Reply::Form::kOk: return kExitOk;
    case Reply::Form::kFail: return kExitFail;
    case Reply::Form::kError: return kExitError;
  }
  // Reached only if form holds none of the enumerators above.
  return kExitUnreachable;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
