/*
 * Runs a throwaway certificate authority for tests: two local revocation servers and a shell
 * script that writes keys, certificates and signed messages into a temporary directory. Start
 * brings the servers up first, because the script needs their ports, then loads the content and
 * one signature per signer into memory. OCSP requests go to the responder object and CRL requests
 * are answered from a file, both out of that same directory. Until Start has succeeded there is no
 * content or signature to ask for.
 */
#include "support/signers_pki.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "support/made_pki.h"
#include "support/service_process.h"

namespace quelor::testing {

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file; callers test
// for that.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "1,2,3" for {1, 2, 3}.
std::string CommaList(const std::vector<int>& signers) {
  std::string list;
  for (int i : signers) list += (list.empty() ? "" : ",") + std::to_string(i);
  return list;
}

// mkdtemp replaces the X's inside tmpl itself, so the returned string is the real name. Empty on
// failure, which Start reports.
std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quelor-signers-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

}  // namespace

// The responder gets its paths before the script has run. Both handlers capture this, so the
// fronts must be stopped before the members they use go away.
SignersPki::SignersPki(Options options) : options_(options), dir_(MakeTempDir()) {
  OcspResponder::Config config;
  config.index = Path("index.txt");
  config.ca_cert = Path("int.pem");
  config.signer_cert = Path("ocsp.pem");
  config.signer_key = Path("ocsp.key");
  config.next_update_minutes = options_.ocsp_next_update_minutes;
  responder_ = std::make_unique<OcspResponder>(config);
  ocsp_ = std::make_unique<RevocationFront>([this](const HttpRequest& req) { return responder_->Answer(req); });
  crl_ = std::make_unique<RevocationFront>([this](const HttpRequest& req) { return CrlAnswer(req); });
}

// The fronts stop first, since their handlers read files in the directory. The error_code keeps a
// failed removal from throwing out of the destructor.
SignersPki::~SignersPki() {
  ocsp_->Stop();
  crl_->Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool SignersPki::Start(std::string* error) {
  if (dir_.empty()) {
    *error = "cannot make a temporary directory";
    return false;
  }
  if (!ocsp_->Start(0, error) || !crl_->Start(0, error)) return false;
  const auto start = std::chrono::steady_clock::now();
  ProcessOptions make;
  make.path = "/bin/sh";
  make.args = {std::string(QUELOR_SOURCE_DIR) + "/tests/pki/make_signers_pki.sh"};
  if (options_.rsa) make.args.insert(make.args.end(), {"-k", "rsa"});
  if (!options_.p256_signers.empty()) make.args.insert(make.args.end(), {"-p", CommaList(options_.p256_signers)});
  if (!options_.crl_only.empty()) make.args.insert(make.args.end(), {"-c", CommaList(options_.crl_only)});
  if (!options_.revoked_after_crl.empty()) {
    make.args.insert(make.args.end(), {"-o", CommaList(options_.revoked_after_crl)});
  }
  // The positional arguments follow the options, and their order matters: directory, OCSP port,
  // CRL port, signers, revoked. With the default options but crl_only {3, 7} the script gets "-c
  // 3,7 <dir> <ocsp port> <crl port> 100 0".
  make.args.insert(make.args.end(), {dir_, std::to_string(ocsp_->port()), std::to_string(crl_->port()),
                                     std::to_string(options_.signers), std::to_string(options_.revoked)});
  const ProgramResult made = RunProgram(make, std::chrono::milliseconds(120000));
  make_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (made.timed_out || !made.status.exited || made.status.code != 0) {
    *error = "make_signers_pki.sh: " + (made.timed_out ? std::string("timed out") : made.status.ToString()) +
             "\n" + made.err;
    return false;
  }
  content_ = ReadAll(Path("content.txt"));
  signatures_.clear();
  // signature(i) reads index i - 1, so the messages are stored in signer order and a missing one
  // ends Start.
  for (int i = 1; i <= options_.signers; ++i) {
    // Only line ends at the very end are dropped: "QUJD\r\n" becomes "QUJD".
    std::string b64 = ReadAll(Path("msg-" + std::to_string(i) + ".b64"));
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    if (b64.empty()) {
      *error = "no message for signer " + std::to_string(i);
      return false;
    }
    signatures_.push_back(std::move(b64));
  }
  std::error_code ec;
  std::filesystem::create_directories(Path("certs"), ec);
  return true;
}

bool SignersPki::names_ocsp(int i) const {
  return std::find(options_.crl_only.begin(), options_.crl_only.end(), i) == options_.crl_only.end();
}

void SignersPki::ResetServers() {
  for (RevocationFront* front : {ocsp_.get(), crl_.get()}) {
    front->SetMode(RevocationFront::Mode::kForward);
    front->SetDelay(std::chrono::milliseconds(0));
    front->Reset();
  }
  // The responder is shared by all tests on this object, so a changed lifetime of its answers is
  // put back too.
  responder_->set_next_update_minutes(options_.ocsp_next_update_minutes);
}

std::vector<std::pair<std::string, std::string>> SignersPki::ServiceEnv() const {
  return {{"SSL_CERT_FILE", Path("root.pem")},
          {"SSL_CERT_DIR", Path("certs")},
          {"QUELOR_REPORT_DIR", Path("reports")},
          {"QUELOR_REVOCATION_STORE", Path("no-store.sto")}};
}

HttpResponse SignersPki::CrlAnswer(const HttpRequest& req) const {
  HttpResponse resp;
  if (req.method != "GET" || req.path != "/int.crl") {
    resp.status = 404;
    return resp;
  }
  // Read at each request, so that a test may put another CRL in its place.
  resp.body = ReadAll(Path("int.crl.der"));
  resp.content_type = "application/pkix-crl";
  // A missing or empty CRL file becomes a server error, not a successful answer with no body.
  if (resp.body.empty()) resp.status = 500;
  return resp;
}

std::string SignersPki::TamperedSignature(int i) const {
  std::string der = ReadAll(Path("msg-" + std::to_string(i) + ".der"));
  // The signature value ends the only SignerInfo, and so the message.
  if (der.size() < 64) return "";
  // Flips the lowest bit of the eighth byte from the end: for 2000 bytes that is index 1992, where
  // 0x3a becomes 0x3b. No length changes, so the DER structure stays intact.
  der[der.size() - 8] = static_cast<char>(der[der.size() - 8] ^ 0x01);
  return madepki::Base64(der);
}

}  // namespace quelor::testing
