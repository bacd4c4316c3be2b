#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A connection beyond the bound is closed before any handler runs, with
// nothing sent; the served ones go on, and once one of them has ended a new
// connection is served again. Lifting the bound serves every connection.
TEST_P(TcpServerTest, ConnectionsBeyondTheBoundAreClosedAtAccept) {
  std::atomic<int> connects{0};
  auto server = Activate({
      [&](Connection& conn) {
        ++connects;
        conn.Send("hello\n");
      },
      [](Connection& conn) {
        bool ok;
        std::string line = ReadLineFrom(conn, &ok);
        if (ok) conn.Send("echo:" + line + "\n");
      },
  });
  constexpr size_t kMax = 3;
  server->SetMaxConnections(kMax);
  EXPECT_EQ(server->MaxConnections(), kMax);
  std::vector<std::unique_ptr<TestClient>> served;
  for (size_t i = 0; i < kMax; ++i) {
    served.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(served.back()->Connect(port_));
    EXPECT_EQ(served.back()->ReadLine(), "hello");
  }
  EXPECT_EQ(server->TurnedAwayCount(), 0u);

  for (uint64_t turned = 1; turned <= 2; ++turned) {
    TestClient beyond;
    ASSERT_TRUE(beyond.Connect(port_));  // the kernel completes the handshake
    ASSERT_TRUE(beyond.Send("ping\n"));
    EXPECT_EQ(beyond.ReadUntilEof(2000ms), "") << "a connection beyond the bound was served";
    EXPECT_EQ(server->TurnedAwayCount(), turned);
  }
  EXPECT_EQ(connects.load(), static_cast<int>(kMax));
  for (size_t i = 0; i < kMax; ++i) {
    ASSERT_TRUE(served[i]->Send("still " + std::to_string(i) + "\n"));
    EXPECT_EQ(served[i]->ReadLine(), "echo:still " + std::to_string(i));
  }

  // The count is given back once the ended connection's socket is closed,
  // just after its thread leaves the handlers: connect until served.
  served[0]->Close();
  TestClient next;
  EXPECT_TRUE(WaitFor([&] { return next.Connect(port_) && next.ReadLine(2000ms) == "hello"; }))
      << "no connection was served after one ended";
  EXPECT_EQ(connects.load(), static_cast<int>(kMax) + 1);
  EXPECT_EQ(server->ConnectionCount(), kMax);

  server->SetMaxConnections(0);
  TestClient more[2];
  for (TestClient& c : more) {
    ASSERT_TRUE(c.Connect(port_));
    EXPECT_EQ(c.ReadLine(), "hello");
  }
  EXPECT_EQ(server->ConnectionCount(), kMax + 2);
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
