// Throughput of the revocation cache and of the chain engine, printed as
// figures: revocation answers per second from the cache (through the
// service and through CertVerifyRevocation), and chain checks per second
// through CertGetCertificateChain against a plain X509_verify_cert loop over
// the same chain in the same run, as of now and at a signing time (where the
// engine remembers the path it validated). No network: the answers come from the
// intermediate's CRL offered locally.
//
// With --store-file [entries] it measures instead what a verification does
// with a revocation store file that holds the intermediate and a CRL of that
// many entries (default 3000): open the file as the chain engine's
// additional store, build and check the signer's chain with its end
// certificate's revocation, and ask CertVerifyRevocation.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <openssl/bn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/revocation/revocation.h"
#include "platform/os/files.h"
#include "support/chain_fixtures.h"

namespace {

using namespace quelor::platform;
using Clock = std::chrono::steady_clock;

std::string Fixture(const std::string& name) { return std::string(QUELOR_SOURCE_DIR) + "/tests/data/pki-rev/" + name; }

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

X509* LoadCert(const std::string& name) {
  FILE* f = std::fopen(Fixture(name).c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

X509_CRL* LoadCrl(const std::string& name) {
  FILE* f = std::fopen(Fixture(name).c_str(), "r");
  if (!f) return nullptr;
  X509_CRL* c = PEM_read_X509_CRL(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

// Runs op repeatedly for about a second; operations per second.
double Rate(const char* what, const std::function<bool()>& op) {
  for (int i = 0; i < 100; ++i) {
    if (!op()) {
      std::fprintf(stderr, "%s failed\n", what);
      std::exit(1);
    }
  }
  long n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(1);
  Clock::time_point now;
  do {
    for (int i = 0; i < 50; ++i) {
      if (!op()) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
      }
    }
    n += 50;
    now = Clock::now();
  } while (now < end);
  double rate = static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
  std::printf("%-58s %12.0f /s  (%8.2f us each)\n", what, rate, 1e6 / rate);
  return rate;
}

// Operations per second of op over about the given time.
double Measure(const std::function<bool()>& op, std::chrono::milliseconds span) {
  long n = 0;
  auto start = Clock::now();
  Clock::time_point now;
  do {
    for (int i = 0; i < 20; ++i) {
      if (!op()) std::exit(1);
    }
    n += 20;
    now = Clock::now();
  } while (now < start + span);
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

using quelor::bench::Median;

// a and b in alternating slices, so that load from elsewhere on the machine
// falls on both alike; prints the median rates and the median ratio a / b.
void Compare(const char* a_name, const std::function<bool()>& a, const char* b_name, const std::function<bool()>& b) {
  std::vector<double> ra, rb, ratio;
  for (int round = 0; round < 15; ++round) {
    double x = Measure(a, std::chrono::milliseconds(100));
    double y = Measure(b, std::chrono::milliseconds(100));
    ra.push_back(x);
    rb.push_back(y);
    ratio.push_back(x / y);
  }
  std::printf("%-58s %12.0f /s  (median of 15 slices)\n", a_name, Median(ra));
  std::printf("%-58s %12.0f /s  (median of 15 slices)\n", b_name, Median(rb));
  std::printf("ratio %s / %s: %.2f (median of the slices' ratios)\n", a_name, b_name, Median(ratio));
}

// A PEM store file: the intermediate and a CRL it signs with entries
// revoked serials (none of them a fixture signer's), valid from an hour ago
// for thirty days. Empty on failure.
std::string StoreFileWithLargeCrl(X509* intermediate, int entries) {
  FILE* kf = std::fopen(Fixture("int.key").c_str(), "r");
  if (!kf) return "";
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  X509_CRL* crl = X509_CRL_new();
  ASN1_TIME* last = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, -3600);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, std::time(nullptr), 30, 0);
  bool ok = key && crl && last && next && X509_CRL_set_version(crl, X509_CRL_VERSION_2) &&
            X509_CRL_set_issuer_name(crl, X509_get_subject_name(intermediate)) &&
            X509_CRL_set1_lastUpdate(crl, last) && X509_CRL_set1_nextUpdate(crl, next);
  BIGNUM* bn = BN_new();
  for (int i = 0; ok && i < entries; ++i) {
    X509_REVOKED* r = X509_REVOKED_new();
    // 120-bit serials with the top bit set: none is a fixture's.
    ASN1_INTEGER* serial = nullptr;
    ok = r && bn && BN_rand(bn, 120, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) &&
         (serial = BN_to_ASN1_INTEGER(bn, nullptr)) != nullptr && X509_REVOKED_set_serialNumber(r, serial) &&
         X509_REVOKED_set_revocationDate(r, last) && X509_CRL_add0_revoked(crl, r);
    ASN1_INTEGER_free(serial);
    if (!ok) X509_REVOKED_free(r);
  }
  BN_free(bn);
  ok = ok && X509_CRL_sort(crl) && X509_CRL_sign(crl, key, EVP_sha256()) > 0;
  std::string pem;
  BIO* bio = BIO_new(BIO_s_mem());
  if (ok && bio && PEM_write_bio_X509(bio, intermediate) && PEM_write_bio_X509_CRL(bio, crl)) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  EVP_PKEY_free(key);
  return pem;
}

// Verifications' store-file work per second; see the header.
int StoreFileBench(int entries) {
  X509* intermediate = LoadCert("int.pem");
  std::string pem = intermediate ? StoreFileWithLargeCrl(intermediate, entries) : "";
  X509_free(intermediate);
  if (pem.empty()) {
    std::fprintf(stderr, "no store file made\n");
    return 1;
  }
  const std::string path =
      std::string(QUELOR_BINARY_DIR) + "/chain-bench-store-" + std::to_string(::getpid()) + ".pem";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << pem;

  OpenSslConfig openssl_config;
  openssl_config.files = DefaultFileSystem();
  openssl_config.trust_file = Fixture("root.pem");
  openssl_config.trust_dir = "/nonexistent";
  openssl_config.revocation_store = path;
  int rc = 1;
  {
    ossl::OpenSslCryptoApi openssl(openssl_config);
    CryptoApi* api = &openssl;
    HCRYPTPROV prov = 0;
    std::string der = ReadAll(Fixture("msg-nosource.der"));
    HCRYPTMSG msg = nullptr;
    HCERTSTORE msg_store = nullptr;
    PCCERT_CONTEXT signer = nullptr;
    DWORD size = 0;
    if (api->CryptAcquireContextA(&prov, "MY", "", PROV_RSA_AES, 0) &&
        (msg = api->CryptMsgOpenToDecode(kMsgAndCertEncoding, 0, 0, prov, nullptr, nullptr)) != nullptr &&
        api->CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), 1) &&
        api->CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) {
      std::vector<BYTE> info(size);
      api->CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size);
      msg_store = api->CertOpenStore(CERT_STORE_PROV_MSG, kMsgAndCertEncoding, prov, 0, msg);
      signer = api->CertGetSubjectCertificateFromStore(msg_store, kMsgAndCertEncoding,
                                                        reinterpret_cast<CERT_INFO*>(info.data()));
    }
    if (signer == nullptr) {
      std::fprintf(stderr, "no signer certificate\n");
    } else {
      auto verification = [&] {
        HCERTSTORE extra = api->CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0, path.c_str());
        if (extra == nullptr) return false;
        const CERT_CHAIN_ENGINE_CONFIG config = quelor::chaintest::OneStoreEngineConfig(&extra, 3);
        HCERTCHAINENGINE engine = nullptr;
        bool ok = api->CertCreateCertificateChainEngine(&config, &engine) != 0;
        CERT_CHAIN_PARA para;
        para.cbSize = 16;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ok = ok && api->CertGetCertificateChain(engine, signer, nullptr, nullptr, &para,
                                                CERT_CHAIN_REVOCATION_CHECK_END_CERT, nullptr, &chain);
        ok = ok && chain->TrustStatus.dwErrorStatus == 0;
        if (chain) api->CertFreeCertificateChain(chain);
        if (engine) api->CertFreeCertificateChainEngine(engine);
        void* contexts[1] = {const_cast<CERT_CONTEXT*>(signer)};
        CERT_REVOCATION_STATUS status;
        status.cbSize = 24;
        ok = ok && api->CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                             CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status);
        api->CertCloseStore(extra, CERT_CLOSE_STORE_FORCE_FLAG);
        return ok;
      };
      std::printf("Store file: the intermediate and a CRL of %d entries (%zu bytes of PEM)\n", entries, pem.size());
      std::vector<double> rates;
      for (int round = 0; round < 5; ++round) rates.push_back(Measure(verification, std::chrono::milliseconds(400)));
      double rate = Median(rates);
      std::printf("%-58s %12.0f /s  (%8.2f us each, median of 5)\n",
                  "open store file + chain check + CertVerifyRevocation", rate, 1e6 / rate);
      if (auto f = ChainCacheFiguresOf(api)) {
        std::printf("store-file parsed objects: %llu hits, %llu misses\n",
                    static_cast<unsigned long long>(f->store_file_hits),
                    static_cast<unsigned long long>(f->store_file_misses));
      }
      rc = 0;
    }
    if (signer) api->CertFreeCertificateContext(signer);
    if (msg_store) api->CertCloseStore(msg_store, CERT_CLOSE_STORE_FORCE_FLAG);
    if (msg) api->CryptMsgClose(msg);
    if (prov) api->CryptReleaseContext(prov, 0);
  }
  std::remove(path.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--store-file") == 0) {
    return StoreFileBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3000);
  }
  // The fixture root is the one trusted root; no store file.
  OpenSslConfig openssl_config;
  openssl_config.files = DefaultFileSystem();
  openssl_config.trust_file = Fixture("root.pem");
  openssl_config.trust_dir = "/nonexistent";
  openssl_config.revocation_store = "/nonexistent/crlstore.sto";
  ossl::OpenSslCryptoApi openssl(openssl_config);
  CryptoApi* api = &openssl;
  HCRYPTPROV prov = 0;
  if (!api->CryptAcquireContextA(&prov, "MY", "", PROV_RSA_AES, 0)) {
    std::fprintf(stderr, "no provider context\n");
    return 1;
  }

  // The signed message of a signer whose issuer's CRL is offered locally.
  std::string der = ReadAll(Fixture("msg-nosource.der"));
  HCRYPTMSG msg = api->CryptMsgOpenToDecode(kMsgAndCertEncoding, 0, 0, 0, nullptr, nullptr);
  DWORD size = 0;
  if (!msg || !api->CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), 1) ||
      !api->CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) {
    std::fprintf(stderr, "message does not decode\n");
    return 1;
  }
  std::vector<BYTE> info(size);
  api->CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size);
  HCERTSTORE msg_store = api->CertOpenStore(CERT_STORE_PROV_MSG, kMsgAndCertEncoding, 0, 0, msg);
  PCCERT_CONTEXT signer =
      api->CertGetSubjectCertificateFromStore(msg_store, kMsgAndCertEncoding, reinterpret_cast<CERT_INFO*>(info.data()));
  if (!signer) {
    std::fprintf(stderr, "no signer certificate\n");
    return 1;
  }
  X509* leaf = ossl::Impl(signer)->x509;
  X509* intermediate = LoadCert("int.pem");
  X509_CRL* crl = LoadCrl("int.crl.pem");

  std::printf("Revocation cache\n");
  {
    revocation::RevocationService service;
    revocation::RevocationRequest req;
    req.cert = leaf;
    req.candidates = {intermediate};
    req.crls = {crl};
    ossl::LibContextPtr ctx = openssl.CurrentLibContext();
    req.trusted = ctx->trusted_roots;
    req.libctx = ctx->libctx;
    req.sha256 = ctx->sha256;
    if (service.Check(req).status != revocation::RevocationStatus::kGood) {
      std::fprintf(stderr, "the local CRL gives no answer\n");
      return 1;
    }
    Rate("RevocationService::Check, cache hit", [&] { return service.Check(req).cached; });

    // The API's own service, primed the same way, behind CertVerifyRevocation.
    openssl.env()->revocation.Check(req);
    void* contexts[1] = {const_cast<CERT_CONTEXT*>(signer)};
    Rate("CertVerifyRevocation, cache hit", [&] {
      CERT_REVOCATION_STATUS status;
      status.cbSize = 24;
      return api->CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                       CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status) != 0;
    });
  }

  std::printf("Chain checks (signer <- intermediate <- root)\n");
  HCERTSTORE extra = api->CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  const CERT_CHAIN_ENGINE_CONFIG config = quelor::chaintest::OneStoreEngineConfig(&extra, 3);
  HCERTCHAINENGINE engine = nullptr;
  if (!api->CertCreateCertificateChainEngine(&config, &engine)) {
    std::fprintf(stderr, "no chain engine\n");
    return 1;
  }
  CERT_CHAIN_PARA para;
  para.cbSize = 16;
  // At a signing time the engine remembers the path (its revocation answer
  // is still asked each time); as of now it validates the path every time.
  const FILETIME signing_time = U64ToFileTime((1717243200ull + 11644473600ull) * 10000000ull);  // 1 June 2024, noon UTC
  auto chain_op = [&](DWORD flags, const FILETIME* at = nullptr) {
    return [&, flags, at] {
      PCCERT_CHAIN_CONTEXT chain = nullptr;
      if (!api->CertGetCertificateChain(engine, signer, at, nullptr, &para, flags, nullptr, &chain)) return false;
      bool ok = chain->TrustStatus.dwErrorStatus == 0;
      api->CertFreeCertificateChain(chain);
      return ok;
    };
  };
  Rate("CertGetCertificateChain, end cert revocation (cache hit)", chain_op(CERT_CHAIN_REVOCATION_CHECK_END_CERT));

  // The same objects for plain OpenSSL: the message's certificates, the
  // context's roots, the same library context.
  ossl::LibContextPtr ctx = openssl.CurrentLibContext();
  auto plain = [&] {
    X509_STORE_CTX* sctx = X509_STORE_CTX_new_ex(ctx->libctx, nullptr);
    bool ok = sctx && X509_STORE_CTX_init(sctx, ctx->trusted_roots, leaf, msg_store->certs) &&
              X509_verify_cert(sctx) == 1;
    X509_STORE_CTX_free(sctx);
    return ok;
  };
  Compare("CertGetCertificateChain (no revocation check)", chain_op(0), "X509_verify_cert", plain);
  Rate("CertGetCertificateChain dated, end cert revocation",
       chain_op(CERT_CHAIN_REVOCATION_CHECK_END_CERT, &signing_time));
  Compare("CertGetCertificateChain dated (no revocation check)", chain_op(0, &signing_time),
          "X509_verify_cert", plain);
  if (std::optional<ChainCacheFigures> f = ChainCacheFiguresOf(api)) {
    std::printf("remembered paths: %llu hits, %llu misses, %llu entries\n",
                static_cast<unsigned long long>(f->chain_hits), static_cast<unsigned long long>(f->chain_misses),
                static_cast<unsigned long long>(f->entries));
  }

  api->CertFreeCertificateChainEngine(engine);
  api->CertCloseStore(extra, CERT_CLOSE_STORE_FORCE_FLAG);
  X509_CRL_free(crl);
  X509_free(intermediate);
  api->CertFreeCertificateContext(signer);
  api->CertCloseStore(msg_store, CERT_CLOSE_STORE_FORCE_FLAG);
  api->CryptMsgClose(msg);
  api->CryptReleaseContext(prov, 0);
  return 0;
}
