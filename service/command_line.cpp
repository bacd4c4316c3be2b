/*
 * Scans the arguments for each known switch to settle one action and a silent flag, and builds the
 * texts that report a failed registration.
 */
#include "service/command_line.h"

#include "platform/os/last_error.h"
#include "platform/os/service_control.h"

namespace quelor::service {

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace

bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view word) {
  for (const std::string& arg : args) {
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    // Just one leading character is dropped, so "-install" and "/Install" both match INSTALL while
    // "--install" does not.
    if (EqualsIgnoringCase(std::string_view(arg).substr(1), word)) return true;
  }
  return false;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  // The order of these tests decides, not that of the arguments: "/console -install" installs.
  if (FindCmdLineSwitch(args, "INSTALL")) {
    cl.action = Action::kInstall;
  } else if (FindCmdLineSwitch(args, "UNINSTALL")) {
    cl.action = Action::kUninstall;
  } else if (FindCmdLineSwitch(args, "CONSOLE")) {
    cl.action = Action::kConsole;
  }
  // Looked up apart from the action, so it combines with whichever one was chosen.
  cl.silent = FindCmdLineSwitch(args, "SILENT");
  return cl;
}

std::string SystemErrorText(uint32_t code) {
  return "System Error.  Code: " + std::to_string(code) + ".\r\n" + platform::SystemMessageText(code);
}

std::string RegistrationFailureText(bool install, const std::string& error_text) {
  return std::string("Service \"") + platform::kServiceDisplayName + "\" failed to " +
         (install ? "install" : "uninstall") + " with error: \"" + error_text + "\"";
}

}  // namespace quelor::service
