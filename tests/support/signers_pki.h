// A PKI of many signers under one CA, made at run time by
// tests/pki/make_signers_pki.sh in a temporary directory of its own, with its
// revocation servers: the OCSP responder and the CRL distribution point,
// each behind a RevocationFront (counting, delaying, hanging, down) on a free
// loopback port, which the certificates name.
//
// With the service started from ServiceEnv() (the generated root its only
// trusted one, no revocation store file), signature(i) of content()
// verifies "OK" at kSigningDate for every signer i that is not revoked.
// Options choose the keys (P-256, or RSA-2048 with some P-256 signers),
// signers whose certificates name only the CRL, and revoked signers that
// only the OCSP answers say are revoked.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ocsp_responder.h"
#include "support/revocation_front.h"

namespace quelor::testing {

class SignersPki {
 public:
  struct Options {
    int signers = 100;
    int revoked = 0;  // the last ones are revoked, in the CA database and the CRL (see revoked_after_crl)
    int ocsp_next_update_minutes = 60;  // of the responder's answers (0: none)
    // The keys of the root, the intermediate, the responder and the signers:
    // ECDSA P-256, or RSA-2048 but for the signers of p256_signers.
    bool rsa = false;
    std::vector<int> p256_signers;
    // Signers whose certificates name no OCSP responder, only the CRL.
    std::vector<int> crl_only;
    // Revoked signers that the CRL does not list: only the responder's
    // answers say they are revoked.
    std::vector<int> revoked_after_crl;
  };

  // The day every certificate is valid on: 2024-01-31.
  static constexpr const char* kSigningDate = "3240131";

  explicit SignersPki(Options options);
  SignersPki() : SignersPki(Options{}) {}
  ~SignersPki();  // stops the servers, removes the directory
  SignersPki(const SignersPki&) = delete;
  SignersPki& operator=(const SignersPki&) = delete;

  // Starts both fronts on free ports, then makes the PKI for those ports.
  // False, with *error set, on any failure.
  bool Start(std::string* error);

  // The OCSP responder's front (POSTs) and the CRL server's (GETs of /int.crl).
  RevocationFront& ocsp() { return *ocsp_; }
  RevocationFront& crl() { return *crl_; }
  // Both fronts forget their counts, forward again and lose their delays.
  void ResetServers();

  int signers() const { return options_.signers; }
  bool revoked(int i) const { return i > options_.signers - options_.revoked; }
  // Whether signer i's certificate names the OCSP responder (not crl_only).
  bool names_ocsp(int i) const;
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& content() const { return content_; }
  // The Base64 signature field of signer i, 1 ... signers().
  const std::string& signature(int i) const { return signatures_.at(static_cast<size_t>(i - 1)); }
  // Signer i's signature field with one byte of its signature value
  // flipped: it decodes, and its signature does not verify. Empty when
  // msg-<i>.der cannot be read.
  std::string TamperedSignature(int i) const;
  // How long making the PKI took.
  std::chrono::milliseconds make_time() const { return make_time_; }

  // The variables a service needs to verify these signers: the root as its
  // only trusted certificate (SSL_CERT_FILE, an empty SSL_CERT_DIR), a
  // revocation store path where no file is, reports under dir()/reports.
  std::vector<std::pair<std::string, std::string>> ServiceEnv() const;

 private:
  HttpResponse CrlAnswer(const HttpRequest& req) const;

  Options options_;
  std::string dir_;
  std::unique_ptr<OcspResponder> responder_;
  std::unique_ptr<RevocationFront> ocsp_, crl_;
  std::string content_;
  std::vector<std::string> signatures_;
  std::chrono::milliseconds make_time_{0};
};

}  // namespace quelor::testing
