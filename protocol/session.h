// The command session of one client connection.
#pragma once

#include <string>

#include "platform/settings.h"
#include "platform/tcp.h"

namespace quelor::protocol {

// What every session reads and never changes.
struct SessionContext {
  std::string server_checksum;                // eight upper-case hex digits
  const platform::Settings* settings = nullptr;  // never null while sessions run
};

// Sends the greeting. Runs once per connection, before anything is read.
// Returns false when the connection is gone.
bool IdTCPServer1Connect(platform::Connection& conn, const SessionContext& ctx);

// Runs the command loop until the connection is closed or a failure ends the
// session; closes the connection before it returns. Never throws.
void IdTCPServer1Execute(platform::Connection& conn, const SessionContext& ctx);

}  // namespace quelor::protocol
