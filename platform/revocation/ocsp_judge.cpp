/*
 * Builds the question put to an OCSP responder and turns the bytes that come back into a verdict,
 * or into the first reason found for refusing them. The id from MakeCertId goes into the request
 * and is looked up again in the response, so both steps need an id made from the same certificate
 * and issuer. CheckOcsp reads status and times only after the signature is accepted, so no verdict
 * rests on unsigned data. OpenSSL failures come back as null or as an OcspFailure, not as
 * exceptions.
 */
#include "platform/revocation/ocsp_judge.h"

#include "platform/openssl/error_queue.h"

namespace quelor::platform::revocation {

using ossl::OsslPtr;

std::string OcspFailureText(OcspFailure reason, const std::string& url) {
  switch (reason) {
    case OcspFailure::kMalformed:
    case OcspFailure::kNotSuccessful: return "OCSP responder " + url + " gave no successful response";
    case OcspFailure::kNoBasicResponse: return "OCSP response from " + url + " carries no basic response";
    case OcspFailure::kOtherNonce: return "OCSP response from " + url + " carries another nonce";
    case OcspFailure::kUnhandledCritical:
      return "OCSP response from " + url + " marks critical an extension that is not known here";
    case OcspFailure::kCannotVerify: return "OCSP response from " + url + " cannot be verified";
    case OcspFailure::kBadSignature: return "OCSP response from " + url + " does not verify";
    case OcspFailure::kNotNamed: return "OCSP response from " + url + " does not name the certificate";
    case OcspFailure::kOutsideWindow: return "OCSP response from " + url + " is outside its update window";
    case OcspFailure::kUnknown: return "OCSP responder " + url + " does not know the certificate";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "OCSP response from " + url + " is not believed";
}

namespace {

// Whether the response or one of its single responses marks critical an
// extension other than the nonce.
bool HasUnknownCritical(OCSP_BASICRESP* basic) {
  // The search starts after position -1 and resumes after i, so a critical nonce in front does not
  // hide another critical extension behind it.
  for (int i = OCSP_BASICRESP_get_ext_by_critical(basic, 1, -1); i >= 0;
       i = OCSP_BASICRESP_get_ext_by_critical(basic, 1, i)) {
    if (OBJ_obj2nid(X509_EXTENSION_get_object(OCSP_BASICRESP_get_ext(basic, i))) != NID_id_pkix_OCSP_Nonce) {
      return true;
    }
  }
  // Single responses get no exemption for the nonce: one critical extension of whatever kind is
  // enough.
  for (int i = 0; i < OCSP_resp_count(basic); ++i) {
    if (OCSP_SINGLERESP_get_ext_by_critical(OCSP_resp_get0(basic, i), 1, -1) >= 0) return true;
  }
  return false;
}

}  // namespace

CertIdPtr MakeCertId(X509* cert, X509* issuer, OSSL_LIB_CTX* libctx, std::string* der) {
  ossl::ErrorQueueScope quiet;
  ossl::EvpMdPtr sha1(EVP_MD_fetch(libctx, "SHA1", nullptr));
  if (!sha1) return nullptr;
  CertIdPtr id(OCSP_cert_to_id(sha1.get(), cert, issuer));
  if (!id) return nullptr;
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself, which is why it is copied and then
  // released with OPENSSL_free.
  const int len = i2d_OCSP_CERTID(id.get(), &out);
  if (len <= 0) return nullptr;
  der->assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return id;
}

std::shared_ptr<OCSP_REQUEST> MakeOcspRequest(OCSP_CERTID* id) {
  ossl::ErrorQueueScope quiet;
  std::shared_ptr<OCSP_REQUEST> req(OCSP_REQUEST_new(), OCSP_REQUEST_free);
  if (!req) return nullptr;
  // The request takes ownership of the id it is given, so it gets a copy and the caller keeps its
  // own. Until the add succeeds the copy belongs to this function, which must free it on failure.
  OCSP_CERTID* id_for_req = OCSP_CERTID_dup(id);
  if (id_for_req == nullptr) return nullptr;
  if (OCSP_request_add0_id(req.get(), id_for_req) == nullptr) {
    OCSP_CERTID_free(id_for_req);
    return nullptr;
  }
  // A null value with length -1 makes OpenSSL generate a random nonce of its default length.
  if (!OCSP_request_add1_nonce(req.get(), nullptr, -1)) return nullptr;
  return req;
}

Result<Verdict, OcspFailure> CheckOcsp(std::string_view der, OCSP_REQUEST* sent, OCSP_CERTID* id, X509* issuer,
                                       const std::vector<X509*>& candidates, time_t now, time_t slack) {
  ossl::ErrorQueueScope quiet;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OsslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!resp) return Fail(OcspFailure::kMalformed);
  if (OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return Fail(OcspFailure::kNotSuccessful);
  OsslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return Fail(OcspFailure::kNoBasicResponse);
  // Only 0, two nonces that differ, is refused. A response without a nonce gives -1 when the
  // request had one, and passes.
  if (sent != nullptr && OCSP_check_nonce(sent, basic.get()) == 0) return Fail(OcspFailure::kOtherNonce);
  if (HasUnknownCritical(basic.get())) return Fail(OcspFailure::kUnhandledCritical);

  // The issuer is the one trust anchor: the response must be signed by it or
  // by a responder it certified for OCSP signing.
  ossl::X509StorePtr anchor(X509_STORE_new());
  if (!anchor || !X509_STORE_add_cert(anchor.get(), issuer)) return Fail(OcspFailure::kCannotVerify);
  // The issuer may be an intermediate; without this flag the chain would have to go on to a
  // self-signed root, which this store does not hold.
  X509_STORE_set_flags(anchor.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(anchor.get()), now);
  ossl::X509StackShallowPtr extra(sk_X509_new_null());
  if (!extra) return Fail(OcspFailure::kCannotVerify);
  for (X509* c : candidates) {
    if (!sk_X509_push(extra.get(), c)) return Fail(OcspFailure::kCannotVerify);
  }
  // Errors can give a negative result as well as 0, so only 1 counts as accepted.
  if (OCSP_basic_verify(basic.get(), extra.get(), anchor.get(), 0) != 1) return Fail(OcspFailure::kBadSignature);

  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  // The three times point into basic and are not freed here.
  if (OCSP_resp_find_status(basic.get(), id, &status, &reason, &revoked_at, &this_update, &next_update) != 1) {
    return Fail(OcspFailure::kNotNamed);
  }
  if (!WithinUpdateWindow(this_update, next_update, now, slack)) return Fail(OcspFailure::kOutsideWindow);
  Verdict v;
  v.issued = ToTimeT(this_update);
  // Without a next update expires is 0, so the verdict answers this check but
  // RevocationService::Keep does not cache it.
  v.expires = next_update ? ToTimeT(next_update) : 0;
  if (status == V_OCSP_CERTSTATUS_GOOD) return v;
  if (status == V_OCSP_CERTSTATUS_REVOKED) {
    v.status = RevocationStatus::kRevoked;
    // OpenSSL reports -1 when the responder gave no reason; that becomes 0, unspecified.
    v.reason = reason < 0 ? 0 : reason;
    return v;
  }
  return Fail(OcspFailure::kUnknown);
}

}  // namespace quelor::platform::revocation
