// A small DNS server for tests, over UDP on 127.0.0.1: it answers the A
// queries of the names in its table with their IPv4 addresses, any other
// query of those names with no record, and the queries of other names with
// "no such name"; or, silent, it reads every query and never answers: a
// resolver that hangs. Queries are read and answered on one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace quelor::testing {

class LoopbackNameServer {
 public:
  // name (lower case, without the final dot) -> IPv4 address ("127.0.0.1").
  using Table = std::map<std::string, std::string>;

  // A server that answers from table.
  explicit LoopbackNameServer(Table table);
  // A server that never answers.
  static LoopbackNameServer Silent() { return LoopbackNameServer(Table{}, true); }
  ~LoopbackNameServer();  // stops
  LoopbackNameServer(const LoopbackNameServer&) = delete;
  LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;

  // Binds 127.0.0.1:port (0: a free port). False, with *error set, when it
  // cannot.
  bool Start(uint16_t port, std::string* error);
  void Stop();

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", as the fetches' name-server seam takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The queries read so far, answered or not.
  int queries() const { return queries_.load(); }

 private:
  LoopbackNameServer(Table table, bool silent) : table_(std::move(table)), silent_(silent) {}
  void Serve();
  // The answer to one query; empty: none (a query that cannot be read).
  std::string Answer(const std::string& query) const;

  const Table table_;
  const bool silent_ = false;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that Stop signals
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace quelor::testing
