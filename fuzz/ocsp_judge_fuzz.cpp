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
//
// Bit 6 selects the re-signing mode (layout in resign_pki.h): the DER, an
// OCSPResponse or a bare BasicOCSPResponse, is parsed and its basic response
// signed again (OCSP_basic_sign; its content kept but for the responder id,
// its produced-at kept too) before it is judged about the in-process end
// certificate, so that changed responses get past the signature. Bits 0-1
// pick the signer: the issuer, its delegated responder, the end certificate
// (no OCSP signing usage) or the impostor (the issuer's name, another key);
// bit 2 names it by key hash (else by name, but an id parsed by key hash
// stays one); bit 3 leaves its certificate
// out of the response; bit 4 judges it as the answer to a request with the
// nonce kResignNonce (else to none); bit 7 offers every certificate of the
// PKI as candidates. Besides the checks above:
// - a response signed by the issuer, or by the responder while valid, at a
//   time the issuer is valid, with its certificate findable (in the response
//   or the candidates, and no other certificate in it), no critical
//   extension, no other nonce than the request's, every single response
//   about the issuer, is believed when the first single response about the
//   certificate says good or revoked within a window holding the time.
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
#include "fuzz/resign_pki.h"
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

// Judges der with every check of the header; the result.
Result<Verdict, OcspFailure> Judged(std::string_view der, OCSP_REQUEST* request, OCSP_CERTID* id, X509* issuer,
                                    const std::vector<X509*>& candidates, time_t now, time_t slack) {
  quelor::fuzz::MarkErrorQueue();
  auto judged = revocation::CheckOcsp(der, request, id, issuer, candidates, now, slack);
  const auto again = revocation::CheckOcsp(der, request, id, issuer, candidates, now, slack);
  Check(quelor::fuzz::ErrorQueueAsFound());
  Check(SameResult(judged, again));
  if (!judged.ok()) return judged;

  // Believed: the bytes are a successful response with a basic response.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OcspResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  Check(resp != nullptr && OCSP_response_status(resp.get()) == OCSP_RESPONSE_STATUS_SUCCESSFUL);
  BasicPtr basic(OCSP_response_get1_basic(resp.get()));
  Check(basic != nullptr);
  Check(SignatureVerifies(basic.get(), issuer, candidates, now));
  Check(VerdictAsSaid(*judged, basic.get(), id, now, slack));
  ERR_clear_error();
  return judged;
}

constexpr unsigned char kResignNonce[] = "quelor-fuzz-nonce";  // its 17 bytes without the NUL

struct Pki : quelor::fuzz::ResignPki {
  CertIdPtr end_id;
  OcspRequestPtr request;         // about end, with kResignNonce
  std::vector<X509*> candidates;  // the issuer first, as a responder id by name finds it before the impostor
  Pki() {
    std::string id_der;
    end_id = revocation::MakeCertId(end.get(), ca.get(), nullptr, &id_der);
    Check(end_id != nullptr);
    request.reset(OCSP_REQUEST_new());
    CertIdPtr asked(OCSP_CERTID_dup(end_id.get()));
    Check(request && asked && OCSP_request_add0_id(request.get(), asked.get()) != nullptr);
    asked.release();
    Check(OCSP_request_add1_nonce(request.get(), const_cast<unsigned char*>(kResignNonce), sizeof kResignNonce - 1));
    candidates = {ca.get(), responder.get(), end.get(), impostor.get()};
    ERR_clear_error();
  }
};

const Pki& LoadedPki() {
  static const Pki* pki = new Pki;
  return *pki;
}

// Whether the response or one of its single responses marks an extension critical.
bool AnyCritical(OCSP_BASICRESP* basic) {
  if (OCSP_BASICRESP_get_ext_by_critical(basic, 1, -1) >= 0) return true;
  for (int i = 0; i < OCSP_resp_count(basic); ++i) {
    if (OCSP_SINGLERESP_get_ext_by_critical(OCSP_resp_get0(basic, i), 1, -1) >= 0) return true;
  }
  return false;
}

// Whether every single response is about the certificates of id's issuer.
bool AllAboutIssuer(OCSP_BASICRESP* basic, const OCSP_CERTID* id) {
  for (int i = 0; i < OCSP_resp_count(basic); ++i) {
    if (OCSP_id_issuer_cmp(id, OCSP_SINGLERESP_get0_id(OCSP_resp_get0(basic, i))) != 0) return false;
  }
  return OCSP_resp_count(basic) > 0;
}

// Whether the first single response about id says good or revoked, in a
// window that holds now.
bool SaysGoodOrRevoked(OCSP_BASICRESP* basic, OCSP_CERTID* id, time_t now, time_t slack) {
  const int at = OCSP_resp_find(basic, id, -1);
  if (at < 0) return false;
  int reason = -1;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  const int status =
      OCSP_single_get0_status(OCSP_resp_get0(basic, at), &reason, &revoked_at, &this_update, &next_update);
  return (status == V_OCSP_CERTSTATUS_GOOD || status == V_OCSP_CERTSTATUS_REVOKED) &&
         quelor::fuzz::WindowHolds(this_update, next_update, now, slack);
}

std::string ToDer(OCSP_RESPONSE* resp) {
  unsigned char* out = nullptr;
  const int len = i2d_OCSP_RESPONSE(resp, &out);
  Check(len > 0);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

int JudgeResigned(const uint8_t* data, size_t size, time_t slack) {
  if (size < quelor::fuzz::kResignHeader) return 0;
  const Pki& pki = LoadedPki();
  const uint8_t mode = data[0];
  const time_t now = quelor::fuzz::ResignTime(data + 1);
  const unsigned char* in = data + quelor::fuzz::kResignHeader;
  const long in_size = static_cast<long>(size - quelor::fuzz::kResignHeader);
  OCSP_REQUEST* request = (mode & 0x10u) != 0 ? pki.request.get() : nullptr;
  const std::vector<X509*> no_candidates;
  const std::vector<X509*>& candidates = quelor::fuzz::HighBit(mode) ? pki.candidates : no_candidates;

  const unsigned char* p = in;
  OcspResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, in_size));
  BasicPtr basic;
  if (resp) {
    basic.reset(OCSP_response_get1_basic(resp.get()));
    if (OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL || !basic) {
      ERR_clear_error();
      static_cast<void>(Judged(ToDer(resp.get()), request, pki.end_id.get(), pki.ca.get(), candidates, now, slack));
      return 0;
    }
  } else {
    p = in;
    basic.reset(d2i_OCSP_BASICRESP(nullptr, &p, in_size));
  }
  ERR_clear_error();
  if (!basic) return 0;

  X509* const signers[] = {pki.ca.get(), pki.responder.get(), pki.end.get(), pki.impostor.get()};
  EVP_PKEY* const keys[] = {pki.ca_key.get(), pki.responder_key.get(), pki.end_key.get(), pki.impostor_key.get()};
  const unsigned choice = mode & 0x03u;
  const bool without_cert = (mode & 0x08u) != 0;
  // OCSP_basic_sign sets the responder id without freeing the one parsed
  // when it sets it by key, and frees a parsed key hash as a name when it
  // sets it by name: an id by key stays by key, and the id it replaces is
  // freed here.
  const ASN1_OCTET_STRING* parsed_key = nullptr;
  const X509_NAME* parsed_name = nullptr;
  OCSP_resp_get0_id(basic.get(), &parsed_key, &parsed_name);
  const bool by_key = (mode & 0x04u) != 0 || parsed_key != nullptr;
  const unsigned long flags = OCSP_NOTIME | (by_key ? OCSP_RESPID_KEY : 0) | (without_cert ? OCSP_NOCERTS : 0);
  const bool had_certs = sk_X509_num(OCSP_resp_get0_certs(basic.get())) > 0;
  ossl::EvpMdCtxPtr signing = quelor::fuzz::SigningContext(keys[choice]);
  const int sign_ok = OCSP_basic_sign_ctx(basic.get(), signers[choice], signing.get(), nullptr, flags);
  const ASN1_OCTET_STRING* signed_key = nullptr;
  const X509_NAME* signed_name = nullptr;
  OCSP_resp_get0_id(basic.get(), &signed_key, &signed_name);
  if (by_key && signed_key != nullptr && signed_key != parsed_key) {
    ASN1_OCTET_STRING_free(const_cast<ASN1_OCTET_STRING*>(parsed_key));
    X509_NAME_free(const_cast<X509_NAME*>(parsed_name));
  }
  if (sign_ok != 1) {
    ERR_clear_error();
    return 0;
  }
  OcspResponsePtr signed_resp(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  Check(signed_resp != nullptr);
  const std::string der = ToDer(signed_resp.get());
  const auto judged = Judged(der, request, pki.end_id.get(), pki.ca.get(), candidates, now, slack);

  // The reverse direction, on the bytes judged: believed when no rule refuses
  // it. (OpenSSL writes some parsed responses in bytes it does not read back.)
  p = reinterpret_cast<const unsigned char*>(der.data());
  OcspResponsePtr reread(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  BasicPtr judged_basic(reread ? OCSP_response_get1_basic(reread.get()) : nullptr);
  ERR_clear_error();
  if (!judged_basic) return 0;
  const bool by_issuer = choice == 0;
  const bool by_responder = choice == 1 && Delegated(pki.responder.get(), pki.ca.get(), now);
  const bool findable = !had_certs && (!without_cert || !candidates.empty());
  const bool nonce_ok = request == nullptr || OCSP_check_nonce(request, judged_basic.get()) != 0;
  if ((by_issuer || by_responder) && quelor::fuzz::ValidAt(pki.ca.get(), now) && findable && nonce_ok &&
      SignedWith(judged_basic.get(), keys[choice]) && !AnyCritical(judged_basic.get()) &&
      AllAboutIssuer(judged_basic.get(), pki.end_id.get()) &&
      SaysGoodOrRevoked(judged_basic.get(), pki.end_id.get(), now, slack)) {
    Check(judged.ok());
  }
  ERR_clear_error();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixtures& f = Loaded();
  if (quelor::fuzz::ResignMode(data[0])) return JudgeResigned(data, size, f.slack);
  const Row& row = f.rows[quelor::fuzz::SelectedRow(data[0], f.rows.size())];
  const std::vector<X509*> no_candidates;
  const std::vector<X509*>& candidates = quelor::fuzz::HighBit(data[0]) ? f.candidates : no_candidates;
  const std::string_view der(reinterpret_cast<const char*>(data) + 1, size - 1);
  static_cast<void>(Judged(der, row.request.get(), row.id.get(), row.issuer.get(), candidates, row.now, f.slack));
  return 0;
}
