// Host names of revocation URLs looked up as the service looks them up, with
// the system's resolver configuration (/etc/resolv.conf, no test seam),
// against a name server that reads every query and never answers: a fetch
// ends at its deadline, and the real service replies within the 15 s bound
// of a check.
//
// Each case runs this test binary again under `unshare -n -m`, in a network
// and mount namespace of its own, where it brings loopback up, binds a
// resolv.conf naming 127.0.0.1 over /etc/resolv.conf and serves the silent
// name server on 127.0.0.1:53; nothing of it is seen outside. Where no such
// namespace may be made (no unshare, not permitted) the cases are skipped.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/quelor_client.h"
#include "platform/revocation/http_fetch.h"
#include "support/chain_fixtures.h"
#include "support/loopback_http_server.h"
#include "support/loopback_name_server.h"
#include "support/made_pki.h"
#include "support/self_in_namespace.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quelor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Inside the namespace: loopback up, and a resolv.conf that names only
// 127.0.0.1 over the system's. Empty, or why not.
std::string PrepareNamespace(const std::string& dir) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  const int up_errno = errno;
  if (s >= 0) ::close(s);
  if (!up) return std::string("cannot bring loopback up: ") + std::strerror(up_errno);
  const std::string conf = dir + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\n";
  // Mounts made here stay here.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot bind a resolv.conf over /etc/resolv.conf: ") + std::strerror(errno);
  }
  return "";
}

// What runs inside: the namespace prepared and the silent name server on
// 127.0.0.1:53.
class SystemResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::InsideTestNamespace()) return;
    const std::string why = PrepareNamespace(dir.path());
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(silent.Start(53, &error)) << error;
  }

  testing::TempDir dir;
  testing::LoopbackNameServer silent = testing::LoopbackNameServer::Silent();
};

TEST_F(SystemResolver, FetchOfANameItNeverAnswersEndsAtTheDeadline) {
  if (!testing::InsideTestNamespace()) {
    return testing::RunSelfInNamespace({"-n", "-m"}, "network and mount", milliseconds(120000));
  }
  testing::LoopbackHttpServer server(testing::Hang);
  std::string error;
  ASSERT_TRUE(server.Start(0, &error)) << error;
  constexpr auto kDeadline = milliseconds(500);
  const std::string url = "http://some.name.invalid:" + std::to_string(server.port()) + "/";
  const auto start = Clock::now();
  const platform::revocation::FetchResult r = platform::revocation::HttpGetDer(url, start + kDeadline, 1 << 20);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.reason(), platform::revocation::FetchFailure::kTimedOut) << r.detail();
  EXPECT_EQ(r.detail(), "looking up some.name.invalid for " + url);
  EXPECT_GE(elapsed, kDeadline);
  EXPECT_LT(elapsed, kDeadline + milliseconds(500));
  EXPECT_GE(silent.queries(), 1) << "the lookup did not ask the name server of resolv.conf";
}

// A signer whose OCSP responder and CRL distribution point are host names
// the name server never answers: the service gives the reply of a check
// whose sources did not answer, within the check's 15 s bound.
TEST_F(SystemResolver, ServiceRepliesWithinTheBoundOfACheck) {
  if (!testing::InsideTestNamespace()) {
    return testing::RunSelfInNamespace({"-n", "-m"}, "network and mount", milliseconds(120000));
  }
  chaintest::X509Ptr intermediate = chaintest::LoadCert("int.pem");
  madepki::KeyPtr int_key = madepki::LoadFixtureKey("int.key");
  madepki::KeyPtr key = madepki::NewKey();
  chaintest::X509Ptr signer = madepki::MakeCert(
      madepki::SignerSpec("Signer with named sources", "http://ocsp.name.invalid:18961/",
                          "http://crl.name.invalid:18962/int.crl"),
      key.get(), intermediate.get(), int_key.get());
  ASSERT_TRUE(signer);
  const std::string content = "a letter\n";
  const std::string signature = madepki::Base64(
      madepki::SignDer(signer.get(), key.get(), {intermediate.get()}, madepki::Sha256(content)));
  fs::create_directories(dir.path() + "/certs");
  testing::ServiceOptions options;
  options.env = {{"SSL_CERT_FILE", std::string(QUELOR_TESTDATA_DIR) + "/pki-rev/root.pem"},
                 {"SSL_CERT_DIR", dir.path() + "/certs"},
                 {"QUELOR_REPORT_DIR", dir.path() + "/reports"},
                 {"QUELOR_REVOCATION_STORE", dir.path() + "/no-store.sto"}};
  testing::ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();

  client::Options client_options;
  client_options.port = service.port();
  client_options.read_timeout = milliseconds(60000);
  client::Client client(client_options);
  const auto start = Clock::now();
  const std::string reply = client.Verify(content, signature, "3240131").raw;
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(reply, "-1^Network can\x92t validate certificate: Try in 5 min");
  EXPECT_LT(elapsed, std::chrono::seconds(15) + milliseconds(1000));
  EXPECT_GE(silent.queries(), 2) << "both names were to be asked of the name server of resolv.conf";
}

}  // namespace
}  // namespace quelor
