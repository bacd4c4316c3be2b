// Provider contexts: acquire, queries, release, the pool of library contexts
// behind them, and the trusted roots each context parses.
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/crypto/failure_codes.h"
#include "platform/os/last_error.h"
#include "platform/crypto/libctx_pool.h"
#include "platform/crypto/openssl_api.h"
#include "support/crypto_fixtures.h"

namespace quelor::platform::testing {
namespace {

ossl::OpenSslCryptoApi* Api() { return TestApi(); }

// The context a result holds; null when there is none.
ossl::LibContextPtr ContextOf(ossl::LibContextResult made) { return made ? std::move(made).value() : nullptr; }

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
    ossl::LibContext* fallback = Api()->CurrentLibContext().get();
    HCRYPTPROV a = 0, b = 0;
    ASSERT_TRUE(Api()->CryptAcquireContextA(&a, "MY", "", PROV_RSA_AES, 0));
    ossl::LibContext* ca = Api()->CurrentLibContext().get();
    EXPECT_NE(ca, fallback);
    ASSERT_TRUE(Api()->CryptAcquireContextA(&b, "MY", "", PROV_RSA_AES, 0));
    ossl::LibContext* cb = Api()->CurrentLibContext().get();
    EXPECT_NE(cb, ca);
    EXPECT_TRUE(Api()->CryptReleaseContext(b, 0));
    EXPECT_EQ(Api()->CurrentLibContext().get(), ca);
    EXPECT_TRUE(Api()->CryptReleaseContext(a, 0));
    EXPECT_EQ(Api()->CurrentLibContext().get(), fallback);
  }).join();
}

TEST(CurrentContext, ReleaseOnAnotherThreadEndsItOnTheAcquiringOne) {
  std::thread([] {
    ossl::LibContext* fallback = Api()->CurrentLibContext().get();
    HCRYPTPROV h = 0;
    ASSERT_TRUE(Api()->CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
    EXPECT_NE(Api()->CurrentLibContext().get(), fallback);
    std::thread([h] { EXPECT_TRUE(Api()->CryptReleaseContext(h, 0)); }).join();
    EXPECT_EQ(Api()->CurrentLibContext().get(), fallback);
  }).join();
}

// An API over the fixtures whose pool lends at most max_contexts at once.
OpenSslConfig BoundedConfig(size_t max_contexts) {
  OpenSslConfig config = PkiConfig();
  config.max_contexts = max_contexts;
  config.max_idle_contexts = max_contexts;
  return config;
}

TEST(Pool, ConcurrentHoldersGetDistinctContextsAndReleasedOnesAreReused) {
  const int n = 8;
  ossl::OpenSslCryptoApi api(BoundedConfig(n));  // n holders fit in the bound
  std::vector<ossl::LibContext*> seen(n);
  std::barrier all_held(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      HCRYPTPROV h = 0;
      ASSERT_TRUE(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
      seen[i] = api.CurrentLibContext().get();
      all_held.arrive_and_wait();  // every thread holds its context at once
      // Work under it: a hash and a message.
      HCRYPTHASH hash = 0;
      EXPECT_TRUE(api.CryptCreateHash(h, CALG_SHA_256, 0, 0, &hash));
      EXPECT_TRUE(api.CryptDestroyHash(hash));
      Decoded d(ReadPki("msg-good-rsa.der"), &api);
      EXPECT_NE(d.SignerCert(), nullptr);
      EXPECT_TRUE(api.CryptReleaseContext(h, 0));
    });
  }
  for (auto& t : threads) t.join();
  std::set<ossl::LibContext*> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(n));
  EXPECT_EQ(distinct.count(nullptr), 0u);
  EXPECT_EQ(api.pool().IdleCount(), static_cast<size_t>(n));
  EXPECT_EQ(api.pool().stats().waits, 0u);

  HeldProvider again(&api);
  EXPECT_EQ(distinct.count(api.CurrentLibContext().get()), 1u);
}

// A provider context is light until a crypto call needs its library
// context; the release gives that back. Each row is what is done with one
// provider context, and how many library contexts that made.
TEST(Pool, AProviderContextTakesALibraryContextOnlyOnItsFirstUse) {
  struct Case {
    const char* name;
    std::function<void(CryptoApi&, HCRYPTPROV)> use;
    size_t made;
  };
  const Case cases[] = {
      {.name = "acquired and released", .use = [](CryptoApi&, HCRYPTPROV) {}, .made = 0},
      {.name = "provider fields queried",
       .use =
           [](CryptoApi& api, HCRYPTPROV h) {
             BYTE buf[64];
             for (DWORD param : {PP_NAME, PP_CONTAINER, PP_VERSION}) {
               DWORD len = sizeof buf;
               EXPECT_TRUE(api.CryptGetProvParam(h, param, buf, &len, 0));
             }
           },
       .made = 0},
      {.name = "refused hash (bad algorithm)",
       .use =
           [](CryptoApi& api, HCRYPTPROV h) {
             HCRYPTHASH hash = 0;
             EXPECT_FALSE(api.CryptCreateHash(h, 0x8003, 0, 0, &hash));
           },
       .made = 0},
      {.name = "hash",
       .use =
           [](CryptoApi& api, HCRYPTPROV h) {
             HCRYPTHASH hash = 0;
             ASSERT_TRUE(api.CryptCreateHash(h, CALG_SHA_256, 0, 0, &hash));
             EXPECT_TRUE(api.CryptDestroyHash(hash));
           },
       .made = 1},
      {.name = "message through the current context",
       .use = [](CryptoApi& api, HCRYPTPROV) { EXPECT_NE(Decoded(ReadPki("msg-good-rsa.der"), &api).msg(), nullptr); },
       .made = 1},
      {.name = "store with the provider and a hash after it",
       .use =
           [](CryptoApi& api, HCRYPTPROV h) {
             HCERTSTORE store = api.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, h, 0, nullptr);
             ASSERT_NE(store, nullptr);
             HCRYPTHASH hash = 0;
             ASSERT_TRUE(api.CryptCreateHash(h, CALG_SHA_256, 0, 0, &hash));
             EXPECT_TRUE(api.CryptDestroyHash(hash));
             EXPECT_TRUE(api.CertCloseStore(store, 0));
           },
       .made = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ossl::OpenSslCryptoApi api(PkiConfig());
    std::thread([&] {
      HCRYPTPROV h = 0;
      ASSERT_TRUE(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
      EXPECT_EQ(api.pool().stats().lent, 0u);
      c.use(api, h);
      EXPECT_EQ(api.pool().stats().lent, c.made);
      EXPECT_TRUE(api.CryptReleaseContext(h, 0));
    }).join();
    ossl::LibContextPool::Stats stats = api.pool().stats();
    EXPECT_EQ(stats.made, c.made);
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_EQ(stats.idle, c.made);
  }
}

// Bound 2: three threads each hold a provider context and use it; the third
// waits for a library context until one of the first two releases its
// provider context, then gets that one. Nothing is made beyond the bound.
TEST(Pool, ABorrowerBeyondTheBoundWaitsUntilAContextIsGivenBack) {
  ossl::OpenSslCryptoApi api(BoundedConfig(2));
  std::barrier both_bound(3);  // the first two threads and this one
  std::atomic<bool> release_first{false}, third_bound{false};
  std::vector<ossl::LibContext*> seen(3);
  auto hold = [&](int i) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(api.CryptCreateHash(h, CALG_SHA_256, 0, 0, &hash));  // binds: may wait
    seen[i] = api.CurrentLibContext().get();
    EXPECT_TRUE(api.CryptDestroyHash(hash));
    if (i < 2) {
      both_bound.arrive_and_wait();
      if (i == 0) release_first.wait(false);  // released only once the third is seen waiting
      if (i == 1) third_bound.wait(false);    // held until the third ran
    } else {
      third_bound = true;
      third_bound.notify_all();
    }
    EXPECT_TRUE(api.CryptReleaseContext(h, 0));
  };
  std::thread first(hold, 0), second(hold, 1);
  both_bound.arrive_and_wait();
  EXPECT_EQ(api.pool().stats().lent, 2u);
  std::thread third(hold, 2);
  // The third thread's hash waits in the pool: no context is free and none
  // may be made.
  while (api.pool().stats().waiting == 0 && !third_bound.load()) std::this_thread::yield();
  EXPECT_FALSE(third_bound.load());
  ossl::LibContextPool::Stats stats = api.pool().stats();
  EXPECT_EQ(stats.made, 2u);
  EXPECT_EQ(stats.lent, 2u);
  release_first = true;
  release_first.notify_all();
  first.join();
  second.join();
  third.join();
  EXPECT_TRUE(third_bound.load());
  EXPECT_EQ(seen[2], seen[0]);  // the one the first thread gave back
  stats = api.pool().stats();
  EXPECT_EQ(stats.made, 2u);
  EXPECT_EQ(stats.waits, 1u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(stats.lent, 0u);
  EXPECT_EQ(stats.idle, 2u);
}

// A thread never waits for a second library context while it holds one: it
// gets one beyond the bound (a provider context of this API, or of another
// API whose pool is full), and that one is let go when it comes back, so no
// more than the bound stay idle.
TEST(Pool, AThreadHoldingAContextGetsASecondWithoutWaiting) {
  ossl::OpenSslCryptoApi api(BoundedConfig(1)), other(BoundedConfig(1));
  std::thread([&] {
    HCRYPTPROV a = 0, b = 0, c = 0;
    ASSERT_TRUE(api.CryptAcquireContextA(&a, "MY", "", PROV_RSA_AES, 0));
    std::weak_ptr<ossl::LibContext> ca = api.CurrentLibContext();
    ASSERT_TRUE(api.CryptAcquireContextA(&b, "MY", "", PROV_RSA_AES, 0));
    std::weak_ptr<ossl::LibContext> cb = api.CurrentLibContext();  // beyond the bound of 1
    EXPECT_NE(cb.lock(), ca.lock());
    EXPECT_EQ(api.pool().stats().lent, 2u);
    // The other API's only context is held by another thread: this thread
    // holds contexts, so it does not wait for that one either.
    std::barrier bound(2), done(2);
    std::thread holder([&] {
      HeldProvider p(&other);
      EXPECT_NE(other.CurrentLibContext(), nullptr);
      bound.arrive_and_wait();
      done.arrive_and_wait();
    });
    bound.arrive_and_wait();
    ASSERT_TRUE(other.CryptAcquireContextA(&c, "MY", "", PROV_RSA_AES, 0));
    EXPECT_NE(other.CurrentLibContext(), nullptr);
    EXPECT_EQ(other.pool().stats().lent, 2u);
    EXPECT_TRUE(other.CryptReleaseContext(c, 0));
    done.arrive_and_wait();
    holder.join();

    EXPECT_TRUE(api.CryptReleaseContext(b, 0));
    EXPECT_TRUE(cb.expired());  // beyond the bound: let go, not kept
    EXPECT_TRUE(api.CryptReleaseContext(a, 0));
    EXPECT_FALSE(ca.expired());  // kept idle
  }).join();
  ossl::LibContextPool::Stats stats = api.pool().stats();
  EXPECT_EQ(stats.waits, 0u);
  EXPECT_EQ(stats.idle, 1u);
  EXPECT_EQ(other.pool().stats().waits, 0u);
  EXPECT_EQ(other.pool().stats().idle, 1u);
}

// Bound 1. The holder of the only context blocks on the network (told
// through the hook the API gives its revocation service): its place goes to
// the borrower waiting for one, while it keeps its context. When its wait
// ends it takes a place again without waiting, beyond the bound, and goes on
// under the same context; nothing beyond the bound is kept idle after.
TEST(Pool, AHolderBlockedOnTheNetworkGivesItsPlaceToAWaitingBorrower) {
  ossl::OpenSslCryptoApi api(BoundedConfig(1));
  const std::shared_ptr<revocation::BlockingWaitHook> hook = ossl::ContextsStepAsideWhileWaiting();
  std::atomic<bool> second_bound{false}, release_second{false};
  ossl::LibContext* first_ctx = nullptr;
  std::barrier first_bound(2);
  std::thread first([&] {
    HeldProvider held(&api);
    first_ctx = api.CurrentLibContext().get();
    first_bound.arrive_and_wait();
    // The second borrower waits for the only place.
    while (api.pool().stats().waiting == 0) std::this_thread::yield();
    hook->BlockingWaitBegins();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!second_bound && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(second_bound) << "the waiting borrower got no place";
    ossl::LibContextPool::Stats during = api.pool().stats();
    EXPECT_EQ(during.lent, 1u);
    EXPECT_EQ(during.away, 1u);
    hook->BlockingWaitEnds();  // the second still holds the one place: no wait
    during = api.pool().stats();
    EXPECT_EQ(during.lent, 2u);
    EXPECT_EQ(during.away, 0u);
    EXPECT_EQ(during.waits, 1u);  // only the second's
    // Still its own context, and usable.
    EXPECT_EQ(api.CurrentLibContext().get(), first_ctx);
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(api.CryptCreateHash(held.get(), CALG_SHA_256, 0, 0, &hash));
    EXPECT_TRUE(api.CryptDestroyHash(hash));
    release_second = true;
    release_second.notify_all();
  });
  first_bound.arrive_and_wait();
  std::thread second([&] {
    HeldProvider held(&api);
    ossl::LibContext* mine = api.CurrentLibContext().get();  // waits until the first steps away
    EXPECT_NE(mine, nullptr);
    EXPECT_NE(mine, first_ctx);
    second_bound = true;
    second_bound.notify_all();
    release_second.wait(false);
  });
  first.join();
  second.join();
  const ossl::LibContextPool::Stats stats = api.pool().stats();
  EXPECT_EQ(stats.made, 2u);
  EXPECT_EQ(stats.stepped_away, 1u);
  EXPECT_EQ(stats.lent, 0u);
  EXPECT_EQ(stats.away, 0u);
  EXPECT_EQ(stats.idle, 1u);
}

// What a network wait gives back is taken again exactly once, whatever ends
// the provider context meanwhile. Each row: what happens between the
// wait's begin and end, and the places then taken.
TEST(Pool, AWaitGivesBackAndTakesAgainOnlyPlacesOfBoundContexts) {
  struct Case {
    const char* name;
    bool bind;              // the provider context has its library context when the wait begins
    bool released_on_other;  // released on another thread during the wait
    size_t away_during, lent_after_wait;
  };
  const Case cases[] = {
      {.name = "bound", .bind = true, .released_on_other = false, .away_during = 1, .lent_after_wait = 1},
      {.name = "not yet bound", .bind = false, .released_on_other = false, .away_during = 0, .lent_after_wait = 0},
      {.name = "released elsewhere while away", .bind = true, .released_on_other = true, .away_during = 1,
       .lent_after_wait = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ossl::OpenSslCryptoApi api(BoundedConfig(2));
    const std::shared_ptr<revocation::BlockingWaitHook> hook = ossl::ContextsStepAsideWhileWaiting();
    std::thread([&] {
      HCRYPTPROV h = 0;
      ASSERT_TRUE(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
      if (c.bind) {
        EXPECT_NE(api.CurrentLibContext(), nullptr);
      }
      hook->BlockingWaitBegins();
      EXPECT_EQ(api.pool().stats().away, c.away_during);
      EXPECT_EQ(api.pool().stats().lent, 0u);
      if (c.released_on_other) {
        std::thread([&] { EXPECT_TRUE(api.CryptReleaseContext(h, 0)); }).join();
        EXPECT_EQ(api.pool().stats().away, 0u);
      }
      hook->BlockingWaitEnds();
      EXPECT_EQ(api.pool().stats().lent, c.lent_after_wait);
      EXPECT_EQ(api.pool().stats().away, 0u);
      if (!c.released_on_other) {
        EXPECT_TRUE(api.CryptReleaseContext(h, 0));
      }
    }).join();
    const ossl::LibContextPool::Stats stats = api.pool().stats();
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_EQ(stats.away, 0u);
    EXPECT_EQ(stats.stepped_away, c.away_during);
    EXPECT_EQ(stats.idle, c.bind ? 1u : 0u);
  }
}

// Objects made under a context that outlive their provider context's
// release keep its memory, not a place in the bound: with bound 1, a store
// left open does not make the next verification wait.
TEST(Pool, ObjectsOutlivingTheReleaseDoNotHoldAPlace) {
  ossl::OpenSslCryptoApi api(BoundedConfig(1));
  HCERTSTORE store = nullptr;
  std::thread([&] {
    HeldProvider held(&api);
    store = api.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, held.get(), 0, nullptr);
  }).join();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(api.pool().stats().lent, 0u);
  std::thread([&] {
    HeldProvider next(&api);
    EXPECT_EQ(api.CurrentLibContext(), store->ctx);  // the same context, lent again
  }).join();
  EXPECT_EQ(api.pool().stats().waits, 0u);
  EXPECT_EQ(api.pool().stats().made, 1u);
  EXPECT_TRUE(api.CertCloseStore(store, 0));
}

TEST(Pool, ContextLivesWhileObjectsMadeUnderItDo) {
  // A pool that keeps nothing idle lets a released context go at once; it
  // lives on while an object made under it does, and not after.
  OpenSslConfig config = PkiConfig();
  config.max_idle_contexts = 0;
  ossl::OpenSslCryptoApi api(config);
  std::optional<HeldProvider> held;
  held.emplace(&api);
  HCERTSTORE store = api.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, held->get(), 0, nullptr);
  ASSERT_NE(store, nullptr);
  std::weak_ptr<ossl::LibContext> ctx = store->ctx;
  held.reset();
  EXPECT_EQ(api.pool().IdleCount(), 0u);
  EXPECT_FALSE(ctx.expired());
  // Still usable: parse a certificate under it and keep it in the store.
  std::vector<BYTE> der = CertDer(ReadCert("root.pem").get());
  X509* x = X509_new_ex(store->ctx->libctx, nullptr);
  const unsigned char* p = der.data();
  ASSERT_NE(d2i_X509(&x, &p, static_cast<long>(der.size())), nullptr);
  sk_X509_push(store->certs, x);
  PCCERT_CONTEXT cert = api.NewCertContext(x, store);
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(api.CertCloseStore(store, 0));
  EXPECT_FALSE(ctx.expired());
  EXPECT_EQ(cert->cbCertEncoded, der.size());
  EXPECT_EQ(sk_X509_num(cert->hCertStore->certs), 1);  // the closed store is still readable
  EXPECT_TRUE(api.CertFreeCertificateContext(cert));  // the last holder
  EXPECT_TRUE(ctx.expired());
}

TEST(Pool, AThreadGetsBackTheContextItReturnedLastWhileItIsIdle) {
  // A context stays warm in the caches of the CPU that last used it: a
  // thread is handed its own again rather than the one another thread
  // returned after it.
  ossl::LibContextPool pool(std::make_shared<ossl::CryptoEnvironment>(PkiConfig()), 4, 4);
  ossl::LibContextPtr mine = ContextOf(pool.Borrow());
  ASSERT_NE(mine, nullptr);
  ossl::LibContext* mine_raw = mine.get();
  pool.Return(std::move(mine));
  std::thread([&] {
    ossl::LibContextPtr first = ContextOf(pool.Borrow());  // mine: the only idle one
    ossl::LibContextPtr second = ContextOf(pool.Borrow());  // a new one
    pool.Return(std::move(first));
    pool.Return(std::move(second));  // the most recently returned
  }).join();
  ASSERT_EQ(pool.IdleCount(), 2u);
  ossl::LibContextPtr again = ContextOf(pool.Borrow());
  EXPECT_EQ(again.get(), mine_raw);
  pool.Return(std::move(again));
}

// A provider context that gets no library context is an unusable provider,
// whatever OpenSSL could not make.
TEST(Pool, EveryReasonForNoContextIsAnUnusableProvider) {
  for (ossl::LibContextFailure reason : {ossl::LibContextFailure::kNoEnvironment, ossl::LibContextFailure::kNoLibContext,
                                         ossl::LibContextFailure::kNoSha256, ossl::LibContextFailure::kNoRootStore}) {
    EXPECT_EQ(ossl::LibContextErrorCode(reason), win32::kNteProviderDllFail) << static_cast<int>(reason);
  }
}

// Each API has its own pool, fallback context and handles: a handle made
// through one is unknown to another.
TEST(Pool, ApisShareNothing) {
  ossl::OpenSslCryptoApi a(PkiConfig()), b(PkiConfig());
  ossl::LibContextPtr b_fallback = b.CurrentLibContext();
  ASSERT_NE(b_fallback, nullptr);
  EXPECT_NE(a.CurrentLibContext(), b_fallback);
  HeldProvider pa(&a);
  EXPECT_EQ(b.CurrentLibContext(), b_fallback);  // a's provider is not b's current context
  EXPECT_NE(a.CurrentLibContext()->env, b_fallback->env);
  BYTE buf[64];
  DWORD len = sizeof buf;
  EXPECT_FALSE(b.CryptGetProvParam(pa.get(), PP_NAME, buf, &len, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadUid);
  Decoded d(ReadPki("msg-good-rsa.der"), &a);
  ASSERT_TRUE(d.updated());
  EXPECT_EQ(b.CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, d.msg()), nullptr);
  EXPECT_EQ(GetLastError(), win32::kInvalidHandle);
  EXPECT_FALSE(b.CryptMsgClose(d.msg()));
  EXPECT_EQ(GetLastError(), win32::kInvalidHandle);
}

// --- Trusted roots ---------------------------------------------------------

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
    std::string file, dirs;
    std::set<std::string> subjects;
  } cases[] = {
      {.file = PkiPath("root.pem"), .dirs = "/nonexistent", .subjects = {root}},
      {.file = "/nonexistent/file.pem", .dirs = dir.string(), .subjects = {inter}},
      {.file = PkiPath("root.pem"), .dirs = "/nonexistent:" + dir.string(), .subjects = {root, inter}},
      {.file = PkiPath("root.pem"), .dirs = "", .subjects = {root}},
      {.file = "", .dirs = dir.string(), .subjects = {inter}},
  };
  for (const auto& c : cases) {
    OpenSslConfig config = PkiConfig();
    config.trust_file = c.file;
    config.trust_dir = c.dirs;
    ossl::LibContextPtr ctx = ContextOf(ossl::MakeLibContext(std::make_shared<ossl::CryptoEnvironment>(config)));
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->sha256, nullptr);
    EXPECT_EQ(StoreSubjects(ctx->trusted_roots), c.subjects) << c.file << " " << c.dirs;
  }
  fs::remove_all(dir);
}

// The caller's view of OpenSSL's defaults: its own file and directory unless
// SSL_CERT_FILE or SSL_CERT_DIR says otherwise (set to empty: none).
TEST(TrustedRoots, DefaultLocationsFollowTheVariables) {
  using Vars = std::map<std::string, std::string>;
  const std::string file = X509_get_default_cert_file(), dir = X509_get_default_cert_dir();
  struct {
    Vars vars;
    std::string file, dir;
  } cases[] = {
      {{}, file, dir},
      {{{"SSL_CERT_FILE", "/etc/roots.pem"}}, "/etc/roots.pem", dir},
      {{{"SSL_CERT_DIR", "/a:/b"}}, file, "/a:/b"},
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, "", ""},
      {{{"SSL_CERT_PATH", "/x"}}, file, dir},
  };
  for (const auto& c : cases) {
    TrustedRootLocations got = DefaultTrustedRoots([&c](const char* name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.file, c.file);
    EXPECT_EQ(got.dir, c.dir);
  }
}

TEST(TrustedRoots, DefaultsAreTheSystemsRoots) {
  // OpenSSL's own default locations, as the environment leaves them.
  TrustedRootLocations roots = DefaultTrustedRoots([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  OpenSslConfig config = PkiConfig();
  config.trust_file = roots.file;
  config.trust_dir = roots.dir;
  ossl::LibContextPtr ctx = ContextOf(ossl::MakeLibContext(std::make_shared<ossl::CryptoEnvironment>(config)));
  ASSERT_NE(ctx, nullptr);
  X509_STORE* reference = X509_STORE_new();
  X509_STORE_set_default_paths(reference);
  // The reference loads the file now and the directory lazily, so compare
  // with the file's roots only: each of them must be in the context's store.
  std::set<std::string> ours = StoreSubjects(ctx->trusted_roots);
  for (const std::string& s : StoreSubjects(reference)) EXPECT_EQ(ours.count(s), 1u) << s;
  X509_STORE_free(reference);
}

}  // namespace
}  // namespace quelor::platform::testing
