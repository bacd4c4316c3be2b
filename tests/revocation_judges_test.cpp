// The OCSP and CRL judges over the committed cases of tests/data/judges,
// made by tests/pki/make_judge_cases.sh. Each line of cases.txt is a case of
// its own, named by its first column: the file judged, the issuer trusted,
// the certificate asked about, the request whose nonce counts, the time to
// judge at, and the verdict or failure reason the judge must give. The
// judges are pure, so no server, cache or clock takes part.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/openssl/openssl_ptr.h"
#include "platform/revocation/crl_judge.h"
#include "platform/revocation/ocsp_judge.h"
#include "platform/revocation/verdict.h"
#include "support/file_bytes.h"

namespace quelor::platform::revocation {
namespace {

const std::string kDir = QUELOR_TESTDATA_DIR "/judges/";

// One line of cases.txt (see its header).
struct JudgeCase {
  std::string name, kind, file, issuer, cert, request;
  time_t now = 0;
  time_t slack = 0;
  std::string expect;
  std::string error;  // why the line does not read; the case then fails with it
};
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

std::vector<JudgeCase> ReadCases() {
  std::vector<JudgeCase> cases;
  std::ifstream in(kDir + "cases.txt");
  if (!in) {
    JudgeCase missing;
    missing.name = "CasesTxt";
    missing.error = "cannot read " + kDir + "cases.txt";
    cases.push_back(missing);
    return cases;
  }
  std::string line;
  long long slack = -1;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    JudgeCase c;
    if (!(words >> c.name) || c.name[0] == '#') continue;
    if (c.name == "slack") {
      words >> slack;
      continue;
    }
    long long now = 0;
    std::string more;
    words >> c.kind >> c.file >> c.issuer >> c.cert >> c.request >> now >> c.expect;
    if (!words || words >> more) c.error = "line " + std::to_string(number) + " does not have eight columns";
    if (slack < 0) c.error = "no slack line before line " + std::to_string(number);
    c.now = static_cast<time_t>(now);
    c.slack = static_cast<time_t>(slack);
    cases.push_back(c);
  }
  return cases;
}

ossl::X509Ptr LoadCert(const std::string& name) {
  const std::string pem = quelor::testing::ReadFileBytes(kDir + name);
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

using OcspRequestPtr = ossl::OsslPtr<OCSP_REQUEST, OCSP_REQUEST_free>;
OcspRequestPtr LoadRequest(const std::string& name) {
  const std::string der = quelor::testing::ReadFileBytes(kDir + name);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return OcspRequestPtr(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size())));
}

// A verdict as the table writes it.
std::string Text(const Verdict& v) {
  switch (v.status) {
    case RevocationStatus::kGood: return "good";
    case RevocationStatus::kRevoked: return "revoked:" + std::to_string(v.reason);
    case RevocationStatus::kNoSource:
    case RevocationStatus::kOffline:
    case RevocationStatus::kUntrusted: break;
  }
  return "status " + std::to_string(static_cast<int>(v.status)) + ", which no judge gives";
}

// A failure reason by its enumerator's name.
const char* Name(OcspFailure r) {
  switch (r) {
    case OcspFailure::kMalformed: return "kMalformed";
    case OcspFailure::kNotSuccessful: return "kNotSuccessful";
    case OcspFailure::kNoBasicResponse: return "kNoBasicResponse";
    case OcspFailure::kOtherNonce: return "kOtherNonce";
    case OcspFailure::kUnhandledCritical: return "kUnhandledCritical";
    case OcspFailure::kCannotVerify: return "kCannotVerify";
    case OcspFailure::kBadSignature: return "kBadSignature";
    case OcspFailure::kNotNamed: return "kNotNamed";
    case OcspFailure::kOutsideWindow: return "kOutsideWindow";
    case OcspFailure::kUnknown: return "kUnknown";
  }
  return "an OcspFailure without a name";
}
const char* Name(CrlFailure r) {
  switch (r) {
    case CrlFailure::kOtherIssuer: return "kOtherIssuer";
    case CrlFailure::kDelta: return "kDelta";
    case CrlFailure::kUnreadableScope: return "kUnreadableScope";
    case CrlFailure::kPartial: return "kPartial";
    case CrlFailure::kUnhandledCritical: return "kUnhandledCritical";
    case CrlFailure::kOtherScope: return "kOtherScope";
    case CrlFailure::kMayNotSignCrls: return "kMayNotSignCrls";
    case CrlFailure::kBadSignature: return "kBadSignature";
    case CrlFailure::kOutsideWindow: return "kOutsideWindow";
  }
  return "a CrlFailure without a name";
}

// What a judge's result says, as the table writes it, with the detail of a
// failure after it.
template <typename Reason>
std::string Outcome(const Result<Verdict, Reason>& r, std::string* detail) {
  if (r.ok()) return Text(*r);
  *detail = r.detail();
  return Name(r.reason());
}

// The judges leave the thread's OpenSSL error queue as they found it: an
// error queued before stays, alone, whatever they queued meanwhile.
class ErrorQueueWatch {
 public:
  static constexpr int kMark = 77;
  ErrorQueueWatch() {
    ERR_clear_error();
    ERR_raise(ERR_LIB_USER, kMark);
  }
  ~ErrorQueueWatch() { ERR_clear_error(); }
  void ExpectAsFound() {
    const unsigned long first = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(first), ERR_LIB_USER) << "the error queued before the judge is gone";
    EXPECT_EQ(ERR_GET_REASON(first), kMark);
    EXPECT_EQ(ERR_get_error(), 0u) << "the judge left errors of its own in the queue";
  }
};

class RevocationJudges : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(RevocationJudges, GiveTheVerdictOfTheTable) {
  const JudgeCase& c = GetParam();
  ASSERT_EQ(c.error, "");
  ossl::X509Ptr issuer = LoadCert(c.issuer), cert = LoadCert(c.cert);
  ASSERT_TRUE(issuer) << c.issuer;
  ASSERT_TRUE(cert) << c.cert;
  const std::string bytes = quelor::testing::ReadFileBytes(kDir + c.file);
  ASSERT_FALSE(bytes.empty()) << c.file;

  std::string got, detail;
  ErrorQueueWatch queue;
  if (c.kind == "ocsp") {
    OcspRequestPtr sent;
    if (c.request != "-") {
      sent = LoadRequest(c.request);
      ASSERT_TRUE(sent) << c.request;
    }
    std::string id_der;
    CertIdPtr id = MakeCertId(cert.get(), issuer.get(), nullptr, &id_der);
    ASSERT_TRUE(id);
    got = Outcome(CheckOcsp(bytes, sent.get(), id.get(), issuer.get(), {}, c.now, c.slack), &detail);
  } else {
    ASSERT_EQ(c.kind, "crl");
    std::shared_ptr<X509_CRL> crl = ParseSharedCrl(bytes);
    ASSERT_TRUE(crl) << c.file << " does not parse";
    got = Outcome(CheckCrl(crl.get(), cert.get(), issuer.get(), c.now, c.slack), &detail);
  }
  EXPECT_EQ(got, c.expect) << c.file << " at " << c.now << (detail.empty() ? "" : ": " + detail);
  queue.ExpectAsFound();
}

INSTANTIATE_TEST_SUITE_P(CasesTxt, RevocationJudges, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

// The request the service sends asks about the CertID responders expect
// (the one `openssl ocsp` asks with) and carries a nonce of its own: the
// response the table believes for the request it answers is refused for it.
TEST(RevocationJudgesRequest, AsksAboutTheCertificateWithAFreshNonce) {
  JudgeCase echoed;
  for (const JudgeCase& c : ReadCases()) {
    if (c.name == "OcspNonceEchoed") echoed = c;
  }
  ASSERT_EQ(echoed.name, "OcspNonceEchoed") << "cases.txt has no case OcspNonceEchoed";
  ossl::X509Ptr issuer = LoadCert(echoed.issuer), cert = LoadCert(echoed.cert);
  OcspRequestPtr theirs = LoadRequest(echoed.request);
  ASSERT_TRUE(issuer && cert && theirs);
  std::string id_der;
  CertIdPtr id = MakeCertId(cert.get(), issuer.get(), nullptr, &id_der);
  ASSERT_TRUE(id);
  OCSP_CERTID* their_id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(theirs.get(), 0));
  unsigned char* their_der = nullptr;
  const int len = i2d_OCSP_CERTID(their_id, &their_der);
  ASSERT_GT(len, 0);
  EXPECT_EQ(id_der, std::string(reinterpret_cast<char*>(their_der), static_cast<size_t>(len)));
  OPENSSL_free(their_der);

  std::shared_ptr<OCSP_REQUEST> ours = MakeOcspRequest(id.get());
  ASSERT_TRUE(ours);
  ASSERT_EQ(OCSP_request_onereq_count(ours.get()), 1);
  EXPECT_EQ(OCSP_id_cmp(id.get(), OCSP_onereq_get0_id(OCSP_request_onereq_get0(ours.get(), 0))), 0);
  const std::string answered = quelor::testing::ReadFileBytes(kDir + echoed.file);
  auto judged = CheckOcsp(answered, ours.get(), id.get(), issuer.get(), {}, echoed.now, echoed.slack);
  ASSERT_FALSE(judged.ok()) << "a response to another request was believed";
  EXPECT_EQ(judged.reason(), OcspFailure::kOtherNonce);
}

}  // namespace
}  // namespace quelor::platform::revocation
