#include "client/quelor_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace quelor::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kWelcomeLine = "230 Welcome to the Quelor Verify Server";
constexpr std::string_view kChecksumPrefix = "230 Server CRC: ";
// Longest line the service accepts; a conforming service sends far shorter.
constexpr size_t kMaxLineBytes = 16384;
constexpr size_t kMaxChunkBytes = 999;
// Bytes collected before the transfer is handed to the socket.
constexpr size_t kSendBufferBytes = 64 * 1024;
// Any line will do; the service reads and discards it.
constexpr std::string_view kAcknowledgement = "ACK\r\n";

// A line or reply quoted in an error message: printable ASCII as is, other
// bytes as \xNN, cut after 120 bytes.
std::string Quote(std::string_view bytes) {
  std::string out = "\"";
  const size_t shown = std::min<size_t>(bytes.size(), 120);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  out += '"';
  if (shown < bytes.size()) out += "...";
  return out;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// The service's integer text rule, which also governs the length texts of a
// frame: blanks, an optional sign, then decimal digits or a hexadecimal
// marker ("$", "x", "X", "0x", "0X") and hex digits, then nothing else.
std::optional<int64_t> ParseLengthText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0xFFFFFFFFll) return std::nullopt;
  }
  if (hex) {
    value = static_cast<int32_t>(static_cast<uint32_t>(value));
  } else if (value > (negative ? 2147483648ll : 2147483647ll)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int DigitsValue(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// Milliseconds left until the deadline, for poll(); -1 without a deadline.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// Polls one descriptor for events until the deadline, retrying on EINTR.
// Returns the revents, 0 on timeout, -1 on failure (errno set).
int PollFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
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
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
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

}  // namespace

const char* ErrorKindName(ErrorKind kind) {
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

std::optional<Reply> ParseReply(std::string_view raw) {
  constexpr std::string_view kFail = "-1^";
  constexpr std::string_view kError = "-2^Error: ";
  Reply reply;
  reply.raw = std::string(raw);
  if (raw == "OK") {
    reply.form = Reply::Form::kOk;
  } else if (raw.starts_with(kFail)) {
    reply.form = Reply::Form::kFail;
    const std::string_view result = raw.substr(kFail.size());
    if (result.starts_with("8980")) {
      const size_t caret = result.find('^');
      reply.code = std::string(result.substr(0, caret));
      if (caret != std::string_view::npos) reply.text = std::string(result.substr(caret + 1));
    } else {
      reply.text = std::string(result);
    }
  } else if (raw.starts_with(kError)) {
    reply.form = Reply::Form::kError;
    reply.text = std::string(raw.substr(kError.size()));
  } else {
    return std::nullopt;
  }
  return reply;
}

std::string DescribeReply(const Reply& reply) {
  std::string line;
  switch (reply.form) {
    case Reply::Form::kOk:
      return "OK";
    case Reply::Form::kFail:
      line = "FAIL ";
      line += reply.code.empty() ? "-" : reply.code;
      if (!reply.text.empty()) line += ' ' + reply.text;
      break;
    case Reply::Form::kError:
      line = "ERROR " + reply.text;
      break;
  }
  for (char& c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return line;
}

std::optional<std::string> SigningDateField(std::string_view date) {
  if (date.empty()) return std::string();
  if (date.size() == 7 && AllDigits(date)) return std::string(date);
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const std::string_view y = date.substr(0, 4), m = date.substr(5, 2), d = date.substr(8, 2);
  if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) return std::nullopt;
  const int year = DigitsValue(y), month = DigitsValue(m), day = DigitsValue(d);
  if (year < 1700 || year > 2699 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  char field[16];
  std::snprintf(field, sizeof field, "%03d%02d%02d", year - 1700, month, day);
  return std::string(field);
}

struct Client::Impl {
  Options options;
  Fd fd;
  std::string inbox;   // received, not yet consumed
  std::string outbox;  // to be sent
  std::string welcome_line, checksum_line, checksum;
  size_t in_flight = 0;  // verifications submitted and not collected

  [[noreturn]] void Fail(ErrorKind kind, const std::string& message) {
    fd.Reset();
    inbox.clear();
    outbox.clear();
    in_flight = 0;
    throw ClientError(kind, message);
  }

  std::optional<Clock::time_point> Deadline() const {
    if (options.read_timeout.count() <= 0) return std::nullopt;
    return Clock::now() + options.read_timeout;
  }

  void RequireOpen() {
    if (fd.get() < 0) throw ClientError(ErrorKind::kClosed, "the connection is closed");
  }

  // The calls that wait for their own answer would read one meant for a
  // submitted verification.
  void RequireNothingInFlight(const char* call) const {
    if (in_flight != 0) {
      throw std::logic_error(std::string(call) + " while " + std::to_string(in_flight) +
                             " submitted verifications are not collected");
    }
  }

  void Connect() {
    const auto deadline = Clock::now() + options.connect_timeout;
    const std::string where = options.host + ":" + std::to_string(options.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(),
                                 &hints, &found);
    if (rc != 0) {
      throw ClientError(ErrorKind::kConnectFailed, "cannot resolve " + options.host + ": " +
                                                       (rc == EAI_SYSTEM ? ErrnoText(errno)
                                                                         : ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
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
        fd = std::move(connected);
        return;
      }
    }
    throw ClientError(ErrorKind::kConnectFailed, "cannot connect to " + where + ": " +
                                                     ErrnoText(err));
  }

  // Receives at least one more byte into the inbox.
  void Fill() {
    RequireOpen();
    const auto deadline = Deadline();
    for (;;) {
      const int revents = PollFor(fd.get(), POLLIN, deadline);
      if (revents == 0) {
        Fail(ErrorKind::kTimeout, "no answer from the service within " +
                                      std::to_string(options.read_timeout.count()) + " ms");
      }
      if (revents < 0) Fail(ErrorKind::kClosed, "waiting for the service failed: " + ErrnoText(errno));
      char buf[16384];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        inbox.append(buf, static_cast<size_t>(n));
        return;
      }
      if (n == 0) Fail(ErrorKind::kClosed, "the service closed the connection");
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      Fail(ErrorKind::kClosed, "the connection broke: " + ErrnoText(errno));
    }
  }

  // The next line without its LF and without one CR in front of the LF.
  std::string ReadLine() {
    size_t scanned = 0;
    for (;;) {
      const size_t lf = inbox.find('\n', scanned);
      if (lf != std::string::npos) {
        if (lf > kMaxLineBytes) {
          Fail(ErrorKind::kUnexpectedLine, "the service sent a line of more than " +
                                               std::to_string(kMaxLineBytes) + " bytes");
        }
        std::string line = inbox.substr(0, lf);
        inbox.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (inbox.size() > kMaxLineBytes) {
        Fail(ErrorKind::kUnexpectedLine, "the service sent a line of more than " +
                                             std::to_string(kMaxLineBytes) + " bytes");
      }
      scanned = inbox.size();
      Fill();
    }
  }

  std::string ExpectLine(std::string_view expected, std::string_view after) {
    std::string line = ReadLine();
    if (line != expected) {
      Fail(ErrorKind::kUnexpectedLine, "expected " + Quote(expected) + " after " +
                                           std::string(after) + ", got " + Quote(line));
    }
    return line;
  }

  std::string ReadExactly(size_t n) {
    while (inbox.size() < n) Fill();
    std::string bytes = inbox.substr(0, n);
    inbox.erase(0, n);
    return bytes;
  }

  void Flush() {
    RequireOpen();
    size_t sent = 0;
    const auto deadline = Deadline();
    while (sent < outbox.size()) {
      const ssize_t n = ::send(fd.get(), outbox.data() + sent, outbox.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int revents = PollFor(fd.get(), POLLOUT, deadline);
        if (revents == 0) {
          Fail(ErrorKind::kTimeout, "the service took nothing within " +
                                        std::to_string(options.read_timeout.count()) + " ms");
        }
        if (revents < 0) Fail(ErrorKind::kClosed, "waiting for the service failed: " + ErrnoText(errno));
        continue;
      }
      Fail(ErrorKind::kClosed, "sending to the service failed: " + ErrnoText(n < 0 ? errno : EPIPE));
    }
    outbox.clear();
  }

  void Queue(std::string_view bytes) {
    outbox.append(bytes);
    if (outbox.size() >= kSendBufferBytes) Flush();
  }

  void QueueField(std::string_view field) {
    char length[8];
    while (!field.empty()) {
      const size_t n = std::min(field.size(), kMaxChunkBytes);
      std::snprintf(length, sizeof length, "%03zu", n);
      Queue(length);
      Queue(field.substr(0, n));
      field.remove_prefix(n);
    }
  }

  void ReadGreeting() {
    welcome_line = ReadLine();
    if (welcome_line != kWelcomeLine) {
      Fail(ErrorKind::kUnexpectedLine, "expected the greeting " + Quote(kWelcomeLine) + ", got " +
                                           Quote(welcome_line));
    }
    checksum_line = ReadLine();
    if (!checksum_line.starts_with(kChecksumPrefix)) {
      Fail(ErrorKind::kUnexpectedLine, "expected the checksum line " + Quote(kChecksumPrefix) +
                                           "..., got " + Quote(checksum_line));
    }
    checksum = checksum_line.substr(kChecksumPrefix.size());
  }

  // Reads a reply frame: chunks until a negative length. The reply is the
  // data before the first zero-length chunk; later chunks are dropped.
  std::string ReadFrame() {
    std::string reply;
    size_t field = 0, total = 0;
    for (;;) {
      const std::string length_text = ReadExactly(3);
      const std::optional<int64_t> n = ParseLengthText(length_text);
      if (!n) {
        Fail(ErrorKind::kMalformedFrame, "the reply frame has the length text " +
                                             Quote(length_text) + ", which is no number");
      }
      if (*n < 0) return reply;
      if (*n == 0) {
        ++field;
        continue;
      }
      total += static_cast<size_t>(*n);
      if (total > options.max_reply_bytes) {
        Fail(ErrorKind::kMalformedFrame, "the reply frame exceeds " +
                                             std::to_string(options.max_reply_bytes) + " bytes");
      }
      std::string data = ReadExactly(static_cast<size_t>(*n));
      if (field == 0) reply += data;
    }
  }

  // DATA and the three fields, queued.
  void QueueData(std::string_view content, std::string_view signature_base64,
                 std::string_view signing_date) {
    Queue("DATA\r\n");
    QueueField(content);
    Queue("000");
    QueueField(signature_base64);
    Queue("000");
    QueueField(signing_date);
    Queue("-10");
  }

  // A new connection in place of the old one: connect and read the greeting.
  void Reconnect() {
    fd.Reset();
    inbox.clear();
    outbox.clear();
    in_flight = 0;
    Connect();
    ReadGreeting();
  }

  // Runs attempt(0), and after a pause attempt(1), attempt(2)... up to
  // options.retries more times while it fails with a lost connection. The
  // argument counts the attempts before; every attempt but the first must
  // begin with Reconnect().
  template <typename Attempt>
  auto WithRetries(Attempt&& attempt) {
    for (unsigned done = 0;; ++done) {
      try {
        return attempt(done);
      } catch (const ClientError& e) {
        const bool lost = e.kind() == ErrorKind::kConnectFailed || e.kind() == ErrorKind::kClosed;
        if (!lost || done >= options.retries) throw;
        fd.Reset();
        if (options.on_retry) options.on_retry(e);
      }
      std::this_thread::sleep_for(options.retry_pause);
    }
  }

  // The answer to the oldest verification in flight, as received.
  std::string CollectRaw() {
    RequireOpen();
    if (in_flight == 0) throw std::logic_error("Collect with no verification in flight");
    ExpectLine("220 Data", "DATA");
    std::string raw = ReadTurnReply();
    --in_flight;
    return raw;
  }

  // The two lines of TURN and its reply frame.
  std::string ReadTurnReply() {
    ExpectLine("220 TURN", "TURN");
    ExpectLine("DATA ", "\"220 TURN\"");
    return ReadFrame();
  }
};

Client::Client(const Options& options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->WithRetries([this](unsigned) { impl_->Reconnect(); });
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const std::string& Client::server_checksum() const { return impl_->checksum; }
const std::string& Client::welcome_line() const { return impl_->welcome_line; }
const std::string& Client::checksum_line() const { return impl_->checksum_line; }

void Client::set_read_timeout(std::chrono::milliseconds timeout) {
  impl_->options.read_timeout = timeout;
}

bool Client::connected() const { return impl_ && impl_->fd.get() >= 0; }

namespace {

Reply ParseOrThrow(const std::string& raw) {
  std::optional<Reply> reply = ParseReply(raw);
  if (!reply) {
    throw ClientError(ErrorKind::kUnexpectedReply, "the service replied " + Quote(raw) +
                                                       ", which is no verification reply");
  }
  return *std::move(reply);
}

}  // namespace

void Client::SendData(std::string_view content, std::string_view signature_base64,
                      std::string_view signing_date) {
  impl_->RequireOpen();
  impl_->RequireNothingInFlight("SendData");
  impl_->QueueData(content, signature_base64, signing_date);
  impl_->Flush();
  impl_->ExpectLine("220 Data", "DATA");
}

std::string Client::TurnRaw() {
  impl_->RequireOpen();
  impl_->RequireNothingInFlight("TurnRaw");
  impl_->Queue("TURN\r\n");
  impl_->Flush();
  std::string reply = impl_->ReadTurnReply();
  impl_->Queue(kAcknowledgement);
  impl_->Flush();
  return reply;
}

Reply Client::Turn() { return ParseOrThrow(TurnRaw()); }

void Client::Submit(std::string_view content, std::string_view signature_base64,
                    std::string_view signing_date) {
  // The session reads commands in order and takes a line sent behind TURN as
  // its acknowledgement, so DATA with its fields, TURN and the acknowledgement
  // go out in one write: one round trip per verification instead of three.
  impl_->RequireOpen();
  impl_->QueueData(content, signature_base64, signing_date);
  impl_->Queue("TURN\r\n");
  impl_->Queue(kAcknowledgement);
  impl_->Flush();
  ++impl_->in_flight;
}

Reply Client::Collect() {
  // The exchange is complete even when the reply turns out to be no
  // verification reply.
  return ParseOrThrow(impl_->CollectRaw());
}

size_t Client::in_flight() const { return impl_ ? impl_->in_flight : 0; }

std::string Client::VerifyRaw(std::string_view content, std::string_view signature_base64,
                              std::string_view signing_date) {
  // A closed connection has nothing in flight; Submit reports it closed
  // (and with retries left, a new connection takes its place).
  impl_->RequireNothingInFlight("Verify");
  return impl_->WithRetries([&](unsigned done) {
    if (done > 0) impl_->Reconnect();
    Submit(content, signature_base64, signing_date);
    return impl_->CollectRaw();
  });
}

Reply Client::Verify(std::string_view content, std::string_view signature_base64,
                     std::string_view signing_date) {
  return ParseOrThrow(VerifyRaw(content, signature_base64, signing_date));
}

void Client::Quit() {
  impl_->RequireOpen();
  impl_->RequireNothingInFlight("Quit");
  impl_->Queue("QUIT\r\n");
  impl_->Flush();
  impl_->ExpectLine("220 Quit", "QUIT");
  impl_->fd.Reset();
  impl_->inbox.clear();
}

}  // namespace quelor::client
