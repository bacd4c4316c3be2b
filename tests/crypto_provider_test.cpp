// Provider contexts: acquire, queries, release, the pool of library contexts
// behind them, and the system's trusted roots each context parses.
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/os/last_error.h"
#include "platform/crypto/libctx_pool.h"
#include "support/crypto_fixtures.h"

namespace quelor::platform::testing {
namespace {

CryptoApi* Api() { return DefaultCryptoApi(); }

struct AcquireCase {
  const char* name;
  const char* container;
  const char* provider;
  DWORD type;
  DWORD flags;
  uint32_t code;  // 0: succeeds
};

TEST(Provider, AcquireAcceptsItsOwnContainerOnly) {
  const AcquireCase cases[] = {
      {.name = "service_call", .container = "MY", .provider = "", .type = PROV_RSA_AES, .flags = 0, .code = 0},
      {.name = "default_container", .container = nullptr, .provider = "", .type = PROV_RSA_AES, .flags = 0, .code = 0},
      {.name = "container_case", .container = "my", .provider = "", .type = PROV_RSA_AES, .flags = 0, .code = 0},
      {.name = "null_provider", .container = "MY", .provider = nullptr, .type = PROV_RSA_AES, .flags = 0, .code = 0},
      {.name = "own_provider_name", .container = "MY", .provider = "Quelor OpenSSL Provider", .type = PROV_RSA_AES,
       .flags = 0, .code = 0},
      {.name = "verify_context", .container = nullptr, .provider = "", .type = PROV_RSA_AES, .flags = 0xF0000000,
       .code = 0},
      {.name = "other_container", .container = "OTHER", .provider = "", .type = PROV_RSA_AES, .flags = 0,
       .code = win32::kNteBadKeyset},
      {.name = "new_keyset_on_mine", .container = "MY", .provider = "", .type = PROV_RSA_AES, .flags = CRYPT_NEWKEYSET,
       .code = 0},
      {.name = "new_keyset_other", .container = "OTHER", .provider = "", .type = PROV_RSA_AES, .flags = CRYPT_NEWKEYSET,
       .code = win32::kNtePerm},
      {.name = "delete_keyset", .container = "MY", .provider = "", .type = PROV_RSA_AES, .flags = 0x10,
       .code = win32::kNtePerm},
      {.name = "unknown_flag", .container = "MY", .provider = "", .type = PROV_RSA_AES, .flags = 0x4,
       .code = win32::kNteBadFlags},
      {.name = "other_type", .container = "MY", .provider = "", .type = 1, .flags = 0, .code = win32::kNteBadProvType},
      {.name = "other_provider", .container = "MY", .provider = "Microsoft Enhanced RSA and AES Cryptographic Provider",
       .type = PROV_RSA_AES, .flags = 0, .code = win32::kNteKeysetNotDef},
  };
  for (const AcquireCase& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTPROV h = 12345;
    BOOL ok = Api()->CryptAcquireContextA(&h, c.container, c.provider, c.type, c.flags);
    if (c.code == 0) {
      ASSERT_TRUE(ok) << std::hex << GetLastError();
      EXPECT_NE(h, 0u);
      EXPECT_TRUE(Api()->CryptReleaseContext(h, 0));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.code);
      EXPECT_EQ(h, 0u);
    }
  }
  EXPECT_FALSE(Api()->CryptAcquireContextA(nullptr, "MY", "", PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);
}

TEST(Provider, MissingContainerTextIsTheOneTheRetryLooksFor) {
  HCRYPTPROV h = 0;
  ASSERT_FALSE(Api()->CryptAcquireContextA(&h, "OTHER", "", PROV_RSA_AES, 0));
  EXPECT_NE(SystemMessageText(GetLastError()).find("Keyset does not exist"), std::string::npos);
}

TEST(Provider, QueriesGiveNameContainerAndVersion) {
  HeldProvider prov;
  BYTE buf[1024];
  DWORD len = sizeof buf;
  ASSERT_TRUE(Api()->CryptGetProvParam(prov.get(), PP_NAME, buf, &len, 0));
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "Quelor OpenSSL Provider");
  EXPECT_EQ(len, std::strlen("Quelor OpenSSL Provider") + 1);
  len = sizeof buf;
  ASSERT_TRUE(Api()->CryptGetProvParam(prov.get(), PP_CONTAINER, buf, &len, 0));
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "MY");
  len = sizeof buf;
  ASSERT_TRUE(Api()->CryptGetProvParam(prov.get(), PP_VERSION, buf, &len, 0));
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(buf[1], OPENSSL_version_major());
  EXPECT_EQ(buf[0], OPENSSL_version_minor());
}

TEST(Provider, QuerySizeShortBufferAndErrors) {
  HeldProvider prov;
  DWORD len = 0;
  ASSERT_TRUE(Api()->CryptGetProvParam(prov.get(), PP_NAME, nullptr, &len, 0));
  EXPECT_EQ(len, std::strlen("Quelor OpenSSL Provider") + 1);
  BYTE small[4] = {1, 2, 3, 4};
  len = sizeof small;
  EXPECT_FALSE(Api()->CryptGetProvParam(prov.get(), PP_NAME, small, &len, 0));
  EXPECT_EQ(GetLastError(), win32::kMoreData);
  EXPECT_EQ(len, std::strlen("Quelor OpenSSL Provider") + 1);
  EXPECT_EQ(small[0], 1);

  struct {
    HCRYPTPROV h;
    DWORD param;
    DWORD* len;
    DWORD flags;
    uint32_t code;
  } cases[] = {
      {.h = prov.get(), .param = 99, .len = &len, .flags = 0, .code = win32::kNteBadType},
      {.h = prov.get(), .param = PP_NAME, .len = &len, .flags = 1, .code = win32::kNteBadFlags},
      {.h = prov.get(), .param = PP_NAME, .len = nullptr, .flags = 0, .code = win32::kInvalidParameter},
      {.h = prov.get() + 1000000, .param = PP_NAME, .len = &len, .flags = 0, .code = win32::kNteBadUid},
  };
  for (const auto& c : cases) {
    BYTE buf[64];
    len = sizeof buf;
    EXPECT_FALSE(Api()->CryptGetProvParam(c.h, c.param, buf, c.len, c.flags));
    EXPECT_EQ(GetLastError(), c.code);
  }
}

TEST(Provider, ReleaseOnceOnly) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(Api()->CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
  EXPECT_TRUE(Api()->CryptReleaseContext(h, 0));
  EXPECT_FALSE(Api()->CryptReleaseContext(h, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadUid);
  EXPECT_FALSE(Api()->CryptReleaseContext(0, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadUid);
  EXPECT_FALSE(Api()->CryptReleaseContext(0xDEADBEEF, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadUid);
  // Non-zero flags are refused, yet the context is released.
  ASSERT_TRUE(Api()->CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
  EXPECT_FALSE(Api()->CryptReleaseContext(h, 1));
  EXPECT_EQ(GetLastError(), win32::kNteBadFlags);
  EXPECT_FALSE(Api()->CryptReleaseContext(h, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadUid);
}

// --- The thread's current library context ----------------------------------

TEST(CurrentContext, FollowsTheNewestHeldProvider) {
  std::thread([] {
    ossl::LibContext* fallback = ossl::CurrentLibContext();
    HCRYPTPROV a = 0, b = 0;
    ASSERT_TRUE(Api()->CryptAcquireContextA(&a, "MY", "", PROV_RSA_AES, 0));
    ossl::LibContext* ca = ossl::CurrentLibContext();
    EXPECT_NE(ca, fallback);
    ASSERT_TRUE(Api()->CryptAcquireContextA(&b, "MY", "", PROV_RSA_AES, 0));
    ossl::LibContext* cb = ossl::CurrentLibContext();
    EXPECT_NE(cb, ca);
    EXPECT_TRUE(Api()->CryptReleaseContext(b, 0));
    EXPECT_EQ(ossl::CurrentLibContext(), ca);
    EXPECT_TRUE(Api()->CryptReleaseContext(a, 0));
    EXPECT_EQ(ossl::CurrentLibContext(), fallback);
  }).join();
}

TEST(CurrentContext, ReleaseOnAnotherThreadEndsItOnTheAcquiringOne) {
  std::thread([] {
    ossl::LibContext* fallback = ossl::CurrentLibContext();
    HCRYPTPROV h = 0;
    ASSERT_TRUE(Api()->CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
    EXPECT_NE(ossl::CurrentLibContext(), fallback);
    std::thread([h] { EXPECT_TRUE(Api()->CryptReleaseContext(h, 0)); }).join();
    EXPECT_EQ(ossl::CurrentLibContext(), fallback);
  }).join();
}

TEST(Pool, ConcurrentHoldersGetDistinctContextsAndReleasedOnesAreReused) {
  const int n = 8;  // the pool keeps at least 8 idle contexts
  std::vector<ossl::LibContext*> seen(n);
  std::barrier all_held(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      HCRYPTPROV h = 0;
      ASSERT_TRUE(Api()->CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
      seen[i] = ossl::CurrentLibContext();
      all_held.arrive_and_wait();  // every thread holds its context at once
      // Work under it: a hash and a message.
      HCRYPTHASH hash = 0;
      EXPECT_TRUE(Api()->CryptCreateHash(h, CALG_SHA_256, 0, 0, &hash));
      EXPECT_TRUE(Api()->CryptDestroyHash(hash));
      Decoded d(ReadPki("msg-good-rsa.der"));
      EXPECT_NE(d.SignerCert(), nullptr);
      EXPECT_TRUE(Api()->CryptReleaseContext(h, 0));
    });
  }
  for (auto& t : threads) t.join();
  std::set<ossl::LibContext*> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(n));
  EXPECT_EQ(distinct.count(nullptr), 0u);
  EXPECT_GE(ossl::LibContextPool::Instance().IdleCount(), static_cast<size_t>(n));

  HeldProvider again;
  EXPECT_EQ(distinct.count(ossl::CurrentLibContext()), 1u);
}

TEST(Pool, ContextLivesWhileObjectsMadeUnderItDo) {
  // A pool that keeps nothing idle frees a returned context at once, unless
  // an object still refers to it.
  ossl::LibContextPool pool(0);
  ossl::LibContext* ctx = pool.Borrow();
  ASSERT_NE(ctx, nullptr);
  ossl::CertStore* store = ossl::NewCertStore(ctx);
  ASSERT_NE(store, nullptr);
  pool.Return(ctx);
  EXPECT_EQ(pool.IdleCount(), 0u);
  // Still usable: parse a certificate under it and keep it in the store.
  std::vector<BYTE> der = CertDer(ReadCert("root.pem").get());
  X509* x = X509_new_ex(store->ctx->libctx, nullptr);
  const unsigned char* p = der.data();
  ASSERT_NE(d2i_X509(&x, &p, static_cast<long>(der.size())), nullptr);
  sk_X509_push(store->certs, x);
  PCCERT_CONTEXT cert = ossl::NewCertContext(x, store);
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(Api()->CertCloseStore(store, 0));
  EXPECT_EQ(cert->cbCertEncoded, der.size());
  EXPECT_TRUE(Api()->CertFreeCertificateContext(cert));  // the last reference
}

TEST(Pool, AThreadGetsBackTheContextItReturnedLastWhileItIsIdle) {
  // A context stays warm in the caches of the CPU that last used it: a
  // thread is handed its own again rather than the one another thread
  // returned after it.
  ossl::LibContextPool pool(4);
  ossl::LibContext* mine = pool.Borrow();
  ASSERT_NE(mine, nullptr);
  pool.Return(mine);
  std::thread([&] {
    ossl::LibContext* first = pool.Borrow();  // mine: the only idle one
    ossl::LibContext* second = pool.Borrow();  // a new one
    pool.Return(first);
    pool.Return(second);  // the most recently returned
  }).join();
  ASSERT_EQ(pool.IdleCount(), 2u);
  ossl::LibContext* again = pool.Borrow();
  EXPECT_EQ(again, mine);
  pool.Return(again);
}

// --- Trusted roots ---------------------------------------------------------

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::set<std::string> StoreSubjects(X509_STORE* store) {
  std::set<std::string> out;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (!x) continue;
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
    out.insert(buf);
  }
  return out;
}

TEST(TrustedRoots, ParsedFromCertFileAndHashedNamesOfCertDir) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("quelor-roots-" + std::to_string(getpid()));
  fs::create_directories(dir);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ReadCert("inter.pem").get()));
  fs::copy_file(PkiPath("inter.pem"), dir / hashed, fs::copy_options::overwrite_existing);
  // Not a name the hashed-directory lookup reads: left out.
  fs::copy_file(PkiPath("signer-rsa.pem"), dir / "signer-rsa.pem", fs::copy_options::overwrite_existing);

  const std::string root = "/O=Quelor Test/CN=Quelor Test Root";
  const std::string inter = "/O=Quelor Test/CN=Quelor Test Intermediate";
  struct {
    std::optional<std::string> file, dirs;
    std::set<std::string> subjects;
  } cases[] = {
      {.file = PkiPath("root.pem"), .dirs = "/nonexistent", .subjects = {root}},
      {.file = "/nonexistent/file.pem", .dirs = dir.string(), .subjects = {inter}},
      {.file = PkiPath("root.pem"), .dirs = "/nonexistent:" + dir.string(), .subjects = {root, inter}},
  };
  for (const auto& c : cases) {
    ScopedEnv file(X509_get_default_cert_file_env(), c.file);
    ScopedEnv dirs(X509_get_default_cert_dir_env(), c.dirs);
    ossl::LibContext* ctx = ossl::MakeLibContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->sha256, nullptr);
    EXPECT_EQ(StoreSubjects(ctx->trusted_roots), c.subjects) << *c.file << " " << *c.dirs;
    ossl::ReleaseLibContext(ctx);
  }
  fs::remove_all(dir);
}

TEST(TrustedRoots, DefaultsAreTheSystemsRoots) {
  // OpenSSL's own default locations, as the environment leaves them.
  ossl::LibContext* ctx = ossl::MakeLibContext();
  ASSERT_NE(ctx, nullptr);
  X509_STORE* reference = X509_STORE_new();
  X509_STORE_set_default_paths(reference);
  // The reference loads the file now and the directory lazily, so compare
  // with the file's roots only: each of them must be in the context's store.
  std::set<std::string> ours = StoreSubjects(ctx->trusted_roots);
  for (const std::string& s : StoreSubjects(reference)) EXPECT_EQ(ours.count(s), 1u) << s;
  X509_STORE_free(reference);
  ossl::ReleaseLibContext(ctx);
}

}  // namespace
}  // namespace quelor::platform::testing
