// How the client library speaks TLS to the service (to a TLS terminator such
// as HAProxy in front of it; the service itself speaks plain TCP only). Off
// by default: the connection is then plain TCP.
//
// With TLS on, the connection is TLS 1.2 or later over OpenSSL, and the
// service's certificate must chain to a trusted CA and carry the server name:
// as a DNS name of its subject alternative names, or as one of its IP
// addresses when the name is an IPv4 or IPv6 address. A DNS name is also sent
// as the server name indication (SNI).
//
// Plain values; thread-safe.
#pragma once

#include <string>

namespace quelor::client {

struct TlsOptions {
  bool enabled = false;
  // The CA certificates (PEM) the service's certificate must chain to.
  // Empty: OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR
  // when set, otherwise the system's store).
  std::string ca_file;
  // The name checked in the service's certificate. Empty: the host
  // connected to.
  std::string server_name;
  // A client certificate (PEM, the chain behind it allowed) and its private
  // key (PEM), for a terminator that asks for one; both or neither.
  std::string cert_file;
  std::string key_file;
};

}  // namespace quelor::client
