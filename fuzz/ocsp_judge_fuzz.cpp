// Judges arbitrary bytes as an OCSP response with CheckOcsp, against the
// issuer, certificate, request and time of one ocsp row of
// tests/data/judges/cases.txt (see judge_fixtures.h for the input layout; bit
// 7 offers every certificate of the fixtures as candidates for a delegated
// responder's chain, else none, as the table's cases do). Checks, besides no
// crash, leak or hang:
// - a verdict (good or revoked) is given only for a response that OpenSSL,
//   asked directly, finds signed by the issuer's key, or by a responder
//   certificate (in the response or among the candidates) that the issuer's
//   key signed, that names the issuer as its issuer, carries the OCSP signing
//   usage and is valid at the judging time;
// - the verdict is what the single response about the certificate says: its
//   status and revocation reason, its this and next update (the window
//   holding the judging time);
// - judging the same bytes again gives the same result, reason and detail;
// - the thread's OpenSSL error queue is left as it was.
#include <openssl/asn1.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/judge_fixtures.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/revocation/ocsp_judge.h"
#include "platform/revocation/verdict.h"

namespace {

using namespace quelor::platform;
using quelor::fuzz::Check;
using revocation::CertIdPtr;
using revocation::OcspFailure;
using revocation::RevocationStatus;
using revocation::Verdict;
using OcspRequestPtr = ossl::OsslPtr<OCSP_REQUEST, OCSP_REQUEST_free>;
using OcspResponsePtr = ossl::OsslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using BasicPtr = ossl::OsslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free>;

struct Row {
  ossl::X509Ptr issuer, cert;
  CertIdPtr id;
  OcspRequestPtr request;  // null for none
  time_t now = 0;
};

struct Fixtures {
  time_t slack = 0;
  std::vector<Row> rows;
  std::vector<ossl::X509Ptr> all_certs;  // every certificate of the rows, once
  std::vector<X509*> candidates;         // all_certs, as the judge takes them
};

const Fixtures& Loaded() {
  static const Fixtures* fixtures = [] {
    auto* f = new Fixtures;
    const quelor::fuzz::JudgeRows table = quelor::fuzz::ReadJudgeRows("ocsp");
    f->slack = table.slack;
    std::vector<std::string> names;
    for (const quelor::fuzz::JudgeRow& r : table.rows) {
      Row row;
      row.issuer = quelor::fuzz::LoadJudgeCert(r.issuer);
      row.cert = quelor::fuzz::LoadJudgeCert(r.cert);
      std::string id_der;
      row.id = revocation::MakeCertId(row.cert.get(), row.issuer.get(), nullptr, &id_der);
      Check(row.id != nullptr);
      if (r.request != "-") {
        const std::string der = quelor::fuzz::ReadJudgeFile(r.request);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        row.request.reset(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size())));
        Check(row.request != nullptr);
      }
      row.now = r.now;
      f->rows.push_back(std::move(row));
      for (const std::string& name : {r.issuer, r.cert}) {
        bool seen = false;
        for (const std::string& n : names) seen = seen || n == name;
        if (seen) continue;
        names.push_back(name);
        f->all_certs.push_back(quelor::fuzz::LoadJudgeCert(name));
        f->candidates.push_back(f->all_certs.back().get());
      }
    }
    ERR_clear_error();
    return f;
  }();
  return *fixtures;
}

// Whether key made the signature over the response data.
bool SignedWith(const OCSP_BASICRESP* basic, EVP_PKEY* key) {
  return key != nullptr && ASN1_item_verify(ASN1_ITEM_rptr(OCSP_RESPDATA), OCSP_resp_get0_tbs_sigalg(basic),
                                            OCSP_resp_get0_signature(basic), OCSP_resp_get0_respdata(basic),
                                            key) == 1;
}

// Whether issuer delegated OCSP signing to responder, valid at now.
bool Delegated(X509* responder, X509* issuer, time_t now) {
  EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
  return issuer_key != nullptr && X509_check_issued(issuer, responder) == X509_V_OK &&
         X509_verify(responder, issuer_key) == 1 && (X509_get_extension_flags(responder) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(responder) & XKU_OCSP_SIGN) != 0 &&
         X509_cmp_time(X509_get0_notBefore(responder), &now) == -1 &&
         X509_cmp_time(X509_get0_notAfter(responder), &now) == 1;
}

// The independent check of the signature: by the issuer's key, or by a
// responder the issuer delegated to, from the response or the candidates.
bool SignatureVerifies(const OCSP_BASICRESP* basic, X509* issuer, const std::vector<X509*>& candidates, time_t now) {
  if (SignedWith(basic, X509_get0_pubkey(issuer))) return true;
  std::vector<X509*> pool(candidates);
  const STACK_OF(X509)* included = OCSP_resp_get0_certs(basic);
  for (int i = 0; i < sk_X509_num(included); ++i) pool.push_back(sk_X509_value(included, i));
  for (X509* responder : pool) {
    if (Delegated(responder, issuer, now) && SignedWith(basic, X509_get0_pubkey(responder))) return true;
  }
  return false;
}

// Whether v is what the response's single response about id says.
bool VerdictAsSaid(const Verdict& v, const OCSP_BASICRESP* basic, OCSP_CERTID* id, time_t now, time_t slack) {
  OCSP_BASICRESP* b = const_cast<OCSP_BASICRESP*>(basic);
  const int at = OCSP_resp_find(b, id, -1);
  if (at < 0) return false;
  int reason = -1;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  const int status = OCSP_single_get0_status(OCSP_resp_get0(b, at), &reason, &revoked_at, &this_update, &next_update);
  if (status == V_OCSP_CERTSTATUS_GOOD) {
    if (v.status != RevocationStatus::kGood || v.reason != 0) return false;
  } else if (status == V_OCSP_CERTSTATUS_REVOKED) {
    if (v.status != RevocationStatus::kRevoked || v.reason != (reason < 0 ? 0 : reason)) return false;
  } else {
    return false;
  }
  return quelor::fuzz::TimesAsSaid(v.issued, v.expires, this_update, next_update, now, slack);
}

bool SameResult(const Result<Verdict, OcspFailure>& a, const Result<Verdict, OcspFailure>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.reason() == b.reason() && a.detail() == b.detail();
  return a->status == b->status && a->reason == b->reason && a->issued == b->issued && a->expires == b->expires;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixtures& f = Loaded();
  const Row& row = f.rows[quelor::fuzz::SelectedRow(data[0], f.rows.size())];
  const std::vector<X509*> no_candidates;
  const std::vector<X509*>& candidates = quelor::fuzz::HighBit(data[0]) ? f.candidates : no_candidates;
  const std::string_view der(reinterpret_cast<const char*>(data) + 1, size - 1);

  quelor::fuzz::MarkErrorQueue();
  const auto judged =
      revocation::CheckOcsp(der, row.request.get(), row.id.get(), row.issuer.get(), candidates, row.now, f.slack);
  const auto again =
      revocation::CheckOcsp(der, row.request.get(), row.id.get(), row.issuer.get(), candidates, row.now, f.slack);
  Check(quelor::fuzz::ErrorQueueAsFound());
  Check(SameResult(judged, again));
  if (!judged.ok()) return 0;

  // Believed: the bytes are a successful response with a basic response.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OcspResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  Check(resp != nullptr && OCSP_response_status(resp.get()) == OCSP_RESPONSE_STATUS_SUCCESSFUL);
  BasicPtr basic(OCSP_response_get1_basic(resp.get()));
  Check(basic != nullptr);
  Check(SignatureVerifies(basic.get(), row.issuer.get(), candidates, row.now));
  Check(VerdictAsSaid(*judged, basic.get(), row.id.get(), row.now, f.slack));
  ERR_clear_error();
  return 0;
}
