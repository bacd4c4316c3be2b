#include "support/tls_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>

#include "support/made_pki.h"

namespace quelor::testing {

namespace {

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the condition so that the file is closed even when writing the key
  // failed; it also reports data that could not be flushed.
  return std::fclose(f) == 0 && written;
}

// A certificate of an end entity under the CA, with the subject alternative
// names given (openssl configuration syntax; empty: none).
madepki::X509Ptr EndEntity(const std::string& cn, EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key, const char* san) {
  madepki::CertSpec spec;
  spec.cn = cn;
  spec.basic_constraints = "critical, CA:FALSE";
  spec.key_usage = "critical, digitalSignature";
  madepki::X509Ptr cert = madepki::MakeCert(spec, key, ca, ca_key);
  if (!cert || san == nullptr) return cert;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san);
  const bool added = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; null
  // is accepted.
  X509_EXTENSION_free(ext);
  // Signed again, with the names in.
  if (!added || X509_sign(cert.get(), ca_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

TlsPki MakeTlsPki(const std::string& dir) {
  TlsPki none;
  // Two separate CAs: the other client's certificate is well formed, but a relay that trusts only
  // pki.ca refuses it.
  madepki::KeyPtr ca_key = madepki::NewKey(), other_key = madepki::NewKey();
  madepki::KeyPtr server_key = madepki::NewKey(), client_key = madepki::NewKey(), other_client_key = madepki::NewKey();
  madepki::X509Ptr ca = madepki::MakeCert(madepki::CaSpec("Quelor Test TLS CA"), ca_key.get(), nullptr, nullptr);
  madepki::X509Ptr other =
      madepki::MakeCert(madepki::CaSpec("Quelor Test Other CA"), other_key.get(), nullptr, nullptr);
  if (!ca || !other) return none;
  madepki::X509Ptr server =
      EndEntity("quelor.test", server_key.get(), ca.get(), ca_key.get(), "DNS:quelor.test, IP:127.0.0.1");
  madepki::X509Ptr client = EndEntity("quelor client", client_key.get(), ca.get(), ca_key.get(), nullptr);
  madepki::X509Ptr other_client =
      EndEntity("quelor other client", other_client_key.get(), other.get(), other_key.get(), nullptr);
  if (!server || !client || !other_client) return none;
  // The paths are matched to the fields by position, so this order must follow the declaration of
  // TlsPki.
  TlsPki pki{dir + "/ca.pem",        dir + "/server.pem",       dir + "/server.key",
             dir + "/client.pem",    dir + "/client.key",       dir + "/other-ca.pem",
             dir + "/other-client.pem", dir + "/other-client.key"};
  const bool written =
      WriteText(pki.ca, madepki::Pem(ca.get())) && WriteText(pki.server_cert, madepki::Pem(server.get())) &&
      WriteKey(pki.server_key, server_key.get()) && WriteText(pki.client_cert, madepki::Pem(client.get())) &&
      WriteKey(pki.client_key, client_key.get()) && WriteText(pki.other_ca, madepki::Pem(other.get())) &&
      WriteText(pki.other_client_cert, madepki::Pem(other_client.get())) &&
      WriteKey(pki.other_client_key, other_client_key.get());
  return written ? pki : none;
}

// Owns the SSL_CTX. As a member of the relay it is released after the destructor body has joined
// the threads that use it; a null ctx is fine for SSL_CTX_free.
struct TlsRelay::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() { SSL_CTX_free(ctx); }
};

TlsRelay::TlsRelay(TlsRelayOptions options) : options_(std::move(options)) {}

TlsRelay::~TlsRelay() {
  if (wake_fds_[1] >= 0) {
    const char one = 1;
    while (::write(wake_fds_[1], &one, 1) < 0 && errno == EINTR) {
    }
  }
  // Joined before the lists are touched, so that no connection can be added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ends the handshakes and reads that block on these sockets.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out under the lock but joined without it: Relay locks mu_ on its way
    // out, so joining with the lock held would never finish.
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  // The listening socket and the pipe are closed last, when no thread polls them any more.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool TlsRelay::Start() {
  // A client that goes away while the relay writes to it must not end the
  // test process.
  ::signal(SIGPIPE, SIG_IGN);
  context_ = std::make_unique<Context>();
  context_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* ctx = context_->ctx;
  // Reports the oldest error in OpenSSL's queue for this thread, and returns false so that callers
  // can return its result directly.
  auto fail = [this](const std::string& what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    error_ = what + ": " + text;
    return false;
  };
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("server certificate or key");
  }
  if (!options_.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, options_.client_ca_file.c_str(), nullptr) != 1) {
      return fail("client CA file");
    }
    // This list only tells clients which CAs are accepted, and the context takes ownership of it.
    // The trust itself comes from the locations loaded above.
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(options_.client_ca_file.c_str()));
    // Without the second flag a client that sends no certificate would still be let in. Under TLS
    // 1.3 a refused client may finish its own side of the handshake first and see the refusal only
    // on a later read.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left 0, so the system picks one; getsockname then writes the chosen port into the
  // same addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    error_ = "cannot listen on loopback";
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread(&TlsRelay::Accept, this);
  return true;
}

void TlsRelay::Accept() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a client that is waiting when the stop comes is not taken.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the thread is stored as well. The socket is listed before its thread starts, so
    // Relay finds it there when it removes it.
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    connections_.emplace_back(&TlsRelay::Relay, this, fd);
  }
}

void TlsRelay::Relay(int client_fd) {
  // A handshake or read that hangs ends after this long.
  timeval bound{10, 0};
  ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  SSL* ssl = SSL_new(context_->ctx);
  int backend = -1;
  // The backend is contacted only after a complete handshake, so a refused client never reaches
  // it.
  if (ssl != nullptr && SSL_set_fd(ssl, client_fd) == 1 && SSL_accept(ssl) == 1) {
    backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.backend_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (backend >= 0 && ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      {
        // If the destructor has already gone through the list, the shutdown misses this socket,
        // but the wake byte still ends the loop below.
        std::lock_guard<std::mutex> lock(mu_);
        open_fds_.push_back(backend);
      }
      char buf[16384];
      for (;;) {
        pollfd fds[3] = {{client_fd, POLLIN, 0}, {backend, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        // Bytes OpenSSL has decrypted already do not make the socket readable.
        if (SSL_pending(ssl) == 0 && ::poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents != 0) break;
        // When decrypted bytes are pending, poll is skipped and the revents stay 0 from the
        // initialiser, so this is the only branch taken in that round.
        if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0 || ::send(backend, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        // Closing or failing on either side breaks the loop and so ends both directions.
        if (fds[1].revents != 0) {
          const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
        }
      }
    }
  } else {
    // Counts failures up to and including the handshake. A backend that cannot be reached is not
    // counted; the client just sees its connection close.
    failed_handshakes_.fetch_add(1);
  }
  ERR_clear_error();
  // SSL_set_fd leaves the socket to the caller, so client_fd is still open after this and is
  // closed below.
  SSL_free(ssl);
  std::lock_guard<std::mutex> lock(mu_);
  // Unlisting and closing happen under one lock. Otherwise the destructor could shut down a
  // descriptor number that had been closed and given to something else. The backend is -1 when no
  // socket was made for it.
  for (int fd : {backend, client_fd}) {
    if (fd < 0) continue;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

}  // namespace quelor::testing
