// The TCP server: one IPv4 listener and a thread per accepted connection.
//
// Activation binds the address (0.0.0.0, every IPv4 address, unless set) at
// the port (backlog 15, no address reuse) and
// starts a listener thread. Every accepted connection gets a new thread that
// runs the connect handler once, then the execute handler as long as the
// connection is open, and closes and releases the connection at its end.
// At a bound on the open connections, the connection that has waited longest
// on its client is closed to make room for a new one; when none waits, the
// new one is turned away at once. Nothing is logged for a connection. Deactivation stops accepting, closes
// every connection and waits, bounded, for the connection threads to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/os/tcp.h"

namespace quelor::platform {

// A failure of activation or deactivation; what() is the text that is
// reported (for example "Terminate Thread Timeout").
class TcpServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a socket failure for a Windows Sockets code: "Socket Error # "
// and the code, CR LF, and the system message text.
std::string SocketErrorText(uint32_t wsa_code);

inline constexpr char kAddressInUseText[] = "Could not bind socket. Address and port are already in use.";
inline constexpr char kTerminateThreadTimeoutText[] = "Terminate Thread Timeout";

struct TcpServerHandlers {
  // Called on the connection's thread, once, before anything is read.
  std::function<void(Connection&)> on_connect;
  // Called on the connection's thread after on_connect, again for as long as
  // the connection is open when it returns.
  std::function<void(Connection&)> on_execute;
};

// Activate and Deactivate are called from one thread at a time (the
// service's); the other calls are thread-safe. An exception that escapes a
// handler ends its connection and nothing else.
class TcpServer {
 public:
  // Deactivates the server and waits for every connection thread to end.
  virtual ~TcpServer() = default;
  // The port the next activation binds. 0 lets the system pick one.
  virtual void SetPort(uint16_t port) = 0;
  virtual uint16_t Port() const = 0;
  // The IPv4 address the next activation binds, in dotted-decimal form
  // ("127.0.0.1" takes connections over loopback only); "0.0.0.0" (the
  // default) binds every address. An address that is no such text makes
  // Activate fail with SocketErrorText(WSAEINVAL), one that is not the
  // host's with SocketErrorText(WSAEADDRNOTAVAIL). Set before activation.
  // Thread-safe.
  virtual void SetAddress(const std::string& ipv4) = 0;
  virtual std::string Address() const = 0;
  // How long a receive on a connection may poll the socket before it sleeps,
  // for every receive that starts from now on, on open connections too; 0
  // (the default) sleeps at once. A connection thread polls only while
  // fewer connection threads are working or polling than there are CPUs, so
  // the polling uses idle CPUs only. Thread-safe.
  virtual void SetReceivePolling(std::chrono::microseconds window) = 0;
  // The most connections open at once; 0 (the default) sets no bound. A
  // connection counts from its accept until its socket is closed, after its
  // handlers ended. When one is accepted while that many are open, the open
  // connection that has waited longest on its client is evicted: one whose
  // thread is in Receive, waiting since the end of the last Send to it (or
  // its accept), so a client that trickles bytes without finishing a
  // command keeps ageing while one that is answered starts again. The
  // evicted connection is closed as by Close and the new one is served. A
  // connection whose thread is outside Receive (working) is never evicted.
  // When none waits, or defaults::kMaxPendingEvictions evicted connections
  // have not yet ended their threads, the new one is closed at once instead,
  // before any handler runs: nothing is sent or read, and the peer sees the
  // connection end. An evicted connection counts until its thread has ended,
  // so the open count may exceed the bound by at most
  // defaults::kMaxPendingEvictions for that moment. Applies to connections
  // accepted from now on. Thread-safe.
  virtual void SetMaxConnections(size_t max) = 0;
  virtual size_t MaxConnections() const = 0;
  // How many connections were closed at accept because of that bound.
  virtual uint64_t TurnedAwayCount() const = 0;
  // How many open connections were evicted to make room under that bound.
  virtual uint64_t EvictedCount() const = 0;
  // How long a Receive waits for a first byte before the connection is
  // given up (Receive fails with WSAETIMEDOUT); 0 (the default) waits
  // without a time limit. It also bounds how long a Send may make no
  // progress; with 0 that is defaults::kSendTimeout. Applies to every
  // receive and send that starts from now on, on open connections too.
  // Thread-safe.
  virtual void SetIdleTimeout(std::chrono::milliseconds timeout) = 0;
  virtual std::chrono::milliseconds IdleTimeout() const = 0;
  // The handlers of the connections accepted from now on; set before
  // activation.
  virtual void SetHandlers(TcpServerHandlers handlers) = 0;
  // Binds, listens and starts accepting. Throws TcpServerError when the
  // binding fails: kAddressInUseText when the address is in use, otherwise
  // SocketErrorText of the failure; nothing listens then. Does nothing when
  // the server is active.
  virtual void Activate() = 0;
  // Stops accepting and closes the listener, closes every open connection,
  // then looks every 250 ms, at most 20 times, whether connection threads
  // remain. Throws TcpServerError(kTerminateThreadTimeoutText) when some do:
  // the server stays active with its listener closed, and a further call
  // closes the remaining connections again and waits again. Does nothing when
  // the server is not active.
  virtual void Deactivate() = 0;
  virtual bool Active() const = 0;
  // The port the listener is bound to; 0 while nothing listens.
  virtual uint16_t BoundPort() const = 0;
  // How many connection threads are running.
  virtual size_t ConnectionCount() const = 0;
  // The longest the listener thread sleeps between two heartbeats when no
  // connection arrives; 0 (the default) lets it sleep until one does. Set
  // before activation. Thread-safe.
  virtual void SetHeartbeatInterval(std::chrono::milliseconds interval) = 0;
  // A count the listener thread raises each time it wakes (a connection, or
  // the heartbeat interval passing) and has taken the server's lock: it stops
  // rising while the listener is stuck or gone. Thread-safe.
  virtual uint64_t ListenerHeartbeat() const = 0;
};

// The server over Linux sockets. Never null.
std::unique_ptr<TcpServer> NewSocketTcpServer();

// Forwards every call to a target; a test derives from it and overrides only
// the call it breaks.
class ForwardingTcpServer : public TcpServer {
 public:
  explicit ForwardingTcpServer(TcpServer* target) : target_(target) {}
  void SetPort(uint16_t port) override { target_->SetPort(port); }
  uint16_t Port() const override { return target_->Port(); }
  void SetAddress(const std::string& ipv4) override { target_->SetAddress(ipv4); }
  std::string Address() const override { return target_->Address(); }
  void SetReceivePolling(std::chrono::microseconds window) override { target_->SetReceivePolling(window); }
  void SetMaxConnections(size_t max) override { target_->SetMaxConnections(max); }
  size_t MaxConnections() const override { return target_->MaxConnections(); }
  uint64_t TurnedAwayCount() const override { return target_->TurnedAwayCount(); }
  uint64_t EvictedCount() const override { return target_->EvictedCount(); }
  void SetIdleTimeout(std::chrono::milliseconds timeout) override { target_->SetIdleTimeout(timeout); }
  std::chrono::milliseconds IdleTimeout() const override { return target_->IdleTimeout(); }
  void SetHandlers(TcpServerHandlers handlers) override { target_->SetHandlers(std::move(handlers)); }
  void Activate() override { target_->Activate(); }
  void Deactivate() override { target_->Deactivate(); }
  bool Active() const override { return target_->Active(); }
  uint16_t BoundPort() const override { return target_->BoundPort(); }
  size_t ConnectionCount() const override { return target_->ConnectionCount(); }
  void SetHeartbeatInterval(std::chrono::milliseconds interval) override { target_->SetHeartbeatInterval(interval); }
  uint64_t ListenerHeartbeat() const override { return target_->ListenerHeartbeat(); }

 protected:
  TcpServer* target() const { return target_; }

 private:
  TcpServer* target_;
};

}  // namespace quelor::platform
