#include "platform/os/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/defaults.h"
#include "platform/os/last_error.h"
#include "platform/os/unique_fd.h"

namespace quelor::platform {

namespace {

constexpr int kBacklog = 15;
constexpr auto kLookInterval = std::chrono::milliseconds(250);
constexpr int kLooks = 20;  // 5000 ms / 250 ms

// The CPUs this process may run on (its affinity mask, which systemd's
// CPUAffinity= and container cpusets narrow), at least 1.
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// What the connection threads of one server share to decide whether a
// receive may poll before it sleeps: a thread polls only while fewer threads
// work or poll than there are usable CPUs, so polling takes no CPU that
// another session thread needs.
struct PollBudget {
  std::atomic<int64_t> window_us{0};
  const int cpus = UsableCpus();
  std::atomic<int> working{0};  // connection threads outside Receive
  std::atomic<int> polling{0};  // connection threads polling in Receive

  bool TryStartPolling() {
    if (window_us.load(std::memory_order_relaxed) <= 0) return false;
    if (polling.fetch_add(1) + working.load() >= cpus) {
      polling.fetch_sub(1);
      return false;
    }
    return true;
  }
};

// One server's open connections against its bound. A connection counts from
// its accept until its descriptor is closed, so the bound holds for the
// descriptors and not only for the handlers that run. An evicted connection
// still counts until its thread has ended; `evicting` says how many of the
// open ones are such, so that evictions cannot pile up descriptors beyond
// defaults::kMaxPendingEvictions.
struct ConnectionCounter {
  std::atomic<size_t> max{0};  // 0: no bound
  std::atomic<size_t> open{0};
  std::atomic<size_t> evicting{0};
  std::atomic<uint64_t> turned_away{0};
  std::atomic<uint64_t> evicted{0};
};

// One count of ConnectionCounter::open, given back when destroyed.
class OpenConnection {
 public:
  explicit OpenConnection(std::shared_ptr<ConnectionCounter> counter) : counter_(std::move(counter)) {
    counter_->open.fetch_add(1);
  }
  OpenConnection(OpenConnection&& other) noexcept  // other counts nothing then
      : counter_(std::move(other.counter_)), evicted_(other.evicted_.load()) {}
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    if (!counter_) return;
    if (evicted_.load()) counter_->evicting.fetch_sub(1);
    counter_->open.fetch_sub(1);
  }
  // Counts the connection as evicted until its count is given back. Once.
  void MarkEvicted() const {
    if (!evicted_.exchange(true)) {
      counter_->evicting.fetch_add(1);
      counter_->evicted.fetch_add(1);
    }
  }

 private:
  std::shared_ptr<ConnectionCounter> counter_;
  mutable std::atomic<bool> evicted_{false};
};

// Time limits shared by a server's connections, read at each receive and
// send. 0: a receive waits without a time limit, and a send that makes no
// progress ends after defaults::kSendTimeout.
struct ConnectionTimeouts {
  std::atomic<int64_t> idle_ms{0};

  int64_t SendMs() const {
    const int64_t idle = idle_ms.load(std::memory_order_relaxed);
    return idle > 0 ? idle : std::chrono::duration_cast<std::chrono::milliseconds>(defaults::kSendTimeout).count();
  }
};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds from now until deadline_ns, for poll: at least 0, at most INT32_MAX.
int PollMsUntil(int64_t deadline_ns) {
  const int64_t left_ns = deadline_ns - SteadyNowNs();
  if (left_ns <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left_ns + 999999) / 1000000, INT32_MAX));
}

// One accepted socket. The descriptor is closed only by the destructor, which
// runs on the connection's own thread after the server has forgotten the
// connection; Close from other threads only shuts the socket down, so a
// descriptor number is never closed while another thread may still use it.
class SocketConnection : public Connection {
 public:
  SocketConnection(OpenConnection counted, UniqueFd fd, std::string peer, std::shared_ptr<PollBudget> budget,
                   std::shared_ptr<const ConnectionTimeouts> timeouts)
      : counted_(std::move(counted)),
        fd_(std::move(fd)),
        peer_(std::move(peer)),
        budget_(std::move(budget)),
        timeouts_(std::move(timeouts)) {}

  ptrdiff_t Receive(char* buf, size_t cap) override {
    if (closed_.load()) return ClosedLocally();
    struct NotWorking {
      explicit NotWorking(PollBudget& b) : budget(b) { budget.working.fetch_sub(1); }
      ~NotWorking() { budget.working.fetch_add(1); }
      PollBudget& budget;
    } not_working(*budget_);
    // Waiting on the client from here until the receive ends; an eviction
    // may take the connection only while this holds.
    state_.store(kWaiting);
    const ptrdiff_t got = ReceiveWaiting(buf, cap);
    int waiting = kWaiting;
    if (!state_.compare_exchange_strong(waiting, kWorking)) return ClosedLocally();  // evicted
    return got;
  }

  bool Send(std::string_view data) override {
    const bool sent = SendAll(data);
    last_sent_ns_.store(SteadyNowNs());
    return sent;
  }

  bool Connected() const override { return !closed_.load() && !gone_.load(); }

  // Counts the connection's thread as working while it runs its handlers.
  void StartWorking() { budget_->working.fetch_add(1); }
  void StopWorking() { budget_->working.fetch_sub(1); }

  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  std::string PeerName() const override { return peer_; }

  // Whether the connection's thread is in Receive, and since when the
  // connection has waited on its client: the end of the last send to it, or
  // its accept. Thread-safe.
  bool Waiting() const { return state_.load() == kWaiting; }
  int64_t WaitingSinceNs() const { return last_sent_ns_.load(); }

  // Closes the connection when its thread is still in Receive, and counts it
  // as evicted; false (and nothing done) when it has left Receive since.
  bool TryEvict() {
    int waiting = kWaiting;
    if (!state_.compare_exchange_strong(waiting, kEvicted)) return false;
    counted_.MarkEvicted();
    Close();
    return true;
  }

 private:
  // Receive's work once the thread counts as waiting: polls for the polling
  // window, then sleeps until a byte, the end of the connection, or the idle
  // timeout.
  ptrdiff_t ReceiveWaiting(char* buf, size_t cap) {
    const int64_t idle_ms = timeouts_->idle_ms.load(std::memory_order_relaxed);
    const int64_t deadline_ns = idle_ms > 0 ? SteadyNowNs() + idle_ms * 1000000 : 0;
    if (budget_->TryStartPolling()) {
      const ptrdiff_t got = Poll(buf, cap, deadline_ns);
      budget_->polling.fetch_sub(1);
      if (got != 0) return got;
    }
    for (;;) {
      if (deadline_ns != 0) {
        // A local Close shuts the socket down, which makes it readable, so
        // this wait ends at once then too.
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, PollMsUntil(deadline_ns));
        if (closed_.load()) return ClosedLocally();
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          if (SteadyNowNs() < deadline_ns) continue;
          gone_.store(true);
          SetLastError(win32::kWsaTimedOut);
          return -1;
        }
      }
      ssize_t got = ::recv(fd_.get(), buf, cap, deadline_ns != 0 ? MSG_DONTWAIT : 0);
      if (closed_.load()) return ClosedLocally();
      if (got > 0) return got;
      if (got == 0) {
        gone_.store(true);
        return 0;
      }
      if (errno == EINTR || (deadline_ns != 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      gone_.store(true);
      SetLastError(WsaFromErrno(errno));
      return -1;
    }
  }

  // Sends without blocking and waits for room in between, so that a client
  // that stops reading ends the send after the send timeout without progress.
  // A local Close shuts the socket down, which ends the wait at once.
  bool SendAll(std::string_view data) {
    int64_t deadline_ns = 0;
    while (!data.empty()) {
      if (closed_.load()) return SendClosedLocally();
      ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put >= 0) {
        data.remove_prefix(static_cast<size_t>(put));
        deadline_ns = 0;  // progress: the next wait has the whole timeout again
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (deadline_ns == 0) deadline_ns = SteadyNowNs() + timeouts_->SendMs() * 1000000;
        pollfd p{fd_.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, PollMsUntil(deadline_ns));
        if (closed_.load()) return SendClosedLocally();
        if (ready == 0 && SteadyNowNs() >= deadline_ns) {
          gone_.store(true);
          SetLastError(win32::kWsaTimedOut);
          return false;
        }
        continue;  // room, an error the next send reports, or an interruption
      }
      if (closed_.load()) return SendClosedLocally();
      gone_.store(true);
      SetLastError(WsaFromErrno(errno));
      return false;
    }
    return true;
  }

  // Reads without sleeping for up to the polling window. A client in the
  // middle of a conversation usually sends its next command within a
  // loopback round trip, and a thread that sleeps instead is woken by an
  // interrupt to its CPU, which costs far more than the wait on a virtual
  // machine. Returns what arrived, or 0 when nothing did (the caller then
  // sleeps in recv, which also reports an end or failure of the
  // connection). Ends at deadline_ns too, unless that is 0.
  ptrdiff_t Poll(char* buf, size_t cap, int64_t deadline_ns) {
    int64_t until = SteadyNowNs() + budget_->window_us.load(std::memory_order_relaxed) * 1000;
    if (deadline_ns != 0) until = std::min(until, deadline_ns);
    do {
      const ssize_t got = ::recv(fd_.get(), buf, cap, MSG_DONTWAIT);
      if (got > 0) return got;
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || closed_.load()) return 0;
      // Any thread waiting for this CPU goes first: the poll only uses a CPU
      // that nothing else wants, which matters where clients or other
      // processes share few CPUs with the service.
      ::sched_yield();
    } while (SteadyNowNs() < until);
    return 0;
  }

  // A read or write on a connection closed on this side fails as an
  // aborted connection.
  ptrdiff_t ClosedLocally() {
    SetLastError(win32::kWsaConnAborted);
    return -1;
  }
  bool SendClosedLocally() {
    ClosedLocally();
    return false;
  }

  enum : int { kWorking, kWaiting, kEvicted };

  // Declared before fd_, so the count is given back once the descriptor is
  // closed.
  const OpenConnection counted_;
  const UniqueFd fd_;
  const std::string peer_;
  const std::shared_ptr<PollBudget> budget_;
  const std::shared_ptr<const ConnectionTimeouts> timeouts_;
  std::atomic<bool> closed_{false};  // Close was called
  std::atomic<bool> gone_{false};    // the peer closed or the socket failed
  std::atomic<int> state_{kWorking};
  std::atomic<int64_t> last_sent_ns_{SteadyNowNs()};
};

std::string PeerNameOf(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

class SocketTcpServer : public TcpServer {
 public:
  SocketTcpServer() = default;
  ~SocketTcpServer() override;

  void SetPort(uint16_t port) override { port_.store(port); }
  uint16_t Port() const override { return port_.load(); }
  void SetAddress(const std::string& ipv4) override {
    std::lock_guard<std::mutex> lock(mu_);
    address_ = ipv4;
  }
  std::string Address() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return address_;
  }
  void SetReceivePolling(std::chrono::microseconds window) override {
    budget_->window_us.store(std::max<int64_t>(0, window.count()), std::memory_order_relaxed);
  }
  void SetMaxConnections(size_t max) override { counter_->max.store(max); }
  size_t MaxConnections() const override { return counter_->max.load(); }
  uint64_t TurnedAwayCount() const override { return counter_->turned_away.load(); }
  uint64_t EvictedCount() const override { return counter_->evicted.load(); }
  void SetIdleTimeout(std::chrono::milliseconds timeout) override {
    timeouts_->idle_ms.store(std::max<int64_t>(0, timeout.count()), std::memory_order_relaxed);
  }
  std::chrono::milliseconds IdleTimeout() const override {
    return std::chrono::milliseconds(timeouts_->idle_ms.load(std::memory_order_relaxed));
  }
  void SetHandlers(TcpServerHandlers handlers) override {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_ = std::make_shared<const TcpServerHandlers>(std::move(handlers));
  }
  void Activate() override;
  void Deactivate() override;
  bool Active() const override { return active_.load(); }
  uint16_t BoundPort() const override { return bound_port_.load(); }
  size_t ConnectionCount() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.size();
  }
  void SetHeartbeatInterval(std::chrono::milliseconds interval) override {
    heartbeat_ms_.store(static_cast<int>(std::clamp<int64_t>(interval.count(), 0, INT32_MAX)));
  }
  uint64_t ListenerHeartbeat() const override { return heartbeat_.load(); }

 private:
  struct Slot {
    std::shared_ptr<SocketConnection> conn;
    std::thread thread;
  };
  using SlotIter = std::list<Slot>::iterator;

  void ListenLoop();
  void Accept();
  void Serve(SlotIter slot, std::shared_ptr<const TcpServerHandlers> handlers);
  void StopListening();
  // Joins the threads that have finished serving.
  void JoinFinished();
  // Evicts the connection that has waited longest on its client; false when
  // none waits. Under mu_.
  bool EvictLongestWaiting();
  // Waits for the listener's wake-up until the timeout; true when woken.
  bool WaitWake(int timeout_ms);

  std::atomic<uint16_t> port_{0};
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<bool> active_{false};
  std::atomic<int> heartbeat_ms_{0};  // 0: the listener sleeps until woken
  std::atomic<uint64_t> heartbeat_{0};
  // Open while the listener thread runs; written only before it starts and
  // after it has been joined.
  UniqueFd listen_fd_;
  UniqueFd wake_fd_;  // readable once the listener thread is to end
  std::thread listener_;

  mutable std::mutex mu_;
  const std::shared_ptr<PollBudget> budget_ = std::make_shared<PollBudget>();
  const std::shared_ptr<ConnectionCounter> counter_ = std::make_shared<ConnectionCounter>();
  const std::shared_ptr<ConnectionTimeouts> timeouts_ = std::make_shared<ConnectionTimeouts>();
  std::condition_variable ended_;                      // a connection thread ended
  std::shared_ptr<const TcpServerHandlers> handlers_;  // under mu_
  std::list<Slot> live_;                               // under mu_
  std::string address_{"0.0.0.0"};                     // under mu_
  std::vector<std::thread> finished_;                  // under mu_
};

SocketTcpServer::~SocketTcpServer() {
  try {
    Deactivate();
  } catch (const TcpServerError&) {
    // Threads that ignore the close are waited for below.
  }
  StopListening();
  std::unique_lock<std::mutex> lock(mu_);
  while (!live_.empty()) {
    for (Slot& slot : live_) slot.conn->Close();
    ended_.wait_for(lock, kLookInterval);
  }
  lock.unlock();
  JoinFinished();
}

void SocketTcpServer::Activate() {
  if (active_.load()) return;
  // Each failure below closes what was opened so far and leaves nothing bound.
  auto fail = [](int err) -> TcpServerError { return TcpServerError(SocketErrorText(WsaFromErrno(err))); };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_.load());
  if (::inet_pton(AF_INET, Address().c_str(), &addr.sin_addr) != 1) throw fail(EINVAL);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw fail(errno);
  // The port must not be shared: a port that another socket listens on makes
  // the bind fail. Linux also refuses a bind while connections this service
  // closed at its last stop linger in TIME_WAIT, which would keep a restarted
  // service off its port for a minute; SO_REUSEADDR lifts only that (on Linux
  // it never lets two sockets listen on one port).
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw fail(errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), kBacklog) != 0) {
    if (errno == EADDRINUSE) throw TcpServerError(kAddressInUseText);
    throw fail(errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw fail(errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) throw fail(errno);
  listen_fd_ = std::move(fd);
  wake_fd_ = std::move(wake);
  try {
    listener_ = std::thread(&SocketTcpServer::ListenLoop, this);
  } catch (const std::system_error& e) {
    listen_fd_.reset();
    wake_fd_.reset();
    throw fail(e.code().value());
  }
  bound_port_.store(ntohs(addr.sin_port));
  active_.store(true);
}

bool SocketTcpServer::WaitWake(int timeout_ms) {
  pollfd p{wake_fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

void SocketTcpServer::ListenLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    const int interval = heartbeat_ms_.load();
    int ready = ::poll(fds, 2, interval > 0 ? interval : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (WaitWake(100)) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) Accept();
    // JoinFinished takes the lock the connection threads take at their end,
    // so a heartbeat also says that lock is free.
    JoinFinished();
    heartbeat_.fetch_add(1);
  }
}

void SocketTcpServer::Accept() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  UniqueFd fd(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  if (!fd.valid()) {
    // A connection that went away before it was taken is nothing to wait
    // for. Anything else (out of descriptors or memory) gives the system a
    // moment instead of spinning on a listener that stays readable.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) WaitWake(50);
    return;
  }
  // Only this thread adds to the count, so no other connection can slip in
  // between the look and the count below. At the bound, the connection that
  // has waited longest on its client makes room; its count comes back when
  // its thread has ended, so the open count exceeds the bound by at most the
  // evictions still pending.
  const size_t max = counter_->max.load();
  if (max != 0 && counter_->open.load() >= max) {
    bool evicted = false;
    if (counter_->evicting.load() < defaults::kMaxPendingEvictions) {
      std::lock_guard<std::mutex> lock(mu_);
      evicted = EvictLongestWaiting();
    }
    if (!evicted) {
      counter_->turned_away.fetch_add(1);
      return;  // fd closes the connection before anything is sent or read
    }
  }
  OpenConnection counted(counter_);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::shared_ptr<SocketConnection> conn;
  try {
    conn = std::make_shared<SocketConnection>(std::move(counted), std::move(fd), PeerNameOf(peer), budget_, timeouts_);
  } catch (const std::bad_alloc&) {
    return;  // fd and counted, still held here, close the connection and give its count back
  }
  std::lock_guard<std::mutex> lock(mu_);
  live_.push_back(Slot{conn, std::thread()});
  SlotIter slot = std::prev(live_.end());
  try {
    // The thread takes mu_ at its end, so it finds its slot complete.
    slot->thread = std::thread(&SocketTcpServer::Serve, this, slot, handlers_);
  } catch (const std::system_error&) {
    live_.erase(slot);  // drops the connection; the peer sees it close
  }
}

bool SocketTcpServer::EvictLongestWaiting() {
  // A candidate may leave Receive between the look and the eviction; then
  // the look is made again.
  for (;;) {
    SocketConnection* oldest = nullptr;
    int64_t oldest_since = 0;
    for (Slot& slot : live_) {
      if (!slot.conn->Waiting()) continue;
      const int64_t since = slot.conn->WaitingSinceNs();
      if (oldest == nullptr || since < oldest_since) {
        oldest = slot.conn.get();
        oldest_since = since;
      }
    }
    if (oldest == nullptr) return false;
    if (oldest->TryEvict()) return true;
  }
}

void SocketTcpServer::Serve(SlotIter slot, std::shared_ptr<const TcpServerHandlers> handlers) {
  std::shared_ptr<SocketConnection> conn = slot->conn;
  conn->StartWorking();
  try {
    if (handlers && handlers->on_connect) handlers->on_connect(*conn);
    while (conn->Connected() && handlers && handlers->on_execute) handlers->on_execute(*conn);
  } catch (...) {
    // A failure ends the connection; nothing is logged for a connection.
  }
  conn->StopWorking();
  conn->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_.push_back(std::move(slot->thread));
    live_.erase(slot);
    ended_.notify_all();
  }
  // conn, the last reference, closes the descriptor here.
}

void SocketTcpServer::StopListening() {
  if (!listener_.joinable()) return;
  uint64_t one = 1;
  while (::write(wake_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  listener_.join();
  listen_fd_.reset();
  wake_fd_.reset();
  bound_port_.store(0);
}

void SocketTcpServer::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();
}

void SocketTcpServer::Deactivate() {
  if (!active_.load()) return;
  StopListening();
  std::unique_lock<std::mutex> lock(mu_);
  for (Slot& slot : live_) slot.conn->Close();
  for (int look = 0; look < kLooks && !live_.empty(); ++look) {
    ended_.wait_for(lock, kLookInterval, [this] { return live_.empty(); });
  }
  if (!live_.empty()) throw TcpServerError(kTerminateThreadTimeoutText);
  lock.unlock();
  JoinFinished();
  active_.store(false);
}

}  // namespace

std::string SocketErrorText(uint32_t wsa_code) {
  return "Socket Error # " + std::to_string(wsa_code) + "\r\n" + SystemMessageText(wsa_code);
}

std::unique_ptr<TcpServer> NewSocketTcpServer() { return std::make_unique<SocketTcpServer>(); }

}  // namespace quelor::platform
