#include "client/quelor_client.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "client/connection.h"

namespace quelor::client {

struct Client::Impl {
  Options options;
  Connection connection;
  std::string welcome_line, checksum_line, checksum;
  // Verifications submitted and not collected on the open connection.
  size_t submitted = 0;

  // Nothing is in flight on a closed connection: a failure closes it and
  // forgets what was submitted.
  size_t InFlight() const { return connection.is_open() ? submitted : 0; }

  // The calls that wait for their own answer would read one meant for a
  // submitted verification.
  void RequireNothingInFlight(const char* call) const {
    if (InFlight() != 0) {
      throw std::logic_error(std::string(call) + " while " + std::to_string(InFlight()) +
                             " submitted verifications are not collected");
    }
  }

  // Receives until scan (a wire::Scan* function of the bytes received) is
  // done, takes what it took and returns its value.
  template <typename ScanFn>
  std::string Receive(ScanFn&& scan) {
    for (;;) {
      wire::Scan found = scan(connection.received());
      switch (found.status) {
        case wire::ScanStatus::kDone:
          connection.Take(found.size);
          return std::move(found.value);
        case wire::ScanStatus::kNeedMore:
          connection.Receive(found.size);
          break;
        case wire::ScanStatus::kFailed:
          connection.Fail(found.failure, found.message);
      }
    }
  }

  // The next line without its LF and without one CR in front of the LF.
  std::string ReadLine() { return Receive(wire::ScanLine); }

  void FailOnMismatch(const std::optional<std::string>& mismatch) {
    if (mismatch) connection.Fail(ErrorKind::kUnexpectedLine, *mismatch);
  }

  void ExpectLine(std::string_view expected, std::string_view after) {
    FailOnMismatch(wire::LineMismatch(ReadLine(), expected, after));
  }

  void ReadGreeting() {
    welcome_line = ReadLine();
    FailOnMismatch(wire::WelcomeLineMismatch(welcome_line));
    checksum_line = ReadLine();
    FailOnMismatch(wire::ChecksumLineMismatch(checksum_line));
    checksum = std::string(wire::ChecksumOf(checksum_line));
  }

  // DATA and the three fields, queued.
  void QueueData(std::string_view content, std::string_view signature_base64,
                 std::string_view signing_date) {
    wire::WriteDataRequest(content, signature_base64, signing_date,
                           [this](std::string_view piece) { connection.Queue(piece); });
  }

  // A new connection in place of the old one: connect and read the greeting.
  void Reconnect() {
    submitted = 0;
    connection.Open(options.host, options.port, options.connect_timeout);
    ReadGreeting();
  }

  // Runs attempt(0), and after a pause attempt(1), attempt(2)... up to
  // options.retries more times while it fails with a lost connection. The
  // argument counts the attempts before; every attempt but the first must
  // begin with Reconnect().
  template <typename Attempt>
  auto WithRetries(Attempt&& attempt) {
    return connection.WithRetries(options.retries, options.retry_pause, options.on_retry,
                                  std::forward<Attempt>(attempt));
  }

  // The answer to the oldest verification in flight, as received.
  std::string CollectRaw() {
    connection.RequireOpen();
    if (InFlight() == 0) throw std::logic_error("Collect with no verification in flight");
    ExpectLine(wire::kDataAnswer, "DATA");
    std::string raw = ReadTurnReply();
    --submitted;
    return raw;
  }

  // The two lines of TURN and its reply frame.
  std::string ReadTurnReply() {
    ExpectLine(wire::kTurnAnswer, "TURN");
    ExpectLine(wire::kTurnDataLine, "\"220 TURN\"");
    return Receive([this](std::string_view received) {
      return wire::ScanReplyFrame(received, options.max_reply_bytes);
    });
  }
};

Client::Client(const Options& options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->connection.set_read_timeout(options.read_timeout);
  impl_->connection.set_tls(options.tls);
  impl_->WithRetries([this](unsigned) { impl_->Reconnect(); });
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const std::string& Client::server_checksum() const { return impl_->checksum; }
const std::string& Client::welcome_line() const { return impl_->welcome_line; }
const std::string& Client::checksum_line() const { return impl_->checksum_line; }

void Client::set_read_timeout(std::chrono::milliseconds timeout) {
  impl_->connection.set_read_timeout(timeout);
}

bool Client::connected() const { return impl_ && impl_->connection.is_open(); }

namespace {

Reply ParseOrThrow(const std::string& raw) {
  std::optional<Reply> reply = ParseReply(raw);
  if (!reply) {
    throw ClientError(ErrorKind::kUnexpectedReply, "the service replied " + wire::Quote(raw) +
                                                       ", which is no verification reply");
  }
  return *std::move(reply);
}

}  // namespace

void Client::SendData(std::string_view content, std::string_view signature_base64,
                      std::string_view signing_date) {
  impl_->connection.RequireOpen();
  impl_->RequireNothingInFlight("SendData");
  impl_->QueueData(content, signature_base64, signing_date);
  impl_->connection.Flush();
  impl_->ExpectLine(wire::kDataAnswer, "DATA");
}

std::string Client::TurnRaw() {
  impl_->connection.RequireOpen();
  impl_->RequireNothingInFlight("TurnRaw");
  impl_->connection.Queue(wire::kTurnCommand);
  impl_->connection.Flush();
  std::string reply = impl_->ReadTurnReply();
  impl_->connection.Queue(wire::kAcknowledgement);
  impl_->connection.Flush();
  return reply;
}

Reply Client::Turn() { return ParseOrThrow(TurnRaw()); }

void Client::Submit(std::string_view content, std::string_view signature_base64,
                    std::string_view signing_date) {
  // The session reads commands in order and takes a line sent behind TURN as
  // its acknowledgement, so DATA with its fields, TURN and the acknowledgement
  // go out in one write: one round trip per verification instead of three.
  impl_->connection.RequireOpen();
  impl_->QueueData(content, signature_base64, signing_date);
  impl_->connection.Queue(wire::kTurnCommand);
  impl_->connection.Queue(wire::kAcknowledgement);
  impl_->connection.Flush();
  ++impl_->submitted;
}

Reply Client::Collect() {
  // The exchange is complete even when the reply turns out to be no
  // verification reply.
  return ParseOrThrow(impl_->CollectRaw());
}

size_t Client::in_flight() const { return impl_ ? impl_->InFlight() : 0; }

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
  impl_->connection.RequireOpen();
  impl_->RequireNothingInFlight("Quit");
  impl_->connection.Queue(wire::kQuitCommand);
  impl_->connection.Flush();
  impl_->ExpectLine(wire::kQuitAnswer, "QUIT");
  impl_->connection.Close();
}

}  // namespace quelor::client
