// Buffered reading and writing over one client connection.
//
// Bytes received behind a line end or behind an exact read stay buffered for
// the next read, whatever kind it is, so a client may send several command
// lines, or a DATA line and its whole field transfer, in one go. Reads wait
// without a time limit while the connection is open.
//
// Written bytes are collected, unchanged and in order, and sent together by
// Flush: before every receive from the connection (so nothing written is held
// back while the session waits for the peer), by Disconnect, and whenever the
// caller is about to do slow work (a verification). A client that sends
// several commands at once thus gets all their answers in one send instead of
// one wakeup per line. Used by the session's one thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/os/tcp.h"

namespace quelor::protocol {

// A failure that ends the session: nothing more is sent and the connection is
// closed. what() holds the failure's message.
class SessionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer closed the connection, it broke, or it was closed on our side
// (the server stopping) while a read or write was under way.
class ConnectionLost : public SessionFailure {
 public:
  using SessionFailure::SessionFailure;
};

// A line longer than LineReader::kMaxLineLength bytes.
class LineTooLong : public SessionFailure {
 public:
  using SessionFailure::SessionFailure;
};

class LineReader {
 public:
  // Most bytes a line may hold before its LF, a CR that is then removed
  // included. It bounds what one line can make a session buffer.
  static constexpr size_t kMaxLineLength = 16384;

  explicit LineReader(platform::Connection& conn);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Returns the bytes before the next LF, without the LF and without one CR
  // directly before it; any other CR stays. Throws LineTooLong as soon as an
  // LF arrives with more than kMaxLineLength bytes before it, or more than
  // kMaxLineLength bytes have arrived without an LF. Throws ConnectionLost
  // when the connection ends first.
  std::string ReadLine();

  // Appends exactly n bytes to out, waiting until they have arrived. Throws
  // ConnectionLost when the connection ends first; out may then hold part of
  // the bytes.
  void ReadExact(size_t n, std::string& out);

  // Reads exactly n bytes and drops them. Throws ConnectionLost like
  // ReadExact.
  void Skip(size_t n);

  // Queues text followed by CR LF.
  void WriteLine(std::string_view text);
  // Queues text with no line end; an empty text queues nothing.
  void Write(std::string_view text);
  // Both write calls send the queued bytes at once when kFlushBytes or more
  // are queued, and then throw ConnectionLost when the connection is gone.

  // Sends the queued bytes in one send; nothing when none are queued. Throws
  // ConnectionLost when the connection is gone; the queued bytes are dropped
  // either way, so nothing is ever sent twice.
  void Flush();

  bool Connected() const { return conn_.Connected(); }
  // Closes the connection, so that a receive or send that blocks on the
  // session's thread fails at once. Unlike every other call here it may come
  // from another thread: Connection::Close is thread-safe.
  void Cut() { conn_.Close(); }
  // Sends the queued bytes, then closes the connection. Throws ConnectionLost
  // when they could not be sent; the connection is closed either way.
  void Disconnect();

  // Bytes received and not yet read.
  size_t Buffered() const { return end_ - start_; }
  // Bytes written and not yet sent.
  size_t Pending() const { return out_.size(); }

  // Queued output that makes a write send at once, so a client that sends
  // many commands without reading keeps the session's memory bounded.
  static constexpr size_t kFlushBytes = 16 * 1024;

 private:
  // Sends the queued output, then receives at least one more byte behind the
  // unread ones; throws ConnectionLost when either fails.
  void Fill();
  // Sends the queued bytes when kFlushBytes or more are queued.
  void FlushIfFull();

  platform::Connection& conn_;
  // Receive storage: bytes [start_, end_) are received and not yet read.
  // Left uninitialised, so an idle session keeps only the pages it has used.
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  // Written bytes not yet sent.
  std::string out_;
};

}  // namespace quelor::protocol
