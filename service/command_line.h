// The command line of the service executable and the texts it reports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelor::service {

// True when one of args is the switch: its first character is "-" or "/"
// and the rest equals word, ignoring the case of ASCII letters. Position does
// not matter; other arguments are ignored.
bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view word);

enum class Action { kHelp, kVersion, kInstall, kUninstall, kConsole, kReload, kService };

struct CommandLine {
  Action action = Action::kService;
  bool silent = false;
  // With kReload: the process id after the switch; 0 when none is there or
  // it is no positive decimal number.
  pid_t reload_pid = 0;
};

// HELP is looked for first, then VERSION (each also as "--help" and
// "--version", the spelling of the other tools), so that asking for either
// never does anything else; then INSTALL, then UNINSTALL, then CONSOLE, then
// RELOAD (also as "--reload"), whose next argument is the process id of the
// service to reload; without any of them the process runs as a service.
// args excludes argv[0].
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// What HELP prints: the usage line and every switch, ended by LF.
std::string HelpText();

// What VERSION prints: "quelor-service " + version and "Executable CRC: " +
// checksum (the text the service greets with), each line ended by LF.
std::string VersionText(const std::string& version, const std::string& checksum);

// "System Error.  Code: <code>." CR LF and the system message text of code.
std::string SystemErrorText(uint32_t code);

// The failure line of install or uninstall without its line end:
// Service "Quelor_Verify_Service" failed to install with error: "<text>".
std::string RegistrationFailureText(bool install, const std::string& error_text);

}  // namespace quelor::service
