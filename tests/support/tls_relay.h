// A TLS terminator for tests, in the part HAProxy plays in front of the
// service: it listens on a free loopback port, runs the TLS handshake as a
// server (TLS 1.2 or later), optionally requires a client certificate of a
// CA, and relays the bytes of each connection, as plain TCP, to a backend
// port on 127.0.0.1. Also the certificates it and its clients need, made at
// run time.
//
// For tests only. A relay's listener and connection threads end when it is
// destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelor::testing {

// The PEM files of a PKI for TLS tests, written into a directory: a CA
// ("Quelor Test TLS CA"), a server certificate under it for the DNS name
// quelor.test and the address 127.0.0.1, a client certificate under it, and
// a second CA with a client certificate of its own that the first trusts
// nothing of. ECDSA P-256, SHA-256.
struct TlsPki {
  std::string ca, server_cert, server_key, client_cert, client_key;
  std::string other_ca, other_client_cert, other_client_key;
};
// Empty paths when a file could not be made or written.
TlsPki MakeTlsPki(const std::string& dir);

struct TlsRelayOptions {
  std::string cert_file, key_file;  // the server's certificate (PEM, chain allowed) and key
  // Not empty: a client certificate that chains to these CAs is required.
  std::string client_ca_file;
  uint16_t backend_port = 0;  // on 127.0.0.1
};

class TlsRelay {
 public:
  explicit TlsRelay(TlsRelayOptions options);
  // Stops accepting, ends every relayed connection and joins the threads.
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // Loads the certificates and listens on 127.0.0.1 at a port the system
  // picks. False, with error() set, when either fails.
  bool Start();
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // How many handshakes with clients failed so far.
  int failed_handshakes() const { return failed_handshakes_.load(); }

 private:
  struct Context;
  void Accept();
  void Relay(int client_fd);

  TlsRelayOptions options_;
  std::unique_ptr<Context> context_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // readable once the relay is to stop
  uint16_t port_ = 0;
  std::string error_;
  std::atomic<int> failed_handshakes_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;  // under mu_
  std::vector<int> open_fds_;             // under mu_: the sockets to shut down at the stop
};

}  // namespace quelor::testing
