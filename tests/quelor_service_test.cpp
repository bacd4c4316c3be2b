#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/network_cancel.h"
#include "platform/os/service_control.h"
#include "platform/os/settings.h"
#include "platform/os/tcp_server.h"
#include "platform/os/testing/capturing_event_log.h"
#include "service/quelor_service.h"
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
    settings_.revocation_cache_dir = "";  // none of the host's directories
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

  platform::testing::CapturingEventLog log_;
  platform::Settings settings_;
  std::string exe_;
};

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

TEST_F(ServiceObjectTest, RunReportsStatesAndRetriesAFailedStop) {
  auto real = platform::NewSocketTcpServer();
  StubbornServer stubborn(real.get(), 2);
  TQuelorService service(Deps(&stubborn));
  RecordingControl control;
  int requests = 0;
  EXPECT_EQ(RunService(service, control, [&] { ++requests; }), 0);
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(control.sent, (std::vector<std::string>{
                              "STATUS=start pending",
                              "READY=1\nSTATUS=running",
                              "STOPPING=1\nSTATUS=stop pending",
                              "STATUS=running",
                              "STOPPING=1\nSTATUS=stop pending",
                              "STATUS=running",
                              "STOPPING=1\nSTATUS=stop pending",
                              "STATUS=stopped",
                          }));
  EXPECT_EQ(log_.entries().size(), 2u);
  EXPECT_FALSE(real->Active());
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
  EXPECT_EQ(RunService(service, control, [&] { ++requests; }), 1);
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(control.sent, (std::vector<std::string>{"STATUS=start pending", "STATUS=stopped"}));
  ASSERT_EQ(log_.entries().size(), 1u);
  EXPECT_EQ(log_.entries()[0].message,
            "Service failed on start: Could not bind socket. Address and port are already in use.");
}

}  // namespace
}  // namespace quelor::service
