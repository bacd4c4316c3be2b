#include "support/chain_fixtures.h"

#include <openssl/pem.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/os/files.h"
#include "support/file_bytes.h"
#include "support/loopback.h"

namespace quelor::chaintest {

namespace {

// The directory of this process's store file, made on first use. Never
// destroyed: the clean-up at exit still reads it.
const std::string& StoreDir() {
  static const std::string* const dir = [] {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time apart: process 4321 gets a
    // directory ending in quelor-chain-4321.
    std::string base = (fs::temp_directory_path() / ("quelor-chain-" + std::to_string(::getpid()))).string();
    std::error_code ec;
    // An earlier process may have had the same id, so anything it left is removed before the store
    // directory is made.
    fs::remove_all(base, ec);
    fs::create_directories(base + "/store", ec);
    // The directory goes when the process ends.
    std::atexit([] {
      std::error_code e;
      std::filesystem::remove_all(StoreDir(), e);
    });
    return new std::string(base);
  }();
  return *dir;
}

// A free loopback port, held by a socket bound to it that does not listen
// (SO_REUSEADDR, so that a server of this process may listen there too);
// never closed. 0 when none can be had.
uint16_t HoldFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into addr.
  sockaddr_in addr = testing::LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(addr.sin_port);
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

uint16_t StandIn(uint16_t fixture_port) {
  static const std::map<uint16_t, uint16_t> stand_ins = {
      {kOcspPort, HoldFreePort()}, {kCrlPort, HoldFreePort()}, {kDownPort, HoldFreePort()}};
  return stand_ins.at(fixture_port);
}

std::map<std::string, std::string> FixtureConnectTo() {
  std::map<std::string, std::string> table;
  for (uint16_t port : {kOcspPort, kCrlPort, kDownPort}) table[Loopback(port)] = Loopback(StandIn(port));
  return table;
}

platform::revocation::RevocationService::Options FixtureRevocationOptions() {
  platform::revocation::RevocationService::Options options;
  options.connect_to = FixtureConnectTo();
  return options;
}

platform::OpenSslConfig ChainConfig() {
  platform::OpenSslConfig config;
  config.files = platform::DefaultFileSystem();
  config.revocation_store = StorePath();
  config.trust_file = PkiRev("root.pem");
  config.revocation.connect_to = FixtureConnectTo();
  return config;
}

const std::string& StorePath() {
  static const std::string path = StoreDir() + "/store/crlstore.sto";
  return path;
}

void InstallStoreFile(const std::string& fixture) {
  std::error_code ec;
  // The old file must go first, because copy_file without an overwrite option fails when the
  // target exists. An empty fixture name therefore leaves no store file at all.
  std::filesystem::remove_all(StorePath(), ec);
  if (fixture.empty()) return;
  std::filesystem::copy_file(PkiRev(fixture), StorePath(), ec);
}

std::string PkiRev(const std::string& name) { return std::string(QUELOR_TESTDATA_DIR) + "/pki-rev/" + name; }

// Gives an empty string when the file can't be opened.
std::string ReadFixture(const std::string& name) {
  std::ifstream f(PkiRev(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

X509Ptr LoadCert(const std::string& pem_name) { return LoadCertFile(PkiRev(pem_name)); }

// Reads the first certificate in the file; null when the file can't be opened or holds none that
// parses.
X509Ptr LoadCertFile(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x;
}

CrlPtr LoadCrl(const std::string& pem_name) {
  FILE* f = std::fopen(PkiRev(pem_name).c_str(), "r");
  if (f == nullptr) return nullptr;
  CrlPtr c(PEM_read_X509_CRL(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

std::string DerOf(X509* x) {
  unsigned char* buf = nullptr;
  // With buf null, OpenSSL allocates the output itself, so it must be released with OPENSSL_free.
  // On failure n is negative and the result is an empty string.
  int n = i2d_X509(x, &buf);
  std::string s(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(buf);
  return s;
}

std::string DerOf(X509_CRL* c) {
  unsigned char* buf = nullptr;
  int n = i2d_X509_CRL(c, &buf);
  std::string s(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(buf);
  return s;
}

// --- Servers -----------------------------------------------------------------

testing::OcspResponder::Config Servers::ResponderConfig(const std::string& pki_dir) {
  const auto file = [&pki_dir](const char* name) { return pki_dir.empty() ? PkiRev(name) : pki_dir + "/" + name; };
  testing::OcspResponder::Config c;
  c.index = file("index.txt");
  c.ca_cert = file("int.pem");
  c.signer_cert = file("ocsp.pem");
  c.signer_key = file("ocsp.key");
  c.next_update_minutes = 60;
  return c;
}

// The handler calls CrlBytes for each request, so bytes set through ServeCrl show up from the next
// request on, without a restart. It captures this, so the object must stay at its address.
Servers::Servers(std::string pki_dir)
    : ocsp_(std::make_unique<testing::OcspResponder>(ResponderConfig(pki_dir))),
      crl_der_(pki_dir.empty() ? ReadFixture("int.crl.der") : testing::ReadFileBytes(pki_dir + "/int.crl.der")),
      crl_([this](const testing::HttpRequest& req) {
        testing::HttpResponse resp;
        if (req.method != "GET" || req.path != "/int.crl") {
          resp.status = 404;
          return resp;
        }
        resp.content_type = "application/pkix-crl";
        resp.body = CrlBytes();
        return resp;
      }) {}

// Both servers are stopped before any member is destroyed, since the CRL handler reads members
// through this.
Servers::~Servers() {
  StopOcsp();
  StopCrl();
}

// If the OCSP responder fails to start, the CRL server is not tried. If only the CRL server fails,
// the responder keeps running until StopOcsp or the destructor.
bool Servers::Start(std::string* error) { return StartOcsp(error) && StartCrl(error); }
bool Servers::StartOcsp(std::string* error) { return ocsp_->Start(StandIn(kOcspPort), error); }
bool Servers::StartCrl(std::string* error) { return crl_.Start(StandIn(kCrlPort), error); }
void Servers::StopOcsp() { ocsp_->Stop(); }
void Servers::StopCrl() { crl_.Stop(); }

void Servers::ServeCrl(std::string der) {
  std::lock_guard<std::mutex> lock(crl_mu_);
  crl_der_ = std::move(der);
}

// Returns a copy made under the lock, so a later ServeCrl can't change a response already being
// sent.
std::string Servers::CrlBytes() {
  std::lock_guard<std::mutex> lock(crl_mu_);
  return crl_der_;
}

// --- SignedMessage -------------------------------------------------------------

SignedMessage::SignedMessage(platform::CryptoApi* api, const std::string& der_name)
    : SignedMessage(api, Der{ReadFixture(der_name)}) {}

// Each step needs the one before it, and a failure returns at once, so the signer is looked up
// only when the message decoded and its store opened.
SignedMessage::SignedMessage(platform::CryptoApi* api, const Der& message) : api_(api) {
  using namespace platform;
  const std::string& der = message.bytes;
  msg_ = api_->CryptMsgOpenToDecode(kMsgAndCertEncoding, 0, 0, 0, nullptr, nullptr);
  if (msg_ == nullptr ||
      !api_->CryptMsgUpdate(msg_, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), 1)) {
    return;
  }
  // The first call passes no buffer and only learns the size; the second fills a buffer of that
  // size.
  DWORD size = 0;
  if (!api_->CryptMsgGetParam(msg_, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) return;
  std::vector<BYTE> info(size);
  if (!api_->CryptMsgGetParam(msg_, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size)) return;
  store_ = api_->CertOpenStore(CERT_STORE_PROV_MSG, kMsgAndCertEncoding, 0, 0, msg_);
  if (store_ == nullptr) return;
  signer_ = api_->CertGetSubjectCertificateFromStore(store_, kMsgAndCertEncoding,
                                                     reinterpret_cast<const CERT_INFO*>(info.data()));
}

// Releases in the reverse order of opening: the signer came from the store, and the store was
// opened on the message.
SignedMessage::~SignedMessage() {
  if (signer_) api_->CertFreeCertificateContext(signer_);
  if (store_) api_->CertCloseStore(store_, platform::CERT_CLOSE_STORE_FORCE_FLAG);
  if (msg_) api_->CryptMsgClose(msg_);
}

// Takes the usual calendar numbers, while tm counts years from 1900 and months from 0: March 2024
// becomes 124 and 2. timegm reads the fields as UTC, so the machine's time zone has no effect.
time_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

// A FILETIME counts 100-nanosecond ticks from 1601, so 0 seconds becomes 116444736000000000. The
// offset is added while the value is still signed, which keeps times before 1970 correct.
platform::FILETIME FileTimeOfSeconds(time_t seconds) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  return platform::U64ToFileTime(static_cast<uint64_t>(static_cast<int64_t>(seconds) + kSecondsFrom1601To1970) *
                                 10000000ull);
}

platform::FILETIME FileTimeOfDay(int year, int month, int day) {
  return FileTimeOfSeconds(UtcSeconds(year, month, day, 12));
}

}  // namespace quelor::chaintest
