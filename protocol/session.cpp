#include "protocol/session.h"

#include <string>
#include <string_view>

#include "platform/os/int_text.h"
#include "protocol/framing.h"
#include "protocol/line_reader.h"
#include "protocol/request.h"

namespace quelor::protocol {

namespace {

// The line's first four bytes (fewer when the line is shorter) with a to z
// turned into A to Z and every other byte left as it is.
std::string CommandWord(std::string_view line) {
  std::string word(line.substr(0, 4));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

// One connection's command loop and the verification reply it keeps between
// commands.
class Session {
 public:
  Session(platform::Connection& conn, const SessionContext& ctx) : io_(conn), ctx_(ctx) {}

  // Runs until the connection is closed; a failure of a command leaves here.
  // Whatever the session wrote before it ended is sent first, so a failure
  // that ends it still delivers every earlier answer.
  void Run() {
    try {
      while (io_.Connected()) {
        const std::string line = io_.ReadLine();
        Dispatch(line);
      }
      io_.Flush();
    } catch (...) {
      try {
        io_.Flush();
      } catch (...) {
      }
      throw;
    }
  }

 private:
  void Dispatch(const std::string& line) {
    const std::string word = CommandWord(line);
    if (word == "HELO") {
      io_.WriteLine("220 ");
    } else if (word == "QUIT") {
      io_.WriteLine("220 Quit");
      io_.Disconnect();
    } else if (word == "SERV") {
      // The argument starts at the sixth byte; the fifth is skipped whatever
      // it is. Only its form matters: the value is not used.
      std::string_view arg = line.size() > 5 ? std::string_view(line).substr(5) : std::string_view();
      if (!platform::ParseIntegerText(arg)) {
        throw SessionFailure("'" + std::string(arg) + "' is not a valid integer value");
      }
    } else if (word == "DATA") {
      DoReadBuf(io_, reply_, ctx_);
      io_.WriteLine("220 Data");
    } else if (word == "TURN") {
      io_.WriteLine("220 TURN");
      io_.WriteLine("DATA ");
      DoWriteStr(io_, reply_);
      io_.ReadLine();  // the client's acknowledgement, whatever it holds
    } else if (word == "NOOP") {
      io_.WriteLine("220 NOOP");
    } else {
      std::string reply = "440 Unknown \"";
      reply.append(line);
      reply.push_back('"');
      io_.WriteLine(reply);
    }
  }

  LineReader io_;
  const SessionContext& ctx_;
  std::string reply_;  // the reply of the last DATA; empty before the first
};

}  // namespace

bool IdTCPServer1Connect(platform::Connection& conn, const SessionContext& ctx) {
  try {
    LineReader io(conn);
    io.WriteLine("230 Welcome to the Quelor Verify Server");
    io.WriteLine("230 Server CRC: " + ctx.server_checksum);
    io.Flush();
    return true;
  } catch (...) {
    conn.Close();
    return false;
  }
}

void IdTCPServer1Execute(platform::Connection& conn, const SessionContext& ctx) {
  // Whatever ends the session, nothing more is sent and nothing is recorded:
  // the connection is closed and the session's state goes with it.
  try {
    Session session(conn, ctx);
    session.Run();
  } catch (...) {
  }
  conn.Close();
}

}  // namespace quelor::protocol
