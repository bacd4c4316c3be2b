// Throughput of the OpenSSL CryptoApi against plain OpenSSL in the same run:
//   1. SHA-256 through CryptCreateHash/CryptHashData/CryptGetHashParam
//      against an EVP_Digest loop, for a large buffer (bytes/s) and for a
//      content-sized one (hashes/s, where the handle overhead shows);
//   2. decoding a signed message and checking its signer (content, signer
//      record, store, certificate, signature), per second on one thread and
//      on every core: through the API, each operation under its own provider
//      context as a verification makes it, against the same OpenSSL calls on
//      the default library context.
// Usage: crypto_bench [seconds per figure, default 2]
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_api.h"
#include "platform/os/files.h"

using namespace quelor::platform;

namespace {

constexpr DWORD kEnc = kMsgAndCertEncoding;
// Set by main before the first figure and only read afterwards, so Rate's timing needs no lock
// around it.
double g_seconds = 2.0;
// Borrowed: main's unique_ptr owns the object, which outlives every figure. ApiHash and ApiVerify
// reach it through this pointer, and with several threads in Rate they all share the one API
// object.
CryptoApi* g_api = nullptr;  // the API main makes over the fixtures

std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  // The stream buffer iterators copy raw bytes, whitespace included; an empty file gives an empty
  // vector, not an error.
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs op on threads threads for g_seconds; returns operations per second.
// op returns false on a failure, which ends the run with a message.
double Rate(int threads, const std::function<bool()>& op) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  // Each thread writes only its own slot, once, as it ends, and the slots are read after the
  // joins, so no lock is needed.
  std::vector<long> counts(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long n = 0;
      // Relaxed order is enough because the flag guards no other data; join is what makes the
      // counts visible.
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op()) {
          // Only the failing thread stops here. The others run out the measuring time, and the
          // failure is reported after the joins.
          failed = true;
          break;
        }
        ++n;
      }
      counts[static_cast<size_t>(t)] = n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
  stop = true;
  for (auto& th : pool) th.join();
  // Taken after the joins, so operations still running when stop was set count with their time.
  // Four threads that finish 500 operations each in 2.0 s give 2000 / 2.0 = 1000 per second.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "an operation failed\n");
    std::exit(1);
  }
  long total = 0;
  for (long c : counts) total += c;
  return static_cast<double>(total) / elapsed;
}

// --- Hashing ---------------------------------------------------------------

bool ApiHash(HCRYPTPROV prov, const std::vector<BYTE>& data) {
  CryptoApi* api = g_api;
  HCRYPTHASH h = 0;
  if (!api->CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h)) return false;
  BYTE value[32];
  // Passes in the capacity of value, the 32 bytes a SHA-256 digest takes.
  DWORD size = sizeof value;
  // A failed step skips the next one but still reaches CryptDestroyHash, so no path leaks the
  // handle.
  bool ok = api->CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0) &&
            api->CryptGetHashParam(h, HP_HASHVAL, value, &size, 0);
  api->CryptDestroyHash(h);
  return ok;
}

bool EvpHash(const std::vector<BYTE>& data) {
  BYTE value[32];
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), value, &n, EVP_sha256(), nullptr) == 1;
}

void HashFigures() {
  HCRYPTPROV prov = 0;
  if (!g_api->CryptAcquireContextA(&prov, "MY", "", PROV_RSA_AES, 0)) std::exit(1);
  std::vector<BYTE> big(1 << 20, 0x5A), small(52, 0x5A);
  // Rate counts buffers, so the product is bytes per second: 1500 buffers of 1,048,576 bytes print
  // as 1572.9 MB/s, in units of 10^6 bytes.
  double api_big = Rate(1, [&] { return ApiHash(prov, big); }) * static_cast<double>(big.size());
  double evp_big = Rate(1, [&] { return EvpHash(big); }) * static_cast<double>(big.size());
  double api_small = Rate(1, [&] { return ApiHash(prov, small); });
  double evp_small = Rate(1, [&] { return EvpHash(small); });
  g_api->CryptReleaseContext(prov, 0);
  std::printf("SHA-256, 1 MiB buffers, 1 thread:\n");
  std::printf("  CryptoApi  %10.1f MB/s\n  EVP loop   %10.1f MB/s\n  ratio API/EVP %.3f\n", api_big / 1e6,
              evp_big / 1e6, api_big / evp_big);
  std::printf("SHA-256, 52-byte content, 1 thread:\n");
  std::printf("  CryptoApi  %10.0f hashes/s\n  EVP loop   %10.0f hashes/s\n  ratio API/EVP %.3f\n", api_small,
              evp_small, api_small / evp_small);
}

// --- Message decoding and signer check -------------------------------------

bool ApiVerify(const std::vector<BYTE>& der) {
  CryptoApi* api = g_api;
  HCRYPTPROV prov = 0;
  if (!api->CryptAcquireContextA(&prov, "MY", "", PROV_RSA_AES, 0)) return false;
  bool ok = false;
  HCRYPTMSG msg = api->CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT cert = nullptr;
  BYTE content[64];
  BYTE id[1024];
  DWORD size = sizeof content;
  DWORD id_size = sizeof id;
  // The order matters: the final update (1) hands over the whole message before anything is asked
  // of it, the signer record in id then selects the certificate, and that certificate's key checks
  // the signature. The first failure leaves the later handles null, which the cleanup tests.
  if (msg && api->CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(der.size()), 1) &&
      api->CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content, &size) &&
      api->CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, id, &id_size) &&
      (store = api->CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg)) != nullptr &&
      (cert = api->CertGetSubjectCertificateFromStore(store, kEnc, reinterpret_cast<CERT_INFO*>(id))) != nullptr) {
    ok = api->CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo) != 0;
  }
  // Released in reverse order of creation: the certificate came from the store, and the store was
  // opened on the message.
  if (cert) api->CertFreeCertificateContext(cert);
  if (store) api->CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
  if (msg) api->CryptMsgClose(msg);
  api->CryptReleaseContext(prov, 0);
  return ok;
}

// The same OpenSSL calls, every object on the default library context.
bool PlainVerify(const std::vector<BYTE>& der) {
  // d2i_CMS_ContentInfo advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (!cms) return false;
  bool ok = false;
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  // Unlike content and signers, which belong to cms, this stack and its references are the
  // caller's and are freed below.
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
  X509* signer = nullptr;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    // Zero means the certificate matches the signer's identifier. The pointer is borrowed from
    // certs, so it must not be used after that stack is freed.
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs, i)) == 0) signer = sk_X509_value(certs, i);
  }
  if (content && *content && signer) {
    // Has to come before CMS_SignerInfo_verify, which takes the public key from the certificate
    // set here.
    CMS_SignerInfo_set1_signer_cert(si, signer);
    // Covers the signature over the signed attributes only; the content is tied in by the digest
    // check below. Errors may be negative, hence the test for above zero.
    if (CMS_SignerInfo_verify(si) > 0) {
      BIO* chain = CMS_dataInit(cms, nullptr);
      char buf[4096];
      // The data read is thrown away: reading to the end drives the content through the chain's
      // digest filter, and CMS_SignerInfo_verify_content compares that digest with the signed one.
      // Without the loop the digest would cover no content.
      while (chain && BIO_read(chain, buf, sizeof buf) > 0) {
      }
      ok = chain && CMS_SignerInfo_verify_content(si, chain) > 0;
      BIO_free_all(chain);
    }
  }
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(cms);
  // The error queue belongs to the thread, so entries left by one call would otherwise carry over
  // into the next.
  ERR_clear_error();
  return ok;
}

void VerifyFigures(const std::vector<BYTE>& der, const char* label) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, and Rate would then start no
  // threads.
  if (cores < 1) cores = 1;
  std::printf("Decode + signer check, %s:\n", label);
  for (int threads : {1, cores}) {
    double api = Rate(threads, [&] { return ApiVerify(der); });
    double plain = Rate(threads, [&] { return PlainVerify(der); });
    std::printf("  %2d thread%s  CryptoApi %9.0f/s   default context %9.0f/s   ratio %.2f\n", threads,
                threads == 1 ? " " : "s", api, plain, api / plain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  // atof gives 0 for text that is no number, so such an argument falls back to the default, as
  // zero and negative values do.
  if (g_seconds <= 0) g_seconds = 2.0;
  std::string dir = std::string(QUELOR_SOURCE_DIR) + "/tests/data/pki/";
  OpenSslConfig config;
  config.files = DefaultFileSystem();
  config.trust_file = dir + "root.pem";
  std::unique_ptr<CryptoApi> api = NewOpenSslCryptoApi(config);
  // Must be set before HashFigures and VerifyFigures, which use g_api without a null check.
  g_api = api.get();
  std::printf("cores: %u, %.1f s per figure\n", std::thread::hardware_concurrency(), g_seconds);
  HashFigures();
  VerifyFigures(ReadFile(dir + "msg-good-rsa.der"), "RSA 2048 signer");
  VerifyFigures(ReadFile(dir + "msg-good-ec.der"), "ECDSA P-256 signer");
  return 0;
}
