// The failure type of the verifier: an exception that carries a message text.
// Raised by tCryptography::RaiseCryptoError and by the signing date
// conversion; the message is a single-byte text and passes unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace quelor::verify {

class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quelor::verify
