/*
 * Turns the process arguments into one action with its options, and builds the texts the
 * executable prints. Parsing is a chain of whole-list searches, so the order of the tests, not the
 * order of the arguments, decides which action wins when several switches are given. Nothing here
 * prints or fails: an unusable process id becomes 0, which the caller has to reject. No state is
 * kept between calls.
 */
#include "service/command_line.h"

#include "platform/os/last_error.h"
#include "platform/os/service_control.h"

namespace quelor::service {

namespace {

// Works on ASCII ranges rather than toupper, so the locale cannot change which switches match;
// other bytes pass through unchanged.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// The switch as FindCmdLineSwitch takes it, or behind "--".
bool IsSwitch(const std::string& arg, std::string_view word) {
  // Drops one dash of two: "--reload" becomes "-reload", which FindCmdLineSwitch accepts, whereas
  // the full form would leave "-reload" to compare with "RELOAD" and fail.
  const std::string_view rest = arg.rfind("--", 0) == 0 ? std::string_view(arg).substr(1) : std::string_view(arg);
  return FindCmdLineSwitch({std::string(rest)}, word);
}

// A positive decimal process id; 0 otherwise.
pid_t ParsePid(const std::string& text) {
  // Nine digits give at most 999999999, which fits a 32-bit pid_t, so the multiplication below
  // cannot overflow. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return 0;
  pid_t pid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view word) {
  for (const std::string& arg : args) {
    // The empty test must come first, since arg[0] is read right after it.
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    if (EqualsIgnoringCase(std::string_view(arg).substr(1), word)) return true;
  }
  return false;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  // The gnu spelling is compared exactly, so "--help" matches but "--HELP" does not; "-help" and
  // "/Help" match through the search below.
  const auto given = [&args](std::string_view word, std::string_view gnu) {
    for (const std::string& arg : args) {
      if (arg == gnu) return true;
    }
    return FindCmdLineSwitch(args, word);
  };
  if (given("HELP", "--help")) {
    cl.action = Action::kHelp;
  } else if (given("VERSION", "--version")) {
    cl.action = Action::kVersion;
  } else if (FindCmdLineSwitch(args, "INSTALL")) {
    cl.action = Action::kInstall;
  } else if (FindCmdLineSwitch(args, "UNINSTALL")) {
    cl.action = Action::kUninstall;
  } else if (FindCmdLineSwitch(args, "CONSOLE")) {
    cl.action = Action::kConsole;
  } else {
    // Needs the index, unlike the searches above, because the process id is the next argument. The
    // first RELOAD decides: in "/RELOAD /SILENT 42" the id is parsed from "/SILENT" and becomes 0.
    for (size_t i = 0; i < args.size(); ++i) {
      if (!IsSwitch(args[i], "RELOAD")) continue;
      cl.action = Action::kReload;
      cl.reload_pid = i + 1 < args.size() ? ParsePid(args[i + 1]) : 0;
      break;
    }
  }
  // Set whatever the action is, so callers may read it without checking the action first.
  cl.silent = FindCmdLineSwitch(args, "SILENT");
  return cl;
}

std::string HelpText() {
  return R"(Usage: quelor-service [/CONSOLE | /INSTALL [/SILENT] | /UNINSTALL [/SILENT] | /RELOAD PID |
                       /VERSION | /HELP]

The Quelor Verify service. A switch begins with "-" or "/" and is the word in
any case (/CONSOLE, -console); switches may come in any order, other arguments
are ignored. Without a switch the process runs as a service when systemd
started it, and otherwise ends with an error.

  /CONSOLE    run the service in the foreground, as systemd would, until
              SIGINT or SIGTERM; SIGHUP reloads its trust and revocation store
  /INSTALL    register the service with systemd: write the unit
              QuelorService.service into the unit directory (QUELOR_UNIT_DIR)
              and enable it
  /UNINSTALL  remove that unit again; a running service is not stopped
  /SILENT     with /INSTALL or /UNINSTALL: print no success message
  /RELOAD PID ask the service running as process PID to reload (SIGHUP) and
              wait for the outcome in its runtime directory; exit 0 when the
              reload took, 1 when it failed; also --reload
  /VERSION    print the version and the executable's checksum (the CRC the
              service greets its clients with); also --version
  /HELP       print this text; also --help

The settings are read from the environment (QUELOR_PORT, QUELOR_REPORT_DIR and
the others): see quelor-service(8).
)";
}

std::string VersionText(const std::string& version, const std::string& checksum) {
  return "quelor-service " + version + "\nExecutable CRC: " + checksum + "\n";
}

std::string SystemErrorText(uint32_t code) {
  return "System Error.  Code: " + std::to_string(code) + ".\r\n" + platform::SystemMessageText(code);
}

std::string RegistrationFailureText(bool install, const std::string& error_text) {
  return std::string("Service \"") + platform::kServiceDisplayName + "\" failed to " +
         (install ? "install" : "uninstall") + " with error: \"" + error_text + "\"";
}

}  // namespace quelor::service
