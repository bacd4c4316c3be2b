// Whole verifications against the real service process: quelor-service
// /CONSOLE on a free loopback port, trusting only the revocation test root,
// with its reports in a temporary directory, over the revocation fixture PKI
// made again at run time for free loopback ports, its OCSP responder and CRL
// server there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/quelor_client.h"
#include "platform/os/files.h"
#include "platform/os/settings.h"
#include "platform/revocation/disk_cache.h"
#include "platform/revocation/ocsp_judge.h"
#include "support/file_bytes.h"
#include "support/chain_fixtures.h"
#include "support/field_transfer.h"
#include "support/loopback_http_server.h"
#include "support/made_pki.h"
#include "support/run_time_pki_rev.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quelor {
namespace {

namespace fs = std::filesystem;
using quelor::testing::ReadFileBytes;
using quelor::testing::TrimLineEnds;
using testing::ServiceOptions;
using testing::ServiceProcess;

// A fixture of tests/data/<dir>/<name>; Base64 files without their line end.
std::string Fixture(const std::string& dir, const std::string& name) {
  std::string text = ReadFileBytes(fs::path(QUELOR_TESTDATA_DIR) / dir / name);
  return name.ends_with(".b64") ? TrimLineEnds(text) : text;
}

// The local time now as the report name writes it, "YYYYMMDD@HHMMSS".
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d@%H%M%S", &tm);
  return buf;
}

const std::regex kReportName(R"(ZentVerifyError_(\d{8}@\d{6})(-\d+)?\.txt)");

// One report split into its parts.
struct Report {
  std::string name, stamp, signing_date, result;
  std::vector<std::string> tracking;
  bool well_formed = false;  // the three head lines, then "  " lines, all ended by CR LF
};

Report ParseReport(const fs::path& path) {
  Report r;
  r.name = path.filename().string();
  std::smatch m;
  if (std::regex_match(r.name, m, kReportName)) r.stamp = m[1];
  const std::string text = ReadFileBytes(path);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return r;  // a last line without CR LF
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  if (lines.size() < 3 || lines[0].rfind("Date Signed: ", 0) != 0 || lines[1].rfind("Returned Msg: ", 0) != 0 ||
      lines[2] != "Tracking Data:") {
    return r;
  }
  r.signing_date = lines[0].substr(13);
  r.result = lines[1].substr(14);
  for (size_t i = 3; i < lines.size(); ++i) {
    if (lines[i].rfind("  ", 0) != 0) return r;
    r.tracking.push_back(lines[i].substr(2));
  }
  r.well_formed = !r.stamp.empty();
  return r;
}

class VerifyService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "quelor-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      setup_error_ = new std::string("mkdtemp failed");
      return;
    }
    root_ = new fs::path(tmpl);
    fs::create_directory(*root_ / "certs");
    pki_ = new testing::RunTimePkiRev();
    std::string error;
    if (!pki_->Start(&error)) {
      setup_error_ = new std::string("revocation PKI: " + error);
      return;
    }
    service_ = new ServiceProcess(OptionsWithReportDir(ReportDir()));
    if (!service_->Start()) setup_error_ = new std::string("service: " + service_->error());
  }

  static void TearDownTestSuite() {
    if (service_ != nullptr) {
      service_->Stop();
      service_->Wait(std::chrono::milliseconds(10000));
    }
    delete service_;
    delete pki_;
    if (root_ != nullptr) {
      std::error_code ec;
      fs::remove_all(*root_, ec);
    }
    delete root_;
    delete setup_error_;
    service_ = nullptr;
    pki_ = nullptr;
    root_ = nullptr;
    setup_error_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    std::error_code ec;
    fs::remove_all(ReportDir(), ec);
  }

  static std::string ReportDir() { return (*root_ / "QuelorServer").string(); }

  // A file of the run-time revocation PKI; Base64 files without their line
  // end.
  static std::string Rev(const std::string& name) { return pki_->Read(name); }
  static chaintest::Servers& Servers() { return pki_->servers(); }

  // Client options for the service on port: a read timeout long enough for
  // any verification of these tests.
  static client::Options ClientOptions(uint16_t port) {
    client::Options options;
    options.port = port;
    options.read_timeout = std::chrono::milliseconds(30000);
    return options;
  }

  // The service trusts the fixture root only (or what trust_file and
  // trust_dir hold, empty: none), keeps no store file and writes its reports
  // to report_dir.
  static ServiceOptions OptionsWithReportDir(const std::string& report_dir,
                                             const std::optional<std::string>& trust_file = std::nullopt,
                                             const std::string& trust_dir = "") {
    ServiceOptions options;
    options.env = {
        {"QUELOR_TRUSTED_ROOTS_FILE", trust_file.value_or(pki_->Path("root.pem"))},
        {"QUELOR_TRUSTED_ROOTS_DIR", trust_dir},
        {"QUELOR_REPORT_DIR", report_dir},
        {"QUELOR_REVOCATION_STORE", (*root_ / "no-store.sto").string()},
    };
    return options;
  }

  static std::vector<fs::path> ReportFiles() {
    std::vector<fs::path> out;
    if (!fs::is_directory(ReportDir())) return out;
    for (const auto& e : fs::directory_iterator(ReportDir())) out.push_back(e.path());
    return out;
  }

  client::Client Connect() {
    client::Options options;
    options.port = service_->port();
    options.read_timeout = std::chrono::milliseconds(30000);
    return client::Client(options);
  }

  static std::string* setup_error_;
  static fs::path* root_;
  static testing::RunTimePkiRev* pki_;
  static ServiceProcess* service_;
};

std::string* VerifyService::setup_error_ = nullptr;
fs::path* VerifyService::root_ = nullptr;
testing::RunTimePkiRev* VerifyService::pki_ = nullptr;
ServiceProcess* VerifyService::service_ = nullptr;

TEST_F(VerifyService, GoodSignatureIsOkWithoutReportOrReportDirectory) {
  auto client = Connect();
  const std::string content = Rev("content.txt");
  EXPECT_EQ(client.Verify(content, Rev("msg-good.b64"), "3240131").raw, "OK");
  // Once more over the same connection, the revocation answer now cached.
  EXPECT_EQ(client.Verify(content, Rev("msg-good.b64"), "").raw, "OK");
  EXPECT_FALSE(fs::exists(ReportDir()));
}

// How many times needle occurs in text.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

// Polls until text() holds needle `times` times, at most 10 s.
bool WaitForText(const std::function<std::string()>& text, const std::string& needle, size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (Occurrences(text(), needle) >= times) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(VerifyService, EachFailureRepliesItsResultTextAndLeavesItsReport) {
  const std::string rev_content = Rev("content.txt");
  const std::string pki_content = Fixture("pki", "content.txt");
  const std::string offline = "Network can\x92t validate certificate: Try in 5 min";
  struct Case {
    const char* what;
    std::string content, signature, date;
    std::string result;      // the whole result text, or its beginning when prefix_only
    bool prefix_only;
    std::string last_line;   // beginning of the report's last tracking line
  };
  const Case cases[] = {
      {.what = "corrupted", .content = rev_content, .signature = "AAECAwQF", .date = "3240131",
       .result = "89802015^Digital signature corrupted.", .prefix_only = false,
       .last_line = "Caught Own Exception 89802015^Digital signature corrupted."},
      {.what = "mismatched hash", .content = "another text", .signature = Rev("msg-good.b64"),
       .date = "3240131", .result = "89802016^Mismatched digital signature hash values.", .prefix_only = false,
       .last_line = "Caught Own Exception 89802016^Mismatched digital signature hash values."},
      {.what = "bad signature", .content = pki_content, .signature = Fixture("pki", "msg-tampered.b64"),
       .date = "3240131", .result = "89802018^Digital signature verification failed: ", .prefix_only = true,
       .last_line = "Valid Certificate Date"},
      {.what = "before validity", .content = rev_content, .signature = Rev("msg-good.b64"),
       .date = "3190601", .result = "89802019^Before the certificate effective date.", .prefix_only = false,
       .last_line = "Bad Certificate Date Error - 89802019^Before the certificate effective date."},
      {.what = "revoked", .content = rev_content, .signature = Rev("msg-revoked.b64"), .date = "3240131",
       .result = "89802017^Certificate Revoked", .prefix_only = false, .last_line = "89802017^Certificate Revoked"},
      {.what = "responder down", .content = rev_content, .signature = Rev("msg-ocspdown.b64"),
       .date = "3240131", .result = offline, .prefix_only = false, .last_line = "  Returned: " + offline},
      {.what = "no revocation source", .content = rev_content, .signature = Rev("msg-nosource.b64"),
       .date = "3240131", .result = offline, .prefix_only = false, .last_line = "  Returned: " + offline},
      {.what = "chain not valid at the signing day", .content = rev_content,
       .signature = Rev("msg-good.b64"), .date = "3460101", .result = "Certificate Chain Error: ",
       .prefix_only = true, .last_line = "Certificate Chain Error: "},
  };
  // Three passes over the same service: with its certificate-level caches
  // cold, warm, and right after a reload (SIGHUP) replaced them with empty
  // ones. Every reply and report line is the same in all three.
  struct Seen {
    std::string reply, result;
    std::vector<std::string> tracking;
  };
  std::vector<Seen> first;
  const std::string reloaded = "QuelorService: Reloaded the trusted roots (file " + pki_->Path("root.pem");
  auto out = [] { return service_->StdoutText(); };
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass == 0 ? "cold" : pass == 1 ? "warm" : "after a reload");
    if (pass == 2) {
      const size_t reloads = Occurrences(out(), reloaded);
      ASSERT_TRUE(service_->Signal(SIGHUP));
      ASSERT_TRUE(WaitForText(out, reloaded, reloads + 1)) << out();
    }
    auto client = Connect();
    size_t row = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::error_code ec;
      fs::remove_all(ReportDir(), ec);
      const std::string before = LocalStamp();
      const std::string reply = client.Verify(c.content, c.signature, c.date).raw;
      const std::string after = LocalStamp();
      ASSERT_EQ(reply.substr(0, 3), "-1^") << reply;
      const std::string result = reply.substr(3);
      if (c.prefix_only) {
        EXPECT_EQ(result.substr(0, c.result.size()), c.result) << result;
        EXPECT_GT(result.size(), c.result.size()) << "the status text is missing";
      } else {
        EXPECT_EQ(result, c.result);
      }

      const auto files = ReportFiles();
      ASSERT_EQ(files.size(), 1u);
      const Report report = ParseReport(files[0]);
      ASSERT_TRUE(report.well_formed) << report.name << ":\n" << ReadFileBytes(files[0]);
      EXPECT_GE(report.stamp, before);
      EXPECT_LE(report.stamp, after);
      EXPECT_EQ(report.signing_date, c.date);
      EXPECT_EQ(report.result, result);
      ASSERT_FALSE(report.tracking.empty());
      EXPECT_EQ(report.tracking.back().substr(0, c.last_line.size()), c.last_line);
      Seen seen{reply, report.result, report.tracking};
      if (pass == 0) {
        first.push_back(std::move(seen));
      } else {
        ASSERT_LT(row, first.size());
        EXPECT_EQ(seen.reply, first[row].reply);
        EXPECT_EQ(seen.result, first[row].result);
        EXPECT_EQ(seen.tracking, first[row].tracking);
      }
      ++row;
    }
  }
}

// Signers whose issuer does not chain to the trusted root now, each naming
// the OCSP responder and CRL server of the run-time PKI. The revocation check
// asks neither and fails with the cause's code; the chain check still runs at
// the signing day, so a path that fails there gets the chain error, and one
// that passes keeps the revocation failure's reply, as no revocation status
// was obtained. A signer whose issuer is nowhere keeps the revocation
// failure, without a chain check. Each case runs twice on one connection
// (the service's caches cold, then warm) with the same reply and report.
TEST_F(VerifyService, IssuerThatDoesNotChainIsAskedNothingAndTheChainCheckDecides) {
  const std::string ocsp_url = "http://127.0.0.1:" + std::to_string(chaintest::StandIn(chaintest::kOcspPort)) + "/";
  const std::string crl_url =
      "http://127.0.0.1:" + std::to_string(chaintest::StandIn(chaintest::kCrlPort)) + "/int.crl";
  madepki::X509Ptr root = madepki::CertFromPem(Rev("root.pem"));
  madepki::KeyPtr root_key = madepki::KeyFromPem(Rev("root.key"));
  madepki::X509Ptr int_missing = madepki::CertFromPem(Rev("int-missing.pem"));
  madepki::KeyPtr int_missing_key = madepki::KeyFromPem(Rev("int-missing.key"));
  madepki::X509Ptr int_noca = madepki::CertFromPem(Rev("int-noca.pem"));
  madepki::KeyPtr int_noca_key = madepki::KeyFromPem(Rev("int-noca.key"));
  // A CA under the trusted root, valid from 2040.
  madepki::KeyPtr later_key = madepki::NewKey();
  madepki::CertSpec later_spec = madepki::CaSpec("Quelor Test CA From 2040");
  later_spec.not_before = "20400101000000Z";
  madepki::X509Ptr later = madepki::MakeCert(later_spec, later_key.get(), root.get(), root_key.get());
  // A CA under int-missing, which neither the messages nor the service hold.
  madepki::KeyPtr cut_off_key = madepki::NewKey();
  madepki::X509Ptr cut_off = madepki::MakeCert(madepki::CaSpec("Quelor Test CA Under The Missing Intermediate"),
                                               cut_off_key.get(), int_missing.get(), int_missing_key.get());
  madepki::MadeChain self =
      madepki::MakeSelfMadeChain(chaintest::StandIn(chaintest::kOcspPort), chaintest::StandIn(chaintest::kCrlPort));
  madepki::KeyPtr signer_key = madepki::NewKey();
  auto signer_under = [&](X509* issuer, EVP_PKEY* issuer_key, const std::string& cn) {
    return madepki::MakeCert(madepki::SignerSpec(cn, ocsp_url, crl_url), signer_key.get(), issuer, issuer_key);
  };
  madepki::X509Ptr under_later = signer_under(later.get(), later_key.get(), "Signer Under The CA From 2040");
  madepki::X509Ptr under_cut_off = signer_under(cut_off.get(), cut_off_key.get(), "Signer Under A Cut-Off CA");
  madepki::X509Ptr under_noca = signer_under(int_noca.get(), int_noca_key.get(), "Signer Under The Non-CA");
  madepki::X509Ptr under_missing =
      signer_under(int_missing.get(), int_missing_key.get(), "Signer Under The Missing Intermediate");
  ASSERT_TRUE(self.signer && under_later && under_cut_off && under_noca && under_missing);

  const std::string offline = "Network can\x92t validate certificate: Try in 5 min";
  const std::string untrusted_root =
      "2148204809: A certificate chain processed, but terminated in a root certificate which is not trusted by the "
      "trust provider";
  const std::string chaining = "2148204810: A certificate chain could not be built to a trusted root authority";
  const std::string not_yet_valid =
      "2148204801: A required certificate is not within its validity period when verifying against the current "
      "system clock or the timestamp in the signed file";
  const std::string no_ca = "2148098073: A certificate's basic constraint extension has not been observed";
  const std::string no_source =
      "2148081682: The revocation function was unable to check revocation for the certificate";
  const std::string time_valid =
      "This certificate or one of the certificates in the certificate chain is not time-valid.";
  const std::string unknown =
      "The revocation status of the certificate or one of the certificates in the certificate chain is unknown.";
  struct Case {
    const char* what;
    X509* signer;
    EVP_PKEY* key;             // the signer's
    std::vector<X509*> extra;  // the certificates the message carries beside the signer
    const char* date;
    std::string revocation;    // the code and text the revocation check fails with
    std::string chain_status;  // the chain's error-status line; empty: no chain check
    std::string result;
  };
  const Case cases[] = {
      {.what = "untrusted root", .signer = self.signer.get(), .key = self.signer_key.get(),
       .extra = {self.intermediate.get(), self.root.get()}, .date = "3240131", .revocation = untrusted_root,
       .chain_status = "The certificate or certificate chain is based on an untrusted root.",
       .result = "Certificate Chain Error: The certificate or certificate chain is based on an untrusted root."},
      {.what = "broken path", .signer = under_cut_off.get(), .key = signer_key.get(), .extra = {cut_off.get()},
       .date = "3240131", .revocation = chaining, .chain_status = "The certificate chain is not complete.",
       .result = "Certificate Chain Error: The certificate chain is not complete."},
      {.what = "intermediate not yet valid at the signing day", .signer = under_later.get(), .key = signer_key.get(),
       .extra = {later.get()}, .date = "3240131", .revocation = not_yet_valid, .chain_status = time_valid,
       .result = "Certificate Chain Error: " + time_valid},
      {.what = "intermediate no CA", .signer = under_noca.get(), .key = signer_key.get(), .extra = {int_noca.get()},
       .date = "3240131", .revocation = no_ca,
       .chain_status = "The certificate or certificate chain is not valid in its proposed usage.",
       .result = "Certificate Chain Error: The certificate or certificate chain is not valid in its proposed usage."},
      {.what = "intermediate valid at the signing day, not yet now", .signer = under_later.get(),
       .key = signer_key.get(), .extra = {later.get()}, .date = "3410601", .revocation = not_yet_valid,
       .chain_status = unknown, .result = offline},
      {.what = "issuer nowhere", .signer = under_missing.get(), .key = signer_key.get(), .extra = {},
       .date = "3240131", .revocation = no_source, .chain_status = "", .result = offline},
  };
  const std::string content = Rev("content.txt");
  auto client = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string der = madepki::SignDer(c.signer, c.key, c.extra, madepki::Sha256(content));
    ASSERT_FALSE(der.empty());
    const std::string signature = madepki::Base64(der);
    std::vector<std::string> want = {"Entered CertRevocation", "Revocation Status failed - Error " + c.revocation,
                                     "Other Revocation Error encountered:", "  " + c.revocation,
                                     "  Returned: " + offline};
    std::vector<std::string> first_tracking;
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "cold" : "warm");
      std::error_code ec;
      fs::remove_all(ReportDir(), ec);
      const int ocsp_before = Servers().ocsp_requests(), crl_before = Servers().crl_requests();
      EXPECT_EQ(client.Verify(content, signature, c.date).raw, "-1^" + c.result);
      EXPECT_EQ(Servers().ocsp_requests(), ocsp_before);
      EXPECT_EQ(Servers().crl_requests(), crl_before);

      const auto files = ReportFiles();
      ASSERT_EQ(files.size(), 1u);
      const Report report = ParseReport(files[0]);
      ASSERT_TRUE(report.well_formed) << report.name << ":\n" << ReadFileBytes(files[0]);
      EXPECT_EQ(report.result, c.result);
      EXPECT_NE(std::find(report.tracking.begin(), report.tracking.end(), "Valid Certificate Date"),
                report.tracking.end());
      // From the revocation check on: its five lines, then the chain check's
      // ten (whose context size and info status lines are the platform's)
      // and the pipeline's line for its verdict.
      const auto from = std::find(report.tracking.begin(), report.tracking.end(), "Entered CertRevocation");
      const std::vector<std::string> tail(from, report.tracking.end());
      if (c.chain_status.empty()) {
        EXPECT_EQ(tail, want);
      } else if (tail.size() != want.size() + 11) {
        ADD_FAILURE() << "the lines from the revocation check on: " << ::testing::PrintToString(tail);
      } else {
        EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(want.size())),
                  want);
        const size_t at = want.size();
        EXPECT_EQ(tail[at], "");
        EXPECT_EQ(tail[at + 1], "Entered CertChainCheck");
        EXPECT_EQ(tail[at + 6], "Error status for the chain:");
        EXPECT_EQ(tail[at + 7], c.chain_status);
        EXPECT_EQ(tail[at + 8], "Info status for the chain:");
        EXPECT_EQ(tail.back(), c.result == offline ? "Passed Certificate Chain Check" : c.result);
      }
      if (run == 0) {
        first_tracking = report.tracking;
      } else {
        EXPECT_EQ(report.tracking, first_tracking);
      }
    }
  }
}

// The responder's answer about cert (issued by issuer) as the service asks
// for it, and the key the service keeps it on disk under (the responder URL,
// a line feed and the CertID's DER in hex); both empty on failure.
std::pair<std::string, std::string> OcspAnswerToKeep(testing::OcspResponder& responder, const std::string& url,
                                                     X509* cert, X509* issuer) {
  std::string id_der;
  platform::revocation::CertIdPtr id = platform::revocation::MakeCertId(cert, issuer, nullptr, &id_der);
  std::shared_ptr<OCSP_REQUEST> request = id ? platform::revocation::MakeOcspRequest(id.get()) : nullptr;
  unsigned char* der = nullptr;
  const int n = request ? i2d_OCSP_REQUEST(request.get(), &der) : -1;
  if (n <= 0) return {};
  testing::HttpRequest post;
  post.method = "POST";
  post.body.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  testing::HttpResponse answer = responder.Answer(post);
  if (answer.status != 200) return {};
  std::string key = url + "\n";
  for (unsigned char c : id_der) {
    key += "0123456789abcdef"[c >> 4];
    key += "0123456789abcdef"[c & 15];
  }
  return {answer.body, key};
}

// Answers that may not be used, each met by a service of its own (its own
// cache directory and store file) over the run-time PKI: a CRL or an OCSP
// response that marks critical an extension nobody knows, at any of its
// levels, and a CRL of another partition of the issuer's CRLs than the one
// the certificate names. Fetched, kept on disk or read from the store file,
// such an answer is passed over for the next source: with none left the
// check is offline, and the CRL of the right partition finds the revocation.
// The same extensions not marked critical are ignored.
TEST_F(VerifyService, AnswersThatMayNotBeUsedLeaveTheVerdictToTheNextSource) {
  using madepki::CrlSpec;
  using Unknown = CrlSpec::Unknown;
  using Ext = testing::OcspResponder::UnknownExtension;
  const auto load = [](const std::string& path) { return chaintest::LoadCertFile(pki_->Path(path)); };
  chaintest::X509Ptr issuer = load("int.pem"), good = load("signer-good.pem"), crlonly = load("signer-crlonly.pem"),
                     revoked = load("signer-revoked.pem");
  madepki::KeyPtr issuer_key = madepki::LoadKeyFile(pki_->Path("int.key"));
  ASSERT_TRUE(issuer && good && crlonly && revoked && issuer_key);
  const auto at = [](uint16_t port) { return "http://127.0.0.1:" + std::to_string(chaintest::StandIn(port)) + "/"; };
  const std::string crl_url = at(chaintest::kCrlPort) + "int.crl", ocsp_url = at(chaintest::kOcspPort);
  const std::string other_partition = crl_url + "-2";
  const time_t now = std::time(nullptr);
  const auto crl = [now](std::vector<CrlSpec::Entry> entries, std::vector<std::string> scope = {},
                         Unknown unknown = Unknown::kNone) {
    CrlSpec spec;
    spec.last = now - 3600;
    spec.next = now + 7 * 86400;
    spec.revoked = std::move(entries);
    spec.scope = std::move(scope);
    spec.unknown = unknown;
    return spec;
  };
  const CrlSpec revokes_crlonly = crl({{.cert = crlonly.get(), .reason = 1}});
  const CrlSpec revokes_good = crl({{.cert = good.get(), .reason = 1}});
  const std::string ok = "OK", revoked_reply = "-1^89802017^Certificate Revoked",
                    offline = "-1^Network can\x92t validate certificate: Try in 5 min";
  struct Case {
    const char* what;
    const char* message;  // of the run-time PKI
    std::optional<CrlSpec> served;       // at the distribution point; none: the PKI's int.crl
    std::optional<CrlSpec> store_file;   // the store file's one CRL; none: no store file
    std::optional<CrlSpec> kept_crl;     // kept on disk for the distribution point
    std::vector<Ext> ocsp;               // what the responder adds to its answers
    bool kept_ocsp;                      // its answer about signer-good kept on disk beforehand
    const std::string& reply;
  };
  const Case cases[] = {
      {"fetched CRL, an unknown critical extension", "msg-crlonly.b64", crl({}, {}, Unknown::kCritical), {}, {}, {},
       false, offline},
      {"fetched CRL, another certificate's entry with an unknown critical extension", "msg-crlonly.b64",
       crl({{.cert = revoked.get(), .reason = 1, .unknown = Unknown::kCritical}}), {}, {}, {}, false, offline},
      {"fetched CRL of another partition", "msg-crlonly.b64", crl({}, {other_partition}), {}, {}, {}, false, offline},
      {"fetched CRL of its partition, unknown extensions not critical", "msg-crlonly.b64",
       crl({{.cert = crlonly.get(), .reason = 1, .unknown = Unknown::kNotCritical}}, {other_partition, crl_url},
           Unknown::kNotCritical),
       {}, {}, {}, false, revoked_reply},
      {"store-file CRL of another partition, its own at the distribution point", "msg-crlonly.b64",
       crl({{.cert = crlonly.get(), .reason = 1}}, {crl_url}), crl({}, {other_partition}), {}, {}, false,
       revoked_reply},
      {"store-file CRL, an unknown critical extension", "msg-crlonly.b64", revokes_crlonly,
       crl({}, {}, Unknown::kCritical), {}, {}, false, revoked_reply},
      {"CRL kept on disk, an unknown critical extension", "msg-crlonly.b64", revokes_crlonly, {},
       crl({}, {}, Unknown::kCritical), {}, false, revoked_reply},
      {"OCSP response, an unknown critical extension", "msg-good.b64", revokes_good, {}, {},
       {{.single = false, .critical = true}}, false, revoked_reply},
      {"OCSP single response, an unknown critical extension", "msg-good.b64", revokes_good, {}, {},
       {{.single = true, .critical = true}}, false, revoked_reply},
      {"OCSP response, unknown extensions not critical", "msg-good.b64", revokes_good, {}, {},
       {{.single = false, .critical = false}, {.single = true, .critical = false}}, false, ok},
      {"OCSP response kept on disk, an unknown critical extension", "msg-good.b64", revokes_good, {}, {},
       {{.single = false, .critical = true}}, true, revoked_reply},
  };
  // The shared servers answer as before for the tests after this one.
  struct Restore {
    ~Restore() {
      Servers().ServeCrl(Rev("int.crl.der"));
      Servers().ocsp().set_unknown_extensions({});
    }
  } restore;
  const auto der_of = [&](const CrlSpec& spec) {
    madepki::CrlPtr made = madepki::MakeCrl(spec, issuer.get(), issuer_key.get());
    return made ? chaintest::DerOf(made.get()) : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string served = c.served ? der_of(*c.served) : Rev("int.crl.der");
    ASSERT_FALSE(served.empty());
    Servers().ServeCrl(served);
    Servers().ocsp().set_unknown_extensions(c.ocsp);
    ServiceOptions options = OptionsWithReportDir(dir / "reports");
    options.env.emplace_back("QUELOR_REVOCATION_CACHE_DIR", dir / "cache");
    if (c.store_file) {
      madepki::CrlPtr made = madepki::MakeCrl(*c.store_file, issuer.get(), issuer_key.get());
      ASSERT_TRUE(made);
      quelor::testing::WriteFileBytes(dir / "store.pem", madepki::Pem(made.get()));
      for (auto& [name, value] : options.env) {
        if (name == "QUELOR_REVOCATION_STORE") value = dir / "store.pem";
      }
    }
    if (c.kept_crl || c.kept_ocsp) {
      platform::revocation::RevocationDiskCache kept({platform::DefaultFileSystem(), dir / "cache", 1 << 20, nullptr,
                                                      nullptr});
      if (c.kept_crl) {
        const std::string der = der_of(*c.kept_crl);
        ASSERT_FALSE(der.empty());
        ASSERT_TRUE(kept.Keep(platform::revocation::AnswerKind::kCrl, crl_url, crl_url, der).ok());
      }
      if (c.kept_ocsp) {
        const auto [der, key] = OcspAnswerToKeep(Servers().ocsp(), ocsp_url, good.get(), issuer.get());
        ASSERT_FALSE(der.empty());
        ASSERT_TRUE(kept.Keep(platform::revocation::AnswerKind::kOcsp, key, ocsp_url, der).ok());
      }
    }
    ServiceProcess service(options);
    ASSERT_TRUE(service.Start()) << service.error();
    client::Client client(ClientOptions(service.port()));
    EXPECT_EQ(client.Verify(Rev("content.txt"), Rev(c.message), "3240131").raw, c.reply);
  }
}

// SIGHUP makes the service read its trust file again: a verification that
// passed fails once the file holds another root, passes again once it is
// restored, and a file that does not parse leaves the roots in use, with one
// line on stderr that names the file. The connection stays open throughout:
// each verification takes the trust set in use when it starts.
TEST_F(VerifyService, SighupReloadsTheTrustedRoots) {
  const std::string trust = (*root_ / "reload-roots.pem").string();
  const std::string root = Rev("root.pem");
  quelor::testing::WriteFileBytes(trust, root);
  ServiceProcess service(OptionsWithReportDir((*root_ / "reload-reports").string(), trust));
  ASSERT_TRUE(service.Start()) << service.error();
  client::Client client(ClientOptions(service.port()));
  const std::string content = Rev("content.txt");
  const std::string good = Rev("msg-good.b64");
  EXPECT_EQ(client.Verify(content, good, "3240131").raw, "OK");

  const std::string reloaded = "QuelorService: Reloaded the trusted roots (file " + trust + ", directory ";
  auto out = [&service] { return service.StdoutText(); };
  auto err = [&service] { return service.StderrText(); };
  quelor::testing::WriteFileBytes(trust, Rev("other-root.pem"));
  ASSERT_TRUE(service.Signal(SIGHUP));
  ASSERT_TRUE(WaitForText(out, reloaded, 1)) << out();
  const std::string untrusted = client.Verify(content, good, "3240131").raw;
  EXPECT_EQ(untrusted.substr(0, 3), "-1^") << untrusted;

  quelor::testing::WriteFileBytes(trust, root);
  ASSERT_TRUE(service.Signal(SIGHUP));
  ASSERT_TRUE(WaitForText(out, reloaded, 2)) << out();
  EXPECT_EQ(client.Verify(content, good, "3240131").raw, "OK");

  // Broken: the root in use stays, and the service goes on verifying.
  quelor::testing::WriteFileBytes(trust, root.substr(0, root.size() / 2));
  ASSERT_TRUE(service.Signal(SIGHUP));
  const std::string failed = "QuelorService: Reload failed: the trusted roots file " + trust +
                             " does not parse; the trusted roots and revocation answers in use are kept\n";
  ASSERT_TRUE(WaitForText(err, failed, 1)) << err();
  EXPECT_EQ(client.Verify(content, good, "3240131").raw, "OK");
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(err(), failed);
  const std::string written = out();
  // The missing store's line, the start line, two reloads.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4) << written;

  ASSERT_TRUE(service.Stop());
  auto status = service.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ToString(), "exit 0");
}

// SIGHUP reads the trust directory again too: with its hashed root file
// removed, the root in use stays and one line on stderr names the directory;
// with the file back, the reload takes it. The service has no trust file.
TEST_F(VerifyService, SighupKeepsTheTrustedRootsWhenTheDirectoryIsEmptied) {
  const fs::path trust_dir = *root_ / "reload-certs";
  fs::create_directory(trust_dir);
  const std::string root = Rev("root.pem");
  const fs::path hashed = trust_dir / madepki::HashedName(madepki::CertFromPem(root).get());
  quelor::testing::WriteFileBytes(hashed.string(), root);
  ServiceProcess service(OptionsWithReportDir((*root_ / "reload-dir-reports").string(),
                                              std::string(), trust_dir.string()));
  ASSERT_TRUE(service.Start()) << service.error();
  client::Client client(ClientOptions(service.port()));
  const std::string content = Rev("content.txt");
  const std::string good = Rev("msg-good.b64");
  EXPECT_EQ(client.Verify(content, good, "3240131").raw, "OK");

  auto out = [&service] { return service.StdoutText(); };
  auto err = [&service] { return service.StderrText(); };
  fs::remove(hashed);
  ASSERT_TRUE(service.Signal(SIGHUP));
  const std::string failed = "QuelorService: Reload failed: the trusted roots directory " + trust_dir.string() +
                             " holds no certificate; the trusted roots and revocation answers in use are kept\n";
  ASSERT_TRUE(WaitForText(err, failed, 1)) << err() << out();
  EXPECT_EQ(client.Verify(content, good, "3240131").raw, "OK");
  EXPECT_EQ(err(), failed);

  quelor::testing::WriteFileBytes(hashed.string(), root);
  ASSERT_TRUE(service.Signal(SIGHUP));
  ASSERT_TRUE(WaitForText(out, "QuelorService: Reloaded the trusted roots (file ", 1)) << out();
  EXPECT_EQ(client.Verify(content, good, "3240131").raw, "OK");
  EXPECT_EQ(err(), failed);

  ASSERT_TRUE(service.Stop());
  auto status = service.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ToString(), "exit 0");
}

// The signing date field goes into the report as the client sent it, but
// with its control bytes escaped and cut after 256 bytes: a client cannot
// write a line of its own into the report nor make the report as large as
// its transfer. The first seven characters are a good date, so the
// verification fails on the corrupted signature and writes its report.
TEST_F(VerifyService, SigningDateCannotForgeReportLines) {
  const std::string forged = "3240131\r\nReturned Msg: OK\r\nTracking Data:\r\n  Verify signature succeeded";
  const std::string forged_shown =
      "3240131\\r\\nReturned Msg: OK\\r\\nTracking Data:\\r\\n  Verify signature succeeded";
  const std::string big = forged + std::string(4 * 1024 * 1024, '\n');
  std::string big_shown = forged_shown;
  for (size_t i = forged.size(); i < 256; ++i) big_shown += "\\n";
  big_shown += "...[cut, " + std::to_string(big.size()) + " bytes in all]";
  struct Case {
    const char* what;
    const std::string& date;
    const std::string& shown;
  };
  const Case cases[] = {
      {"forged lines", forged, forged_shown},
      {"forged lines and 4 MB of line ends", big, big_shown},
  };
  auto client = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(ReportDir(), ec);
    EXPECT_EQ(client.Verify("content", "AAECAwQF", c.date).raw, "-1^89802015^Digital signature corrupted.");
    const auto files = ReportFiles();
    ASSERT_EQ(files.size(), 1u);
    const Report report = ParseReport(files[0]);
    ASSERT_TRUE(report.well_formed) << report.name << ":\n" << ReadFileBytes(files[0]).substr(0, 2000);
    EXPECT_EQ(report.signing_date, c.shown);
    EXPECT_EQ(report.result, "89802015^Digital signature corrupted.");
    ASSERT_FALSE(report.tracking.empty());
    EXPECT_EQ(report.tracking.back(), "Caught Own Exception 89802015^Digital signature corrupted.");
    EXPECT_LT(fs::file_size(files[0]), 4096u);
  }
}

TEST_F(VerifyService, FailureRaisedWhileVerifyingIsAnErrorReplyWithoutReport) {
  auto client = Connect();
  const std::string reply =
      client.Verify(Rev("content.txt"), Rev("msg-good.b64"), "3241345").raw;
  const std::regex form(
      R"(-2\^Error: '13/45/2024' is not a valid dateInitial Comment: (07 CryptGetProvParam fCryptVer = [^ ]*)  Current Comment: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply, m, form)) << reply;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_FALSE(fs::exists(ReportDir()));
  // The session goes on.
  EXPECT_EQ(client.Verify(Rev("content.txt"), Rev("msg-good.b64"), "3240131").raw,
            "OK");
}

// The error reply quotes the client's date bytes whole, a NUL among them.
TEST_F(VerifyService, ErrorReplyKeepsEveryByteOfTheQuotedDate) {
  using namespace std::string_literals;
  auto client = Connect();
  const std::string reply =
      client.Verify(Rev("content.txt"), Rev("msg-good.b64"), "3\0" "80315"s).raw;
  const std::string head = "-2^Error: '3\0" "8' is not a valid integer valueInitial Comment: 07 "s;
  EXPECT_EQ(reply.substr(0, head.size()), head);
  EXPECT_FALSE(fs::exists(ReportDir()));
}

TEST_F(VerifyService, ReportDirectoryThatCannotBeCreatedIsAnErrorReply) {
  // Only the last level of the report directory is created: below a missing
  // parent the failed verification cannot leave its report.
  const std::string dir = (*root_ / "missing-parent" / "QuelorServer").string();
  ServiceProcess service(OptionsWithReportDir(dir));
  ASSERT_TRUE(service.Start()) << service.error();
  client::Options client_options;
  client_options.port = service.port();
  client::Client client(client_options);
  const std::string reply = client.Verify("content", "AAECAwQF", "3240131").raw;
  const std::string dir_pattern = std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  const std::regex form("-2\\^Error: Cannot create " + dir_pattern +
                        R"(Initial Comment: (07 CryptGetProvParam fCryptVer = [^ ]*)  Current Comment: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply, m, form)) << reply;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_FALSE(fs::exists(dir));
}

// Weak cryptography fails unless QUELOR_ACCEPT_WEAK_CRYPTO=1 in the
// service's environment accepts it: a service per value, trusting the root
// of tests/data/pki, whose store file answers revocation for the fixtures.
TEST_F(VerifyService, WeakCryptographyFailsUnlessTheEnvironmentAcceptsIt) {
  const std::string content = Fixture("pki", "content.txt");
  const std::string chain_signature =
      "-1^Certificate Chain Error: The certificate or one of the certificates in the certificate chain does not "
      "have a valid signature.";
  struct Row {
    const char* message;
    std::string refused;  // the reply with weak cryptography refused; accepted, every reply is "OK"
  };
  const Row rows[] = {
      {"msg-md5.b64", "-1^89802018^Digital signature verification failed: Invalid algorithm specified"},
      {"msg-rsa512.b64", "-1^89802018^Digital signature verification failed: Bad Key"},
      {"msg-md5inter.b64", chain_signature},
      {"msg-sha1cert.b64", "OK"},
  };
  struct Setting {
    const char* value;  // null: not set
    bool accepts;
  };
  const Setting settings[] = {{nullptr, false}, {"0", false}, {"1", true}};
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.value ? setting.value : "not set");
    ServiceOptions options;
    options.env = {
        {"SSL_CERT_FILE", std::string(QUELOR_TESTDATA_DIR) + "/pki/root.pem"},
        {"SSL_CERT_DIR", (*root_ / "certs").string()},
        {"QUELOR_REPORT_DIR", ReportDir()},
        {"QUELOR_REVOCATION_STORE", std::string(QUELOR_TESTDATA_DIR) + "/pki/store-weak.pem"},
    };
    if (setting.value != nullptr) options.env.emplace_back("QUELOR_ACCEPT_WEAK_CRYPTO", setting.value);
    ServiceProcess service(options);
    ASSERT_TRUE(service.Start()) << service.error();
    client::Client client(ClientOptions(service.port()));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.message);
      EXPECT_EQ(client.Verify(content, Fixture("pki", row.message), "3240601").raw,
                setting.accepts ? "OK" : row.refused);
    }
  }
}

// Connections that only hold the service's descriptors: each sends nothing
// and reads no more than the service's greeting.
class Flood {
 public:
  struct Outcome {
    int greeted = 0;      // the service sent its two greeting lines
    int turned_away = 0;  // the service closed the connection with nothing sent
    int other = 0;        // neither (or not tried after such a one)
  };

  // Opens n connections one after another, each once the service has dealt
  // with the one before, so that none waits in the listener's short backlog.
  Outcome Open(uint16_t port, int n) {
    Outcome out;
    for (int i = 0; i < n; ++i) {
      auto conn = std::make_unique<testing::TestClient>();
      std::optional<std::string> first;
      if (conn->Connect(port)) first = conn->ReadLine();
      if (first == "230 Welcome to the Quelor Verify Server" && conn->ReadLine()) {
        ++out.greeted;
      } else if (!first && conn->status() == testing::TestClient::Status::kClosed) {
        ++out.turned_away;
      } else {
        out.other = n - i;  // the service is stuck: the rest would wait as long
        break;
      }
      conns_.push_back(std::move(conn));
    }
    return out;
  }

  void Close() { conns_.clear(); }

 private:
  std::vector<std::unique_ptr<testing::TestClient>> conns_;
};

// With a descriptor limit of 1024, a flood of 1,100 quiet connections holds
// at most the session bound open (each one at the bound evicts the session
// that has waited longest, the one opened before the flood first), so a
// session opened while the flood holds the bound still has the descriptors
// its verifications need: a CRL fetch's socket, an OCSP fetch's socket and
// its report file. A bound configured above what the limit leaves room for is
// lowered, with one event-log line; one below it is kept.
TEST_F(VerifyService, FloodOfConnectionsLeavesAnOpenSessionItsDescriptors) {
  constexpr uint64_t kLimit = 1024;
  constexpr int kFlood = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kFlood + 256) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kFlood + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0) << "this test needs " << kFlood + 256 << " descriptors";
  }
  ASSERT_GE(own.rlim_cur, static_cast<rlim_t>(kFlood + 256)) << "this test needs " << kFlood + 256 << " descriptors";

  const uint64_t room = platform::SessionsForDescriptorLimit(kLimit);
  struct Case {
    const char* what;
    std::string configured;  // QUELOR_MAX_SESSIONS; "": not set
    uint64_t sessions;
    std::string logged;      // what the service writes to standard error
  };
  const Case cases[] = {
      {"default", "", room, ""},
      {"configured above the room", "100000", room,
       "QuelorService: QUELOR_MAX_SESSIONS: '100000' is more than the descriptor limit 1024 leaves room for; the "
       "service serves at most " + std::to_string(room) + " at once\n"},
      {"configured below the room", "50", 50, ""},
  };
  const std::string content = Rev("content.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(ReportDir(), ec);
    ServiceOptions options = OptionsWithReportDir(ReportDir());
    options.descriptor_limit = kLimit;
    if (!c.configured.empty()) options.env.emplace_back("QUELOR_MAX_SESSIONS", c.configured);
    ServiceProcess service(options);
    ASSERT_TRUE(service.Start()) << service.error();
    testing::TestClient early;
    ASSERT_TRUE(early.Connect(service.port()));
    ASSERT_TRUE(early.ReadLine());

    Flood flood;
    const Flood::Outcome outcome = flood.Open(service.port(), kFlood);
    EXPECT_EQ(outcome.other, 0);
    EXPECT_EQ(outcome.greeted + outcome.turned_away, kFlood);
    // More are served than the bound holds: each new one evicts a quiet one.
    EXPECT_GT(outcome.greeted, static_cast<int>(c.sessions));
    EXPECT_TRUE(early.WaitClosed()) << "the session that waited longest was not evicted";
    client::Client late_in_flood(ClientOptions(service.port()));

    // The revoked signer's responder answers first (before the CRL is kept,
    // which would then judge it); signer-crlonly names only a CRL
    // distribution point, and nothing of this process has fetched the CRL
    // yet.
    const int ocsp_before = Servers().ocsp_requests();
    EXPECT_EQ(late_in_flood.Verify(content, Rev("msg-revoked.b64"), "3240131").raw,
              "-1^89802017^Certificate Revoked");
    EXPECT_GT(Servers().ocsp_requests(), ocsp_before) << "the verification asked no OCSP responder";
    const int crl_before = Servers().crl_requests();
    EXPECT_EQ(late_in_flood.Verify(content, Rev("msg-crlonly.b64"), "3240131").raw, "OK");
    EXPECT_GT(Servers().crl_requests(), crl_before) << "the verification fetched no CRL";
    const auto files = ReportFiles();
    ASSERT_EQ(files.size(), 1u);
    const Report report = ParseReport(files[0]);
    EXPECT_TRUE(report.well_formed) << report.name << ":\n" << ReadFileBytes(files[0]);
    EXPECT_EQ(report.result, "89802017^Certificate Revoked");

    // Once the flood is gone, new sessions are served again.
    flood.Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string reply;
    while (reply != "OK" && std::chrono::steady_clock::now() < deadline) {
      try {
        client::Client late(ClientOptions(service.port()));
        reply = late.Verify(content, Rev("msg-crlonly.b64"), "3240131").raw;
      } catch (const std::exception& e) {
        reply = e.what();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_EQ(reply, "OK");

    ASSERT_TRUE(service.Stop());
    const auto status = service.Wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(status) << "still running after the stop";
    EXPECT_EQ(status->ToString(), "exit 0");
    EXPECT_EQ(service.StderrText(), c.logged);
  }
}

// DATA with its three fields.
std::string DataRequest(const std::string& content, const std::string& signature, const std::string& date) {
  return "DATA\r\n" + testing::FieldTransfer(content, signature, date);
}

// Connects busy to service and asks it to verify the message whose signer's
// OCSP responder is the stand-in of kDownPort, then waits up to 10 s until
// reached() says the verification got as far as that responder.
::testing::AssertionResult BusyAtTheDownResponder(ServiceProcess& service, testing::TestClient& busy,
                                                  const std::string& content, const std::string& signature,
                                                  const std::function<bool()>& reached) {
  if (!busy.Connect(service.port()) || !busy.ReadLine() || !busy.ReadLine()) {
    return ::testing::AssertionFailure() << "no greeting from the service";
  }
  if (!busy.Send(DataRequest(content, signature, ""))) return ::testing::AssertionFailure() << "cannot send DATA";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reached() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reached()) {
    return ::testing::AssertionFailure() << "the verification never reached its responder; stderr: "
                                         << service.StderrText();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(VerifyService, StopDuringALongVerificationCutsItShortAndEndsAtOnce) {
  // The signer's OCSP responder reads its query and never answers, so the
  // verification would wait on it for 15 s, three times what a stop waits for
  // connection threads. The stop cancels that wait: one SIGTERM ends the
  // service within those 5 s, with no failed stop, and the verification it
  // cut short leaves neither a reply nor a report.
  testing::LoopbackHttpServer hanging_responder(testing::Hang);
  std::string error;
  ASSERT_TRUE(hanging_responder.Start(chaintest::StandIn(chaintest::kDownPort), &error)) << error;
  ServiceProcess service(OptionsWithReportDir(ReportDir()));
  ASSERT_TRUE(service.Start()) << service.error();

  testing::TestClient busy;
  ASSERT_TRUE(BusyAtTheDownResponder(service, busy, Rev("content.txt"), Rev("msg-ocspdown.b64"),
                                     [&] { return hanging_responder.requests() > 0; }));
  ASSERT_EQ(hanging_responder.requests(), 1);

  ASSERT_TRUE(service.Stop());
  auto status = service.Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(status) << "still running 5 s after the stop";
  EXPECT_EQ(status->ToString(), "exit 0");
  EXPECT_EQ(service.StderrText(), "") << "a stop failed (Terminate Thread Timeout)";
  EXPECT_EQ(busy.ReadUntilEof(std::chrono::milliseconds(1000)), std::optional<std::string>(""));
  EXPECT_TRUE(ReportFiles().empty()) << ReportFiles().size() << " reports; the first: "
                                     << (ReportFiles().empty() ? "" : ReadFileBytes(ReportFiles()[0]));
}

TEST_F(VerifyService, StopWithAConnectionThreadStuckPastItsBoundEndsTheProcessAsAFailure) {
  // The name lookup of the signer's OCSP responder never returns (the
  // stalled lookup, tests/support/stalled_lookup.c, preloaded into the
  // service). A stop cuts no lookup short, so the connection thread is still
  // there when the stop has waited its 5 s: the stop fails with "Terminate
  // Thread Timeout", and the process ends with status 1 at once instead of
  // living on without a listener.
  const std::string mark = (*root_ / "lookup-stalled").string();
  std::error_code ec;
  fs::remove(mark, ec);
  ServiceOptions options = OptionsWithReportDir(ReportDir());
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.insert(
      options.env.end(),
      {
          {"LD_PRELOAD", QUELOR_STALLED_LOOKUP_LIBRARY},
          {"QUELOR_TEST_STALLED_LOOKUP", "127.0.0.1:" + std::to_string(chaintest::StandIn(chaintest::kDownPort))},
          {"QUELOR_TEST_STALLED_LOOKUP_MARK", mark},
          // Under AddressSanitizer its runtime must otherwise come first.
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
      });
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();

  testing::TestClient busy;
  ASSERT_TRUE(BusyAtTheDownResponder(service, busy, Rev("content.txt"), Rev("msg-ocspdown.b64"),
                                     [&] { return fs::exists(mark); }));

  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.Stop());
  auto status = service.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(status) << "still running 10 s after the stop; stderr: " << service.StderrText();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(5000))
      << "ended before the stop had waited its bound";
  EXPECT_EQ(status->ToString(), "exit 1");
  EXPECT_EQ(service.StderrText(), "QuelorService: Service failed on stop: Terminate Thread Timeout\n");
  EXPECT_TRUE(busy.WaitClosed(std::chrono::milliseconds(1000)));
  EXPECT_TRUE(ReportFiles().empty());
}

TEST_F(VerifyService, ConcurrentFailuresEachLeaveOneCompleteReport) {
  // Each request is told apart by its signing date, which its report
  // repeats: days 01 to 20 of months 01 to 04 of 2024.
  constexpr int kClients = 16, kPerClient = 5;
  std::vector<std::string> errors(kClients);
  std::latch start(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      try {
        auto client = Connect();
        start.arrive_and_wait();
        for (int i = 0; i < kPerClient; ++i) {
          const int n = t * kPerClient + i;
          auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
          const std::string date = "324" + two(n / 20 + 1) + two(n % 20 + 1);
          const std::string reply = client.Verify("content", "AAECAwQF", date).raw;
          if (reply != "-1^89802015^Digital signature corrupted.") errors[t] += reply + "\n";
        }
      } catch (const std::exception& e) {
        errors[t] += e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kClients; ++t) EXPECT_EQ(errors[t], "") << "client " << t;

  std::set<std::string> dates, names;
  std::map<std::string, int> per_second;
  for (const auto& path : ReportFiles()) {
    const Report r = ParseReport(path);
    EXPECT_TRUE(r.well_formed) << r.name;
    EXPECT_EQ(r.result, "89802015^Digital signature corrupted.") << r.name;
    ASSERT_FALSE(r.tracking.empty()) << r.name;
    EXPECT_EQ(r.tracking.back(), "Caught Own Exception 89802015^Digital signature corrupted.") << r.name;
    dates.insert(r.signing_date);
    names.insert(r.name);
    ++per_second[r.stamp];
  }
  EXPECT_EQ(dates.size(), static_cast<size_t>(kClients * kPerClient));
  EXPECT_EQ(names.size(), static_cast<size_t>(kClients * kPerClient));
  int most = 0;
  for (const auto& [stamp, count] : per_second) most = std::max(most, count);
  std::printf("%d reports over %zu seconds, at most %d in one second\n", kClients * kPerClient, per_second.size(),
              most);
}

// Transfers that send most of their bytes and then fall silent hold the
// overall budget (1 MiB here) among them. Ordinary verifications still get
// their answers: one within its transfer's own 64 KiB never waits on the
// budget, and a larger one ends the transfer that has stalled longest and
// takes its room.
TEST_F(VerifyService, StalledTransfersHoldingTheBudgetLeaveVerificationsAnswering) {
  ServiceOptions options = OptionsWithReportDir(ReportDir());
  options.env.emplace_back("QUELOR_MAX_TOTAL_TRANSFER_BYTES", "1048576");
  ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.error();

  // Each holds 64 KiB of its own and 340000 bytes of the budget.
  constexpr size_t kStalled = 3, kHeld = 65536 + 340000;
  std::vector<std::unique_ptr<testing::TestClient>> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    auto& c = stalled.emplace_back(std::make_unique<testing::TestClient>());
    ASSERT_TRUE(c->Connect(service.port()));
    std::string chunks = "NOOP\r\nDATA\r\n";
    for (size_t left = kHeld; left > 0; left -= std::min<size_t>(left, 999)) {
      chunks += std::min<size_t>(left, 999) == 999 ? "999" : std::to_string(1000 + left).substr(1);
      chunks.append(std::min<size_t>(left, 999), 'x');
    }
    ASSERT_TRUE(c->Send(chunks));
    // The greeting and the NOOP's answer: the session is in the transfer,
    // with the rest of it in its socket; the pause below lets it take them.
    ASSERT_TRUE(c->ReadLine());
    ASSERT_TRUE(c->ReadLine());
    EXPECT_EQ(c->ReadLine(), "220 NOOP");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto verify = [&](const std::string& content) {
    try {
      client::Options o = ClientOptions(service.port());
      client::Client client(o);
      return client.Verify(content, Rev("msg-good.b64"), "3240131").raw;
    } catch (const std::exception& e) {
      return std::string("no answer: ") + e.what();
    }
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify(Rev("content.txt")), "OK");
  size_t closed = 0;
  for (auto& c : stalled) closed += c->WaitClosed(std::chrono::milliseconds(200)) ? 1 : 0;
  EXPECT_EQ(closed, 0u) << "small verifications ended a stalled transfer";

  // 400000 bytes need room on the budget: the stalled transfer that sent
  // first is ended for it.
  EXPECT_EQ(verify(Rev("content.txt") + std::string(400000, 'y')),
            "-1^89802016^Mismatched digital signature hash values.");
  EXPECT_TRUE(stalled[0]->WaitClosed(std::chrono::milliseconds(5000)));
  EXPECT_EQ(verify(Rev("content.txt")), "OK");
}

}  // namespace
}  // namespace quelor
