// The client library and quelor-verify over TLS, through a TLS terminator
// (support/tls_relay.h) in front of the real quelor-service on loopback:
// what is trusted, which name is checked, client certificates required and
// given or not, and that the bytes inside TLS are those of a plain session.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/quelor_client.h"
#include "support/client_run.h"
#include "support/service_process.h"
#include "support/tls_relay.h"

namespace quelor::client {
namespace {

using std::chrono::milliseconds;

// One service process and one set of certificates serve the whole suite, while each test builds
// the relays it needs in front of that service. A client goes to the relay's port for TLS and to
// the service's own port for a plain session, and both reach the same backend, so their bytes can
// be compared. Trust cases run twice: through the library, where a failure is a ClientError with a
// kind and a message, and through quelor-verify, where it is an exit status and error text. The
// last test needs neither relay nor service, since it ends at the command line.
const std::string kVerify = QUELOR_BINARY_DIR "/bin/quelor-verify";
const std::string kPki = QUELOR_TESTDATA_DIR "/pki/";
// A verification that passes with the fixture root trusted and the weak
// store file: the reply "OK".
const std::string kDate = "3240601";

class ClientTls : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The result of Start() is only stored here;
  // SetUp() asserts it, so each test reports the service's own error.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // The directory has to exist first: the certificates are made in it and the service's
    // environment names paths below it.
    pki_ = new quelor::testing::TlsPki(quelor::testing::MakeTlsPki(dir_->path()));
    quelor::testing::ServiceOptions options;
    // OpenSSL takes its default trust from SSL_CERT_FILE and SSL_CERT_DIR. Pointing the second at
    // a directory that nothing here creates keeps the machine's own roots out of the service's
    // verdicts. These settings go to the service process, not to the clients in this test program.
    options.env = {{"QUELOR_REPORT_DIR", dir_->File("reports")},
                   {"QUELOR_REVOCATION_STORE", kPki + "store-weak.pem"},
                   {"SSL_CERT_FILE", kPki + "root.pem"},
                   {"SSL_CERT_DIR", dir_->File("no-certs")},
                   {"QUELOR_LISTEN_ADDRESS", "127.0.0.1"}};
    service_ = new quelor::testing::ServiceProcess(options);
    started_ = service_->Start();
  }
  static void TearDownTestSuite() {
    // The service goes first, because its environment names files in the directory that is deleted
    // last.
    delete service_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    // Relay() and the tests use these files without checking them, so an empty CA path has to end
    // the test here.
    ASSERT_FALSE(pki_->ca.empty()) << "the TLS certificates could not be made";
    ASSERT_TRUE(started_) << service_->error();
    content_ = testing::ReadFileBytes(kPki + "content.txt");
    signature_ = testing::ReadFileBytes(kPki + "msg-sha1cert.b64");
  }

  // A relay in front of the service; with client_ca, a client certificate
  // of it is required.
  std::unique_ptr<quelor::testing::TlsRelay> Relay(const std::string& client_ca = "") {
    quelor::testing::TlsRelayOptions options;
    options.cert_file = pki_->server_cert;
    options.key_file = pki_->server_key;
    // An empty name asks for no client certificate, so a plain Relay() accepts clients that have
    // none.
    options.client_ca_file = client_ca;
    options.backend_port = service_->port();
    auto relay = std::make_unique<quelor::testing::TlsRelay>(options);
    // EXPECT and not ASSERT: an ASSERT macro returns without a value, which does not compile in a
    // function that returns a pointer. After a failed start the caller therefore still gets a
    // relay.
    EXPECT_TRUE(relay->Start()) << relay->error();
    return relay;
  }

  // TLS stays at its default here, and a test that wants it sets the tls fields afterwards. The
  // host is not set either; the error texts below show it to be 127.0.0.1.
  static Options Plain(uint16_t port) {
    Options options;
    options.port = port;
    options.connect_timeout = milliseconds(10000);
    options.read_timeout = milliseconds(20000);
    return options;
  }

  static testing::TempDir* dir_;
  static quelor::testing::TlsPki* pki_;
  static quelor::testing::ServiceProcess* service_;
  static bool started_;
  std::string content_, signature_;
};

testing::TempDir* ClientTls::dir_ = nullptr;
quelor::testing::TlsPki* ClientTls::pki_ = nullptr;
quelor::testing::ServiceProcess* ClientTls::service_ = nullptr;
bool ClientTls::started_ = false;

// Inside TLS the session is the plain one: the same greeting and the same
// reply bytes, a passing and a failing verification alike, several on one
// connection.
TEST_F(ClientTls, TheSessionInsideTlsIsThePlainOne) {
  // Declared before the clients, so it is destroyed after them and the TLS session has its relay
  // to the end.
  auto relay = Relay();
  Client plain(Plain(service_->port()));
  Options options = Plain(relay->port());
  options.tls.enabled = true;
  options.tls.ca_file = pki_->ca;
  Client tls(options);
  EXPECT_EQ(tls.welcome_line(), plain.welcome_line());
  EXPECT_EQ(tls.checksum_line(), plain.checksum_line());
  // The plain session's reply is the reference. It is also checked against fixed text, since two
  // equal but wrong replies would otherwise pass.
  const std::string ok = plain.VerifyRaw(content_, signature_, kDate);
  EXPECT_EQ(ok, "OK");
  EXPECT_EQ(tls.VerifyRaw(content_, signature_, kDate), ok);
  const std::string fail = plain.VerifyRaw("text", "AAAA", "");
  // "-1^" opens the raw form of a fail reply. VerifyRaw returns the text unparsed, so the
  // comparison with the TLS session covers each byte.
  EXPECT_TRUE(fail.starts_with("-1^")) << fail;
  EXPECT_EQ(tls.VerifyRaw("text", "AAAA", ""), fail);
  tls.Quit();
  EXPECT_FALSE(tls.connected());
  plain.Quit();
}

// Each case gets a fresh relay and client and ends in the reply "OK" or in a ClientError. The
// expected failure text decides which of the two is right, and the other outcome fails the case.
TEST_F(ClientTls, TrustNamesAndClientCertificates) {
  enum class Ca { kOurs, kOther, kDefaultPaths };
  enum class Cert { kNone, kOurs, kOthers, kMissingFile };
  struct Case {
    const char* what;
    bool require_client_cert;
    Ca ca;
    std::string server_name;  // empty: the host, 127.0.0.1
    Cert cert;
    // Empty: the reply "OK". Otherwise the failure's message holds it.
    std::string failure;
    // Cases that list no kinds accept kConnectFailed alone.
    std::set<ErrorKind> kinds = {ErrorKind::kConnectFailed};
  };
  const std::vector<Case> cases = {
      {"our CA, the address checked", false, Ca::kOurs, "", Cert::kNone, ""},
      {"our CA, a DNS name checked and sent", false, Ca::kOurs, "quelor.test", Cert::kNone, ""},
      {"another CA",
       false,
       Ca::kOther,
       "",
       Cert::kNone,
       "failed: certificate verify failed: unable to get local issuer certificate"},
      {"the default paths, without our CA", false, Ca::kDefaultPaths, "", Cert::kNone,
       "failed: certificate verify failed: "},
      {"another DNS name", false, Ca::kOurs, "other.test", Cert::kNone,
       "failed: certificate verify failed: hostname mismatch (the certificate does not name 'other.test')"},
      {"another address", false, Ca::kOurs, "127.0.0.2", Cert::kNone,
       "failed: certificate verify failed: IP address mismatch (the certificate does not name '127.0.0.2')"},
      {"a client certificate required and given", true, Ca::kOurs, "", Cert::kOurs, ""},
      // Under TLS 1.3 the terminator's refusal arrives after the client's
      // handshake has ended, while the greeting is read.
      {"a client certificate required and not given", true, Ca::kOurs, "", Cert::kNone, "certificate required",
       {ErrorKind::kConnectFailed, ErrorKind::kClosed}},
      {"a client certificate of another CA", true, Ca::kOurs, "", Cert::kOthers, "unknown ca",
       {ErrorKind::kConnectFailed, ErrorKind::kClosed}},
      {"a client certificate file that cannot be read", false, Ca::kOurs, "", Cert::kMissingFile,
       "cannot read the TLS client certificate "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whether a client certificate is required is an option of the relay, so one relay cannot
    // serve all cases. The CA that signs the client certificates is the one the client trusts for
    // the server.
    auto relay = Relay(c.require_client_cert ? pki_->ca : "");
    Options options = Plain(relay->port());
    options.tls.enabled = true;
    // An empty ca_file selects the default paths.
    options.tls.ca_file = c.ca == Ca::kOurs ? pki_->ca : c.ca == Ca::kOther ? pki_->other_ca : "";
    options.tls.server_name = c.server_name;
    if (c.cert == Cert::kOurs) {
      options.tls.cert_file = pki_->client_cert;
      options.tls.key_file = pki_->client_key;
    } else if (c.cert == Cert::kOthers) {
      options.tls.cert_file = pki_->other_client_cert;
      options.tls.key_file = pki_->other_client_key;
    } else if (c.cert == Cert::kMissingFile) {
      // The key does exist, so the certificate file is the one thing that can fail to load.
      options.tls.cert_file = dir_->File("no-such.pem");
      options.tls.key_file = pki_->client_key;
    }
    try {
      // The constructor connects, shakes hands and reads the greeting, so most failures are thrown
      // here and VerifyRaw is not reached.
      Client client(options);
      const std::string reply = client.VerifyRaw(content_, signature_, kDate);
      EXPECT_TRUE(c.failure.empty()) << "no failure, reply " << reply;
      EXPECT_EQ(reply, "OK");
    } catch (const ClientError& e) {
      // This is the check that catches an error in a case that should pass: the search below finds
      // an empty text in any message and would not notice.
      EXPECT_FALSE(c.failure.empty()) << e.what();
      EXPECT_TRUE(c.kinds.count(e.kind())) << ErrorKindName(e.kind()) << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
  }
}

// A peer that never answers the handshake holds it no longer than the
// connect timeout.
TEST_F(ClientTls, AHandshakeWithoutAnswerEndsAtTheConnectTimeout) {
  // The kernel completes TCP connections to a listening socket without an accept, so connecting
  // succeeds and the client is left waiting inside the handshake.
  quelor::testing::PortHolder silent;  // listens, never accepts or sends
  ASSERT_NE(silent.port(), 0);
  Options options = Plain(silent.port());
  // The read timeout stays at the 20 seconds set by Plain(). A handshake bounded by that value
  // instead of these 300 ms would break the limit of 5 seconds at the end.
  options.connect_timeout = milliseconds(300);
  options.tls.enabled = true;
  options.tls.ca_file = pki_->ca;
  const auto start = std::chrono::steady_clock::now();
  try {
    Client client(options);
    // FAIL() returns from the test, so the time is judged only after a ClientError.
    FAIL() << "a TLS session with a silent peer";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kConnectFailed) << e.what();
    EXPECT_EQ(std::string(e.what()),
              "TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) + " failed: no answer in time");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A TLS client at the plain port fails at the handshake, at once.
TEST_F(ClientTls, TlsToThePlainPortFailsTheHandshake) {
  // The service opens with a greeting in clear text, which is no TLS record, so the client's
  // handshake breaks on it. The reason after "failed: " is left open.
  Options options = Plain(service_->port());
  options.tls.enabled = true;
  options.tls.ca_file = pki_->ca;
  try {
    Client client(options);
    FAIL() << "a TLS session with the plain port";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kConnectFailed) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with("TLS handshake with 127.0.0.1:" +
                                                  std::to_string(service_->port()) + " failed: "))
        << e.what();
  }
}

TEST_F(ClientTls, QuelorVerifyOverTls) {
  // Both relays stand in front of the same service and live through all cases. The second one
  // requires a client certificate.
  auto open = Relay();
  auto strict = Relay(pki_->ca);
  const std::vector<std::string> verification = {"--content", kPki + "content.txt", "--signature",
                                                 kPki + "msg-sha1cert.b64", "--date", kDate};
  struct Case {
    const char* what;
    uint16_t port;
    std::vector<std::string> args;
    int exit_code;
    // Standard output has to match exactly. An empty err checks nothing, because an empty text is
    // found at position 0 of any output.
    std::string out, err;  // err: a part of the error output
  };
  // In the last case neither side speaks: the client waits for a greeting and the relay waits for
  // the client to open the handshake. The one-second timeout ends that, so the error is a timeout
  // and not a failed connection.
  const std::vector<Case> cases = {
      {"our CA", open->port(), {"--tls", "--tls-ca", pki_->ca}, 0, "OK\n", ""},
      {"our CA, the name given", open->port(), {"--tls", "--tls-ca", pki_->ca, "--tls-server-name", "quelor.test"},
       0, "OK\n", ""},
      {"another CA", open->port(), {"--tls", "--tls-ca", pki_->other_ca}, 3, "",
       "quelor-verify: connect failed: TLS handshake with 127.0.0.1:" + std::to_string(open->port()) +
           " failed: certificate verify failed: unable to get local issuer certificate\n"},
      {"another name", open->port(), {"--tls", "--tls-ca", pki_->ca, "--tls-server-name", "other.test"}, 3, "",
       "hostname mismatch"},
      {"a client certificate given", strict->port(),
       {"--tls", "--tls-ca", pki_->ca, "--tls-cert", pki_->client_cert, "--tls-key", pki_->client_key}, 0, "OK\n",
       ""},
      {"no client certificate", strict->port(), {"--tls", "--tls-ca", pki_->ca}, 3, "", "certificate required"},
      {"plain TCP at the TLS port", open->port(), {"--timeout", "1"}, 3, "", "quelor-verify: timeout: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--port", std::to_string(c.port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), verification.begin(), verification.end());
    const testing::RunResult r = testing::RunTool(kVerify, args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_EQ(r.out, c.out) << r.Describe();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// Neither the input files nor the certificate files named here are created by the test, and no
// service is started. Exit status 64 with the option's own message shows that the options are
// judged before any of them is needed.
TEST(QuelorVerifyTlsOptions, OptionsThatDoNotGoTogetherAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Empty values are tried in both spellings, as a separate argument and after "=". A missing
  // value is a third case, with the option as the very last argument.
  const std::vector<Case> cases = {
      {{"--tls-ca", "ca.pem"}, "--tls-ca, --tls-server-name, --tls-cert and --tls-key need --tls"},
      {{"--tls-server-name", "quelor.test"}, "--tls-ca, --tls-server-name, --tls-cert and --tls-key need --tls"},
      {{"--tls", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls", "--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls=yes"}, "--tls takes no value"},
      {{"--tls", "--tls-ca", ""}, "--tls-ca needs a file"},
      {{"--tls", "--tls-server-name="}, "--tls-server-name needs a name"},
      {{"--tls", "--tls-cert"}, "--tls-cert needs a file"},
  };
  for (const Case& c : cases) {
    // The verification's options first: a TLS option at the end has no
    // value behind it.
    std::vector<std::string> args = {"--content", "c.txt", "--signature", "s.b64", "--date", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testing::RunResult r = testing::RunTool(kVerify, args);
    EXPECT_EQ(r.exit_code, 64) << r.Describe();
    EXPECT_NE(r.err.find("quelor-verify: " + c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quelor::client
