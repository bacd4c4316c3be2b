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

// The switch as FindCmdLineSwitch takes it, or behind "--".
bool IsSwitch(const std::string& arg, std::string_view word) {
  const std::string_view rest = arg.rfind("--", 0) == 0 ? std::string_view(arg).substr(1) : std::string_view(arg);
  return FindCmdLineSwitch({std::string(rest)}, word);
}

// A positive decimal process id; 0 otherwise.
pid_t ParsePid(const std::string& text) {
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
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    if (EqualsIgnoringCase(std::string_view(arg).substr(1), word)) return true;
  }
  return false;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  if (FindCmdLineSwitch(args, "INSTALL")) {
    cl.action = Action::kInstall;
  } else if (FindCmdLineSwitch(args, "UNINSTALL")) {
    cl.action = Action::kUninstall;
  } else if (FindCmdLineSwitch(args, "CONSOLE")) {
    cl.action = Action::kConsole;
  } else {
    for (size_t i = 0; i < args.size(); ++i) {
      if (!IsSwitch(args[i], "RELOAD")) continue;
      cl.action = Action::kReload;
      cl.reload_pid = i + 1 < args.size() ? ParsePid(args[i + 1]) : 0;
      break;
    }
  }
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
