/*
 * Opens a TCP connection to a service, optionally under TLS, and moves bytes through two buffers.
 * Queue collects outgoing bytes in outbox_ until Flush sends them; Fill appends what arrives to
 * inbox_, and Take drops bytes from its front once they are used. The socket is non-blocking, so
 * waiting happens in PollFor, bounded by a deadline. A failed send or receive closes the
 * connection and discards both buffers before ClientError is thrown, so the caller must Open
 * again. Receiving does not flush: a request has to be flushed before its reply is awaited.
 */
#include "client/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace quelor::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes collected before the queue is handed to the socket.
constexpr size_t kSendBufferBytes = 64 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

// The end of one wait bounded by timeout; none for a zero timeout.
std::optional<Clock::time_point> DeadlineAfter(milliseconds timeout) {
  // No deadline reaches poll() as -1, so a zero or negative timeout waits without limit.
  if (timeout.count() <= 0) return std::nullopt;
  return Clock::now() + timeout;
}

// Sole owner of a descriptor: it is closed on destruction unless moved from or released, which
// lets ConnectOne return from its failure paths without closing by hand.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // -1 marks "none", because 0 is a valid descriptor.
  int fd_ = -1;
};

// freeaddrinfo frees the whole list, so only its head may be owned; the other entries are
// borrowed.
struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// Milliseconds left until the deadline, for poll(); -1 without a deadline.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // The cast drops fractions: 2.7 ms left gives 2, and 0.7 ms gives 0, which makes the poll return
  // at once.
  const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
  // A deadline already past still polls once with 0, so a descriptor that is ready is reported as
  // ready and not as a timeout. A negative value must not get through, as poll() would wait
  // forever.
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// Polls one descriptor for events until the deadline, retrying on EINTR.
// Returns the revents, 0 on timeout, -1 on failure (errno set).
int PollFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  // The time left is worked out again on each pass from the same deadline, so repeated signals
  // cannot lengthen the wait.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    // This can be POLLERR or POLLHUP even though only events was asked for; callers learn the
    // actual error from their next socket call.
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// One non-blocking connect attempt to one address, bounded by the deadline.
// Returns the connected socket, or an invalid one with err set.
Fd ConnectOne(const addrinfo& ai, Clock::time_point deadline, int& err) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) {
    err = errno;
    return Fd();
  }
  // A connection can be made at once, and then there is nothing to wait for.
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  // After EINTR the attempt goes on in the background just as after EINPROGRESS, so both wait
  // below; calling connect again would not be right.
  if (errno != EINPROGRESS && errno != EINTR) {
    err = errno;
    return Fd();
  }
  const int revents = PollFor(fd.get(), POLLOUT, deadline);
  if (revents == 0) {
    err = ETIMEDOUT;
    return Fd();
  }
  if (revents < 0) {
    err = errno;
    return Fd();
  }
  // Writability only says that the attempt has ended, not that it succeeded. SO_ERROR holds the
  // outcome, 0 for a connection made.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    err = errno;
    return Fd();
  }
  if (so_error != 0) {
    err = so_error;
    return Fd();
  }
  return fd;
}


// --- TLS ---------------------------------------------------------------------

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// OpenSSL's reason for the oldest failure it queued on this thread ("no
// such file", "wrong version number"), or fallback when it queued none.
// Empties the queue.
std::string OpenSslReason(const std::string& fallback) {
  // Takes the oldest entry, which is usually the root cause, and then drops the later ones so that
  // they are not blamed for the next failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  // A failure of the system (a file that cannot be opened) carries errno.
  if (ERR_SYSTEM_ERROR(code)) return ErrnoText(ERR_GET_REASON(code));
  // Null when OpenSSL has no text for the code; the generic form below, with the code in it, is
  // used then.
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The BIO of a TLS connection: the socket, written with MSG_NOSIGNAL, so
// that a service that has gone away makes a write fail instead of raising
// SIGPIPE in the caller's process (as OpenSSL's own socket BIO would).
int BioWrite(BIO* bio, const char* data, int size) {
  // A retry flag left from an earlier call would make a real failure look like a socket that is
  // merely not ready.
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  // The flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE, on which the callers poll
  // and try again; without it a full socket buffer would count as a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// The receiving half, with the same retry rule as BioWrite. A result of 0 is the end of the stream
// and sets no retry flag.
int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const ssize_t n = ::recv(fd, data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes its BIO during the handshake and takes 0 as a failure. Nothing is buffered here,
// so a flush has succeeded already; the other commands answer 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// The method of those BIOs, made once; null when OpenSSL could not make it.
const BIO_METHOD* SocketBioMethod() {
  // A function-local static is initialised once even when several threads arrive together. The
  // method is never freed, since BIOs made from it refer to it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quelor client socket");
    if (m != nullptr &&
        (BIO_meth_set_write(m, BioWrite) != 1 || BIO_meth_set_read(m, BioRead) != 1 ||
         BIO_meth_set_ctrl(m, BioCtrl) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// Decides how StartTls checks the peer: an address is matched against the certificate's IP
// entries, a name against its host names. The 16 bytes hold either address family.
bool IsIpAddress(const std::string& name) {
  unsigned char addr[16];
  return ::inet_pton(AF_INET, name.c_str(), addr) == 1 || ::inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// The context of TlsOptions: TLS 1.2 at least, the peer's certificate
// verified against the CA file (or the default paths), the client
// certificate loaded. Throws ClientError kConnectFailed with what could not
// be read.
std::unique_ptr<SSL_CTX, SslCtxFree> NewTlsContext(const TlsOptions& tls) {
  // Errors left on this thread by other OpenSSL users would otherwise be reported as the reason
  // for a failure here.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // Throws in every case, so the code after a call to it can rely on the step having worked.
  auto fail = [](const std::string& what) {
    throw ClientError(ErrorKind::kConnectFailed, what + ": " + OpenSslReason("unknown failure"));
  };
  if (!ctx) fail("cannot set up TLS");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) fail("cannot set up TLS");
  // With this mode a client handshake fails when the chain does not verify. It does not compare
  // names; StartTls sets the expected name for each session.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A service that closes without close_notify ends the stream as a plain
  // close does; the protocol's own framing tells a cut-off reply.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write return once some records are out, so FlushTls can advance its
  // offset. The second mode lets a repeated write pass a different buffer address as long as the
  // bytes are the same.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (tls.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) fail("cannot read the default TLS CA certificates");
  } else if (SSL_CTX_load_verify_locations(ctx.get(), tls.ca_file.c_str(), nullptr) != 1) {
    fail("cannot read the TLS CA file " + tls.ca_file);
  }
  // Either both files are given or neither.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    throw ClientError(ErrorKind::kConnectFailed, "a TLS client certificate needs both its certificate and key file");
  }
  if (!tls.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert_file.c_str()) != 1) {
      fail("cannot read the TLS client certificate " + tls.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      fail("cannot read the TLS client key " + tls.key_file);
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      fail("the TLS client key " + tls.key_file + " does not match " + tls.cert_file);
    }
  }
  return ctx;
}

}  // namespace

// Exists only while TLS is enabled, so a null tls_ means a plain connection. The context outlives
// single connections; the session belongs to one socket.
struct Connection::Tls {
  TlsOptions options;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;  // made at the first Open
  std::unique_ptr<SSL, SslFree> ssl;         // the session on the open socket
  // A failed TLS call: OpenSSL forbids a close_notify then.
  bool broken = false;
};

namespace {
}  // namespace

Connection::Connection() = default;
Connection::~Connection() { Close(); }

void Connection::set_tls(const TlsOptions& tls) {
  // The open session was made under the old settings, so it ends before they are replaced.
  Close();
  if (!tls.enabled) {
    tls_.reset();
    return;
  }
  // Starts without a context, so the files are read at the next Open, and a file that cannot be
  // read is reported there rather than here.
  tls_ = std::make_unique<Tls>();
  tls_->options = tls;
}

// Runs the handshake on the connected socket fd_. It throws without closing anything; Open catches
// the error and closes.
void Connection::StartTls(const std::string& host, const std::string& where, Clock::time_point deadline) {
  if (!tls_->ctx) tls_->ctx = NewTlsContext(tls_->options);
  ERR_clear_error();
  tls_->broken = false;
  tls_->ssl.reset(SSL_new(tls_->ctx.get()));
  const BIO_METHOD* method = SocketBioMethod();
  // A null bio covers both failures, no session and no BIO, so one test below handles them.
  BIO* bio = tls_->ssl && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    tls_->ssl.reset();
    throw ClientError(ErrorKind::kConnectFailed, "cannot set up TLS: " + OpenSslReason("out of memory"));
  }
  // The descriptor itself travels in the pointer-sized data slot, where BioWrite and BioRead read
  // it back. The BIO does not own it; Close closes it.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  SSL* ssl = tls_->ssl.get();
  SSL_set_bio(ssl, bio, bio);  // the session owns it now
  // A configured server name replaces the host both in what is sent to the service and in what its
  // certificate must name, as when connecting by address to a service known by name.
  const std::string& name = tls_->options.server_name.empty() ? host : tls_->options.server_name;
  bool named;
  if (IsIpAddress(name)) {
    // No server name is sent for an address, since that TLS extension carries host names only.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!named) {
    throw ClientError(ErrorKind::kConnectFailed, "cannot check the TLS server name '" + name + "': " +
                                                     OpenSslReason("not a host name"));
  }
  const std::string failed = "TLS handshake with " + where + " failed: ";
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) return;
    const int err = SSL_get_error(ssl, rc);
    // The handshake sends and receives in turn, so the error tells which readiness to wait for.
    // All its rounds share the deadline given by Open.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const int revents = PollFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (revents == 0) {
        tls_->broken = true;
        throw ClientError(ErrorKind::kConnectFailed, failed + "no answer in time");
      }
      if (revents < 0) {
        tls_->broken = true;
        throw ClientError(ErrorKind::kConnectFailed, failed + ErrnoText(errno));
      }
      continue;
    }
    tls_->broken = true;
    const long verify = SSL_get_verify_result(ssl);
    // The result stays X509_V_OK unless verification failed, so another value names the cause more
    // exactly than the error queue would.
    if (verify != X509_V_OK) {
      std::string text = failed + "certificate verify failed: " + X509_verify_cert_error_string(verify);
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        text += " (the certificate does not name '" + name + "')";
      }
      ERR_clear_error();
      throw ClientError(ErrorKind::kConnectFailed, text);
    }
    const int sys_errno = errno;
    std::string reason;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      reason = sys_errno != 0 ? ErrnoText(sys_errno) : "the peer closed the connection";
    } else {
      reason = OpenSslReason("unknown failure");
    }
    throw ClientError(ErrorKind::kConnectFailed, failed + reason);
  }
}

void Connection::Open(const std::string& host, uint16_t port, milliseconds connect_timeout) {
  Close();
  // One deadline serves all the addresses and the TLS handshake together: with 5000 ms, a first
  // address that fails after 3000 ms leaves 2000 ms for the rest. Name resolution uses up part of
  // it but is not interrupted by it.
  const auto deadline = Clock::now() + connect_timeout;
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    throw ClientError(ErrorKind::kConnectFailed, "cannot resolve " + host + ": " +
                                                     (rc == EAI_SYSTEM ? ErrnoText(errno)
                                                                       : ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  // Each failed attempt overwrites this, so the message gives the reason of the last address
  // tried.
  int err = ECONNREFUSED;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) {
      err = ETIMEDOUT;
      break;
    }
    Fd connected = ConnectOne(*ai, deadline, err);
    if (connected.get() >= 0) {
      // Commands are small writes that must go out at once.
      const int one = 1;
      ::setsockopt(connected.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The member takes ownership before the handshake, because StartTls works on fd_ and Close
      // must find it there when the handshake fails.
      fd_ = connected.Release();
      if (tls_) {
        try {
          StartTls(host, where, deadline);
        } catch (const ClientError&) {
          // A failed handshake ends Open; the remaining addresses are not tried.
          Close();
          throw;
        }
      }
      return;
    }
  }
  throw ClientError(ErrorKind::kConnectFailed, "cannot connect to " + where + ": " + ErrnoText(err));
}

// Can be called repeatedly and when nothing is open. Queued bytes are dropped, not sent, so they
// must be flushed first. The TLS part comes before the descriptor is closed because close_notify
// still has to be written to it.
void Connection::Close() {
  if (tls_ && tls_->ssl) {
    // close_notify, once and without waiting, after a handshake that ended:
    // the service's side needs nothing more (QUIT has been answered, or the
    // session is given up).
    if (!tls_->broken && SSL_is_init_finished(tls_->ssl.get())) {
      ERR_clear_error();
      SSL_shutdown(tls_->ssl.get());
    }
    ERR_clear_error();
    tls_->ssl.reset();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inbox_.clear();
  outbox_.clear();
}

// Never returns. Messages are built from arguments before the close, and the object can be opened
// again afterwards.
void Connection::Fail(ErrorKind kind, const std::string& message) {
  Close();
  throw ClientError(kind, message);
}

void Connection::RequireOpen() const {
  if (fd_ < 0) throw ClientError(ErrorKind::kClosed, "the connection is closed");
}

void Connection::Queue(std::string_view bytes) {
  outbox_.append(bytes);
  // Bytes below the limit wait for an explicit Flush: 65535 stay queued, and one more sends all
  // 65536.
  if (outbox_.size() >= kSendBufferBytes) Flush();
}

void Connection::Flush() {
  RequireOpen();
  size_t sent = 0;
  // Set once for the whole flush and not renewed as bytes go out, so a large outbox has to leave
  // within one read timeout.
  const auto deadline = DeadlineAfter(read_timeout_);
  if (tls_ && tls_->ssl) {
    FlushTls(deadline);
    return;
  }
  while (sent < outbox_.size()) {
    const ssize_t n = ::send(fd_, outbox_.data() + sent, outbox_.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int revents = PollFor(fd_, POLLOUT, deadline);
      if (revents == 0) {
        Fail(ErrorKind::kTimeout, "the service took nothing within " +
                                      std::to_string(read_timeout_.count()) + " ms");
      }
      if (revents < 0) Fail(ErrorKind::kClosed, "waiting for the service failed: " + ErrnoText(errno));
      continue;
    }
    // A send that returns 0 sets no errno, so EPIPE supplies the text.
    Fail(ErrorKind::kClosed, "sending to the service failed: " + ErrnoText(n < 0 ? errno : EPIPE));
  }
  outbox_.clear();
}

// Returns with at least n bytes in inbox_, possibly more; the surplus stays for the next read.
// Each Fill has a timeout of its own, so the limit applies to each wait and not to the whole of n.
void Connection::Receive(size_t n) {
  while (inbox_.size() < n) Fill();
}

void Connection::Take(size_t n) { inbox_.erase(0, n); }

// Adds at least one byte to inbox_ or throws, which is what lets the loop in Receive end.
void Connection::Fill() {
  RequireOpen();
  const auto deadline = DeadlineAfter(read_timeout_);
  if (tls_ && tls_->ssl) {
    FillTls(deadline);
    return;
  }
  for (;;) {
    const int revents = PollFor(fd_, POLLIN, deadline);
    if (revents == 0) {
      Fail(ErrorKind::kTimeout, "no answer from the service within " +
                                    std::to_string(read_timeout_.count()) + " ms");
    }
    if (revents < 0) Fail(ErrorKind::kClosed, "waiting for the service failed: " + ErrnoText(errno));
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      inbox_.append(buf, static_cast<size_t>(n));
      return;
    }
    if (n == 0) Fail(ErrorKind::kClosed, "the service closed the connection");
    // Readiness can prove false by the time of the read; polling again under the same deadline is
    // enough.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    Fail(ErrorKind::kClosed, "the connection broke: " + ErrnoText(errno));
  }
}

// The direction comes from the TLS error and not from the caller, since a TLS read may have to
// write first and a write may have to read.
void Connection::WaitTls(int ssl_error, std::optional<Clock::time_point> deadline, const char* what) {
  const int revents = PollFor(fd_, ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline);
  if (revents == 0) Fail(ErrorKind::kTimeout, what + std::to_string(read_timeout_.count()) + " ms");
  if (revents < 0) Fail(ErrorKind::kClosed, "waiting for the service failed: " + ErrnoText(errno));
}

void Connection::FailTls(int ssl_error, const char* doing) {
  // Saved first, because the calls that follow may change errno.
  const int sys_errno = errno;
  // Must be set before Fail, whose Close would otherwise send a close_notify on a session that can
  // no longer take one.
  tls_->broken = true;
  if (ssl_error == SSL_ERROR_ZERO_RETURN) Fail(ErrorKind::kClosed, "the service closed the connection");
  if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // The callers set errno to 0 before their TLS call, so 0 here means that the stream ended
    // without a system error.
    if (sys_errno == 0) Fail(ErrorKind::kClosed, "the service closed the connection");
    Fail(ErrorKind::kClosed, std::string(doing) + ErrnoText(sys_errno));
  }
  Fail(ErrorKind::kClosed, std::string(doing) + "TLS: " + OpenSslReason("unknown failure"));
}

void Connection::FlushTls(std::optional<Clock::time_point> deadline) {
  SSL* ssl = tls_->ssl.get();
  size_t sent = 0;
  while (sent < outbox_.size()) {
    // SSL_write takes an int length, so a larger outbox goes out in several calls.
    const int chunk = static_cast<int>(std::min<size_t>(outbox_.size() - sent, std::numeric_limits<int>::max()));
    // SSL_get_error looks at this thread's error queue, so an old entry would turn a plain "not
    // ready" into a failure.
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl, outbox_.data() + sent, chunk);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      WaitTls(err, deadline, "the service took nothing within ");
      continue;
    }
    FailTls(err, "sending to the service failed: ");
  }
  outbox_.clear();
}

void Connection::FillTls(std::optional<Clock::time_point> deadline) {
  SSL* ssl = tls_->ssl.get();
  for (;;) {
    char buf[16384];
    ERR_clear_error();
    errno = 0;
    // Reads before polling, unlike the plain path: OpenSSL may already hold decrypted bytes that
    // poll() cannot see, and waiting for the socket first could time out with data at hand.
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      inbox_.append(buf, static_cast<size_t>(n));
      return;
    }
    const int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      WaitTls(err, deadline, "no answer from the service within ");
      continue;
    }
    FailTls(err, "the connection broke: ");
  }
}

}  // namespace quelor::client
