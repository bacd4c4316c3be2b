#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/service_control.h"
#include "support/notify_listener.h"
#include "support/temp_dir.h"

namespace quelor::platform {
namespace {

using quelor::testing::TempDir;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a dangling symbolic link counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}


const char kExpectedUnit[] =
    "[Unit]\n"
    "Description=Quelor_Verify_Service\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "NotifyAccess=main\n"
    "ExecStart=\"/opt/quelor/bin/quelor-service\"\n"
    "ExecReload=\"/opt/quelor/bin/quelor-service\" --reload $MAINPID\n"
    "RuntimeDirectory=QuelorService\n"
    "WatchdogSec=30\n"
    "User=root\n"
    "TimeoutStopSec=30\n"
    "LimitNOFILE=65536\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(Watchdog, IntervalFromTheEnvironment) {
  struct Case {
    std::optional<std::string> usec, pid;
    int64_t expected;
  };
  // Malformed or non-positive text gives 0 and is not parsed in part: "5s" is not 5. The
  // twenty-digit value is beyond int64_t (about 9.2e18) and gives 0 as well, neither clamped nor
  // wrapped.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0},
      {"400000", std::nullopt, 400000},
      {"400000", "4242", 400000},       // for this process
      {"400000", "4243", 0},            // for another one
      {"400000", "", 0},
      {"400000", "x", 0},
      {"", std::nullopt, 0},
      {"0", std::nullopt, 0},
      {"-5", std::nullopt, 0},
      {" 5", std::nullopt, 0},
      {"5s", std::nullopt, 0},
      {"99999999999999999999", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec.value_or("(unset)") + " / " + c.pid.value_or("(unset)"));
    auto lookup = [&c](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "WATCHDOG_USEC") return c.usec;
      if (std::string(name) == "WATCHDOG_PID") return c.pid;
      return std::nullopt;
    };
    EXPECT_EQ(WatchdogInterval(lookup, 4242).count(), c.expected);
  }
}

TEST(UnitFile, ContentAndPathQuoting) {
  EXPECT_EQ(UnitFileText("/opt/quelor/bin/quelor-service"), kExpectedUnit);

  struct Case {
    const char* path;
    const char* exec_start;
  };
  // Expected strings are C++ literals over unit-file escapes: the path /a"b must come out as /a\"b
  // between the quotes. In the last row the line feed becomes the four characters \x0a, which
  // keeps the whole path on the ExecStart line.
  const Case cases[] = {
      {"/a b/q", "ExecStart=\"/a b/q\"\n"},
      {"/a\"b", "ExecStart=\"/a\\\"b\"\n"},
      {"/a\\b", "ExecStart=\"/a\\\\b\"\n"},
      {"/100%/q", "ExecStart=\"/100%%/q\"\n"},   // specifiers
      {"/$HOME/q", "ExecStart=\"/$$HOME/q\"\n"},  // variables
      {"/a\nUser=nobody", "ExecStart=\"/a\\x0aUser=nobody\"\n"},
  };
  for (const Case& c : cases) {
    std::string text = UnitFileText(c.path);
    EXPECT_NE(text.find(c.exec_start), std::string::npos) << c.path << "\n" << text;
    EXPECT_EQ(text.find("User=nobody\n"), std::string::npos) << c.path;
  }
}

// Records systemctl calls instead of running them; systemd counts as
// running.
class RecordingControl : public SystemdServiceControl {
 public:
  using SystemdServiceControl::SystemdServiceControl;
  std::vector<std::string> calls;
  // Compared with the whole joined call, so "enable" alone would not match "enable
  // QuelorService.service".
  std::string fail_on;  // the call that fails
  bool unit_present_at_disable = false;

 protected:
  bool RunSystemctl(const std::vector<std::string>& args) override {
    std::string call;
    for (const auto& a : args) call += (call.empty() ? "" : " ") + a;
    calls.push_back(call);
    if (args[0] == "disable") unit_present_at_disable = Exists(UnitPath());
    if (call == fail_on) {
      // Install must still report this code after its cleanup, which removes the unit and calls
      // daemon-reload again.
      SetLastError(win32::kInternalError);
      return false;
    }
    return true;
  }
  bool SystemdRunning() override { return true; }
};

TEST(ServiceControl, InstallAndUninstallWithoutSystemd) {
  TempDir dir;
  SystemdOptions options;
  options.unit_dir = dir.path();
  options.systemd_marker = dir / "marker";  // missing: systemd is not running
  // Running this path would fail as the absent one does in RunsSystemctlWithoutAShell, so a
  // successful Install means systemctl was not needed.
  options.systemctl = dir / "no-such-systemctl";
  SystemdServiceControl control(options);
  const std::string unit = dir / "QuelorService.service";

  ASSERT_TRUE(control.Install("/opt/quelor/bin/quelor-service"));
  EXPECT_EQ(ReadText(unit), kExpectedUnit);
  struct stat st;
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  SetLastError(0);
  EXPECT_FALSE(control.Install("/other"));
  EXPECT_EQ(GetLastError(), win32::kServiceExists);
  EXPECT_EQ(ReadText(unit), kExpectedUnit);  // left as it was

  EXPECT_TRUE(control.Uninstall());
  EXPECT_FALSE(Exists(unit));
  SetLastError(0);
  EXPECT_FALSE(control.Uninstall());
  EXPECT_EQ(GetLastError(), win32::kServiceDoesNotExist);

  SystemdOptions missing = options;
  missing.unit_dir = dir / "missing-dir";
  SystemdServiceControl nowhere(missing);
  EXPECT_FALSE(nowhere.Install("/x"));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
}

TEST(ServiceControl, AsksSystemctlWhileSystemdRuns) {
  TempDir dir;
  SystemdOptions options;
  options.unit_dir = dir.path();
  RecordingControl control(options);
  ASSERT_TRUE(control.Install("/opt/quelor/bin/quelor-service"));
  // Order matters: systemd has to load the new unit before enabling it. Uninstall goes the other
  // way, since disable reads the unit's [Install] section and the reload afterwards makes systemd
  // drop the removed file.
  EXPECT_EQ(control.calls, (std::vector<std::string>{"daemon-reload", "enable QuelorService.service"}));
  control.calls.clear();
  ASSERT_TRUE(control.Uninstall());
  EXPECT_EQ(control.calls, (std::vector<std::string>{"disable QuelorService.service", "daemon-reload"}));
  EXPECT_TRUE(control.unit_present_at_disable);
  EXPECT_FALSE(Exists(control.UnitPath()));
}

TEST(ServiceControl, FailedSystemctlLeavesNothingChanged) {
  TempDir dir;
  SystemdOptions options;
  options.unit_dir = dir.path();
  RecordingControl control(options);
  control.fail_on = "enable QuelorService.service";
  SetLastError(0);
  EXPECT_FALSE(control.Install("/q"));
  EXPECT_EQ(GetLastError(), win32::kInternalError);
  EXPECT_FALSE(Exists(control.UnitPath()));
  EXPECT_EQ(control.calls.back(), "daemon-reload");  // forgets the removed unit

  control.fail_on = "";
  // Succeeds only if the failed attempt left no unit behind, as an existing one is refused.
  ASSERT_TRUE(control.Install("/q"));
  control.fail_on = "disable QuelorService.service";
  EXPECT_FALSE(control.Uninstall());
  EXPECT_TRUE(Exists(control.UnitPath()));
}

// The real systemctl runner, pointed at a script that logs its arguments.
class ScriptControl : public SystemdServiceControl {
 public:
  using SystemdServiceControl::SystemdServiceControl;
  bool Run(const std::vector<std::string>& args) { return RunSystemctl(args); }
};

TEST(ServiceControl, RunsSystemctlWithoutAShell) {
  TempDir dir;
  const std::string script = dir / "systemctl";
  {
    std::ofstream out(script);
    // Each argument is logged in its own brackets, then a line end. A shell in between would split
    // "a b;$(x)" and run the substitution; passed on directly it is logged as [a b;$(x)].
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" << (dir / "calls")
        << "'; done\necho >> '" << (dir / "calls") << "'\n[ \"$1\" = fail ] && exit 3\nexit 0\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  SystemdOptions options;
  options.unit_dir = dir.path();
  options.systemctl = script;
  ScriptControl control(options);
  EXPECT_TRUE(control.Run({"enable", "a b;$(x)"}));
  SetLastError(0);
  EXPECT_FALSE(control.Run({"fail"}));
  EXPECT_EQ(GetLastError(), win32::kInternalError);
  EXPECT_EQ(ReadText(dir / "calls"), "[enable][a b;$(x)]\n[fail]\n");

  options.systemctl = dir / "absent";
  ScriptControl absent(options);
  // A program that cannot be started gives a different code from one that exits non-zero.
  EXPECT_FALSE(absent.Run({"daemon-reload"}));
  EXPECT_EQ(GetLastError(), win32::kFileNotFound);
}


TEST(ServiceControl, NotifySendsOneDatagram) {
  TempDir dir;
  // One socket is a file; the other, with the leading @, is in Linux's abstract namespace and
  // leaves no file. The process id keeps parallel runs apart there.
  const std::string names[] = {dir / "notify.sock", "@quelor-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    quelor::testing::NotifyListener listener(name, std::chrono::seconds(5));
    ASSERT_TRUE(listener.bound()) << name;
    SystemdOptions options;
    options.notify_socket = name;
    SystemdServiceControl control(options);
    EXPECT_TRUE(control.Notify("READY=1\nSTATUS=running")) << name;
    EXPECT_EQ(listener.Receive(), "READY=1\nSTATUS=running") << name;
  }

  SystemdOptions none;
  EXPECT_TRUE(SystemdServiceControl(none).Notify("READY=1"));  // nobody asked

  SystemdOptions relative;
  relative.notify_socket = "notify.sock";
  SetLastError(0);
  // Neither an absolute path nor an @ name, so it is rejected as a parameter error.
  EXPECT_FALSE(SystemdServiceControl(relative).Notify("READY=1"));
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);

  SystemdOptions gone;
  gone.notify_socket = dir / "nobody.sock";
  EXPECT_FALSE(SystemdServiceControl(gone).Notify("READY=1"));
}

}  // namespace
}  // namespace quelor::platform
