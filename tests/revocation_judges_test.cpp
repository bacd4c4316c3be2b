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
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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

// A CRL made here, signed by a CA made here: the entries given (serial and
// reason code, -1 for none) in their order, about a window holding now.
struct MadeCrl {
  ossl::OsslPtr<EVP_PKEY, EVP_PKEY_free> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};
  ossl::X509Ptr ca{X509_new()}, cert{X509_new()};
  ossl::CrlPtr crl{X509_CRL_new()};

  MadeCrl(const std::vector<std::pair<long, int>>& entries, time_t now) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Made CA"), -1, -1, 0);
    for (X509* c : {ca.get(), cert.get()}) {
      X509_set_version(c, X509_VERSION_3);
      ASN1_INTEGER_set(X509_get_serialNumber(c), c == ca.get() ? 1 : 7);
      X509_set_issuer_name(c, name);
      X509_set_subject_name(c, name);
      X509_gmtime_adj(X509_getm_notBefore(c), -86400);
      X509_gmtime_adj(X509_getm_notAfter(c), 86400);
      X509_set_pubkey(c, key.get());
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca.get(), ca.get(), nullptr, nullptr, 0);
    ossl::OsslPtr<X509_EXTENSION, X509_EXTENSION_free> usage(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign"));
    X509_add_ext(ca.get(), usage.get(), -1);
    X509_sign(ca.get(), key.get(), nullptr);
    X509_sign(cert.get(), key.get(), nullptr);

    X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
    X509_CRL_set_issuer_name(crl.get(), name);
    ossl::OsslPtr<ASN1_TIME, ASN1_TIME_free> last(ASN1_TIME_set(nullptr, now - 3600)),
        next(ASN1_TIME_set(nullptr, now + 3600));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const auto& [serial, reason] : entries) {
      X509_REVOKED* entry = X509_REVOKED_new();
      ASN1_INTEGER* number = ASN1_INTEGER_new();
      ASN1_INTEGER_set(number, serial);
      X509_REVOKED_set_serialNumber(entry, number);
      ASN1_INTEGER_free(number);
      X509_REVOKED_set_revocationDate(entry, last.get());
      if (reason >= 0) {
        ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
        ASN1_ENUMERATED_set(code, reason);
        X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, code, 0, 0);
        ASN1_ENUMERATED_free(code);
      }
      X509_CRL_add0_revoked(crl.get(), entry);
    }
    X509_CRL_sign(crl.get(), key.get(), nullptr);
    X509_NAME_free(name);
  }
};

// OpenSSL's lookup takes the first entry of a serial, and one that removes
// the certificate (removeFromCRL, a delta CRL's) for no revocation: in a full
// CRL it must not hide another entry that revokes the certificate, in either
// order; alone it still does not revoke.
TEST(RevocationJudgesCrl, ARemovalDoesNotHideARevocationOfTheSameCertificate) {
  constexpr int kRemove = CRL_REASON_REMOVE_FROM_CRL, kKeyCompromise = CRL_REASON_KEY_COMPROMISE;
  struct Case {
    const char* name;
    std::vector<std::pair<long, int>> entries;
    std::string expect;
  };
  const Case cases[] = {
      {"removal first", {{3, -1}, {7, kRemove}, {7, kKeyCompromise}}, "revoked:1"},
      {"removal last", {{7, kKeyCompromise}, {7, kRemove}, {9, -1}}, "revoked:1"},
      {"removal first, no reason", {{7, kRemove}, {7, -1}}, "revoked:0"},
      {"removal alone", {{7, kRemove}}, "good"},
  };
  const time_t now = time(nullptr);
  for (const Case& c : cases) {
    MadeCrl made(c.entries, now);
    unsigned char* der = nullptr;
    const int len = i2d_X509_CRL(made.crl.get(), &der);
    ASSERT_GT(len, 0) << c.name;
    std::shared_ptr<X509_CRL> parsed = ParseSharedCrl(std::string_view(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
    ASSERT_TRUE(parsed) << c.name;
    std::string detail;
    EXPECT_EQ(Outcome(CheckCrl(parsed.get(), made.cert.get(), made.ca.get(), now, 300), &detail), c.expect)
        << c.name << ": " << detail;
  }
}

}  // namespace
}  // namespace quelor::platform::revocation
