// A scripted stand-in for the service in client tests: a loopback listener
// whose thread accepts one connection and runs a script against it (or
// several connections one after another, each with its own script). The
// script sends chosen bytes and reads what the client sends; what it reads
// is kept for the test to inspect after Finish().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelor::client::testing {

// The server end of one connection. Reads are bounded (a script waiting for
// bytes a faulty client never sends fails instead of hanging the test).
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  void Send(std::string_view bytes);
  // The next line without its LF and without one CR before it.
  std::string ReadLine();
  std::string ReadExactly(size_t n);
  // A field transfer as the service reads it: chunks until a negative
  // length. Returns the chunks of each of the three fields.
  struct Chunk {
    std::string length_text;
    std::string data;
  };
  std::vector<std::vector<Chunk>> ReadTransfer();
  // True when the client closes the connection within the bound.
  bool WaitClosed();
  void Close();

 private:
  void Fill();

  int fd_;
  std::string inbox_;
};

// Thrown inside a script when a read does not get its bytes.
class PeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FakeServer {
 public:
  using Script = std::function<void(FakePeer&)>;
  // Listens on 127.0.0.1 on a free port and serves one connection with the
  // script on a thread of its own.
  explicit FakeServer(Script script);
  // Serves one connection per script, in order: the first connection made
  // runs the first script, the next one the second, and so on. Each script
  // ends with its connection closed. A script whose connection never comes
  // is a failure.
  explicit FakeServer(std::vector<Script> scripts);
  // Finishes (closing the connection) if that has not happened.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until the script has ended, then closes the connection and the
  // listener. Returns what went wrong in the script ("" when nothing did),
  // or that a connection came beyond the scripted ones.
  std::string Finish();

  // The greeting of a conforming service with the given checksum.
  static std::string Greeting(std::string_view checksum = "0123ABCD");
  // A reply frame as the service writes it: length, bytes, "-10".
  static std::string Frame(std::string_view reply);

 private:
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};  // a pipe; Finish writes to it to end the thread
  uint16_t port_ = 0;
  std::thread thread_;
  std::string failure_;  // written by the thread, read after join
  bool finished_ = false;
};

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t UnusedPort();

}  // namespace quelor::client::testing
