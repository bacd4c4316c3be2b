/*
 * Pins down how an argument list becomes an action, a silent flag and a process id, and the exact
 * wording of the version and failure texts. The table tests hand each row to ParseCommandLine and
 * compare the result field by field, turning actions into words through Name so that a failure is
 * readable. The lists hold no program name: a switch may stand at index 0, and an empty list is
 * valid input. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/command_line.h"

namespace quelor::service {
namespace {

// Gives an action as a word for the comparisons below. A new Action needs its own case here: two
// different values that both ended at "?" would compare as equal.
const char* Name(Action a) {
  switch (a) {
    case Action::kInstall: return "install";
    case Action::kUninstall: return "uninstall";
    case Action::kConsole: return "console";
    case Action::kReload: return "reload";
    case Action::kService: return "service";
    case Action::kHelp: return "help";
    case Action::kVersion: return "version";
  }
  return "?";
}

TEST(CommandLine, Switches) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    bool silent;
  };
  // The rows fix an order of precedence that does not depend on position: help, version, install,
  // uninstall, console, and service when no switch matches. Unknown words are passed over without
  // an error, so "x" and "y" do not disturb the switches around them. The silent flag is read
  // apart from the action and combines with install, uninstall or service.
  const Case cases[] = {
      {.args = {}, .action = Action::kService, .silent = false},
      {.args = {"/INSTALL"}, .action = Action::kInstall, .silent = false},
      {.args = {"-install"}, .action = Action::kInstall, .silent = false},
      {.args = {"/InStAlL"}, .action = Action::kInstall, .silent = false},
      {.args = {"INSTALL"}, .action = Action::kService, .silent = false},    // no prefix: no switch
      {.args = {"--install"}, .action = Action::kService, .silent = false},  // the rest must equal the word
      {.args = {"/INSTALLX"}, .action = Action::kService, .silent = false},
      {.args = {"/"}, .action = Action::kService, .silent = false},
      {.args = {""}, .action = Action::kService, .silent = false},
      {.args = {"/UNINSTALL"}, .action = Action::kUninstall, .silent = false},
      {.args = {"-Uninstall", "/silent"}, .action = Action::kUninstall, .silent = true},
      {.args = {"/UNINSTALL", "/INSTALL"}, .action = Action::kInstall, .silent = false},  // INSTALL wins
      {.args = {"x", "-install", "y", "-UNINSTALL"}, .action = Action::kInstall, .silent = false},
      {.args = {"/SILENT"}, .action = Action::kService, .silent = true},  // SILENT alone runs as a service
      {.args = {"/silent", "/install"}, .action = Action::kInstall, .silent = true},
      {.args = {"/CONSOLE"}, .action = Action::kConsole, .silent = false},
      {.args = {"-console", "other"}, .action = Action::kConsole, .silent = false},
      {.args = {"/console", "/uninstall"}, .action = Action::kUninstall, .silent = false},
      // HELP and VERSION, also in the other tools' spelling, win over every
      // other switch: asking for them never installs or runs anything.
      {.args = {"/HELP"}, .action = Action::kHelp, .silent = false},
      {.args = {"-help"}, .action = Action::kHelp, .silent = false},
      {.args = {"--help"}, .action = Action::kHelp, .silent = false},
      {.args = {"/install", "--help"}, .action = Action::kHelp, .silent = false},
      {.args = {"/Version"}, .action = Action::kVersion, .silent = false},
      {.args = {"--version"}, .action = Action::kVersion, .silent = false},
      {.args = {"/console", "-VERSION"}, .action = Action::kVersion, .silent = false},
      {.args = {"--version", "/help"}, .action = Action::kHelp, .silent = false},
      {.args = {"--HELP"}, .action = Action::kService, .silent = false},  // the long forms are lower case
      {.args = {"--versions"}, .action = Action::kService, .silent = false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The brackets tell an empty argument, shown as "[]", from an empty list, which shows nothing.
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_STREQ(Name(cl.action), Name(c.action)) << shown;
    EXPECT_EQ(cl.silent, c.silent) << shown;
  }
}

TEST(CommandLine, HelpNamesEverySwitchAndVersionTheChecksum) {
  const std::string help = HelpText();
  // The search is case-sensitive and takes each word with its prefix. "/INSTALL" is therefore not
  // found inside "/UNINSTALL", nor "--version" in "/VERSION", so the help must spell out each of
  // them.
  for (const char* word : {"/CONSOLE", "/INSTALL", "/UNINSTALL", "/SILENT", "/VERSION", "/HELP", "/RELOAD", "--version",
                           "--help", "QUELOR_UNIT_DIR", "quelor-service(8)"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word << " not in:\n" << help;
  }
  EXPECT_TRUE(help.starts_with("Usage: quelor-service ")) << help;
  // The checksum is passed in as text and must appear unchanged, with its leading zero. Both lines
  // end in a newline.
  EXPECT_EQ(VersionText("1.2.3", "0A1B2C3D"), "quelor-service 1.2.3\nExecutable CRC: 0A1B2C3D\n");
}

// RELOAD, also behind "--", takes the argument after it as the process id;
// one that is missing or no positive number is 0 (refused by main).
TEST(CommandLine, ReloadTakesTheProcessIdAfterIt) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    pid_t pid;
  };
  // The whole argument must be a number that fits: "12a" is not cut to 12, and 99999999999, too
  // large for a 32-bit pid_t, gives 0 instead of a wrapped value. Only the next argument counts,
  // so "5", "9" gives 5. A bad id leaves the action at kReload and does not fall back to kService.
  // When console wins over reload, the id stays 0 although 12 was given.
  const Case cases[] = {
      {.args = {"--reload", "1234"}, .action = Action::kReload, .pid = 1234},
      {.args = {"/RELOAD", "77"}, .action = Action::kReload, .pid = 77},
      {.args = {"x", "-Reload", "5", "9"}, .action = Action::kReload, .pid = 5},
      {.args = {"--reload"}, .action = Action::kReload, .pid = 0},
      {.args = {"--reload", "$MAINPID"}, .action = Action::kReload, .pid = 0},
      {.args = {"--reload", "-3"}, .action = Action::kReload, .pid = 0},
      {.args = {"--reload", "12a"}, .action = Action::kReload, .pid = 0},
      {.args = {"--reload", "99999999999"}, .action = Action::kReload, .pid = 0},
      {.args = {"reload", "12"}, .action = Action::kService, .pid = 0},  // no prefix: no switch
      {.args = {"---reload", "12"}, .action = Action::kService, .pid = 0},
      {.args = {"/CONSOLE", "--reload", "12"}, .action = Action::kConsole, .pid = 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    const CommandLine cl = ParseCommandLine(c.args);
    EXPECT_STREQ(Name(cl.action), Name(c.action)) << shown;
    EXPECT_EQ(cl.reload_pid, c.pid) << shown;
  }
}

// The system text is the code, a CR LF and the message, with no line end after it.
// RegistrationFailureText puts that text in quotes unchanged, line break included, and its first
// argument chooses between "install" (true) and "uninstall" (false).
TEST(CommandLine, FailureTexts) {
  EXPECT_EQ(SystemErrorText(1073), "System Error.  Code: 1073.\r\nThe specified service already exists");
  EXPECT_EQ(RegistrationFailureText(true, SystemErrorText(1073)),
            "Service \"Quelor_Verify_Service\" failed to install with error: "
            "\"System Error.  Code: 1073.\r\nThe specified service already exists\"");
  EXPECT_EQ(RegistrationFailureText(false, SystemErrorText(1060)),
            "Service \"Quelor_Verify_Service\" failed to uninstall with error: "
            "\"System Error.  Code: 1060.\r\nThe specified service does not exist as an installed service\"");
}

}  // namespace
}  // namespace quelor::service
