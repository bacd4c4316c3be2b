// TCP connections and the listening server.
//
// A Connection is one accepted client socket. Its receive and send calls are
// made by the one session thread that owns it; Close may be called from any
// thread (the server calls it when it stops) and makes a blocked Receive or
// Send on the session thread return at once with a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quelor::platform {

class Connection {
 public:
  virtual ~Connection() = default;
  // Blocks until at least one byte has arrived, then returns how many were
  // copied into buf (at most cap). It may poll the socket for a moment before
  // it sleeps (see TcpServer::SetReceivePolling). Returns 0 when the peer has closed the
  // connection and -1 when the read failed, the connection was closed
  // locally or evicted (WSAECONNABORTED), or nothing arrived within the
  // server's idle timeout (WSAETIMEDOUT; the connection is gone then); last
  // error set. No time limit while the idle timeout is 0. While a thread is
  // here its connection waits on its client and may be evicted (see
  // TcpServer::SetMaxConnections).
  virtual ptrdiff_t Receive(char* buf, size_t cap) = 0;
  // Sends all of data at once, without buffering. False when the connection is
  // gone (last error set), including when no byte could be sent for the
  // send timeout (WSAETIMEDOUT; see TcpServer::SetIdleTimeout). Its end is
  // the moment from which the connection waits on its client.
  virtual bool Send(std::string_view data) = 0;
  // True until Close was called or a receive or send found the connection gone.
  virtual bool Connected() const = 0;
  // Closes the socket. Idempotent; thread-safe.
  virtual void Close() = 0;
  // The peer as "address:port", for diagnostics.
  virtual std::string PeerName() const = 0;
};

}  // namespace quelor::platform
