#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/command_line.h"

namespace quelor::service {
namespace {

const char* Name(Action a) {
  switch (a) {
    case Action::kInstall: return "install";
    case Action::kUninstall: return "uninstall";
    case Action::kConsole: return "console";
    case Action::kService: return "service";
  }
  return "?";
}

TEST(CommandLine, Switches) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    bool silent;
  };
  const Case cases[] = {
      {{}, Action::kService, false},
      {{"/INSTALL"}, Action::kInstall, false},
      {{"-install"}, Action::kInstall, false},
      {{"/InStAlL"}, Action::kInstall, false},
      {{"INSTALL"}, Action::kService, false},       // no prefix: no switch
      {{"--install"}, Action::kService, false},     // the rest must equal the word
      {{"/INSTALLX"}, Action::kService, false},
      {{"/"}, Action::kService, false},
      {{""}, Action::kService, false},
      {{"/UNINSTALL"}, Action::kUninstall, false},
      {{"-Uninstall", "/silent"}, Action::kUninstall, true},
      {{"/UNINSTALL", "/INSTALL"}, Action::kInstall, false},  // INSTALL wins
      {{"x", "-install", "y", "-UNINSTALL"}, Action::kInstall, false},
      {{"/SILENT"}, Action::kService, true},  // SILENT alone runs as a service
      {{"/silent", "/install"}, Action::kInstall, true},
      {{"/CONSOLE"}, Action::kConsole, false},
      {{"-console", "other"}, Action::kConsole, false},
      {{"/console", "/uninstall"}, Action::kUninstall, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_STREQ(Name(cl.action), Name(c.action)) << shown;
    EXPECT_EQ(cl.silent, c.silent) << shown;
  }
}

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
