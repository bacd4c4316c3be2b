// The fault-injecting double over the real API: each kind of call can be made
// to fail with a chosen code, once or always, for one selector, after some
// calls have passed.
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/testing/crypto_forwarding.h"
#include "platform/os/last_error.h"
#include "support/crypto_fixtures.h"

namespace quelor::platform::testing {
namespace {

constexpr uint32_t kCode = 0x8009FFF1;  // a code no real call leaves

// The outcome of one call: its result and the code it left.
struct Outcome {
  bool ok;
  uint32_t code;
};
// The code is read only on failure, since a successful call need not reset the last error. Result
// must wrap the tested call directly: cleanup on the real API may overwrite the code.
Outcome Result(bool ok) { return {ok, ok ? 0 : GetLastError()}; }

// Runs one call of a kind through api; whatever the call needs beforehand is
// made, and whatever it leaves is cleaned up, on the real API.
using Run = std::function<Outcome(CryptoApi& api, CryptoApi& real)>;

// Pairs a kind of call with a run that makes exactly one such call through api, so arming that
// kind hits this call and no setup step.
struct FaultCase {
  const char* name;
  CryptoCall call;
  Run run;
};

// A decoded good message on the real API, with its signer record.
struct RealMessage {
  // The member initializers run before this body, so id already has its 1024 bytes when its size
  // is passed as the capacity.
  explicit RealMessage(CryptoApi& real) : real(real) {
    std::vector<BYTE> der = ReadPki("msg-good-rsa.der");
    msg = real.CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    // The last argument marks the final piece: the whole message goes in at once, and the signer
    // parameters can be read afterwards.
    real.CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(der.size()), 1);
    DWORD size = static_cast<DWORD>(id.size());
    // The record written here holds pointers into the same buffer, so id must not be resized or
    // moved to other storage while info() is in use.
    real.CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, id.data(), &size);
  }
  ~RealMessage() { real.CryptMsgClose(msg); }
  // Valid only while this object lives, since the pointer leads into id.
  const CERT_INFO* info() const { return reinterpret_cast<const CERT_INFO*>(id.data()); }
  CryptoApi& real;
  HCRYPTMSG msg = nullptr;
  std::vector<BYTE> id = std::vector<BYTE>(1024);
};

// Each run is executed six times per test case, with the fault on and off, so it has to leave
// nothing open on either outcome. Setup and cleanup go to real, which keeps them out of the
// failures and counts of api.
std::vector<FaultCase> Cases() {
  return {
      {"acquire", CryptoCall::kAcquireContext,
       [](CryptoApi& api, CryptoApi& real) {
         HCRYPTPROV h = 0;
         Outcome o = Result(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
         if (o.ok) {
           real.CryptReleaseContext(h, 0);
         } else {
           // A failed acquire has to hand back no handle; the caller would otherwise have
           // something to release by mistake.
           EXPECT_EQ(h, 0u);
         }
         return o;
       }},
      {"get_prov_param", CryptoCall::kGetProvParam,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         BYTE buf[1024];
         DWORD len = sizeof buf;
         return Result(api.CryptGetProvParam(prov.get(), PP_NAME, buf, &len, 0));
       }},
      {"release", CryptoCall::kReleaseContext,
       [](CryptoApi& api, CryptoApi& real) {
         HCRYPTPROV h = 0;
         real.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0);
         Outcome o = Result(api.CryptReleaseContext(h, 0));
         // An injected failure without call_through stops before the target, so the context is
         // still held and has to be released here. The destroy, close and free cases below follow
         // the same pattern.
         if (!o.ok) real.CryptReleaseContext(h, 0);
         return o;
       }},
      {"create_hash", CryptoCall::kCreateHash,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         HCRYPTHASH h = 0;
         Outcome o = Result(api.CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, &h));
         // Only a successful create leaves a hash to destroy; after the injected failure there is
         // none.
         if (o.ok) real.CryptDestroyHash(h);
         return o;
       }},
      {"hash_data", CryptoCall::kHashData,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         HCRYPTHASH h = 0;
         real.CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, &h);
         BYTE b = 1;
         Outcome o = Result(api.CryptHashData(h, &b, 1, 0));
         real.CryptDestroyHash(h);
         return o;
       }},
      {"get_hash_param", CryptoCall::kGetHashParam,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         HCRYPTHASH h = 0;
         real.CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, &h);
         DWORD size = 0;
         // A null buffer makes this a size query, enough to pass through the call without needing
         // any data in the hash.
         Outcome o = Result(api.CryptGetHashParam(h, HP_HASHVAL, nullptr, &size, 0));
         real.CryptDestroyHash(h);
         return o;
       }},
      {"destroy_hash", CryptoCall::kDestroyHash,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         HCRYPTHASH h = 0;
         real.CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, &h);
         Outcome o = Result(api.CryptDestroyHash(h));
         if (!o.ok) real.CryptDestroyHash(h);
         return o;
       }},
      {"msg_open", CryptoCall::kMsgOpenToDecode,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         HCRYPTMSG msg = api.CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
         // This call returns a handle and not a BOOL, so null stands for failure. The store and
         // certificate cases convert their results in the same way.
         Outcome o = Result(msg != nullptr);
         real.CryptMsgClose(msg);
         return o;
       }},
      {"msg_update", CryptoCall::kMsgUpdate,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         std::vector<BYTE> der = ReadPki("msg-good-rsa.der");
         HCRYPTMSG msg = real.CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
         Outcome o = Result(api.CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(der.size()), 1));
         real.CryptMsgClose(msg);
         return o;
       }},
      {"msg_get_param", CryptoCall::kMsgGetParam,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         RealMessage m(real);
         DWORD size = 0;
         // Asks only for the size of the content, so no output buffer is needed.
         return Result(api.CryptMsgGetParam(m.msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
       }},
      {"msg_control", CryptoCall::kMsgControl,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         RealMessage m(real);
         return Result(api.CryptMsgControl(m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, m.info()));
       }},
      {"msg_close", CryptoCall::kMsgClose,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         HCRYPTMSG msg = real.CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
         Outcome o = Result(api.CryptMsgClose(msg));
         if (!o.ok) real.CryptMsgClose(msg);
         return o;
       }},
      {"open_store", CryptoCall::kOpenStore,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         RealMessage m(real);
         HCERTSTORE store = api.CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, m.msg);
         Outcome o = Result(store != nullptr);
         // The store was opened from m.msg, so it is closed in the body, before the destructor of
         // m closes the message.
         real.CertCloseStore(store, 0);
         return o;
       }},
      {"close_store", CryptoCall::kCloseStore,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         HCERTSTORE store = real.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
         // A memory store needs no message, so closing it is the only thing this case depends on.
         Outcome o = Result(api.CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
         if (!o.ok) real.CertCloseStore(store, 0);
         return o;
       }},
      {"get_subject_cert", CryptoCall::kGetSubjectCertificate,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         RealMessage m(real);
         HCERTSTORE store = real.CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, m.msg);
         PCCERT_CONTEXT cert = api.CertGetSubjectCertificateFromStore(store, kEnc, m.info());
         Outcome o = Result(cert != nullptr);
         real.CertFreeCertificateContext(cert);
         // The certificate came from this store and is freed first, then the store is closed, then
         // m closes the message on leaving.
         real.CertCloseStore(store, 0);
         return o;
       }},
      {"free_cert", CryptoCall::kFreeCertificateContext,
       [](CryptoApi& api, CryptoApi& real) {
         HeldProvider prov(&real);
         RealMessage m(real);
         HCERTSTORE store = real.CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, m.msg);
         PCCERT_CONTEXT cert = real.CertGetSubjectCertificateFromStore(store, kEnc, m.info());
         Outcome o = Result(api.CertFreeCertificateContext(cert));
         // Reached when the injected failure kept the free from the target: the certificate is
         // still held and is given back on the real API.
         if (!o.ok) real.CertFreeCertificateContext(cert);
         real.CertCloseStore(store, 0);
         return o;
       }},
  };
}

// Takes each kind through unarmed, one failure, recovery, lasting failure and disarmed. The order
// matters, because the failure count at the end sums over all these steps.
TEST(FaultCryptoApi, EveryCallFailsOnceOrAlwaysWhenArmed) {
  CryptoApi& real = *TestApi();
  for (const FaultCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new double per case starts with no faults and zero counts, so the cases do not affect each
    // other.
    FaultCryptoApi api(&real);
    // Unarmed, the call reaches the real API and succeeds.
    Outcome o = c.run(api, real);
    EXPECT_TRUE(o.ok) << std::hex << o.code;

    api.FailOnce(c.call, kCode);
    o = c.run(api, real);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.code, kCode);
    // The single failure is used up by the run before, so this one reaches the real API again
    // without a Disarm.
    EXPECT_TRUE(c.run(api, real).ok);

    // A code other than kCode shows that the new fault replaced the old one.
    api.FailAlways(c.call, win32::kNteBadKeyset);
    for (int i = 0; i < 2; ++i) {
      o = c.run(api, real);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.code, win32::kNteBadKeyset);
    }
    api.Disarm(c.call);
    EXPECT_TRUE(c.run(api, real).ok);
    // One failure from FailOnce plus two from the FailAlways loop make 3. Disarm stops the fault
    // but keeps the count.
    EXPECT_EQ(api.Failures(c.call), 3);
  }
}

TEST(FaultCryptoApi, SelectorSkipAndTimesChooseWhichCallsFail) {
  FaultCryptoApi api(TestApi());
  // The context is acquired through api as well, which is harmless here: the fault and the counts
  // below concern kGetProvParam alone.
  HeldProvider prov(&api);
  CryptoFault f;
  f.code = kCode;
  // For this kind of call the selector is compared with the parameter asked for; for an acquire,
  // as in the next test, with the flags.
  f.only = PP_VERSION;
  f.skip = 1;
  f.times = 2;
  api.Arm(CryptoCall::kGetProvParam, f);
  auto query = [&](DWORD param) {
    BYTE buf[1024];
    // The length is both input and output, so each query starts again from the full buffer size.
    DWORD len = sizeof buf;
    return api.CryptGetProvParam(prov.get(), param, buf, &len, 0) != 0;
  };
  // Only PP_VERSION calls count toward skip and times.
  std::vector<std::pair<DWORD, bool>> calls = {{PP_NAME, true},     {PP_VERSION, true},  {PP_CONTAINER, true},
                                               {PP_VERSION, false}, {PP_NAME, true},     {PP_VERSION, false},
                                               {PP_VERSION, true},  {PP_CONTAINER, true}};
  // The four PP_VERSION calls go pass, fail, fail, pass: skip = 1 lets the first through, times =
  // 2 fails the next two, and then the fault is spent. The other parameters pass throughout.
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(query(calls[i].first), calls[i].second) << "call " << i;
  }
  // Calls counts all eight queries, matching the selector or not, while Failures counts just the
  // two injected ones.
  EXPECT_EQ(api.Calls(CryptoCall::kGetProvParam), static_cast<int>(calls.size()));
  EXPECT_EQ(api.Failures(CryptoCall::kGetProvParam), 2);
}

TEST(FaultCryptoApi, RetryAfterAFirstAcquireFailure) {
  // What the verifier meets: the first acquire fails with a missing keyset,
  // and its retry with CRYPT_NEWKEYSET reaches the real provider, which gives
  // a context for its one container.
  FaultCryptoApi api(TestApi());
  CryptoFault f;
  f.code = win32::kNteBadKeyset;
  f.only = 0;  // flags 0 only
  api.Arm(CryptoCall::kAcquireContext, f);
  HCRYPTPROV h = 0;
  EXPECT_FALSE(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
  EXPECT_NE(SystemMessageText(GetLastError()).find("Keyset does not exist"), std::string::npos);
  // An assertion that stops the test, because the lines below need a real context in h.
  ASSERT_TRUE(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, CRYPT_NEWKEYSET));
  BYTE buf[1024];
  DWORD len = sizeof buf;
  EXPECT_TRUE(api.CryptGetProvParam(h, PP_CONTAINER, buf, &len, 0));
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "MY");
  EXPECT_TRUE(api.CryptReleaseContext(h, 0));
  // Both acquires were counted, but only the one with flags 0 failed; the retry carries
  // CRYPT_NEWKEYSET and does not match the selector.
  EXPECT_EQ(api.Failures(CryptoCall::kAcquireContext), 1);
  EXPECT_EQ(api.Calls(CryptoCall::kAcquireContext), 2);
}

TEST(FaultCryptoApi, CallThroughStillReleasesOnTheTarget) {
  CryptoApi& real = *TestApi();
  FaultCryptoApi api(&real);
  CryptoFault f;
  f.code = kCode;
  // With call_through the call runs on the target first and is still reported as failed, like an
  // API that did its work but returned an error.
  f.call_through = true;
  api.Arm(CryptoCall::kReleaseContext, f);
  api.Arm(CryptoCall::kAcquireContext, f);
  HCRYPTPROV h = 0;
  // A failing acquire that ran on the target leaves nothing held.
  EXPECT_FALSE(api.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
  EXPECT_EQ(h, 0u);
  // The context comes from the real API, because the acquire fault on api is still armed.
  ASSERT_TRUE(real.CryptAcquireContextA(&h, "MY", "", PROV_RSA_AES, 0));
  EXPECT_FALSE(api.CryptReleaseContext(h, 0));
  EXPECT_EQ(GetLastError(), kCode);
  // This second release fails because the one through api reached the target, although it reported
  // failure.
  EXPECT_FALSE(real.CryptReleaseContext(h, 0));  // already released
  EXPECT_EQ(GetLastError(), win32::kNteBadUid);
}

TEST(FaultCryptoApi, ValueAndStatusFaults) {
  FaultCryptoApi api(TestApi());
  CERT_INFO info;
  info.NotAfter = U64ToFileTime(~0ULL);
  FILETIME t = U64ToFileTime(1);
  // The result 0 means within the validity period: time 1 lies before the largest possible
  // NotAfter.
  EXPECT_EQ(api.CertVerifyTimeValidity(&t, &info), 0);
  CryptoFault f;
  // This call has no error code to inject; its result is the verdict itself. The same time and
  // certificate now give 1, the value for expired.
  f.time_validity = 1;
  api.Arm(CryptoCall::kVerifyTimeValidity, f);
  EXPECT_EQ(api.CertVerifyTimeValidity(&t, &info), 1);

  api.FailAlways(CryptoCall::kVerifyRevocation, win32::kCryptERevoked);
  CERT_REVOCATION_STATUS status;
  // The structure carries its own size, which the caller has to fill in before the call.
  status.cbSize = sizeof status;
  EXPECT_FALSE(api.CertVerifyRevocation(kEnc, CERT_CONTEXT_REVOCATION_TYPE, 0, nullptr,
                                        CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status));
  EXPECT_EQ(GetLastError(), win32::kCryptERevoked);
  // The injected code has to appear in the status as well as in the last error, since a caller may
  // read either.
  EXPECT_EQ(status.dwError, win32::kCryptERevoked);

  api.FailAlways(CryptoCall::kCreateChainEngine, kCode);
  // Any non-null value will do: it is never dereferenced, and it lets the null check below prove
  // that the failed call cleared the handle.
  HCERTCHAINENGINE engine = reinterpret_cast<HCERTCHAINENGINE>(&info);
  EXPECT_FALSE(api.CertCreateCertificateChainEngine(nullptr, &engine));
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(GetLastError(), kCode);
}

}  // namespace
}  // namespace quelor::platform::testing
