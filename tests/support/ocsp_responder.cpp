/*
 * Turns a POSTed DER OCSP request into a signed DER response. Answer loads the certificates, key
 * and database from the configured paths on each call, so a test may change those files between
 * requests. It then has AddStatus put one single response per requested certificate into a basic
 * response, adds extensions, nonce and times, and signs last, since the signature covers what came
 * before. Concurrent calls share only the configuration, the atomic lifetime and the extension
 * list, which has a mutex.
 */
#include "support/ocsp_responder.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <strings.h>
#include <utility>
#include <vector>

#include "support/unknown_extension.h"

namespace quelor::testing {

namespace {

// The freeing function is a template argument, so the deleter has no state and the pointer stays
// the size of a raw one. unique_ptr does not call it on null.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, FreeWith<OCSP_CERTID_free>>;
using RequestPtr = std::unique_ptr<OCSP_REQUEST, FreeWith<OCSP_REQUEST_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, FreeWith<OCSP_BASICRESP_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, FreeWith<OCSP_RESPONSE_free>>;
// OPENSSL_free is a macro, not a function, so it cannot be an argument of FreeWith.
struct OpenSslFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};

X509Ptr ReadCert(const std::string& path) {
  std::unique_ptr<BIO, FreeWith<BIO_free>> bio(BIO_new_file(path.c_str(), "r"));
  // A file that cannot be opened and one that does not parse both give null, which Answer checks
  // once for all its inputs.
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr ReadKey(const std::string& path) {
  std::unique_ptr<BIO, FreeWith<BIO_free>> bio(BIO_new_file(path.c_str(), "r"));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// One line of the CA database: its type (V valid, R revoked, E expired) and
// for a revoked certificate "<time>[,<reason>]".
struct IndexEntry {
  char type = 0;
  std::string revocation;
};

// The database by serial number, in upper-case hex as `openssl ca` writes it.
std::map<std::string, IndexEntry> ReadIndex(std::istream& in) {
  std::map<std::string, IndexEntry> entries;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    // Splitting at single tabs keeps empty fields in place. A valid certificate's line "V",
    // expiry, "", "01" still has its serial at index 3, with an empty revocation at index 2.
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() < 4 || fields[0].empty()) continue;
    // When a serial occurs twice, the later line wins.
    entries[fields[3]] = IndexEntry{fields[0][0], fields[2]};
  }
  return entries;
}

// The CRL reason code of a reason the database names; -1 for none.
int ReasonCode(const std::string& name) {
  // The position in the table is the reason code, so the order must stay: "superseded" gives 4.
  // Code 7 is not assigned, and its null entry keeps "removeFromCRL" at 8.
  static const char* const kReasons[] = {"unspecified",          "keyCompromise",   "CACompromise",
                                         "affiliationChanged",   "superseded",      "cessationOfOperation",
                                         "certificateHold",      nullptr,           "removeFromCRL"};
  for (int i = 0; i < static_cast<int>(std::size(kReasons)); ++i) {
    if (kReasons[i] != nullptr && strcasecmp(kReasons[i], name.c_str()) == 0) return i;
  }
  return OCSP_REVOKED_STATUS_NOSTATUS;
}

// Adds the status of the certificate id names: unknown unless ca issued it
// and the database holds it. The single response added; null on failure.
OCSP_SINGLERESP* AddStatus(OCSP_BASICRESP* basic, OCSP_CERTID* id, X509* ca,
                           const std::map<std::string, IndexEntry>& index, ASN1_TIME* this_update,
                           ASN1_TIME* next_update) {
  ASN1_OBJECT* digest = nullptr;
  ASN1_INTEGER* serial = nullptr;
  // digest and serial point into id and must not be freed here.
  if (!OCSP_id_get0_info(nullptr, &digest, nullptr, &serial, id)) return nullptr;
  const EVP_MD* md = EVP_get_digestbyobj(digest);
  // The issuer in a certificate ID is a pair of hashes, so the CA's own ID has to be made with the
  // digest the client chose before the two can be compared. A digest OpenSSL does not know leaves
  // ca_id null, and the status unknown.
  CertIdPtr ca_id(md != nullptr ? OCSP_cert_to_id(md, nullptr, ca) : nullptr);
  const IndexEntry* entry = nullptr;
  if (ca_id && OCSP_id_issuer_cmp(ca_id.get(), id) == 0) {
    std::unique_ptr<BIGNUM, FreeWith<BN_free>> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    std::unique_ptr<char, OpenSslFree> hex(bn ? BN_bn2hex(bn.get()) : nullptr);
    if (hex) {
      // BN_bn2hex writes whole bytes in upper case, as the database does, so serial 10 is looked
      // up as "0A". Zero is the exception: it comes out as "0", while the database has "00".
      auto it = index.find(BN_is_zero(bn.get()) ? "00" : hex.get());
      if (it != index.end()) entry = &it->second;
    }
  }
  int status = V_OCSP_CERTSTATUS_UNKNOWN;
  int reason = 0;
  TimePtr revoked_at;
  if (entry != nullptr && entry->type == 'V') status = V_OCSP_CERTSTATUS_GOOD;
  if (entry != nullptr && entry->type == 'R') {
    status = V_OCSP_CERTSTATUS_REVOKED;
    const size_t comma = entry->revocation.find(',');
    revoked_at.reset(ASN1_TIME_new());
    // Without a comma, comma is npos and substr takes the whole text as the time. A time that does
    // not parse fails the whole answer, not just this status.
    if (!revoked_at || !ASN1_TIME_set_string(revoked_at.get(), entry->revocation.substr(0, comma).c_str())) {
      return nullptr;
    }
    // With OCSP_REVOKED_STATUS_NOSTATUS the response carries no reason at all, which differs from
    // giving "unspecified" (0).
    reason = comma == std::string::npos ? OCSP_REVOKED_STATUS_NOSTATUS
                                        : ReasonCode(entry->revocation.substr(comma + 1));
  }
  return OCSP_basic_add1_status(basic, id, status, reason, revoked_at.get(), this_update, next_update);
}

}  // namespace

// config_ is declared before next_update_seconds_, so it is already filled when the minutes are
// read from it; the parameter has been moved from by then. The default 60 minutes become 3600
// seconds.
OcspResponder::OcspResponder(Config config)
    : config_(std::move(config)),
      next_update_seconds_(config_.next_update_minutes * 60),
      server_([this](const HttpRequest& req) { return Answer(req); }) {}

// Stops the server while the members its handler reads through this still exist.
OcspResponder::~OcspResponder() { Stop(); }

void OcspResponder::set_unknown_extensions(std::vector<UnknownExtension> extensions) {
  std::lock_guard<std::mutex> lock(unknown_mu_);
  unknown_ = std::move(extensions);
}

// Returns a copy, so Answer works on one fixed list without holding the lock, even if a test sets
// another meanwhile.
std::vector<OcspResponder::UnknownExtension> OcspResponder::UnknownExtensions() {
  std::lock_guard<std::mutex> lock(unknown_mu_);
  return unknown_;
}

bool OcspResponder::Start(uint16_t port, std::string* error) { return server_.Start(port, error); }

void OcspResponder::Stop() { server_.Stop(); }

HttpResponse OcspResponder::Answer(const HttpRequest& req) {
  HttpResponse resp;
  if (req.method != "POST") {
    resp.status = 404;
    return resp;
  }
  // From here on, an early return means failure; 200 is set only once the response is encoded.
  resp.status = 500;
  // d2i_OCSP_REQUEST moves the pointer it is given past the bytes it read, hence a pointer of its
  // own.
  const auto* p = reinterpret_cast<const unsigned char*>(req.body.data());
  RequestPtr request(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(req.body.size())));
  X509Ptr ca = ReadCert(config_.ca_cert), signer = ReadCert(config_.signer_cert);
  KeyPtr key = ReadKey(config_.signer_key);
  std::ifstream index_file(config_.index);
  if (!request || !ca || !signer || !key || !index_file) {
    // OpenSSL's error queue belongs to the thread, so errors left there could be mistaken for
    // those of a later call.
    ERR_clear_error();
    return resp;
  }
  const std::map<std::string, IndexEntry> index = ReadIndex(index_file);
  const time_t now = config_.now ? config_.now() : time(nullptr);
  // Read once, so that a change during the request cannot mix two lifetimes in one answer.
  const int lifetime = next_update_seconds_.load();
  TimePtr this_update(ASN1_TIME_set(nullptr, now));
  // A null next update makes OpenSSL leave the field out. With a lifetime of 3600 it is now +
  // 3600.
  TimePtr next_update(lifetime > 0 ? ASN1_TIME_set(nullptr, now + lifetime) : nullptr);
  ResponsePtr response;
  const int count = OCSP_request_onereq_count(request.get());
  if (count <= 0) {
    // A request that decodes but names no certificate gets an unsigned OCSP error response, sent
    // with HTTP status 200 like a successful one.
    response.reset(OCSP_response_create(OCSP_RESPONSE_STATUS_MALFORMEDREQUEST, nullptr));
  } else {
    BasicPtr basic(OCSP_BASICRESP_new());
    // made carries success through the steps below: after the first failure the rest are skipped,
    // response stays null and the 500 stands.
    bool made = basic != nullptr && this_update != nullptr;
    const std::vector<UnknownExtension> unknown = UnknownExtensions();
    for (int i = 0; made && i < count; ++i) {
      OCSP_SINGLERESP* single = AddStatus(basic.get(), OCSP_onereq_get0_id(OCSP_request_onereq_get0(request.get(), i)),
                                          ca.get(), index, this_update.get(), next_update.get());
      made = single != nullptr;
      for (const UnknownExtension& u : unknown) {
        if (made && u.single) made = AddUnknownExtension(single, u.critical, OCSP_SINGLERESP_add_ext);
      }
    }
    for (const UnknownExtension& u : unknown) {
      if (made && !u.single) made = AddUnknownExtension(basic.get(), u.critical, OCSP_BASICRESP_add_ext);
    }
    // The produced-at time is the clock's too: set here, kept by the signing.
    made = made && OCSP_copy_nonce(basic.get(), request.get()) > 0 &&
           ASN1_GENERALIZEDTIME_set(const_cast<ASN1_GENERALIZEDTIME*>(OCSP_resp_get0_produced_at(basic.get())),
                                    now) != nullptr &&
           OCSP_basic_sign(basic.get(), signer.get(), key.get(), EVP_sha256(), nullptr, OCSP_NOTIME) == 1;
    if (made) response.reset(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  }
  unsigned char* der = nullptr;
  // With der null, i2d_OCSP_RESPONSE allocates the buffer itself, to be released with OPENSSL_free
  // once copied into the body.
  const int n = response ? i2d_OCSP_RESPONSE(response.get(), &der) : -1;
  if (n <= 0) {
    ERR_clear_error();
    return resp;
  }
  resp.body.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  resp.status = 200;
  resp.content_type = "application/ocsp-response";
  return resp;
}

}  // namespace quelor::testing
