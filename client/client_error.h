// The failure type of the client library, shared by its three parts: the
// wire format (wire_format.h) names the kinds of a reply or line that breaks
// the protocol, the connection (connection.h) those of connecting, sending
// and receiving, and the client (quelor_client.h) throws them all.
//
// Plain values; thread-safe.
#pragma once

#include <stdexcept>
#include <string>

namespace quelor::client {

enum class ErrorKind {
  kConnectFailed,    // the host could not be resolved or the connection was not made in time
  kClosed,           // the service closed the connection, or it broke
  kTimeout,          // nothing arrived (or could be sent) within the read timeout
  kUnexpectedLine,   // the service sent a line other than the one the protocol expects
  kMalformedFrame,   // a reply frame with a length text that is no number, or too large
  kUnexpectedReply,  // a reply that is neither "OK", "-1^..." nor "-2^Error: ..."
};

// "connect failed", "connection closed", "timeout", "unexpected line",
// "malformed frame", "unexpected reply".
inline const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kConnectFailed: return "connect failed";
    case ErrorKind::kClosed: return "connection closed";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kUnexpectedLine: return "unexpected line";
    case ErrorKind::kMalformedFrame: return "malformed frame";
    case ErrorKind::kUnexpectedReply: return "unexpected reply";
  }
  return "unknown";
}

class ClientError : public std::runtime_error {
 public:
  ClientError(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace quelor::client
