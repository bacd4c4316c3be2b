#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/revocation/network_cancel.h"
#include "platform/os/service_control.h"
#include "platform/os/settings.h"
#include "platform/os/tcp_server.h"
#include "platform/os/testing/capturing_event_log.h"
#include "service/quelor_service.h"
#include "support/chain_fixtures.h"
#include "support/file_bytes.h"
#include "support/made_pki.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quelor::service {
namespace {

using Entry = platform::testing::CapturingEventLog::Entry;

// Notifications in the order they were sent.
class RecordingControl : public platform::ServiceControl {
 public:
  bool Install(const std::string&) override { return false; }
  bool Uninstall() override { return false; }
  bool Notify(const std::string& assignments) override {
    sent.push_back(assignments);
    return true;
  }
  std::vector<std::string> sent;
};

// Fails the first `failures` deactivations as a connection thread that
// ignores the close would.
class StubbornServer : public platform::ForwardingTcpServer {
 public:
  StubbornServer(platform::TcpServer* target, int failures) : ForwardingTcpServer(target), failures_(failures) {}
  void Deactivate() override {
    if (failures_ > 0) {
      --failures_;
      throw platform::TcpServerError(platform::kTerminateThreadTimeoutText);
    }
    target()->Deactivate();
  }

 private:
  int failures_;
};

// Records, at each deactivation, whether the sessions' network canceller was
// already cancelled then.
class CancelWatchingServer : public platform::ForwardingTcpServer {
 public:
  using ForwardingTcpServer::ForwardingTcpServer;
  void Deactivate() override {
    const platform::NetworkCanceller* canceller = context->network_canceller;
    cancelled_first.push_back(canceller != nullptr && canceller->cancelled());
    target()->Deactivate();
  }
  const protocol::SessionContext* context = nullptr;
  std::vector<bool> cancelled_first;
};

// A listener whose heartbeat can be made to stand still, as a stuck one's
// would.
class FreezingServer : public platform::ForwardingTcpServer {
 public:
  using ForwardingTcpServer::ForwardingTcpServer;
  uint64_t ListenerHeartbeat() const override {
    if (frozen) return frozen_at;
    return frozen_at = target()->ListenerHeartbeat();
  }
  std::atomic<bool> frozen{false};
  mutable std::atomic<uint64_t> frozen_at{0};
};

// Notifications, thread-safe, each with the time it was sent.
class TimedControl : public platform::ServiceControl {
 public:
  bool Install(const std::string&) override { return false; }
  bool Uninstall() override { return false; }
  bool Notify(const std::string& assignments) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(assignments);
    return true;
  }
  size_t Count(const std::string& assignments) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(sent_.begin(), sent_.end(), assignments));
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class ServiceObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quelor-exe-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    exe_ = tmpl;
    settings_.port = quelor::testing::FreePort();
    ASSERT_NE(settings_.port, 0);
    // Tests that want the metrics endpoint give it a free port.
    settings_.metrics_address = "";
    settings_.revocation_cache_dir = "";  // none of the host's directories
    settings_.report_dir = reports_.path();
  }
  void TearDown() override { ::unlink(exe_.c_str()); }

  TQuelorService::Deps Deps(platform::TcpServer* server = nullptr) {
    TQuelorService::Deps deps;
    deps.event_log = &log_;
    deps.settings = &settings_;
    deps.executable = exe_;
    deps.server = server;
    return deps;
  }

  // A service that makes its OpenSSL API of the trusted roots in file and
  // dirs and of the revocation store file, and writes to log; started (null
  // when the start failed).
  std::unique_ptr<TQuelorService> StartedTrusting(const std::string& file, const std::string& dirs,
                                                  const std::string& store, platform::EventLog* log) {
    TQuelorService::Deps deps = Deps();
    deps.event_log = log;
    platform::OpenSslConfig config;
    config.files = platform::DefaultFileSystem();
    config.trust_file = file;
    config.trust_dir = dirs;
    config.revocation_store = store;
    deps.crypto_config = config;
    auto service = std::make_unique<TQuelorService>(deps);
    if (!service->Start()) service.reset();
    return service;
  }

  platform::testing::CapturingEventLog log_;
  quelor::testing::TempDir reports_;
  platform::Settings settings_;
  std::string exe_;
};

// QUELOR_CHAIN_CACHE_ENTRIES sizes both path-validation caches of the API,
// the revocation service's trust gate and the chain engine's, and the
// parsed message certificates.
TEST(OpenSslConfigFromProcess, ChainCacheEntriesSizeThePathCachesAndTheMessageCertificates) {
  for (uint64_t entries : {uint64_t{0}, uint64_t{4096}, uint64_t{17}}) {
    platform::Settings settings;
    settings.chain_cache_entries = entries;
    const platform::OpenSslConfig config = OpenSslConfigFromProcess(settings);
    EXPECT_EQ(config.revocation.trust_cache_capacity, entries);
    EXPECT_EQ(config.chain_cache_capacity, entries);
    EXPECT_EQ(config.message_cert_cache_capacity, entries);
  }
}

TEST_F(ServiceObjectTest, StartComputesTheChecksumAndListensOnThePort) {
  TQuelorService service(Deps());
  bool started = false;
  service.QuelorServiceStart(started);
  EXPECT_TRUE(started);
  EXPECT_EQ(service.session_context().server_checksum, "352441C2");  // the CRC of "abc"
  EXPECT_EQ(service.session_context().settings, &settings_);
  EXPECT_TRUE(service.IdTCPServer1().Active());
  EXPECT_EQ(service.IdTCPServer1().BoundPort(), settings_.port);

  quelor::testing::TestClient client;
  ASSERT_TRUE(client.Connect(settings_.port));
  EXPECT_EQ(client.ReadLine(), "230 Welcome to the Quelor Verify Server");
  EXPECT_EQ(client.ReadLine(), "230 Server CRC: 352441C2");

  bool stopped = false;
  service.QuelorServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(service.IdTCPServer1().Active());
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(log_.entries().empty());
}

// The start bounds the open sessions by what the descriptor limit leaves
// room for (1024 leaves 330); a configured bound above that is lowered with
// one event-log line, and the service starts all the same.
TEST_F(ServiceObjectTest, StartBoundsTheSessionsByTheDescriptorLimit) {
  struct Case {
    uint64_t configured, descriptor_limit, served;
    std::string logged;  // "": nothing
  };
  const Case cases[] = {
      {0, 1024, 330, ""},
      {0, 65536, 21834, ""},
      {100, 1024, 100, ""},
      {330, 1024, 330, ""},
      {331, 1024, 330,
       "QUELOR_MAX_SESSIONS: '331' is more than the descriptor limit 1024 leaves room for; the service serves at "
       "most 330 at once"},
      {100000, 20, 1,
       "QUELOR_MAX_SESSIONS: '100000' is more than the descriptor limit 20 leaves room for; the service serves at "
       "most 1 at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " under " + std::to_string(c.descriptor_limit));
    platform::testing::CapturingEventLog log;
    settings_.max_sessions = c.configured;
    TQuelorService::Deps deps = Deps();
    deps.event_log = &log;
    deps.descriptor_limit = c.descriptor_limit;
    TQuelorService service(deps);
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(service.IdTCPServer1().MaxConnections(), c.served);
    std::vector<Entry> expected;
    if (!c.logged.empty()) expected.push_back({"QuelorService", c.logged});
    EXPECT_EQ(log.entries(), expected);
    EXPECT_TRUE(service.Stop());
  }
}

// The start makes the revocation cache directory's last level; one that
// cannot be made is named in one event-log line, and the service starts all
// the same (keeping answers in memory only).
TEST_F(ServiceObjectTest, StartMakesTheRevocationCacheDirectory) {
  quelor::testing::TempDir parent;
  struct Case {
    std::string dir;
    bool made;
    std::string logged;  // "": nothing
  };
  const Case cases[] = {
      {parent / "cache", true, ""},
      {parent.path(), true, ""},  // already there
      {parent / "missing/cache", false,
       "Cannot create the revocation cache directory " + (parent / "missing/cache") +
           ": revocation answers are kept in memory only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    platform::testing::CapturingEventLog log;
    settings_.revocation_cache_dir = c.dir;
    TQuelorService::Deps deps = Deps();
    deps.event_log = &log;
    TQuelorService service(deps);
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(std::filesystem::is_directory(c.dir), c.made);
    std::vector<Entry> expected;
    if (!c.logged.empty()) expected.push_back({"QuelorService", c.logged});
    EXPECT_EQ(log.entries(), expected);
    EXPECT_TRUE(service.Stop());
  }
}

TEST_F(ServiceObjectTest, HandlerFailuresGoToTheEventLog) {
  {
    quelor::testing::PortHolder held(settings_.port);  // something else holds the port
    ASSERT_EQ(held.port(), settings_.port);
    TQuelorService service(Deps());
    EXPECT_FALSE(service.Start());
    EXPECT_FALSE(service.IdTCPServer1().Active());
  }

  auto real = platform::NewSocketTcpServer();
  StubbornServer stubborn(real.get(), 1);
  TQuelorService service(Deps(&stubborn));
  ASSERT_TRUE(service.Start());
  EXPECT_FALSE(service.Stop());
  EXPECT_TRUE(service.Stop());
  EXPECT_EQ(log_.entries(),
            (std::vector<Entry>{
                {"QuelorService", "Service failed on start: Could not bind socket. Address and port are already in use."},
                {"QuelorService", "Service failed on stop: Terminate Thread Timeout"},
            }));
}

// A failed stop ends the run with status 1 and nothing more told to the
// service manager; the server stays active, which tells the caller that
// connection threads remain.
TEST_F(ServiceObjectTest, RunEndsWithStatusOneWhenTheStopFails) {
  auto real = platform::NewSocketTcpServer();
  StubbornServer stubborn(real.get(), 1);
  TQuelorService service(Deps(&stubborn));
  RecordingControl control;
  int requests = 0;
  EXPECT_EQ(RunService(service, control, [&] {
    ++requests;
    return ServiceRequest::kStop;
  }), 1);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(control.sent, (std::vector<std::string>{
                              "STATUS=start pending",
                              "READY=1\nSTATUS=running",
                              "STOPPING=1\nSTATUS=stop pending",
                          }));
  EXPECT_EQ(log_.entries(),
            (std::vector<Entry>{{"QuelorService", "Service failed on stop: Terminate Thread Timeout"}}));
  EXPECT_TRUE(service.IdTCPServer1().Active());
}

TEST_F(ServiceObjectTest, StopCancelsTheNetworkWaitsBeforeItWaitsForTheSessions) {
  // With a canceller given, and with the one the service makes for its own
  // OpenSSL API: the sessions see it, and a stop cancels it before the
  // deactivation begins to wait.
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "given" : "own");
    auto real = platform::NewSocketTcpServer();
    CancelWatchingServer watching(real.get());
    TQuelorService::Deps deps = Deps(&watching);
    if (given) deps.network_canceller = std::make_shared<platform::NetworkCanceller>();
    TQuelorService service(deps);
    watching.context = &service.session_context();
    ASSERT_TRUE(service.Start());
    const platform::NetworkCanceller* canceller = service.session_context().network_canceller;
    ASSERT_NE(canceller, nullptr);
    if (given) {
      EXPECT_EQ(canceller, deps.network_canceller.get());
    }
    EXPECT_FALSE(canceller->cancelled());
    EXPECT_TRUE(service.Stop());
    EXPECT_EQ(watching.cancelled_first, std::vector<bool>{true});
  }
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ServiceObjectTest, RunEndsWithStatusOneWhenTheStartFails) {
  quelor::testing::PortHolder held(settings_.port);
  ASSERT_EQ(held.port(), settings_.port);
  TQuelorService service(Deps());
  RecordingControl control;
  int requests = 0;
  EXPECT_EQ(RunService(service, control, [&] {
    ++requests;
    return ServiceRequest::kStop;
  }), 1);
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(control.sent, (std::vector<std::string>{"STATUS=start pending", "STATUS=stopped"}));
  ASSERT_EQ(log_.entries().size(), 1u);
  EXPECT_EQ(log_.entries()[0].message,
            "Service failed on start: Could not bind socket. Address and port are already in use.");
}

// A reload makes a new API of the same places when the trust file reads,
// and keeps the one in use, with one event-log line naming the file, when
// it is broken or lost its certificates.
TEST_F(ServiceObjectTest, ReloadTakesANewTrustSetOrKeepsTheOldOne) {
  const std::string root = quelor::testing::ReadFileBytes(chaintest::PkiRev("root.pem"));
  const std::string other = quelor::testing::ReadFileBytes(chaintest::PkiRev("other-root.pem"));
  struct Case {
    const char* what;
    std::string at_start;
    std::optional<std::string> at_reload;  // nothing: the file is removed
    bool reloads;
    std::string problem;  // what the failure line says of the file, or a reload's line
    size_t roots = 0;     // after a reload
  };
  const Case cases[] = {
      {"another root", root, other, true, "", 1},
      {"two roots", root, root + other, true, "", 2},
      {"the same file", root, root, true, "", 1},
      {"empty at start and now", "", "", true, "holds no certificate"},
      {"missing at start and now", "", std::nullopt, true, "does not exist"},
      {"no Base64", root, "-----BEGIN CERTIFICATE-----\n****\n-----END CERTIFICATE-----\n", false,
       "does not parse"},
      {"other text", root, "not a certificate\n", false, "does not parse"},
      {"cut short", root, root.substr(0, root.size() / 2), false, "does not parse"},
      {"emptied", root, "", false, "holds no certificate"},
      {"removed", root, std::nullopt, false, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quelor::testing::TempDir dir;
    const std::string file = dir / "roots.pem";
    if (!c.at_start.empty() || c.at_reload) quelor::testing::WriteFileBytes(file, c.at_start);
    platform::testing::CapturingEventLog log;
    const std::unique_ptr<TQuelorService> started = StartedTrusting(file, "", dir / "store.sto", &log);
    ASSERT_NE(started, nullptr);
    TQuelorService& service = *started;
    const protocol::CryptoSlot* slot = service.session_context().crypto_slot;
    ASSERT_NE(slot, nullptr);
    const std::shared_ptr<platform::CryptoApi> before = slot->Get();
    ASSERT_NE(before, nullptr);
    // What the start wrote: the missing store, the start line, and any
    // problem of the file.
    const size_t start_errors = log.entries().size();
    ASSERT_EQ(log.infos().size(), 2u);
    EXPECT_EQ(log.infos()[0].message,
              "The revocation store file " + (dir / "store.sto") + " does not exist: revocation is checked without it");

    if (c.at_reload) {
      quelor::testing::WriteFileBytes(file, *c.at_reload);
    } else {
      std::remove(file.c_str());
    }
    EXPECT_EQ(service.Reload(), c.reloads);
    const std::shared_ptr<platform::CryptoApi> after = slot->Get();
    ASSERT_NE(after, nullptr);
    const std::vector<Entry> all = log.entries();
    const std::vector<Entry> errors(all.begin() + static_cast<std::ptrdiff_t>(start_errors), all.end());
    if (c.reloads) {
      EXPECT_NE(after, before);
      // A reload that took a file without roots says so again, and warns.
      std::vector<Entry> problems;
      if (!c.problem.empty()) problems.push_back({"QuelorService", "The trusted roots file " + file + " " + c.problem});
      EXPECT_EQ(errors, problems);
      EXPECT_EQ(log.warnings().size(), c.roots == 0 ? 2u : 0u);
      ASSERT_EQ(log.infos().size(), 3u);  // the store's and start's lines, then the reload's
      EXPECT_EQ(log.infos()[2].message, "Reloaded the trusted roots (file " + file + ", directory (none); " +
                                            std::to_string(c.roots) + (c.roots == 1 ? " root" : " roots") +
                                            "); the revocation store file " + (dir / "store.sto") +
                                            " does not exist");
      EXPECT_EQ(service.reload_failure(), "");
    } else {
      EXPECT_EQ(after, before);
      const std::string reason = "the trusted roots file " + file + " " + c.problem +
                                 "; the trusted roots and revocation answers in use are kept";
      EXPECT_EQ(errors, (std::vector<Entry>{{"QuelorService", "Reload failed: " + reason}}));
      EXPECT_EQ(service.reload_failure(), reason);
      EXPECT_EQ(log.infos().size(), 2u);
      EXPECT_TRUE(log.warnings().empty());
    }
    // The slot lets go of the API it replaced: what a verification in flight
    // still holds (here before) keeps it alive. Kept, it is held here twice
    // and by the slot.
    EXPECT_EQ(before.use_count(), c.reloads ? 1 : 3);
    EXPECT_TRUE(service.Stop());
  }
}

// A reload judges each trusted-roots directory (here two, "a:b") as it judges
// the file: one that cannot be read, or whose hashed-name files hold no
// certificate where they held some at the start, keeps the API in use, with
// one event-log line naming that directory.
TEST_F(ServiceObjectTest, ReloadKeepsTheOldTrustWhenADirectoryLostItsRoots) {
  const std::string root = quelor::testing::ReadFileBytes(chaintest::PkiRev("root.pem"));
  const std::string other = quelor::testing::ReadFileBytes(chaintest::PkiRev("other-root.pem"));
  const std::string root_name = madepki::HashedName(madepki::CertFromPem(root).get());
  const std::string other_name = madepki::HashedName(madepki::CertFromPem(other).get());
  using Files = std::map<std::string, std::string>;  // name, bytes
  using Dir = std::optional<Files>;                  // nothing: no directory there
  struct Case {
    const char* what;
    Dir a_at_start, b_at_start, a_at_reload, b_at_reload;
    const char* failing;  // the directory the line names; null: the reload succeeds
    std::string problem;
  };
  const Files a_root = {{root_name, root}};
  const Case cases[] = {
      {"another root", a_root, std::nullopt, Files{{other_name, other}}, std::nullopt, nullptr, ""},
      {"the same roots", a_root, Files{{other_name, other}}, a_root, Files{{other_name, other}}, nullptr, ""},
      {"empty at start and now", Files{}, Files{}, Files{}, Files{}, nullptr, ""},
      {"missing at start and now", std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, ""},
      {"emptied", a_root, std::nullopt, Files{}, std::nullopt, "a", "holds no certificate"},
      {"only a file without a hashed name left", a_root, std::nullopt, Files{{"root.pem", root}}, std::nullopt, "a",
       "holds no certificate"},
      {"removed", a_root, std::nullopt, std::nullopt, std::nullopt, "a", "cannot be read"},
      {"the second emptied", a_root, Files{{other_name, other}}, a_root, Files{}, "b", "holds no certificate"},
  };
  auto put = [](const std::string& path, const Dir& dir) {
    std::filesystem::remove_all(path);
    if (!dir) return;
    std::filesystem::create_directory(path);
    for (const auto& [name, bytes] : *dir) quelor::testing::WriteFileBytes(path + "/" + name, bytes);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quelor::testing::TempDir dir;
    put(dir / "a", c.a_at_start);
    put(dir / "b", c.b_at_start);
    platform::testing::CapturingEventLog log;
    const std::string dirs = (dir / "a") + ":" + (dir / "b");
    quelor::testing::WriteFileBytes(dir / "store.sto", "");
    const std::unique_ptr<TQuelorService> started = StartedTrusting("", dirs, dir / "store.sto", &log);
    ASSERT_NE(started, nullptr);
    TQuelorService& service = *started;
    const protocol::CryptoSlot* slot = service.session_context().crypto_slot;
    ASSERT_NE(slot, nullptr);
    const std::shared_ptr<platform::CryptoApi> before = slot->Get();

    const size_t start_errors = log.entries().size();
    put(dir / "a", c.a_at_reload);
    put(dir / "b", c.b_at_reload);
    EXPECT_EQ(service.Reload(), c.failing == nullptr);
    const std::vector<Entry> all = log.entries();
    const std::vector<Entry> errors(all.begin() + static_cast<std::ptrdiff_t>(start_errors), all.end());
    if (c.failing == nullptr) {
      EXPECT_NE(slot->Get(), before);
      // The directories the reload took are judged as at the start.
      std::vector<Entry> problems;
      for (const auto& [name, now] : {std::pair{"a", c.a_at_reload}, std::pair{"b", c.b_at_reload}}) {
        if (!now) {
          problems.push_back({"QuelorService", "The trusted roots directory " + (dir / name) + " does not exist"});
        } else if (now->empty()) {
          problems.push_back({"QuelorService", "The trusted roots directory " + (dir / name) +
                                                   " holds no certificate under a hashed name (openssl rehash)"});
        }
      }
      EXPECT_EQ(errors, problems);
      ASSERT_EQ(log.infos().size(), 2u);
      EXPECT_EQ(log.infos()[1].message.rfind("Reloaded the trusted roots (file (none), directory " + dirs + "; ", 0),
                0u)
          << log.infos()[1].message;
      EXPECT_TRUE(log.infos()[1].message.ends_with(" and the revocation store " + (dir / "store.sto")))
          << log.infos()[1].message;
    } else {
      EXPECT_EQ(slot->Get(), before);
      EXPECT_EQ(errors, (std::vector<Entry>{{"QuelorService", "Reload failed: the trusted roots directory " +
                                                                  (dir / c.failing) + " " + c.problem +
                                                                  "; the trusted roots and revocation "
                                                                  "answers in use are kept"}}));
      EXPECT_EQ(log.infos().size(), 1u);
    }
    EXPECT_TRUE(service.Stop());
  }
}

// Once it listens, the start writes one information entry that says where:
// the port, the report directory, the trust source and the metrics address.
TEST_F(ServiceObjectTest, StartSaysWhereItListens) {
  const std::string root = quelor::testing::ReadFileBytes(chaintest::PkiRev("root.pem"));
  const std::string other = quelor::testing::ReadFileBytes(chaintest::PkiRev("other-root.pem"));
  const std::string roots = reports_ / "roots.pem";
  // The root twice and another one: two distinct roots.
  quelor::testing::WriteFileBytes(roots, root + root + other);
  TQuelorService::Deps deps = Deps();
  platform::OpenSslConfig config;
  config.files = platform::DefaultFileSystem();
  config.trust_file = roots;
  deps.crypto_config = config;
  TQuelorService service(deps);
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(log_.infos(), (std::vector<Entry>{{"QuelorService", "Listening on 0.0.0.0:" +
                                                                    std::to_string(settings_.port) + "; reports: " +
                                                                    reports_.path() + "; trusted roots: 2 (file " +
                                                                    roots + ", directory (none)); metrics: off"}}));
  EXPECT_TRUE(service.Stop());
  EXPECT_EQ(log_.infos().size(), 1u);
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_TRUE(log_.warnings().empty());
}

// At start and at each reload, one line for each setup problem: a report
// directory where no file can be made, a trust file or directory missing or
// without a certificate, a missing store file (at start only, as an
// information entry), and a warning when no root is trusted at all.
TEST_F(ServiceObjectTest, StartAndReloadSayWhatIsWrongWithTheSetup) {
  const std::string root = quelor::testing::ReadFileBytes(chaintest::PkiRev("root.pem"));
  const std::string nowhere = reports_ / "missing";
  const std::string plain = reports_ / "plain";
  quelor::testing::WriteFileBytes(plain, "x");
  std::filesystem::create_directory(reports_ / "empty-dir");
  struct Case {
    const char* what;
    std::string report_dir, file, dir, store;
    std::vector<std::string> errors;  // each at start and again at the reload
    bool warned;
    std::string store_line;  // at start
    size_t roots;
  };
  const std::string good_file = reports_ / "root.pem";
  quelor::testing::WriteFileBytes(good_file, root);
  quelor::testing::WriteFileBytes(reports_ / "empty.pem", "");
  quelor::testing::WriteFileBytes(reports_ / "store.sto", "");
  const Case cases[] = {
      {"all well", reports_ / "new-reports", good_file, "", reports_ / "store.sto", {}, false, "", 1},
      {"report directory under a file", plain + "/reports", good_file, "", reports_ / "store.sto",
       {"The report directory " + plain + "/reports cannot be written (The system cannot find the path specified): "
        "no report of a failed verification can be made"},
       false, "", 1},
      {"report directory is a file", plain, good_file, "", reports_ / "store.sto",
       {"The report directory " + plain + " cannot be written (The directory name is invalid): no report of a "
        "failed verification can be made"},
       false, "", 1},
      {"trust file missing, directory empty", reports_.path(), nowhere, reports_ / "empty-dir", reports_ / "store.sto",
       {"The trusted roots file " + nowhere + " does not exist",
        "The trusted roots directory " + (reports_ / "empty-dir") +
            " holds no certificate under a hashed name (openssl rehash)"},
       true, "", 0},
      {"trust file empty, directory missing", reports_.path(), reports_ / "empty.pem", nowhere,
       reports_ / "store.sto",
       {"The trusted roots file " + (reports_ / "empty.pem") + " holds no certificate",
        "The trusted roots directory " + nowhere + " does not exist"},
       true, "", 0},
      {"store missing", reports_.path(), good_file, "", nowhere, {}, false,
       "The revocation store file " + nowhere + " does not exist: revocation is checked without it", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::CapturingEventLog log;
    settings_.report_dir = c.report_dir;
    const std::unique_ptr<TQuelorService> started = StartedTrusting(c.file, c.dir, c.store, &log);
    ASSERT_NE(started, nullptr);
    std::vector<Entry> expected;
    for (const std::string& e : c.errors) expected.push_back({"QuelorService", e});
    EXPECT_EQ(log.entries(), expected);
    EXPECT_EQ(log.warnings().size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(log.warnings()[0].message, "No trusted root is loaded (file " + c.file + ", directory " +
                                               (c.dir.empty() ? "(none)" : c.dir) +
                                               "): every signature's certificate chain fails as untrusted");
    }
    std::vector<Entry> infos = log.infos();
    ASSERT_EQ(infos.size(), c.store_line.empty() ? 1u : 2u);
    if (!c.store_line.empty()) {
      EXPECT_EQ(infos[0].message, c.store_line);
    }
    EXPECT_NE(infos.back().message.find("; trusted roots: " + std::to_string(c.roots) + " (file "), std::string::npos)
        << infos.back().message;

    EXPECT_TRUE(started->Reload());
    for (const std::string& e : c.errors) expected.push_back({"QuelorService", e});
    EXPECT_EQ(log.entries(), expected);
    EXPECT_EQ(log.warnings().size(), c.warned ? 2u : 0u);
    infos = log.infos();
    const std::string reloaded = infos.back().message;
    EXPECT_EQ(reloaded.find(" and the revocation store ") != std::string::npos, c.store_line.empty()) << reloaded;
    EXPECT_EQ(reloaded.find("does not exist") != std::string::npos, !c.store_line.empty()) << reloaded;
    EXPECT_TRUE(started->Stop());
    // Nothing of the probe stays in the report directory, and nothing is
    // made at a report directory that was not there.
    EXPECT_FALSE(std::filesystem::exists(reports_ / "new-reports"));
    for (const auto& e : std::filesystem::directory_iterator(reports_.path())) {
      EXPECT_EQ(e.path().filename().string().rfind(".write-probe", 0), std::string::npos) << e.path();
    }
  }
}

// QUELOR_LISTEN_ADDRESS reaches the listener, and the start line names it.
TEST_F(ServiceObjectTest, StartListensOnTheAddressSet) {
  settings_.listen_address = "127.0.0.1";
  TQuelorService service(Deps());
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(service.IdTCPServer1().Address(), "127.0.0.1");
  // The start line is the last information line (a missing store file's comes before it).
  ASSERT_FALSE(log_.infos().empty());
  EXPECT_TRUE(log_.infos().back().message.starts_with("Listening on 127.0.0.1:" + std::to_string(settings_.port) + ";"))
      << log_.infos().back().message;
  quelor::testing::TestClient client;
  EXPECT_TRUE(client.Connect(settings_.port));
  EXPECT_TRUE(service.Stop());
}

// A reload request is told to the service manager around the reload; the
// service keeps serving until the stop.
TEST_F(ServiceObjectTest, RunReloadsBetweenReloadingAndReady) {
  TQuelorService service(Deps());
  RecordingControl control;
  int requests = 0;
  EXPECT_EQ(RunService(service, control,
                       [&] { return ++requests < 3 ? ServiceRequest::kReload : ServiceRequest::kStop; }),
            0);
  ASSERT_EQ(control.sent.size(), 8u);
  EXPECT_EQ(control.sent[0], "STATUS=start pending");
  EXPECT_EQ(control.sent[1], "READY=1\nSTATUS=running");
  const std::regex reloading("RELOADING=1\nMONOTONIC_USEC=[0-9]+\nSTATUS=reloading");
  for (size_t i : {2u, 4u}) {
    EXPECT_TRUE(std::regex_match(control.sent[i], reloading)) << control.sent[i];
    EXPECT_EQ(control.sent[i + 1], "READY=1\nSTATUS=running");
  }
  EXPECT_EQ(control.sent[6], "STOPPING=1\nSTATUS=stop pending");
  EXPECT_EQ(control.sent[7], "STATUS=stopped");
  EXPECT_TRUE(log_.entries().empty());
}

// A reload that keeps the old trust is shown as the service's status, on one
// line, until one succeeds; the status file says each outcome, after the
// READY=1 of its reload.
TEST_F(ServiceObjectTest, RunShowsAFailedReloadInItsStatusAndStatusFile) {
  const std::string root = quelor::testing::ReadFileBytes(chaintest::PkiRev("root.pem"));
  quelor::testing::TempDir dir;
  const std::string file = dir / "roots\nwith a line end.pem";
  quelor::testing::WriteFileBytes(file, root);
  quelor::testing::WriteFileBytes(dir / "store.sto", "");
  TQuelorService::Deps deps = Deps();
  platform::OpenSslConfig config;
  config.files = platform::DefaultFileSystem();
  config.trust_file = file;
  config.revocation_store = dir / "store.sto";
  deps.crypto_config = config;
  TQuelorService service(deps);
  RecordingControl control;
  const std::string status_path = dir / "reload-status";
  std::vector<std::string> status_file;  // as each request finds it
  int requests = 0;
  auto next = [&] {
    status_file.push_back(quelor::testing::ReadFileBytes(status_path));
    ++requests;
    if (requests == 1) quelor::testing::WriteFileBytes(file, "not a certificate\n");
    if (requests == 3) quelor::testing::WriteFileBytes(file, root);
    return requests <= 3 ? ServiceRequest::kReload : ServiceRequest::kStop;
  };
  EXPECT_EQ(RunService(service, control, next, std::chrono::microseconds(0), status_path), 0);
  const std::string reason = "the trusted roots file " + (dir / "roots with a line end.pem") +
                             " does not parse; the trusted roots and revocation answers in use are kept";
  ASSERT_EQ(control.sent.size(), 10u);
  EXPECT_EQ(control.sent[1], "READY=1\nSTATUS=running");
  EXPECT_EQ(control.sent[3], "READY=1\nSTATUS=Reload failed: " + reason);
  EXPECT_EQ(control.sent[5], "READY=1\nSTATUS=Reload failed: " + reason);
  EXPECT_EQ(control.sent[7], "READY=1\nSTATUS=running");
  EXPECT_EQ(status_file, (std::vector<std::string>{"0 ok\n", "1 failed " + reason + "\n",
                                                   "2 failed " + reason + "\n", "3 ok\n"}));
}

// With a watchdog interval the service pings at half of it while the
// listener's heartbeat rises, and not once it stands still.
TEST_F(ServiceObjectTest, WatchdogPingsOnlyWhileTheListenerIsAlive) {
  using namespace std::chrono_literals;
  auto real = platform::NewSocketTcpServer();
  FreezingServer freezing(real.get());
  TQuelorService service(Deps(&freezing));
  TimedControl control;
  std::atomic<bool> done{false};
  std::thread run([&] {
    RunService(
        service, control,
        [&] {
          while (!done) std::this_thread::sleep_for(5ms);
          return ServiceRequest::kStop;
        },
        80ms);
  });
  auto wait_for = [](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return pred();
  };
  EXPECT_TRUE(wait_for([&] { return control.Count("WATCHDOG=1") >= 3; }));
  freezing.frozen = true;
  // A look that read the heartbeat before the freeze may still send one.
  std::this_thread::sleep_for(100ms);
  const size_t at_freeze = control.Count("WATCHDOG=1");
  std::this_thread::sleep_for(400ms);  // ten periods
  EXPECT_EQ(control.Count("WATCHDOG=1"), at_freeze);
  freezing.frozen = false;
  EXPECT_TRUE(wait_for([&] { return control.Count("WATCHDOG=1") > at_freeze; }));
  done = true;
  run.join();
  const std::vector<std::string> sent = control.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), "STATUS=stopped");
  EXPECT_EQ(sent[1], "READY=1\nSTATUS=running");  // no ping before the start is done
}

TEST_F(ServiceObjectTest, NoWatchdogWithoutAnInterval) {
  TQuelorService service(Deps());
  RecordingControl control;
  EXPECT_EQ(RunService(service, control,
                       [] {
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                         return ServiceRequest::kStop;
                       }),
            0);
  EXPECT_EQ(control.sent, (std::vector<std::string>{"STATUS=start pending", "READY=1\nSTATUS=running",
                                                    "STOPPING=1\nSTATUS=stop pending", "STATUS=stopped"}));
}

}  // namespace
}  // namespace quelor::service
