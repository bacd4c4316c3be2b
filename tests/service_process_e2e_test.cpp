// The real quelor-service executable, driven from outside: greeting, start
// failure, stop, registration and the ways it can be started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/notify_listener.h"
#include "support/temp_dir.h"
#include "support/service_process.h"

namespace quelor::testing {
namespace {

using namespace std::chrono_literals;

// Runs the service as a child process and checks only what shows from outside: socket replies,
// exit status, both output streams, the unit file and the notify messages. Runs that should end by
// themselves go through RunService, which hands back the status and output together. Long-lived
// runs are started, observed through clients or a notify listener, signalled, and then waited for.
// Their error output is compared only after the wait has returned a status, so a line written
// during shutdown counts as well. The bound below limits how long a stop may take before a test
// reports the service as still running.
constexpr auto kStopBound = 10000ms;

// A file that cannot be opened gives an empty string instead of an error, so a missing file shows
// up as a failed comparison in the caller. Binary mode keeps every byte as stored, which the
// checksum below needs.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// CRC-32/ISO-HDLC of a whole file, bit by bit, as eight upper-case digits.
std::string FileCrcText(const std::string& path) {
  // The register starts with all bits set and is inverted when printed, so an empty or unreadable
  // file comes out as 00000000.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : ReadText(path)) {
    crc ^= b;
    // The polynomial is in reflected form, hence the right shift and the test of the lowest bit.
    // Subtracting that bit from 0u gives a mask without a branch: a 1 becomes 0xFFFFFFFF and
    // applies the polynomial, a 0 becomes 0 and leaves just the shift.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // Eight digits and the terminating null. The zero padding in the format keeps leading zeros, so
  // the text has a fixed width.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", ~crc);
  return text;
}


// For runs that are expected to end without a signal. The caller's variables go in first and the
// fixed ones are appended after them, so a test that needs its own value for one of those must not
// rely on this helper.
ProgramResult RunService(const std::vector<std::string>& args,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessOptions options;
  options.path = ServiceExecutablePath();
  options.args = args;
  options.env = std::move(env);
  // None of the host's directories or its metrics port.
  options.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", "");
  options.env.emplace_back("QUELOR_METRICS_ADDRESS", "");
  return RunProgram(options);
}

TEST(ServiceProcess, GreetsWithTheChecksumOfItsExecutable) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.error();
  TestClient client;
  ASSERT_TRUE(client.Connect(service.port()));
  EXPECT_EQ(client.ReadRawLine(), "230 Welcome to the Quelor Verify Server\r\n");
  // The expected checksum is computed here from the file on disk, so the greeting has to match the
  // very executable that was started. The raw read keeps the line ending, which pins down the CR
  // LF as well.
  EXPECT_EQ(client.ReadRawLine(), "230 Server CRC: " + FileCrcText(ServiceExecutablePath()) + "\r\n");

  ASSERT_TRUE(service.Stop(SIGTERM));
  auto status = service.Wait(kStopBound);
  // The status must be present before it is dereferenced below, so a service that outlives the
  // bound ends the test here.
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->ToString(), "exit 0");
  EXPECT_EQ(service.StderrText(), "");
}

TEST(ServiceProcess, StopClosesWaitingClientsAndEnds) {
  // Each signal gets a fresh process, because the one before has already exited.
  for (int sig : {SIGTERM, SIGINT}) {
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.error();
    TestClient first, second;
    ASSERT_TRUE(first.Connect(service.port()));
    ASSERT_TRUE(second.Connect(service.port()));
    // Both greeting lines are consumed first; otherwise the read after NOOP would return a
    // greeting line instead of the reply. The first client then stays idle while the second has
    // completed a command, so the stop is tried on both kinds of connection.
    for (TestClient* c : {&first, &second}) {
      ASSERT_TRUE(c->ReadLine());
      ASSERT_TRUE(c->ReadLine());
    }
    ASSERT_TRUE(second.Send("NOOP\r\n"));
    EXPECT_EQ(second.ReadLine(), "220 NOOP");

    ASSERT_TRUE(service.Signal(sig));
    EXPECT_TRUE(first.WaitClosed(kStopBound)) << "signal " << sig;
    EXPECT_TRUE(second.WaitClosed(kStopBound)) << "signal " << sig;
    auto status = service.Wait(kStopBound);
    ASSERT_TRUE(status) << "still running after signal " << sig;
    EXPECT_EQ(status->ToString(), "exit 0") << "signal " << sig;
    EXPECT_EQ(service.StderrText(), "") << "signal " << sig;
    TestClient late;
    // With the process gone nothing may listen on the port any more. The short limit keeps this
    // expected failure from slowing the test.
    EXPECT_FALSE(late.Connect(service.port(), 500ms));
  }
}

TEST(ServiceProcess, RestartsOnItsPortRightAfterClosingConnections) {
  // Connections the service closed itself (QUIT, stop) linger in TIME_WAIT on
  // its side; a restarted service must still get its port at once.
  ServiceProcess first;
  ASSERT_TRUE(first.Start()) << first.error();
  TestClient quitter, waiter;
  ASSERT_TRUE(quitter.Connect(first.port()));
  ASSERT_TRUE(waiter.Connect(first.port()));
  // QUIT makes the service close this connection while it is still running, whereas the waiter's
  // is closed by the stop. Both have to be closed before the restart for the port to be in the
  // state the test is about.
  ASSERT_TRUE(quitter.Send("QUIT\r\n"));
  EXPECT_TRUE(quitter.WaitClosed(kStopBound));
  ASSERT_TRUE(first.Stop(SIGTERM));
  EXPECT_TRUE(waiter.WaitClosed(kStopBound));
  auto status = first.Wait(kStopBound);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ToString(), "exit 0");

  ServiceOptions options;
  // The second service must take the port the first one had; a newly chosen port would prove
  // nothing.
  options.port = first.port();
  ServiceProcess second(options);
  ASSERT_TRUE(second.Start()) << second.error();
  TestClient client;
  ASSERT_TRUE(client.Connect(second.port()));
  EXPECT_EQ(client.ReadLine(), "230 Welcome to the Quelor Verify Server");
}

TEST(ServiceProcess, PortInUseFailsTheStart) {
  // Keeps the port occupied until the end of the test, so the service cannot obtain it at any
  // moment of its start.
  PortHolder held;
  ASSERT_NE(held.port(), 0);
  ServiceOptions options;
  options.port = held.port();
  // This service never gets as far as accepting, so there is nothing to wait for. Start() is
  // expected to succeed, and the failure to bind shows in the exit status and the error text.
  options.wait_until_accepting = false;
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();
  auto status = service.Wait(kStopBound);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->ToString(), "exit 1");
  EXPECT_EQ(service.StderrText(),
            "QuelorService: Service failed on start: Could not bind socket. Address and port are already in use.\n");
}

TEST(ServiceProcess, WithoutSwitchOutsideSystemdNothingRuns) {
  TempDir units;
  // A bare word and SILENT alone are no install switches either.
  const std::vector<std::vector<std::string>> cases = {{}, {"INSTALL"}, {"/SILENT"}, {"console"}};
  for (const auto& args : cases) {
    std::string shown = args.empty() ? "(none)" : args[0];
    // The port is free and the unit directory is a temporary one, so a case that wrongly ran or
    // installed something would not hit an occupied port or the host's own units.
    ProgramResult r = RunService(args, {{"QUELOR_PORT", std::to_string(FreePort())}, {"QUELOR_UNIT_DIR", units.path()}});
    EXPECT_FALSE(r.timed_out) << shown;
    EXPECT_EQ(r.status.ToString(), "exit 1") << shown;
    EXPECT_EQ(r.err, "quelor-service: The service process could not connect to the service controller\n") << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_TRUE(std::filesystem::is_empty(units.path())) << shown;
  }
}

TEST(ServiceProcess, BadSettingIsReportedAtStart) {
  // Two numbers on either side of the valid port range 1 to 65535, and one value that is no
  // number.
  for (const char* value : {"0", "70000", "port"}) {
    ProgramResult r = RunService({"/CONSOLE"}, {{"QUELOR_PORT", value}});
    EXPECT_EQ(r.status.ToString(), "exit 1") << value;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open except that it must name the variable.
    EXPECT_EQ(r.err.rfind("quelor-service: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("QUELOR_PORT"), std::string::npos) << r.err;
  }
  // A date separator no date could hold: refused at start with one line
  // naming it, before anything listens.
  for (const char* value : {"", " ", "   "}) {
    ProgramResult r =
        RunService({"/CONSOLE"}, {{"QUELOR_PORT", std::to_string(FreePort())}, {"QUELOR_DATE_SEPARATOR", value}});
    EXPECT_EQ(r.status.ToString(), "exit 1") << "'" << value << "'";
    EXPECT_EQ(r.err, std::string("quelor-service: QUELOR_DATE_SEPARATOR: '") + value +
                         "' is not a date separator (it is empty or begins with a blank)\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ServiceProcess, InstallAndUninstall) {
  struct stat st;
  if (::stat("/run/systemd/system", &st) == 0) {
    GTEST_SKIP() << "systemd runs here: registration would reach the real system";
  }
  TempDir units;
  const std::string unit = units / "QuelorService.service";
  const std::vector<std::pair<std::string, std::string>> env = {{"QUELOR_UNIT_DIR", units.path()}};
  char real[PATH_MAX];
  // The unit file has to hold the resolved absolute path, so the expectation is built from the
  // same resolution and not from the path used to launch the program. The buffer must have
  // PATH_MAX bytes because realpath is given no size.
  ASSERT_NE(::realpath(ServiceExecutablePath().c_str(), real), nullptr);
  const std::string expected_unit = std::string(
                                        "[Unit]\n"
                                        "Description=Quelor_Verify_Service\n"
                                        "\n"
                                        "[Service]\n"
                                        "Type=notify\n"
                                        "NotifyAccess=main\n"
                                        "ExecStart=\"") +
                                    real +
                                    "\"\n"
                                    "ExecReload=\"" +
                                    real +
                                    "\" --reload $MAINPID\n"
                                    "RuntimeDirectory=QuelorService\n"
                                    "WatchdogSec=30\n"
                                    "User=root\n"
                                    "TimeoutStopSec=30\n"
                                    "LimitNOFILE=65536\n"
                                    "\n"
                                    "[Install]\n"
                                    "WantedBy=multi-user.target\n";
  const std::string exists_error =
      "Service \"Quelor_Verify_Service\" failed to install with error: "
      "\"System Error.  Code: 1073.\r\nThe specified service already exists\"\n";
  const std::string missing_error =
      "Service \"Quelor_Verify_Service\" failed to uninstall with error: "
      "\"System Error.  Code: 1060.\r\nThe specified service does not exist as an installed service\"\n";

  // One invocation with its expected exit code and output, and whether the unit file exists
  // afterwards.
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    bool unit_after;
  };
  // The order matters, since each step starts from the unit file the previous one left. The first
  // step installs, so the second must fail with the exists error and leave the file in place; the
  // fourth removes it, so the fifth must fail as missing. The last step starts without a unit: had
  // the uninstall been carried out first, it would have reported the missing service, so the plain
  // success shows that the install won.
  const Step steps[] = {
      {.args = {"/INSTALL"}, .code = 0, .out = "Service installed successfully\n", .err = "", .unit_after = true},
      {.args = {"-install"}, .code = 1, .out = "", .err = exists_error, .unit_after = true},
      // Failures are shown all the same.
      {.args = {"/InStAlL", "/SILENT"}, .code = 1, .out = "", .err = exists_error, .unit_after = true},
      {.args = {"/uninstall"}, .code = 0, .out = "Service uninstalled successfully\n", .err = "", .unit_after = false},
      {.args = {"-UNINSTALL"}, .code = 1, .out = "", .err = missing_error, .unit_after = false},
      {.args = {"x", "-Install", "/silent"}, .code = 0, .out = "", .err = "", .unit_after = true},
      {.args = {"/SILENT", "/Uninstall"}, .code = 0, .out = "", .err = "", .unit_after = false},
      // INSTALL first.
      {.args = {"/UNINSTALL", "/INSTALL"}, .code = 0, .out = "Service installed successfully\n", .err = "",
       .unit_after = true},
  };
  for (const Step& step : steps) {
    std::string shown;
    for (const auto& a : step.args) shown += a + " ";
    ProgramResult r = RunService(step.args, env);
    EXPECT_EQ(r.status.ToString(), "exit " + std::to_string(step.code)) << shown;
    EXPECT_EQ(r.out, step.out) << shown;
    EXPECT_EQ(r.err, step.err) << shown;
    EXPECT_EQ(::stat(unit.c_str(), &st) == 0, step.unit_after) << shown;
    if (step.unit_after) {
      // Checked after a refused install too, so a failed step must leave the existing unit
      // unchanged byte for byte.
      EXPECT_EQ(ReadText(unit), expected_unit) << shown;
    }
  }
}


// The options of the service as systemd would start it, on port, with its
// notify socket at notify: no invocation id or watchdog from this process,
// answers in memory only, no metrics; extra variables added.
ProcessOptions UnderSystemd(const std::string& notify, uint16_t port,
                            std::vector<std::pair<std::string, std::string>> extra = {}) {
  ProcessOptions options;
  // No arguments are set: the environment alone has to make the service run, as the same call
  // outside systemd ends with exit 1.
  options.path = ServiceExecutablePath();
  options.env = {{"NOTIFY_SOCKET", notify},
                 {"QUELOR_PORT", std::to_string(port)},
                 {"QUELOR_REVOCATION_CACHE_DIR", ""},
                 {"QUELOR_METRICS_ADDRESS", ""}};
  for (auto& e : extra) options.env.push_back(std::move(e));
  options.unset_env = {"INVOCATION_ID", "WATCHDOG_PID"};
  return options;
}

TEST(ServiceProcess, UnderSystemdReportsItsStates) {
  TempDir dir;
  // The socket must be bound before the service starts, or its first state message would have
  // nowhere to go.
  NotifyListener notify(dir / "notify");
  ASSERT_TRUE(notify.bound());
  const uint16_t port = FreePort();
  ChildProcess service;
  ASSERT_TRUE(service.Start(UnderSystemd(dir / "notify", port))) << service.error();

  EXPECT_EQ(notify.Receive(), "STATUS=start pending");
  EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=running");
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.ReadLine(), "230 Welcome to the Quelor Verify Server");
  // Without WATCHDOG_USEC no watchdog ping comes before the stop's.
  std::this_thread::sleep_for(300ms);

  ASSERT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=stop pending");
  EXPECT_EQ(notify.Receive(), "STATUS=stopped");
  auto status = service.Wait(kStopBound);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->ToString(), "exit 0");
  EXPECT_TRUE(client.WaitClosed());
  // Under systemd the journal has the entries; nothing goes to stderr.
  EXPECT_EQ(service.StderrText(), "");
}

// Under systemd with a watchdog interval the service pings at half of it;
// SIGHUP is a reload between RELOADING=1 and READY=1, after which it still
// serves and pings.
TEST(ServiceProcess, UnderSystemdReloadsAndPingsTheWatchdog) {
  TempDir dir;
  NotifyListener notify(dir / "notify");
  ASSERT_TRUE(notify.bound());
  const uint16_t port = FreePort();
  ChildProcess service;
  // The interval is in microseconds: 400000 is 400 ms, and half of it gives the 200 ms expected
  // between pings.
  ASSERT_TRUE(service.Start(UnderSystemd(dir / "notify", port, {{"WATCHDOG_USEC", "400000"}}))) << service.error();
  EXPECT_EQ(notify.Receive(), "STATUS=start pending");
  EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=running");

  // The pings, about every 200 ms: three in a row, none sooner than 100 ms
  // after the one before.
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(notify.Receive(), "WATCHDOG=1");
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GE(now - last, 100ms) << "ping " << i;
    last = now;
  }

  // The next assignments other than pings.
  auto next_state = [&notify] {
    for (;;) {
      std::string got = notify.Receive();
      if (got != "WATCHDOG=1") return got;
    }
  };
  ASSERT_TRUE(service.Signal(SIGHUP));
  const std::string reloading = next_state();
  // The time stamp differs on each run, so only the text before and after it is compared.
  EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
  EXPECT_TRUE(reloading.ends_with("\nSTATUS=reloading")) << reloading;
  EXPECT_EQ(next_state(), "READY=1\nSTATUS=running");
  // Read directly and not through the helper, because here the ping itself is the proof that the
  // watchdog is still served after the reload.
  EXPECT_EQ(notify.Receive(), "WATCHDOG=1");
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.ReadLine(), "230 Welcome to the Quelor Verify Server");

  ASSERT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(next_state(), "STOPPING=1\nSTATUS=stop pending");
  EXPECT_EQ(next_state(), "STATUS=stopped");
  auto status = service.Wait(kStopBound);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->ToString(), "exit 0");
  EXPECT_EQ(service.StderrText(), "");
  EXPECT_EQ(service.StdoutText(), "");  // the start and reload lines went to the journal
}

// Under /CONSOLE the service writes one line on standard output once it
// listens: where, its reports, its trust source with how many distinct roots
// it holds, and its metrics address. With nothing wrong in its setup it
// writes nothing else.
TEST(ServiceProcess, ConsoleSaysOnceWhereItListens) {
  TempDir dir;
  const std::string root = ReadText(std::string(QUELOR_TESTDATA_DIR) + "/pki/root.pem");
  {
    // The unnamed streams are destroyed at the end of their statements, so the files are flushed
    // and closed before the service reads them.
    std::ofstream(dir / "roots.pem") << root;
    std::filesystem::create_directory(dir / "certs");
    // The root is now reachable through both the file and the directory, yet the expected line
    // counts 1, so duplicates across the two sources must be merged.
    std::ofstream(dir / "certs/00000000.0") << root;  // the same root again
    std::ofstream(dir / "store.sto") << "";
  }
  ServiceOptions options;
  options.env = {{"QUELOR_REPORT_DIR", dir / "reports"},
                 {"QUELOR_REVOCATION_STORE", dir / "store.sto"},
                 {"SSL_CERT_FILE", dir / "roots.pem"},
                 {"SSL_CERT_DIR", dir / "certs"}};
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();
  const std::string expected = "QuelorService: Listening on 0.0.0.0:" + std::to_string(service.port()) +
                               "; reports: " + (dir / "reports") + "; trusted roots: 1 (file " + (dir / "roots.pem") +
                               ", directory " + (dir / "certs") + "); metrics: off\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The line may reach the captured output a little after the start returns, so it is polled for
  // up to 10 s. A timeout only ends the loop; the comparison below then fails and shows the empty
  // text.
  while (service.StdoutText().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(service.Stop());
  auto status = service.Wait(kStopBound);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ToString(), "exit 0");
  // Compared as a whole after the exit, so a second line written at any time, even during the
  // stop, fails the test.
  EXPECT_EQ(service.StdoutText(), expected);
  EXPECT_EQ(service.StderrText(), "");
}

}  // namespace
}  // namespace quelor::testing
