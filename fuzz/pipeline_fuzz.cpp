// Runs the whole verification on arbitrary signature fields: a verifier over
// the OpenSSL cryptography operations, the roots of the two test PKIs
// (tests/data/pki, tests/data/pki-rev) as the only trusted roots, the
// revocation store tests/data/pki-rev/store.pem, a fixture content text and
// signing date. The first PKI's certificates name no revocation source, so
// its messages end at the revocation check; the second's, with the CRL of
// its intermediate in the store, get through to the chain check and a pass.
// Checks, besides no crash, leak or hang:
// - only an unconvertible signing date leaves VerifySignature, with its
//   failure text, an empty log and nothing opened;
// - every handle the verifier opens is closed exactly once, and the verifier
//   holds no message, store or certificate after the run;
// - the verdict agrees with its texts: a pass reads "Verify signature
//   succeeded" and its log passes the revocation and the chain check; a fail
//   carries one of the failure texts;
// - a pass is a real one, judged by OpenSSL directly: the message is one
//   SignedData whose content is the SHA-256 of the content text, a lone
//   signer's signature verifies, the signer certificate was valid at the
//   signing time (or now) and chains to a trusted root;
// - a second verifier given the same fields reaches the same verdict with
//   the same texts and log (whatever the first left cached).
//
// Input layout: byte 0 selects
//   bit 0     the field: 1 the rest Base64-encoded (the rest is a message),
//             0 the rest as it is (the rest is Base64 text, or anything);
//   bits 1-2  the signing date field: "", "3240131" (31 January 2024),
//             "3170615" (15 June 2017), "3081345" (not a date);
//   bits 3-4  the content text: pki/content.txt, pki/other.txt, empty,
//             pki-rev/content.txt;
//   bit 5     with bit 0, the Base64 text broken into lines of 64;
//   bit 6     cold caches: the API forgets its path validations and parsed
//             objects (ClearChainCaches) before the first verification.
//
// The trusted roots and the revocation store are the OpenSSL API's
// configuration; no trust directory is read. Nothing is written to disk.
//
// State across inputs: as in the service, one OpenSSL API (its library
// contexts, the roots parsed in them, its caches) serves every input of the
// process, so an input is judged with whatever earlier inputs left cached.
// That is what the same-verdict property is about: a cache must not change a
// verdict. The first verification of an input is warm from earlier inputs
// (cold with bit 6), its second is warm from the first; both must agree.
// Replaying a finding runs it alone, with cold caches: one that depends on
// what earlier inputs left (it does not fail alone) comes back by running
// the same inputs in the same order (the run's corpus directory with
// -runs=N, or the run again with its -seed); setting bit 6 in it tells
// whether it needs warm caches at all. The revocation answers the API keeps
// stay across inputs even with bit 6: with every host down they come from
// the one store file's CRL, the same whichever input asked first.
//
// No input reaches the network: the target answers every host lookup and
// connection with a failure (see connect below).
#include <netdb.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/crypto/openssl_api.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/crypto/testing/crypto_forwarding.h"
#include "platform/os/files.h"
#include "verify/base64.h"
#include "verify/crypto_error.h"
#include "verify/cryptography.h"

namespace {

using namespace quelor::platform;
using quelor::verify::CryptoError;
using quelor::verify::tCryptography;
using quelor::verify::VerifierSettings;

const std::string kData = std::string(QUELOR_SOURCE_DIR) + "/tests/data/";
const std::string kStore = kData + "pki-rev/store.pem";
// Both roots in one file, written by fuzz/CMakeLists.txt.
const std::string kRoots = QUELOR_FUZZ_ROOTS;

struct DateChoice {
  const char* field;
  int y, m, d;  // the day, 0 for none (empty field, or no date)
};
constexpr DateChoice kDates[4] = {{"", 0, 0, 0}, {"3240131", 2024, 1, 31}, {"3170615", 2017, 6, 15},
                                  {"3081345", 0, 0, 0}};
constexpr const char* kBadDateText = "'13/45/2008' is not a valid date";

std::string g_contents[4];
// For the re-check of a pass, read once: the trusted roots, and the
// certificates of the revocation store file.
ossl::X509StorePtr g_roots;
ossl::X509StackPtr g_store_certs;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Check(static_cast<bool>(in));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Counts every handle opened and closed through it.
class CountingCryptoApi : public ForwardingCryptoApi {
 public:
  using ForwardingCryptoApi::ForwardingCryptoApi;

  // Handles still open, and closes of a handle that was not open.
  int StillOpen() const { return still_open_; }
  int bad_closes = 0;

  BOOL CryptAcquireContextA(HCRYPTPROV* p, const char* c, const char* n, DWORD t, DWORD f) override {
    const BOOL ok = ForwardingCryptoApi::CryptAcquireContextA(p, c, n, t, f);
    if (ok) Open('p', *p);
    return ok;
  }
  BOOL CryptReleaseContext(HCRYPTPROV h, DWORD f) override {
    Close('p', h);
    return ForwardingCryptoApi::CryptReleaseContext(h, f);
  }
  BOOL CryptCreateHash(HCRYPTPROV p, DWORD a, HCRYPTKEY k, DWORD f, HCRYPTHASH* h) override {
    const BOOL ok = ForwardingCryptoApi::CryptCreateHash(p, a, k, f, h);
    if (ok) Open('h', *h);
    return ok;
  }
  BOOL CryptDestroyHash(HCRYPTHASH h) override {
    Close('h', h);
    return ForwardingCryptoApi::CryptDestroyHash(h);
  }
  HCRYPTMSG CryptMsgOpenToDecode(DWORD e, DWORD f, DWORD t, HCRYPTPROV p, void* r, void* s) override {
    HCRYPTMSG m = ForwardingCryptoApi::CryptMsgOpenToDecode(e, f, t, p, r, s);
    if (m != nullptr) Open('m', m);
    return m;
  }
  BOOL CryptMsgClose(HCRYPTMSG m) override {
    Close('m', m);
    return ForwardingCryptoApi::CryptMsgClose(m);
  }
  HCERTSTORE CertOpenStore(DWORD prov, DWORD e, HCRYPTPROV p, DWORD f, const void* para) override {
    HCERTSTORE s = ForwardingCryptoApi::CertOpenStore(prov, e, p, f, para);
    if (s != nullptr) Open('s', s);
    return s;
  }
  BOOL CertCloseStore(HCERTSTORE s, DWORD f) override {
    Close('s', s);
    return ForwardingCryptoApi::CertCloseStore(s, f);
  }
  PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE s, DWORD e, const CERT_INFO* id) override {
    PCCERT_CONTEXT c = ForwardingCryptoApi::CertGetSubjectCertificateFromStore(s, e, id);
    if (c != nullptr) Open('c', c);
    return c;
  }
  BOOL CertFreeCertificateContext(PCCERT_CONTEXT c) override {
    Close('c', c);
    return ForwardingCryptoApi::CertFreeCertificateContext(c);
  }
  BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* c, HCERTCHAINENGINE* e) override {
    const BOOL ok = ForwardingCryptoApi::CertCreateCertificateChainEngine(c, e);
    if (ok) Open('e', *e);
    return ok;
  }
  void CertFreeCertificateChainEngine(HCERTCHAINENGINE e) override {
    Close('e', e);
    ForwardingCryptoApi::CertFreeCertificateChainEngine(e);
  }
  BOOL CertGetCertificateChain(HCERTCHAINENGINE e, PCCERT_CONTEXT c, const FILETIME* t, HCERTSTORE s,
                               const CERT_CHAIN_PARA* p, DWORD f, void* r, PCCERT_CHAIN_CONTEXT* out) override {
    const BOOL ok = ForwardingCryptoApi::CertGetCertificateChain(e, c, t, s, p, f, r, out);
    if (ok) Open('x', *out);
    return ok;
  }
  void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT c) override {
    Close('x', c);
    ForwardingCryptoApi::CertFreeCertificateChain(c);
  }

 private:
  using Key = std::pair<char, uintptr_t>;
  template <typename H>
  static Key K(char kind, H h) {
    if constexpr (std::is_pointer_v<H>) {
      return {kind, reinterpret_cast<uintptr_t>(h)};
    } else {
      return {kind, static_cast<uintptr_t>(h)};
    }
  }
  // A handle's entry goes when its last open is closed: the map holds only
  // what is open, so it stays small and an input leaves nothing allocated in
  // it (libFuzzer takes more allocations than frees for a possible leak).
  template <typename H>
  void Open(char kind, H h) {
    ++open_[K(kind, h)];
    ++still_open_;
  }
  template <typename H>
  void Close(char kind, H h) {
    const auto it = open_.find(K(kind, h));
    if (it == open_.end()) {
      ++bad_closes;
      return;
    }
    --still_open_;
    if (--it->second == 0) open_.erase(it);
  }

  std::map<Key, int> open_;
  int still_open_ = 0;
};

CountingCryptoApi& Api() {
  // The OpenSSL operations live for the whole process, as in the service.
  static CryptoApi* openssl = [] {
    OpenSslConfig config;
    config.files = DefaultFileSystem();
    config.revocation_store = kStore;
    config.trust_file = kRoots;
    return NewOpenSslCryptoApi(std::move(config)).release();
  }();
  static auto* counting = new CountingCryptoApi(openssl);
  return *counting;
}

struct Fields {
  std::string content, signature, date;
};

struct RunOutcome {
  bool threw = false;
  bool pass = false;
  std::string result;
  std::vector<std::string> log;
  bool operator==(const RunOutcome&) const = default;
};

// One verification as the request handler makes it: a verifier of its own,
// the three fields, VerifySignature, Release.
RunOutcome Run(const Fields& f) {
  CountingCryptoApi& api = Api();
  VerifierSettings settings;
  settings.revocation_store = kStore;
  RunOutcome out;
  {
    tCryptography v(&api, settings);
    v.fContent = f.content;
    v.fSignature = f.signature;
    v.fSigningDate = f.date;
    try {
      out.pass = v.VerifySignature();
    } catch (const CryptoError& e) {
      out.threw = true;
      Check(std::string(e.what()) == kBadDateText);
      Check(v.fTrackingLog.empty() && v.fResultText == "89802010");
    }
    out.result = v.fResultText;
    out.log = v.fTrackingLog;
    Check(v.hMsg == nullptr && v.hMsgStore == nullptr && v.pSignerCert == nullptr &&
          v.hAdditionalStore == nullptr);
    v.Release();
  }
  Check(api.StillOpen() == 0 && api.bad_closes == 0);
  return out;
}

std::string Sha256(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  Check(EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) == 1);
  return std::string(reinterpret_cast<char*>(md), n);
}

time_t TimeOfDay(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return timegm(&tm);
}

// A passed verification judged by OpenSSL alone.
void CheckPassIsReal(const Fields& f, const DateChoice& date) {
  const std::vector<uint8_t> der = quelor::verify::DecodeBase64Text(f.signature);
  const unsigned char* p = der.data();
  ossl::OsslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  Check(cms && p == der.data() + der.size());
  Check(OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed);
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  Check(content && *content);
  Check(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                         static_cast<size_t>(ASN1_STRING_length(*content))) == Sha256(f.content));

  // With several signers the verifier judges the one it found first; the
  // whole message is judged only for a lone signer.
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) return;
  Check(CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1);
  ossl::X509StackShallowPtr signers(CMS_get0_signers(cms.get()));
  Check(signers && sk_X509_num(signers.get()) == 1);
  X509* signer = sk_X509_value(signers.get(), 0);

  time_t at = date.y != 0 ? TimeOfDay(date.y, date.m, date.d) : std::time(nullptr);
  Check(X509_cmp_time(X509_get0_notBefore(signer), &at) == -1);

  // The message's certificates and the store's, as the chain engine has them.
  ossl::X509StackPtr untrusted(CMS_get1_certs(cms.get()));
  Check(untrusted != nullptr);
  for (int i = 0; i < sk_X509_num(g_store_certs.get()); ++i) {
    X509* x = sk_X509_value(g_store_certs.get(), i);
    Check(X509_up_ref(x) == 1 && sk_X509_push(untrusted.get(), x) > 0);
  }
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  Check(ctx && X509_STORE_CTX_init(ctx.get(), g_roots.get(), signer, untrusted.get()) == 1);
  X509_STORE_CTX_set_time(ctx.get(), 0, at);
  Check(X509_verify_cert(ctx.get()) == 1);
}

}  // namespace

// Revocation sources named in a certificate (the second PKI's, or any an
// input makes up) would reach whatever listens on loopback, the tests'
// responders among them. These take the place of the C library's calls for
// the whole process, OpenSSL included: every host is down.
extern "C" int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_FAIL;
}
extern "C" int connect(int, const struct sockaddr*, socklen_t) {
  errno = ECONNREFUSED;
  return -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_contents[0] = ReadFile(kData + "pki/content.txt");
  g_contents[1] = ReadFile(kData + "pki/other.txt");
  g_contents[3] = ReadFile(kData + "pki-rev/content.txt");

  g_roots.reset(X509_STORE_new());
  Check(g_roots && X509_STORE_load_file(g_roots.get(), kRoots.c_str()) == 1);
  g_store_certs.reset(sk_X509_new_null());
  Check(g_store_certs != nullptr);
  const std::string store = ReadFile(kStore);
  ossl::BioPtr bio(BIO_new_mem_buf(store.data(), static_cast<int>(store.size())));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    Check(sk_X509_push(g_store_certs.get(), x) > 0);
  }
  Check(sk_X509_num(g_store_certs.get()) > 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const DateChoice& date = kDates[(control >> 1) & 3];

  Fields f;
  if (control & 1) {
    std::string text(4 * ((rest.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(rest.size()));
    text.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < text.size(); i += 64) {
      f.signature += text.substr(i, 64);
      if (control & 0x20) f.signature += "\r\n";
    }
  } else {
    f.signature = rest;
  }
  f.content = g_contents[(control >> 3) & 3];
  f.date = date.field;

  if (control & 0x40) ClearChainCaches(Api().target());

  const RunOutcome first = Run(f);
  Check(first.threw == (std::string_view(date.field) == "3081345"));
  if (first.threw) return 0;

  static constexpr std::string_view kNetwork = "Network can\x92t validate certificate: Try in 5 min";
  if (first.pass) {
    Check(first.result == "Verify signature succeeded");
    const auto& log = first.log;
    Check(!log.empty() && log.back() == "Passed Certificate Chain Check");
    bool signature = false, revocation = false;
    for (const std::string& line : log) {
      signature = signature || line == "Verify signature succeeded";
      revocation = revocation || line == "Passed Revocation Check";
    }
    Check(signature && revocation);
    CheckPassIsReal(f, date);
  } else {
    Check(StartsWith(first.result, "8980") || first.result == kNetwork ||
          StartsWith(first.result, "Certificate Chain Error: "));
  }

  Check(Run(f) == first);
  return 0;
}
