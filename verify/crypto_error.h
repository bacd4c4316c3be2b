// The failure type of the verifier: an exception that carries a message text.
// Raised by tCryptography::RaiseCryptoError and by the signing date
// conversion; the message is a single-byte text and passes unchanged.
//
// A message may quote the client's own bytes (the signing date conversion
// quotes the date text), NUL bytes included, so message() is the whole text;
// what() ends at the first NUL like any C string.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace quelor::verify {

class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}

  // Every byte of the message. Shared, so that copying the exception cannot
  // throw.
  const std::string& message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;
};

}  // namespace quelor::verify
