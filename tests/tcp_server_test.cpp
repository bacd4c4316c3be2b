#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/defaults.h"
#include "platform/os/last_error.h"
#include "platform/os/tcp_server.h"
#include "support/service_process.h"

namespace quelor::platform {
namespace {

using namespace std::chrono_literals;
using quelor::testing::PortHolder;
using quelor::testing::TestClient;

// Polls until pred holds or the bound passes; the last value of pred.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads one line a byte at a time; "" with ok false when the connection
// ends first.
std::string ReadLineFrom(Connection& conn, bool* ok) {
  std::string line;
  char c;
  for (;;) {
    ptrdiff_t got = conn.Receive(&c, 1);
    if (got <= 0) {
      *ok = false;
      return line;
    }
    if (c == '\n') break;
    line += c;
  }
  *ok = true;
  return line;
}

// Each test declares its server after the state its handlers use, so the
// server (and with it every connection thread) ends first. Every test runs
// with receives that sleep at once and with receives that poll for a long
// window first, so arriving bytes, a peer's close and a local close are all
// seen by the polling as well.
class TcpServerTest : public ::testing::TestWithParam<std::chrono::microseconds> {
 protected:
  // An active server on a port the system picks.
  std::unique_ptr<TcpServer> Activate(TcpServerHandlers handlers) {
    auto server = NewSocketTcpServer();
    server->SetReceivePolling(GetParam());
    server->SetPort(0);
    server->SetHandlers(std::move(handlers));
    EXPECT_NO_THROW(server->Activate());
    EXPECT_TRUE(server->Active());
    port_ = server->BoundPort();
    EXPECT_NE(port_, 0);
    return server;
  }

  uint16_t port_ = 0;
};

// Greets, then echoes one line per execute call; "quit" closes.
TEST_P(TcpServerTest, RunsConnectOnceThenExecuteWhileOpen) {
  std::atomic<int> connects{0}, executes{0};
  auto server = Activate({
      [&](Connection& conn) {
        ++connects;
        conn.Send("hello\r\n");
      },
      [&](Connection& conn) {
        ++executes;
        bool ok;
        std::string line = ReadLineFrom(conn, &ok);
        if (!ok) return;
        conn.Send("echo:" + line + "\n");
        if (line == "quit") conn.Close();
      },
  });
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  EXPECT_EQ(client.ReadLine(), "hello");
  for (std::string line : {"a", "b", "quit"}) {
    ASSERT_TRUE(client.Send(line + "\n"));
    EXPECT_EQ(client.ReadLine(), "echo:" + line);
  }
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == 0; }));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(executes.load(), 3);
}

TEST_P(TcpServerTest, EveryConnectionHasItsOwnThread) {
  // Each handler blocks until its client speaks: all clients are greeted
  // only if no connection waits for another.
  auto server = Activate({
      [](Connection& conn) { conn.Send("hi " + conn.PeerName().substr(0, conn.PeerName().rfind(':')) + "\n"); },
      [](Connection& conn) {
        bool ok;
        std::string line = ReadLineFrom(conn, &ok);
        if (ok) conn.Send(line + "\n");
        conn.Close();
      },
  });
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->Connect(port_));
    EXPECT_EQ(clients.back()->ReadLine(), "hi 127.0.0.1");
  }
  EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == kClients; }));
  for (int i = kClients - 1; i >= 0; --i) {
    ASSERT_TRUE(clients[i]->Send(std::to_string(i) + "\n"));
    EXPECT_EQ(clients[i]->ReadLine(), std::to_string(i));
    EXPECT_TRUE(clients[i]->WaitClosed());
  }
  EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == 0; }));
}

TEST_P(TcpServerTest, PeerCloseAndHandlerFailureEndOnlyThatConnection) {
  std::atomic<int> receive_result{99};
  std::atomic<bool> connected_after{true};
  auto server = Activate({
      [](Connection& conn) { conn.Send("hello\n"); },
      [&](Connection& conn) {
        char c;
        ptrdiff_t got = conn.Receive(&c, 1);
        if (got == 1 && c == 'x') throw std::runtime_error("handler failure");
        receive_result = static_cast<int>(got);
        connected_after = conn.Connected();
      },
  });
  {
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(client.ReadLine(), "hello");
  }  // the peer closes
  EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == 0; }));
  EXPECT_EQ(receive_result.load(), 0);
  EXPECT_FALSE(connected_after.load());

  TestClient failing;
  ASSERT_TRUE(failing.Connect(port_));
  EXPECT_EQ(failing.ReadLine(), "hello");
  ASSERT_TRUE(failing.Send("x"));
  EXPECT_TRUE(failing.WaitClosed());

  TestClient next;
  ASSERT_TRUE(next.Connect(port_));
  EXPECT_EQ(next.ReadLine(), "hello");
}

// Sets a promise's value when it goes, unless that was done: declared after
// the server, it releases handlers that wait on it before the server waits
// for their threads, even when the test fails early.
struct Release {
  explicit Release(std::promise<void>& p) : promise(p) {}
  ~Release() { Now(); }
  void Now() {
    if (!done.exchange(true)) promise.set_value();
  }
  std::promise<void>& promise;
  std::atomic<bool> done{false};
};

// Greets; then echoes lines, except that "work" holds the thread outside
// Receive (as a verification does) until released, then answers "done".
struct WorkingHandlers {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> working{0};
  std::atomic<int> reading{0};  // reads started

  // Waits until n reads have started, and a moment more: a session can be
  // evicted only once its thread is in Receive.
  void WaitReading(int n) {
    ASSERT_TRUE(WaitFor([&] { return reading.load() >= n; }));
    std::this_thread::sleep_for(50ms);
  }

  TcpServerHandlers Handlers() {
    return {
        [](Connection& conn) { conn.Send("hello\n"); },
        [this](Connection& conn) {
          ++reading;
          bool ok;
          std::string line = ReadLineFrom(conn, &ok);
          if (!ok) return;
          if (line == "work") {
            ++working;
            released.wait();
            conn.Send("done\n");
          } else {
            conn.Send("echo:" + line + "\n");
          }
        },
    };
  }
};

// At the bound, a new connection is served and the one that has waited
// longest on its client since the server last sent to it is closed. A reply
// makes a session young again, so the order is by the last send, not by the
// accept.
TEST_P(TcpServerTest, AtTheBoundTheSessionWaitingLongestIsEvicted) {
  WorkingHandlers h;
  auto server = Activate(h.Handlers());
  constexpr size_t kMax = 3;
  server->SetMaxConnections(kMax);
  EXPECT_EQ(server->MaxConnections(), kMax);
  TestClient a, b, c;
  int greeted = 0;
  for (TestClient* client : {&a, &b, &c}) {
    ASSERT_TRUE(client->Connect(port_));
    ASSERT_EQ(client->ReadLine(), "hello");
    // The greeting reaches the client before its session notes the end of
    // the send; the next one connects only once it has, so that the ages
    // follow the order of the connects.
    h.WaitReading(++greeted);
  }
  ASSERT_TRUE(a.Send("x\n"));
  ASSERT_EQ(a.ReadLine(), "echo:x");  // a now waits since after b and c
  h.WaitReading(4);

  TestClient d, e;
  ASSERT_TRUE(d.Connect(port_));
  EXPECT_EQ(d.ReadLine(), "hello");
  EXPECT_TRUE(b.WaitClosed(5000ms)) << "the longest waiting session was not evicted";
  ASSERT_TRUE(e.Connect(port_));
  EXPECT_EQ(e.ReadLine(), "hello");
  EXPECT_TRUE(c.WaitClosed(5000ms)) << "the next longest waiting session was not evicted";
  EXPECT_EQ(server->EvictedCount(), 2u);
  EXPECT_EQ(server->TurnedAwayCount(), 0u);
  for (TestClient* client : {&a, &d, &e}) {
    ASSERT_TRUE(client->Send("still\n"));
    EXPECT_EQ(client->ReadLine(), "echo:still");
  }
  EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == kMax; }));

  // Without a bound nothing is evicted.
  server->SetMaxConnections(0);
  TestClient more[2];
  for (TestClient& m : more) {
    ASSERT_TRUE(m.Connect(port_));
    EXPECT_EQ(m.ReadLine(), "hello");
  }
  EXPECT_EQ(server->EvictedCount(), 2u);
  EXPECT_EQ(server->ConnectionCount(), kMax + 2);
}

// A session that works (outside Receive) is never evicted, even when it is
// the oldest; when every session works, a new connection is closed at accept
// with nothing sent, as without eviction.
TEST_P(TcpServerTest, WorkingSessionsAreNeverEvictedAndWithNoneWaitingTheNewOneIsTurnedAway) {
  WorkingHandlers h;
  auto server = Activate(h.Handlers());
  Release release(h.release);
  server->SetMaxConnections(2);
  TestClient a, b;
  for (TestClient* client : {&a, &b}) {
    ASSERT_TRUE(client->Connect(port_));
    ASSERT_EQ(client->ReadLine(), "hello");
  }
  h.WaitReading(2);
  ASSERT_TRUE(a.Send("work\n"));
  ASSERT_TRUE(WaitFor([&] { return h.working.load() == 1; }));

  TestClient c;
  ASSERT_TRUE(c.Connect(port_));
  EXPECT_EQ(c.ReadLine(), "hello");
  EXPECT_TRUE(b.WaitClosed(5000ms)) << "the waiting session was not evicted";
  EXPECT_EQ(server->EvictedCount(), 1u);
  ASSERT_TRUE(c.Send("work\n"));
  ASSERT_TRUE(WaitFor([&] { return h.working.load() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 2; }));

  for (uint64_t turned = 1; turned <= 2; ++turned) {
    TestClient beyond;
    ASSERT_TRUE(beyond.Connect(port_));  // the kernel completes the handshake
    ASSERT_TRUE(beyond.Send("ping\n"));
    EXPECT_EQ(beyond.ReadUntilEof(2000ms), "") << "a connection beyond the bound was served";
    EXPECT_EQ(server->TurnedAwayCount(), turned);
  }
  EXPECT_EQ(server->EvictedCount(), 1u);
  release.Now();
  EXPECT_EQ(a.ReadLine(), "done");
  EXPECT_EQ(c.ReadLine(), "done");
}

// Evicted sessions whose threads are slow to end still hold their sockets:
// no more than kMaxPendingEvictions of them are open at once, and beyond
// that a new connection is turned away.
TEST_P(TcpServerTest, PendingEvictionsAreBounded) {
  std::promise<void> release_promise;
  std::shared_future<void> released = release_promise.get_future().share();
  std::atomic<int> reading{0};
  auto server = Activate({
      [](Connection& conn) { conn.Send("hello\n"); },
      [&](Connection& conn) {
        ++reading;
        bool ok;
        ReadLineFrom(conn, &ok);
        if (!ok) released.wait();  // a slow end
      },
  });
  Release release(release_promise);
  server->SetMaxConnections(1);
  // The newest session is the only one to evict; it can be evicted once its
  // thread is in Receive, a moment after it starts to read.
  auto wait_reading = [&](int n) {
    ASSERT_TRUE(WaitFor([&] { return reading.load() >= n; }));
    std::this_thread::sleep_for(50ms);
  };
  constexpr uint64_t kPending = defaults::kMaxPendingEvictions;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (uint64_t i = 0; i <= kPending; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->Connect(port_));
    ASSERT_EQ(clients.back()->ReadLine(), "hello") << i;
    wait_reading(static_cast<int>(i) + 1);
  }
  EXPECT_EQ(server->EvictedCount(), kPending);
  EXPECT_EQ(server->TurnedAwayCount(), 0u);
  TestClient beyond;
  ASSERT_TRUE(beyond.Connect(port_));
  EXPECT_EQ(beyond.ReadUntilEof(2000ms), "") << "evicted while kMaxPendingEvictions evictions were pending";
  EXPECT_EQ(server->TurnedAwayCount(), 1u);
  EXPECT_EQ(server->ConnectionCount(), 1 + kPending);

  release.Now();
  EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == 1; }));
  TestClient next;
  ASSERT_TRUE(next.Connect(port_));
  EXPECT_EQ(next.ReadLine(), "hello");
  EXPECT_TRUE(clients.back()->WaitClosed(5000ms));
  EXPECT_EQ(server->EvictedCount(), kPending + 1);
}

// With an idle timeout, a session whose client says nothing for that long
// is closed (its Receive fails as timed out); one that keeps talking stays.
TEST_P(TcpServerTest, IdleTimeoutClosesASilentSession) {
  std::promise<uint32_t> failed;
  auto server = Activate({
      [](Connection& conn) { conn.Send("hello\n"); },
      [&](Connection& conn) {
        bool ok;
        std::string line = ReadLineFrom(conn, &ok);
        if (!ok) {
          failed.set_value(GetLastError());
          return;
        }
        conn.Send("echo:" + line + "\n");
      },
  });
  EXPECT_EQ(server->IdleTimeout(), 0ms);
  server->SetIdleTimeout(400ms);
  EXPECT_EQ(server->IdleTimeout(), 400ms);
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_EQ(client.ReadLine(), "hello");
  for (int i = 0; i < 6; ++i) {  // longer than the timeout, in steps shorter than it
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(client.Send("n\n"));
    ASSERT_EQ(client.ReadLine(), "echo:n") << i;
  }
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.WaitClosed(5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - silent, 300ms);
  auto code = failed.get_future();
  ASSERT_EQ(code.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(code.get(), win32::kWsaTimedOut);
}

// A send to a client that reads nothing ends once it has made no progress
// for the send timeout (the idle timeout, when set): it fails as timed out
// and the connection is gone.
TEST_P(TcpServerTest, SendToAClientThatNeverReadsEndsAfterTheTimeout) {
  struct Outcome {
    bool sent;
    uint32_t code;
    bool connected;
  };
  std::promise<Outcome> outcome;
  auto server = Activate({
      [&](Connection& conn) {
        const bool sent = conn.Send(std::string(64 << 20, 'z'));
        outcome.set_value({sent, GetLastError(), conn.Connected()});
      },
      [](Connection&) {},
  });
  server->SetIdleTimeout(500ms);
  TestClient idle;
  ASSERT_TRUE(idle.Connect(port_));
  auto done = outcome.get_future();
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready) << "the send never ended";
  const Outcome o = done.get();
  EXPECT_FALSE(o.sent);
  EXPECT_EQ(o.code, win32::kWsaTimedOut);
  EXPECT_FALSE(o.connected);
  EXPECT_TRUE(idle.WaitClosed(15000ms));
}

TEST_P(TcpServerTest, BindFailures) {
  auto server = NewSocketTcpServer();
  PortHolder held;
  ASSERT_NE(held.port(), 0);
  server->SetPort(held.port());
  try {
    server->Activate();
    FAIL() << "activation on a held port succeeded";
  } catch (const TcpServerError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->BoundPort(), 0);
  EXPECT_NO_THROW(server->Deactivate());

  EXPECT_EQ(SocketErrorText(win32::kWsaAccess),
            "Socket Error # 10013\r\nAn attempt was made to access a socket in a way forbidden by its access "
            "permissions");
}

// Whether a connection to ipv4:port is accepted. On loopback a port that
// nothing listens on refuses at once.
bool Accepts(const char* ipv4, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ipv4, &addr.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// The listener takes connections on the address set and on no other: every
// address of 127.0.0.0/8 reaches the host over loopback, so a listener bound
// to 127.0.0.1 must refuse 127.0.0.2 as it would the host's other addresses.
TEST_P(TcpServerTest, ListensOnTheAddressSetOnly) {
  struct Case {
    const char* address;  // nullptr: left at the default
    bool on_1, on_2;      // accepts on 127.0.0.1, on 127.0.0.2
  };
  for (const Case& c : {Case{nullptr, true, true}, Case{"0.0.0.0", true, true}, Case{"127.0.0.1", true, false},
                        Case{"127.0.0.2", false, true}}) {
    SCOPED_TRACE(c.address ? c.address : "(default)");
    auto server = NewSocketTcpServer();
    server->SetReceivePolling(GetParam());
    if (c.address) server->SetAddress(c.address);
    EXPECT_EQ(server->Address(), c.address ? c.address : "0.0.0.0");
    server->SetHandlers({});
    ASSERT_NO_THROW(server->Activate());
    const uint16_t port = server->BoundPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(Accepts("127.0.0.1", port), c.on_1);
    EXPECT_EQ(Accepts("127.0.0.2", port), c.on_2);
    EXPECT_NO_THROW(server->Deactivate());
  }
}

// net.ipv4.ip_nonlocal_bind lets a socket bind addresses the host does not
// have.
bool NonLocalBindAllowed() {
  std::ifstream in("/proc/sys/net/ipv4/ip_nonlocal_bind");
  char c = '0';
  in >> c;
  return c != '0';
}

// An address that is no IPv4 text, or none of the host's, leaves nothing
// listening and says why.
TEST_P(TcpServerTest, AnAddressThatCannotBeBoundFailsTheActivation) {
  struct Case {
    const char* address;
    uint32_t code;
  };
  // 192.0.2.1 is a documentation address (RFC 5737) that no host has.
  for (const Case& c : {Case{"localhost", win32::kWsaInvalid}, Case{"", win32::kWsaInvalid},
                        Case{"192.0.2.1", win32::kWsaAddrNotAvail}}) {
    SCOPED_TRACE(c.address);
    if (c.code == win32::kWsaAddrNotAvail && NonLocalBindAllowed()) continue;  // the host binds any address
    auto server = NewSocketTcpServer();
    server->SetAddress(c.address);
    try {
      server->Activate();
      FAIL() << "activation on " << c.address << " succeeded";
    } catch (const TcpServerError& e) {
      EXPECT_EQ(e.what(), SocketErrorText(c.code));
    }
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(server->BoundPort(), 0);
  }
}

TEST_P(TcpServerTest, DeactivateClosesConnectionsAndTheListener) {
  std::promise<std::pair<ptrdiff_t, uint32_t>> receive_done;
  std::promise<bool> send_done;
  std::atomic<int> started{0}, order{0};
  auto server = Activate({
      [&](Connection&) { ++started; },
      [&](Connection& conn) {
        // The first connection waits in a read, the second in a write that
        // the client never takes.
        if (order++ == 0) {
          char c;
          ptrdiff_t got = conn.Receive(&c, 1);
          receive_done.set_value({got, GetLastError()});
        } else {
          bool sent = conn.Send(std::string(64 << 20, 'z'));
          send_done.set_value(sent);
        }
      },
  });
  TestClient reader, writer;
  ASSERT_TRUE(reader.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return started.load() == 1; }));
  ASSERT_TRUE(writer.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return started.load() == 2; }));

  EXPECT_NO_THROW(server->Deactivate());
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->ConnectionCount(), 0u);
  auto [got, code] = receive_done.get_future().get();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(code, win32::kWsaConnAborted);
  EXPECT_FALSE(send_done.get_future().get());
  EXPECT_TRUE(reader.WaitClosed());
  EXPECT_TRUE(writer.WaitClosed());

  // The listener is gone: nothing accepts.
  TestClient late;
  EXPECT_FALSE(late.Connect(port_, 500ms));
  EXPECT_EQ(server->BoundPort(), 0);
}

TEST_P(TcpServerTest, StopWithoutConnectionsReleasesThePort) {
  auto server = Activate({[](Connection&) {}, [](Connection& conn) { conn.Close(); }});
  EXPECT_NO_THROW(server->Activate());  // already active: nothing happens
  EXPECT_EQ(server->BoundPort(), port_);
  EXPECT_NO_THROW(server->Deactivate());
  EXPECT_FALSE(server->Active());
  server->SetPort(port_);
  EXPECT_NO_THROW(server->Activate());
  EXPECT_EQ(server->BoundPort(), port_);
}

// The algorithm waits 20 looks of 250 ms, so this case takes five seconds.
TEST_P(TcpServerTest, HandlerIgnoringTheCloseTimesOutThenAStopAgainSucceeds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_handler{false};
  auto server = Activate({
      [](Connection&) {},
      [&](Connection& conn) {
        in_handler = true;
        char c;
        conn.Receive(&c, 1);  // fails when the server closes the connection
        released.wait_for(60s);
        conn.Close();
      },
  });
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return in_handler.load(); }));

  try {
    server->Deactivate();
    FAIL() << "deactivation did not time out";
  } catch (const TcpServerError& e) {
    EXPECT_STREQ(e.what(), "Terminate Thread Timeout");
  }
  EXPECT_TRUE(server->Active());
  EXPECT_EQ(server->ConnectionCount(), 1u);
  EXPECT_EQ(server->BoundPort(), 0);
  TestClient refused;
  EXPECT_FALSE(refused.Connect(port_, 500ms));

  release.set_value();
  EXPECT_NO_THROW(server->Deactivate());
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->ConnectionCount(), 0u);
}

TEST_P(TcpServerTest, DestroyingTheServerEndsOpenConnections) {
  auto server = Activate({
      [](Connection& conn) { conn.Send("hello\n"); },
      [](Connection& conn) {
        char c;
        while (conn.Receive(&c, 1) > 0) {
        }
      },
  });
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  EXPECT_EQ(client.ReadLine(), "hello");
  server.reset();
  EXPECT_TRUE(client.WaitClosed());
}

// The listener raises its heartbeat on each wake-up: with an interval set it
// wakes by itself while no connection arrives; without one it wakes only for
// connections; once deactivated it raises nothing.
TEST(TcpServerHeartbeat, RisesWhileTheListenerRunsAndStopsWithIt) {
  auto server = NewSocketTcpServer();
  server->SetPort(0);
  server->SetHandlers({[](Connection& conn) { conn.Close(); }, nullptr});
  server->SetHeartbeatInterval(10ms);
  ASSERT_NO_THROW(server->Activate());
  const uint64_t first = server->ListenerHeartbeat();
  EXPECT_TRUE(WaitFor([&] { return server->ListenerHeartbeat() >= first + 3; }));
  ASSERT_NO_THROW(server->Deactivate());
  const uint64_t stopped = server->ListenerHeartbeat();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->ListenerHeartbeat(), stopped);

  auto quiet = NewSocketTcpServer();
  quiet->SetPort(0);
  quiet->SetHandlers({[](Connection& conn) { conn.Close(); }, nullptr});
  ASSERT_NO_THROW(quiet->Activate());
  std::this_thread::sleep_for(50ms);
  const uint64_t idle = quiet->ListenerHeartbeat();
  EXPECT_EQ(idle, 0u);
  TestClient client;
  ASSERT_TRUE(client.Connect(quiet->BoundPort()));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return quiet->ListenerHeartbeat() > idle; }));
}

INSTANTIATE_TEST_SUITE_P(ReceivePolling, TcpServerTest, ::testing::Values(0us, 2s),
                         [](const ::testing::TestParamInfo<std::chrono::microseconds>& info) {
                           return info.param.count() == 0 ? std::string("Sleeping") : std::string("Polling");
                         });

}  // namespace
}  // namespace quelor::platform
