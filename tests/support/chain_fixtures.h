// Shared pieces of the revocation and chain tests: the fixture files of
// tests/data/pki-rev, the configuration of the API they run against, and the
// loopback servers their certificates name.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_api.h"
#include "platform/revocation/revocation.h"
#include "support/loopback_http_server.h"
#include "support/ocsp_responder.h"

namespace quelor::chaintest {

// The loopback ports the fixture certificates name
// (tests/pki/make_revocation_pki.sh). No test listens on them: each process
// serves them from stand-ins of its own (StandIn), which the revocation
// service reaches through FixtureConnectTo(); so test processes never share
// a port.
inline constexpr uint16_t kOcspPort = 18961;
inline constexpr uint16_t kCrlPort = 18962;
inline constexpr uint16_t kDownPort = 18963;  // a responder that is down

// This process's stand-in for one of the fixture ports: a free loopback port
// picked on first use and held for the rest of the process by a socket bound
// to it that never listens. Connections to it are refused until a server of
// this process listens there (a LoopbackHttpServer or a RevocationFront may
// bind a held port), and the system gives it to no other program that asks
// for a free port. Nothing listens on the stand-in of kDownPort unless a
// test puts a server there.
uint16_t StandIn(uint16_t fixture_port);

// The connect-to table (RevocationService::Options::connect_to) that sends
// the connections for each fixture port to its stand-in.
std::map<std::string, std::string> FixtureConnectTo();

// The revocation service's default options but FixtureConnectTo().
platform::revocation::RevocationService::Options FixtureRevocationOptions();

// The configuration every API of this area is made from: the fixture root is
// the only trusted one, StorePath() is the revocation store, files are read
// through the Linux file system, the fixture ports are reached at their
// stand-ins. A fresh API made from it starts with empty caches.
platform::OpenSslConfig ChainConfig();

// The revocation store path of this process, in a directory of its own that
// starts out empty (made on first use, removed when the process ends).
const std::string& StorePath();
// Puts a copy of a fixture file at StorePath(), or removes it (name "").
void InstallStoreFile(const std::string& fixture);

// A fixture file's path and bytes.
std::string PkiRev(const std::string& name);
std::string ReadFixture(const std::string& name);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
X509Ptr LoadCert(const std::string& pem_name);
X509Ptr LoadCertFile(const std::string& pem_path);  // a PEM certificate anywhere
CrlPtr LoadCrl(const std::string& pem_name);
std::string DerOf(X509* x);
std::string DerOf(X509_CRL* c);

// The loopback side of the fixtures, on the stand-ins of the fixture ports:
// the OCSP responder at StandIn(kOcspPort) (signed by the delegated
// responder, next update in 60 minutes) and the CRL server at
// StandIn(kCrlPort), which serves /int.crl from crl_der (int.crl by
// default). Made over the files of pki_dir: tests/data/pki-rev, or a copy of
// that PKI made at run time (RunTimePkiRev).
class Servers {
 public:
  explicit Servers(std::string pki_dir = "");
  ~Servers();
  // Starts both; false with *error when a stand-in is taken (by a server of
  // this process).
  bool Start(std::string* error);
  bool StartOcsp(std::string* error);
  bool StartCrl(std::string* error);
  void StopOcsp();
  void StopCrl();

  testing::OcspResponder& ocsp() { return *ocsp_; }
  testing::LoopbackHttpServer& crl() { return crl_; }
  int crl_requests() const { return crl_.requests(); }
  int ocsp_requests() const { return ocsp_->requests(); }
  void ServeCrl(std::string der);

  // Config of the fixture responder (of pki_dir, "": tests/data/pki-rev),
  // for tests that make one of their own.
  static testing::OcspResponder::Config ResponderConfig(const std::string& pki_dir = "");

 private:
  std::string CrlBytes();

  std::unique_ptr<testing::OcspResponder> ocsp_;
  std::mutex crl_mu_;
  std::string crl_der_;
  testing::LoopbackHttpServer crl_;
};

// A signed message of the fixtures, decoded through a CryptoApi, with its
// store and signer certificate; all released at the end.
class SignedMessage {
 public:
  // A message's DER bytes, for one that is not a fixture file.
  struct Der {
    std::string bytes;
  };
  SignedMessage(platform::CryptoApi* api, const std::string& der_name);
  SignedMessage(platform::CryptoApi* api, const Der& der);
  ~SignedMessage();
  SignedMessage(const SignedMessage&) = delete;
  SignedMessage& operator=(const SignedMessage&) = delete;
  bool ok() const { return signer_ != nullptr; }
  platform::PCCERT_CONTEXT signer() const { return signer_; }
  platform::HCERTSTORE store() const { return store_; }

 private:
  platform::CryptoApi* api_;
  platform::HCRYPTMSG msg_ = nullptr;
  platform::HCERTSTORE store_ = nullptr;
  platform::PCCERT_CONTEXT signer_ = nullptr;
};

// The seconds since 1970 of a UTC calendar time (negative before 1970),
// worked out through timegm.
time_t UtcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The FILETIME of a time_t (any second from 1601 on).
platform::FILETIME FileTimeOfSeconds(time_t seconds);
// A FILETIME for a UTC calendar day at noon.
platform::FILETIME FileTimeOfDay(int year, int month, int day);

// A chain engine configuration with one additional store (*store, which
// must outlive the engine's creation), the chain check's flags and the given
// URL retrieval timeout; nothing restricted.
inline platform::CERT_CHAIN_ENGINE_CONFIG OneStoreEngineConfig(platform::HCERTSTORE* store, platform::DWORD timeout_ms) {
  platform::CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = 40;  // the smallest record form the engine accepts
  config.cAdditionalStore = 1;
  config.rghAdditionalStore = store;
  config.dwFlags = platform::CERT_CHAIN_CACHE_END_CERT;
  config.dwUrlRetrievalTimeout = timeout_ms;
  return config;
}

}  // namespace quelor::chaintest
