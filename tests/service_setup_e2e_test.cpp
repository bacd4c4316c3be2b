// The real quelor-service telling its operator what is wrong with its setup,
// trusting exactly the roots it is told to, and reporting reloads to
// "quelor-service --reload" and the service manager.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/quelor_client.h"
#include "support/file_bytes.h"
#include "support/made_pki.h"
#include "support/notify_listener.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quelor::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPki = QUELOR_TESTDATA_DIR "/pki/";
const std::string kPkiRev = QUELOR_TESTDATA_DIR "/pki-rev/";

bool WaitFor(const std::function<std::string()>& text, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

ProgramResult RequestReload(pid_t pid, const std::vector<std::pair<std::string, std::string>>& env,
                            std::vector<std::string> unset = {}) {
  ProcessOptions options;
  options.path = ServiceExecutablePath();
  options.args = {"--reload", std::to_string(pid)};
  options.env = env;
  options.unset_env.insert(options.unset_env.end(), unset.begin(), unset.end());
  return RunProgram(options, 20000ms);
}

// Start and reload each say what keeps the service from working: a report
// directory where nothing can be written, a trust file that is missing or
// empty, a store file that does not exist (once, and never called
// reloaded), and no trusted root at all (a warning); the start line counts
// the roots.
TEST(ServiceSetup, StartAndReloadSayWhatIsWrong) {
  TempDir dir;
  WriteFileBytes(dir / "plain", "x");
  WriteFileBytes(dir / "empty.pem", "");
  struct Case {
    const char* what;
    std::string trust_file;
    std::string trust_line;
  };
  const Case cases[] = {
      {"missing trust file", dir / "missing.pem",
       "QuelorService: The trusted roots file " + (dir / "missing.pem") + " does not exist\n"},
      {"empty trust file", dir / "empty.pem",
       "QuelorService: The trusted roots file " + (dir / "empty.pem") + " holds no certificate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceOptions options;
    options.env = {{"QUELOR_REPORT_DIR", dir / "plain/reports"},
                   {"QUELOR_TRUSTED_ROOTS_FILE", c.trust_file},
                   {"QUELOR_REVOCATION_STORE", dir / "no-store.sto"}};
    ServiceProcess service(options);
    ASSERT_TRUE(service.Start()) << service.error();
    auto out = [&service] { return service.StdoutText(); };
    ASSERT_TRUE(WaitFor(out, "Listening on")) << out();
    const std::string report_line = "QuelorService: The report directory " + (dir / "plain/reports") +
                                    " cannot be written (The system cannot find the path specified): no report of a "
                                    "failed verification can be made\n";
    const std::string warning = "QuelorService: No trusted root is loaded (file " + c.trust_file +
                                ", directory (none)): every signature's certificate chain fails as untrusted\n";
    EXPECT_EQ(service.StderrText(), report_line + c.trust_line + warning);
    const std::string store_line = "QuelorService: The revocation store file " + (dir / "no-store.sto") +
                                   " does not exist: revocation is checked without it\n";
    EXPECT_EQ(out(), store_line + "QuelorService: Listening on 0.0.0.0:" + std::to_string(service.port()) +
                         "; reports: " + (dir / "plain/reports") + "; trusted roots: 0 (file " + c.trust_file +
                         ", directory (none)); metrics: off\n");

    ASSERT_TRUE(service.Signal(SIGHUP));
    ASSERT_TRUE(WaitFor(out, "Reloaded")) << out();
    EXPECT_EQ(service.StderrText(), report_line + c.trust_line + warning + report_line + c.trust_line + warning);
    const std::string all = out();
    EXPECT_TRUE(all.ends_with("QuelorService: Reloaded the trusted roots (file " + c.trust_file +
                              ", directory (none); 0 roots); the revocation store file " + (dir / "no-store.sto") +
                              " does not exist\n"))
        << all;
    EXPECT_EQ(Count(all, "no-store.sto"), 2u) << all;  // once at start, once in the reload's line
    EXPECT_EQ(Count(all, "revocation store " + (dir / "no-store.sto")), 0u) << "called reloaded: " << all;
    ASSERT_TRUE(service.Stop());
    ASSERT_TRUE(service.Wait(10000ms));
  }
}

// A directory of hashed names holding the root of the PEM text.
std::string HashedDir(const TempDir& dir, const std::string& name, const std::string& pem) {
  const std::string path = dir / name;
  fs::create_directory(path);
  WriteFileBytes(path + "/" + madepki::HashedName(madepki::CertFromPem(pem).get()), pem);
  return path;
}

// The reply to a verification that chains to the fixture PKI's root, whose
// revocation the store file answers: "OK" when that root is trusted.
std::string VerifyFixtureMessage(uint16_t port) {
  client::Options options;
  options.port = port;
  options.read_timeout = 20000ms;
  client::Client client(options);
  return client.Verify(ReadFileBytes(kPki + "content.txt"), ReadFileBytes(kPki + "msg-sha1cert.b64"), "3240601").raw;
}

// QUELOR_TRUSTED_ROOTS_FILE or _DIR set: exactly that is trusted; a root that
// only SSL_CERT_FILE, SSL_CERT_DIR or OpenSSL's defaults name is not. Without
// them, SSL_CERT_FILE and SSL_CERT_DIR are taken as before.
TEST(ServiceSetup, ExplicitTrustedRootsAreTheOnlyOnes) {
  TempDir dir;
  const std::string fixture_root = ReadFileBytes(kPki + "root.pem");
  const std::string other_root = ReadFileBytes(kPkiRev + "root.pem");
  const std::string fixture_dir = HashedDir(dir, "fixture", fixture_root);
  const std::string other_dir = HashedDir(dir, "other", other_root);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string trust;  // as the start line names it
    bool trusted;       // whether the fixture's root is
  };
  const Case cases[] = {
      {"the file alone", {{"QUELOR_TRUSTED_ROOTS_FILE", kPki + "root.pem"}, {"SSL_CERT_DIR", other_dir}},
       "1 (file " + kPki + "root.pem, directory (none))", true},
      {"a file without the root, the root in SSL_CERT_DIR",
       {{"QUELOR_TRUSTED_ROOTS_FILE", kPkiRev + "root.pem"}, {"SSL_CERT_DIR", fixture_dir}},
       "1 (file " + kPkiRev + "root.pem, directory (none))", false},
      {"a directory without the root, the root in SSL_CERT_FILE",
       {{"QUELOR_TRUSTED_ROOTS_DIR", other_dir}, {"SSL_CERT_FILE", kPki + "root.pem"}},
       "1 (file (none), directory " + other_dir + ")", false},
      {"SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL takes them",
       {{"SSL_CERT_FILE", kPkiRev + "root.pem"}, {"SSL_CERT_DIR", fixture_dir}},
       "2 (file " + kPkiRev + "root.pem, directory " + fixture_dir + ")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceOptions options;
    options.env = c.env;
    options.env.emplace_back("QUELOR_REPORT_DIR", dir / "reports");
    options.env.emplace_back("QUELOR_REVOCATION_STORE", kPki + "store-weak.pem");
    ServiceProcess service(options);
    ASSERT_TRUE(service.Start()) << service.error();
    auto out = [&service] { return service.StdoutText(); };
    ASSERT_TRUE(WaitFor(out, "Listening on")) << out();
    EXPECT_NE(out().find("; trusted roots: " + c.trust + "; metrics: off\n"), std::string::npos) << out();
    const std::string reply = VerifyFixtureMessage(service.port());
    EXPECT_EQ(reply == "OK", c.trusted) << reply;
    ASSERT_TRUE(service.Stop());
    ASSERT_TRUE(service.Wait(10000ms));
  }
}

// Under a service manager with a runtime directory, --reload PID ends with
// the reload's outcome: 0 when it took the new trust, 1 with the reason when
// it kept the old one, which is then the service's STATUS until a reload
// succeeds. Without a runtime directory it only signals.
TEST(ServiceSetup, ReloadRequestEndsWithTheOutcome) {
  TempDir dir;
  const std::string roots = dir / "roots.pem";
  WriteFileBytes(roots, ReadFileBytes(kPki + "root.pem"));
  const std::string runtime = dir / "run";
  fs::create_directory(runtime);
  NotifyListener notify(dir / "notify");
  ASSERT_TRUE(notify.bound());
  const uint16_t port = FreePort();
  ProcessOptions options;
  options.path = ServiceExecutablePath();
  options.env = {{"NOTIFY_SOCKET", dir / "notify"},
                 {"RUNTIME_DIRECTORY", runtime},
                 {"QUELOR_PORT", std::to_string(port)},
                 {"QUELOR_REVOCATION_CACHE_DIR", ""},
                 {"QUELOR_METRICS_ADDRESS", ""},
                 {"QUELOR_REPORT_DIR", dir / "reports"},
                 {"QUELOR_TRUSTED_ROOTS_FILE", roots}};
  options.unset_env = {"INVOCATION_ID", "WATCHDOG_PID", "WATCHDOG_USEC"};
  ChildProcess service;
  ASSERT_TRUE(service.Start(options)) << service.error();
  EXPECT_EQ(notify.Receive(), "STATUS=start pending");
  EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=running");
  const std::vector<std::pair<std::string, std::string>> env = {{"RUNTIME_DIRECTORY", runtime}};

  ProgramResult good = RequestReload(service.pid(), env);
  EXPECT_EQ(good.status.ToString(), "exit 0") << good.err;
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(notify.Receive().rfind("RELOADING=1\n", 0), 0u);
  EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=running");

  WriteFileBytes(roots, "not a certificate\n");
  const std::string reason = "the trusted roots file " + roots +
                             " does not parse; the trusted roots and revocation answers in use are kept";
  ProgramResult broken = RequestReload(service.pid(), env);
  EXPECT_EQ(broken.status.ToString(), "exit 1");
  EXPECT_EQ(broken.err, "quelor-service: Reload failed: " + reason + "\n");
  EXPECT_EQ(notify.Receive().rfind("RELOADING=1\n", 0), 0u);
  EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=Reload failed: " + reason);
  // The old trust still serves.
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.ReadLine(), "230 Welcome to the Quelor Verify Server");
  client.Close();

  WriteFileBytes(roots, ReadFileBytes(kPki + "root.pem"));
  ProgramResult again = RequestReload(service.pid(), env);
  EXPECT_EQ(again.status.ToString(), "exit 0") << again.err;
  EXPECT_EQ(notify.Receive().rfind("RELOADING=1\n", 0), 0u);
  EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=running");

  ProgramResult signal_only = RequestReload(service.pid(), {}, {"RUNTIME_DIRECTORY"});
  EXPECT_EQ(signal_only.status.ToString(), "exit 0");
  EXPECT_NE(signal_only.out.find("without a runtime directory (RUNTIME_DIRECTORY)"), std::string::npos)
      << signal_only.out;
  EXPECT_EQ(notify.Receive().rfind("RELOADING=1\n", 0), 0u);
  EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=running");

  ProgramResult no_pid = RequestReload(0, env);
  EXPECT_EQ(no_pid.status.ToString(), "exit 1");
  EXPECT_EQ(no_pid.err, "quelor-service: --reload needs the process id of the running service\n");

  ASSERT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=stop pending");
  auto status = service.Wait(10000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ToString(), "exit 0");
}

}  // namespace
}  // namespace quelor::testing
