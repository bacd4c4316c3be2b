// Makes the signature field that client applications send to the service:
// a PKCS #7 / CMS SignedData (DER) whose attached content is the 32-byte
// SHA-256 of the content text, signed with SHA-256 and signed attributes,
// carrying the signer certificate and any chain certificates; then Base64.
//
// All cryptography is OpenSSL's.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quelor::client {

// A key, certificate or signing failure, with a message for the user that
// names the file and carries OpenSSL's reason.
class SignError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Signer {
 public:
  // Loads a PEM private key (unencrypted), the PEM signer certificate and,
  // from each chain file, every PEM certificate it holds (at least one).
  // Throws SignError when a file cannot be read, holds no key or certificate,
  // or the key does not belong to the certificate.
  Signer(const std::string& key_path, const std::string& cert_path,
         const std::vector<std::string>& chain_paths = {});
  ~Signer();
  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The DER SignedData over SHA-256(content). Throws SignError.
  std::string SignedMessage(std::string_view content) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 32-byte SHA-256 of the bytes.
std::string Sha256(std::string_view bytes);

// Standard Base64 (with padding) in lines of line_length characters, each
// ended by LF; line_length 0 gives one line without a line end.
std::string Base64(std::string_view bytes, size_t line_length);

}  // namespace quelor::client
