// Judges arbitrary bytes as a CRL with CheckCrl, against the issuer,
// certificate and time of one crl row of tests/data/judges/cases.txt (see
// judge_fixtures.h for the input layout; bit 7 judges at the row's time plus
// the slack, the edge of the window's start). The bytes are parsed as the
// service parses a fetched CRL (ParseSharedCrl). Checks, besides no crash,
// leak or hang:
// - the bytes parse by ParseSharedCrl exactly when they parse by d2i_X509_CRL;
// - a verdict (good or revoked) is given only for a CRL whose signature
//   X509_CRL_verify, on its own parse of the bytes, accepts with the
//   issuer's key;
// - the verdict is what the CRL says: its last and next update (the window
//   holding the judging time); revoked only for a certificate it lists, with
//   the reason code of that entry (0 when it has none); good only for one it
//   lists at most as removed or under another certificate issuer;
// - judging the same CRL again, and a second parse of the same bytes, gives
//   the same result, reason and detail;
// - the thread's OpenSSL error queue is left as it was.
//
// Bit 6 selects the re-signing mode (layout in resign_pki.h): the DER is
// parsed as a CRL and signed again with X509_CRL_sign (its content kept but
// for its signature algorithm) before it is judged, so that changed CRLs get
// past the signature. Bit 0 asks about the in-process end certificate that
// names a distribution point (else the one that names none); bit 1 judges
// with the issuer that may not sign CRLs (same name and key); bit 2 signs
// with the impostor's key (else the issuer's). Besides the checks above:
// - a CRL signed with the issuer's key, in the issuer's name, judged with
//   the issuer that may sign CRLs, without delta indicator, issuing
//   distribution point or critical extension (neither its own nor of its
//   entries), is believed when its window holds the time.
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/judge_fixtures.h"
#include "fuzz/resign_pki.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/revocation/crl_judge.h"
#include "platform/revocation/verdict.h"

namespace {

using namespace quelor::platform;
using quelor::fuzz::Check;
using revocation::CrlFailure;
using revocation::RevocationStatus;
using revocation::Verdict;

struct Row {
  ossl::X509Ptr issuer, cert;
  time_t now = 0;
};

struct Fixtures {
  time_t slack = 0;
  std::vector<Row> rows;
};

const Fixtures& Loaded() {
  static const Fixtures* fixtures = [] {
    auto* f = new Fixtures;
    const quelor::fuzz::JudgeRows table = quelor::fuzz::ReadJudgeRows("crl");
    f->slack = table.slack;
    for (const quelor::fuzz::JudgeRow& r : table.rows) {
      Row row;
      row.issuer = quelor::fuzz::LoadJudgeCert(r.issuer);
      row.cert = quelor::fuzz::LoadJudgeCert(r.cert);
      row.now = r.now;
      f->rows.push_back(std::move(row));
    }
    ERR_clear_error();
    return f;
  }();
  return *fixtures;
}

// The reason code of an entry, or 0 when it names none; -1 when it does not read.
int EntryReason(const X509_REVOKED* entry) {
  int crit = 0;
  ossl::OsslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free> reason(
      static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &crit, nullptr)));
  if (reason) return static_cast<int>(ASN1_ENUMERATED_get(reason.get()));
  return crit == -1 ? 0 : -1;
}

// Whether v is what crl says about cert.
bool VerdictAsSaid(const Verdict& v, X509_CRL* crl, X509* cert, time_t now, time_t slack) {
  if (!quelor::fuzz::TimesAsSaid(v.issued, v.expires, X509_CRL_get0_lastUpdate(crl), X509_CRL_get0_nextUpdate(crl),
                                 now, slack)) {
    return false;
  }
  bool revoked_with_reason = false, listed_plainly = false;
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), X509_get0_serialNumber(cert)) != 0) continue;
    const int reason = EntryReason(entry);
    if (v.status == RevocationStatus::kRevoked && (reason == v.reason || (reason < 0 && v.reason == 0))) {
      revoked_with_reason = true;
    }
    int crit = 0;
    ossl::OsslPtr<GENERAL_NAMES, GENERAL_NAMES_free> other(static_cast<GENERAL_NAMES*>(
        X509_REVOKED_get_ext_d2i(entry, NID_certificate_issuer, &crit, nullptr)));
    if (reason != CRL_REASON_REMOVE_FROM_CRL && other == nullptr && crit == -1) listed_plainly = true;
  }
  if (v.status == RevocationStatus::kRevoked) return revoked_with_reason;
  return v.status == RevocationStatus::kGood && v.reason == 0 && !listed_plainly;
}

bool SameResult(const Result<Verdict, CrlFailure>& a, const Result<Verdict, CrlFailure>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.reason() == b.reason() && a.detail() == b.detail();
  return a->status == b->status && a->reason == b->reason && a->issued == b->issued && a->expires == b->expires;
}

// Parses and judges der with every check of the header; the result, or
// nothing when the bytes do not parse.
std::optional<Result<Verdict, CrlFailure>> Judged(std::string_view der, X509* cert, X509* issuer, time_t now,
                                                  time_t slack) {
  quelor::fuzz::MarkErrorQueue();
  std::shared_ptr<X509_CRL> crl = revocation::ParseSharedCrl(der);
  Check(quelor::fuzz::ErrorQueueAsFound());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::CrlPtr own(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  Check((crl == nullptr) == (own == nullptr));
  if (!crl) return std::nullopt;

  quelor::fuzz::MarkErrorQueue();
  auto judged = revocation::CheckCrl(crl.get(), cert, issuer, now, slack);
  const auto again = revocation::CheckCrl(crl.get(), cert, issuer, now, slack);
  std::shared_ptr<X509_CRL> reparsed = revocation::ParseSharedCrl(der);
  Check(reparsed != nullptr);
  const auto fresh = revocation::CheckCrl(reparsed.get(), cert, issuer, now, slack);
  Check(quelor::fuzz::ErrorQueueAsFound());
  Check(SameResult(judged, again) && SameResult(judged, fresh));
  if (!judged.ok()) return judged;

  EVP_PKEY* key = X509_get0_pubkey(issuer);
  Check(key != nullptr && X509_CRL_verify(own.get(), key) == 1);
  Check(VerdictAsSaid(*judged, own.get(), cert, now, slack));
  ERR_clear_error();
  return judged;
}

// Whether the CRL or one of its entries marks an extension critical.
bool AnyCritical(X509_CRL* crl) {
  if (X509_CRL_get_ext_by_critical(crl, 1, -1) >= 0) return true;
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    if (X509_REVOKED_get_ext_by_critical(sk_X509_REVOKED_value(entries, i), 1, -1) >= 0) return true;
  }
  return false;
}

int JudgeResigned(const uint8_t* data, size_t size, time_t slack) {
  if (size < quelor::fuzz::kResignHeader) return 0;
  static const quelor::fuzz::ResignPki* pki = [] {
    auto* made = new quelor::fuzz::ResignPki;
    ERR_clear_error();
    return made;
  }();
  const uint8_t mode = data[0];
  const time_t now = quelor::fuzz::ResignTime(data + 1);
  const unsigned char* p = data + quelor::fuzz::kResignHeader;
  ossl::CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(size - quelor::fuzz::kResignHeader)));
  ERR_clear_error();
  if (!crl) return 0;
  X509* cert = (mode & 0x01u) != 0 ? pki->end_dp.get() : pki->end.get();
  X509* issuer = (mode & 0x02u) != 0 ? pki->ca_no_crl_sign.get() : pki->ca.get();
  const bool by_issuer = (mode & 0x04u) == 0;
  ossl::EvpMdCtxPtr signing = quelor::fuzz::SigningContext(by_issuer ? pki->ca_key.get() : pki->impostor_key.get());
  if (X509_CRL_sign_ctx(crl.get(), signing.get()) <= 0) {
    ERR_clear_error();
    return 0;
  }
  unsigned char* out = nullptr;
  const int len = i2d_X509_CRL(crl.get(), &out);
  Check(len > 0);
  const std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  const auto judged = Judged(der, cert, issuer, now, slack);

  // The reverse direction, on the bytes judged: believed when no rule refuses it.
  p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::CrlPtr reread(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (by_issuer && issuer == pki->ca.get() && reread != nullptr &&
      X509_CRL_verify(reread.get(), X509_get0_pubkey(issuer)) == 1 &&
      X509_NAME_cmp(X509_CRL_get_issuer(reread.get()), X509_get_subject_name(issuer)) == 0 &&
      X509_CRL_get_ext_by_NID(reread.get(), NID_delta_crl, -1) < 0 &&
      X509_CRL_get_ext_by_NID(reread.get(), NID_issuing_distribution_point, -1) < 0 && !AnyCritical(reread.get()) &&
      quelor::fuzz::WindowHolds(X509_CRL_get0_lastUpdate(reread.get()), X509_CRL_get0_nextUpdate(reread.get()), now,
                                slack)) {
    Check(judged.has_value() && judged->ok());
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
  const time_t now = row.now + (quelor::fuzz::HighBit(data[0]) ? f.slack : 0);
  const std::string_view der(reinterpret_cast<const char*>(data) + 1, size - 1);
  static_cast<void>(Judged(der, row.cert.get(), row.issuer.get(), now, f.slack));
  return 0;
}
