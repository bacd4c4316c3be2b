/*
 * Exercises tCryptography through a mocked CryptoAPI, so provider failures can be produced on
 * demand and no real key container is touched. A test sets default mock answers, overrides the
 * call it cares about, builds the verifier, and then checks its public fields, the numbered
 * tracking log and the text of the raised CryptoError. The thread's last error code is shared
 * state: the mock's failing calls set it and the verifier reads it when raising, so it has to be
 * set right before the step under test. Handles are small made-up numbers, 7 for the context and
 * 11 for the hash, which lets the expectations follow each one from creation to release.
 */
#include "verify/cryptography.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/os/last_error.h"
#include "support/verify_mock_crypto.h"
#include "verify/crypto_error.h"
#include "verify/signing_date.h"

namespace quelor::verify {
namespace {

using namespace platform;
using testing_support::AcquireGives;
using testing_support::AllowWorkingProvider;
using testing_support::FailWith;
using testing_support::MockCryptoApi;
using testing_support::ProvParamGives;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;

// The argument is unsigned, so a code with the top bit set prints as a positive number such as
// 2148073494, which is how the log shows it.
std::string Dec(uint32_t v) { return std::to_string(v); }

// The text of a failure raised with message while the last error was code.
std::string RaisedText(const std::string& message, uint32_t code) {
  // Only the first four characters decide. A message that is exactly "8980" matches, and a shorter
  // one does not, because compare clamps the length.
  if (message.compare(0, 4, "8980") == 0) return message;
  // The top bit splits the codes as a signed 32-bit reading would: 0x7FFFFFFF still takes this
  // branch, 0x80000000 and above fall through to the system text.
  if ((code & 0x80000000u) == 0) return "89802010^Contact TRAXO: Crypto error: " + message + ".";
  // This helper does not build the hexadecimal fallback used for codes without a system text, so
  // pass only codes for which SystemMessageText gives something.
  return "Cryptography error: " + message + " (" + SystemMessageText(code) + ").";
}

// Turns the outcome of construction into a string that can be compared in one line. Only
// CryptoError is caught; another exception type escapes and fails the calling test. The word
// "constructed" can't be mistaken for an error text, so an unexpected success shows up clearly.
std::string ConstructionFailure(MockCryptoApi& api) {
  try {
    tCryptography v(&api, VerifierSettings{});
  } catch (const CryptoError& e) {
    return e.what();
  }
  return "constructed";
}

// --- Construction -----------------------------------------------------------

TEST(VerifierConstruction, AcquiresAndWritesNumberedLines) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  // This expectation takes precedence over the defaults for the same call, and WillOnce also
  // demands exactly one acquire with flags 0.
  EXPECT_CALL(api, CryptAcquireContextA(_, StrEq("MY"), StrEq(""), PROV_RSA_AES, 0u)).WillOnce(AcquireGives(7));
  tCryptography v(&api, VerifierSettings{});
  EXPECT_EQ(v.hProv, 7u);
  // Numbers 02 and 03 are absent because they belong to other paths: 02 to the retry with a new
  // keyset, 03 to a failure that is not retried.
  EXPECT_THAT(v.fTrackingLog, ElementsAre("01 CryptAcquireContext true", "04 Going to get fProviderName, hProv = 7",
                                          "05 CryptGetProvParam fProviderName = Quelor Provider",
                                          "06 CryptGetProvParam fContainerName = MY",
                                          "07 CryptGetProvParam fCryptVer = 1.2"));
  EXPECT_EQ(v.fComment, "07 CryptGetProvParam fCryptVer = 1.2");
  EXPECT_EQ(v.fProviderName, "Quelor Provider");
  EXPECT_EQ(v.fContainerName, "MY");
  EXPECT_EQ(v.hHash, 0u);
  EXPECT_TRUE(v.fResultText.empty());
  EXPECT_TRUE(v.fLastErrorText.empty());
}

TEST(VerifierConstruction, MissingKeysetIsRetriedOnceWithNewKeyset) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  // The two expectations differ only in the flags argument, so the first attempt and the retry are
  // matched separately. Each allows a single call, which would turn a second retry into a test
  // failure.
  EXPECT_CALL(api, CryptAcquireContextA(_, StrEq("MY"), StrEq(""), PROV_RSA_AES, 0u))
      .WillOnce(FailWith(win32::kNteBadKeyset, BOOL{0}));
  EXPECT_CALL(api, CryptAcquireContextA(_, StrEq("MY"), StrEq(""), PROV_RSA_AES, CRYPT_NEWKEYSET))
      .WillOnce(AcquireGives(9));
  tCryptography v(&api, VerifierSettings{});
  EXPECT_EQ(v.hProv, 9u);
  // The six lines are 01 for the failed attempt, 02 for the retry, then 04 to 07 as in a normal
  // construction.
  ASSERT_EQ(v.fTrackingLog.size(), 6u);
  EXPECT_EQ(v.fTrackingLog[0], "01 CryptAcquireContext false - lastErr: 2148073494 - Keyset does not exist");
  EXPECT_EQ(v.fTrackingLog[1], "02 CryptAcquireContext true hProv = 9");
  EXPECT_EQ(v.fTrackingLog[2], "04 Going to get fProviderName, hProv = 9");
  EXPECT_EQ(v.fComment, "07 CryptGetProvParam fCryptVer = 1.2");
}

TEST(VerifierConstruction, FailedRetryRaisesUnableToAquire) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  EXPECT_CALL(api, CryptAcquireContextA(_, _, _, _, 0u)).WillOnce(FailWith(win32::kNteBadKeyset, BOOL{0}));
  EXPECT_CALL(api, CryptAcquireContextA(_, _, _, _, CRYPT_NEWKEYSET))
      .WillOnce(FailWith(win32::kNteExists, BOOL{0}));
  // No context was obtained, so there is no handle to release and none to query.
  EXPECT_CALL(api, CryptReleaseContext(_, _)).Times(0);
  EXPECT_CALL(api, CryptGetProvParam(_, _, _, _, _)).Times(0);
  // The expected text uses the code of the second failure, not the missing keyset code that led to
  // the retry.
  EXPECT_EQ(ConstructionFailure(api),
            RaisedText("Unable to aquire context - 02 CryptAcquireContext false", win32::kNteExists));
}

TEST(VerifierConstruction, OtherFailuresAreNotRetried) {
  // The mock is created inside the loop so that its call counts are checked and reset for each
  // code.
  for (uint32_t code : {win32::kAccessDenied, win32::kNteBadProvType}) {
    NiceMock<MockCryptoApi> api;
    AllowWorkingProvider(api);
    EXPECT_CALL(api, CryptAcquireContextA(_, _, _, _, 0u)).WillOnce(FailWith(code, BOOL{0}));
    EXPECT_CALL(api, CryptAcquireContextA(_, _, _, _, CRYPT_NEWKEYSET)).Times(0);
    EXPECT_CALL(api, CryptReleaseContext(_, _)).Times(0);
    EXPECT_EQ(ConstructionFailure(api),
              RaisedText("03 LastError: " + Dec(code) + " - " + SystemMessageText(code), code));
  }
}

TEST(VerifierConstruction, FailingQueriesGiveUnknownFields) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  // The three calls are the name, container and version queries. All must still be made after the
  // first one fails, because a failed query leaves a placeholder in its field and does not stop
  // construction.
  EXPECT_CALL(api, CryptGetProvParam(7, _, _, _, 0u)).Times(3).WillRepeatedly(FailWith(win32::kNteBadType, BOOL{0}));
  tCryptography v(&api, VerifierSettings{});
  EXPECT_THAT(v.fTrackingLog, ElementsAre("01 CryptAcquireContext true", "04 Going to get fProviderName, hProv = 7",
                                          "05 CryptGetProvParam fProviderName = Unknown",
                                          "06 CryptGetProvParam fContainerName = Unknown",
                                          "07 CryptGetProvParam fCryptVer = *.00"));
  EXPECT_EQ(v.fComment, "07 CryptGetProvParam fCryptVer = *.00");
}

TEST(VerifierConstruction, VersionIsSecondByteThenFirst) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  // The length is given explicitly because the data starts with a zero byte, which would otherwise
  // end the string at once. Bytes 00 02 become "2.0": the second byte goes before the dot, the
  // first after it.
  ON_CALL(api, CryptGetProvParam(_, PP_VERSION, _, _, _)).WillByDefault(ProvParamGives(std::string("\x00\x02", 2)));
  tCryptography v(&api, VerifierSettings{});
  EXPECT_EQ(v.fCryptVer, "2.0");
}

TEST(VerifierConstruction, QueriesGetTheWholeBufferAndAnUnterminatedNameStaysInside) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  // Once a method has an expectation, calls that match none of them fail the test. This broad one
  // lets the container and version queries through to their defaults, and it must come first
  // because later expectations are tried before earlier ones.
  EXPECT_CALL(api, CryptGetProvParam(_, _, _, _, _)).Times(::testing::AnyNumber());
  EXPECT_CALL(api, CryptGetProvParam(_, PP_NAME, _, _, _))
      .WillOnce([](HCRYPTPROV, DWORD, BYTE* data, DWORD* len, DWORD) {
        EXPECT_EQ(*len, 1024u);
        // Every byte is filled and no terminator is written, so the name has to be bounded by the
        // buffer size of 1024 and not by a search for a zero byte.
        std::fill(data, data + *len, BYTE{'x'});
        return BOOL{1};
      });
  tCryptography v(&api, VerifierSettings{});
  EXPECT_EQ(v.fProviderName, std::string(1024, 'x'));
}

TEST(VerifierConstruction, FailureAfterTheAcquireReleasesTheContext) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  // The name query has already succeeded and handle 7 is held when this one throws. The context
  // must be released even though the object never finishes construction, and the bad_alloc must
  // reach the caller unchanged.
  ON_CALL(api, CryptGetProvParam(_, PP_CONTAINER, _, _, _))
      .WillByDefault([](auto&&...) -> BOOL { throw std::bad_alloc(); });
  EXPECT_CALL(api, CryptReleaseContext(7, 0u)).Times(1);
  EXPECT_THROW(tCryptography(&api, VerifierSettings{}), std::bad_alloc);
}

// --- RaiseCryptoError ---------------------------------------------------------

struct RaiseCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters and digits.
  const char* name;
  std::string message;
  uint32_t code;
  // The expected fLastErrorText, which differs from the raised text unless the message brings its
  // own code. With a negative code the stored text carries the 89802010 prefix and the raised one
  // starts with "Cryptography error:"; with zero or a positive code the stored text is the bare
  // message and the raised one carries the prefix.
  std::string lastErrorText;
  std::string raised;
};

// GoogleTest finds this overload by argument type and prints the case name in place of a dump of
// the object's bytes.
void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.name; }

class RaiseCryptoErrorCases : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(RaiseCryptoErrorCases, RecordsAndRaises) {
  const RaiseCase& c = GetParam();
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  tCryptography v(&api, VerifierSettings{});
  // Set after construction, since API calls made while building the verifier could overwrite it.
  SetLastError(c.code);
  try {
    v.RaiseCryptoError(c.message);
  } catch (const CryptoError& e) {
    EXPECT_EQ(std::string(e.what()), c.raised);
  }
  EXPECT_EQ(v.fLastErrorText, c.lastErrorText);
}

const std::string kOwn = "89802016^Mismatched digital signature hash values.";

// The rows cover both sides of the sign boundary, with 0x7FFFFFFF as the largest code treated as
// positive. 0x8000ABCD has no system text, so its message ends in "System Error 8000ABCD", the
// code in upper-case hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    Messages, RaiseCryptoErrorCases,
    ::testing::Values(
        RaiseCase{.name = "OwnCodeWithNegativeCode", .message = kOwn, .code = win32::kCryptENotFound,
                  .lastErrorText = kOwn, .raised = kOwn},
        RaiseCase{.name = "OwnCodeWithZero", .message = kOwn, .code = 0, .lastErrorText = kOwn, .raised = kOwn},
        RaiseCase{.name = "OnlyTheFirstFourCount", .message = "8980", .code = win32::kNteFail, .lastErrorText = "8980",
                  .raised = "8980"},
        RaiseCase{.name = "NegativeCode", .message = "Open Store failed", .code = win32::kCryptENotFound,
                  .lastErrorText = "89802010^Contact TRAXO: Crypto error: Open Store failed (" +
                                   SystemMessageText(win32::kCryptENotFound) + ").",
                  .raised =
                      "Cryptography error: Open Store failed (" + SystemMessageText(win32::kCryptENotFound) + ")."},
        RaiseCase{.name = "NegativeCodeWithoutText", .message = "Open Store failed", .code = 0x8000ABCDu,
                  .lastErrorText = "89802010^Contact TRAXO: Crypto error: Open Store failed (System Error 8000ABCD).",
                  .raised = "Cryptography error: Open Store failed (System Error 8000ABCD)."},
        RaiseCase{.name = "ZeroCode", .message = "Open Store failed", .code = 0, .lastErrorText = "Open Store failed",
                  .raised = "89802010^Contact TRAXO: Crypto error: Open Store failed."},
        RaiseCase{.name = "PositiveCode", .message = "Open Store failed", .code = win32::kInvalidParameter,
                  .lastErrorText = "Open Store failed",
                  .raised = "89802010^Contact TRAXO: Crypto error: Open Store failed."},
        RaiseCase{.name = "LargestPositiveCode", .message = "Open Store failed", .code = 0x7FFFFFFFu,
                  .lastErrorText = "Open Store failed",
                  .raised = "89802010^Contact TRAXO: Crypto error: Open Store failed."}),
    [](const ::testing::TestParamInfo<RaiseCase>& info) { return std::string(info.param.name); });

TEST(RaiseCryptoErrorText, NegativeCodeHasAMessage) {
  // The cases above rely on the platform knowing this code.
  EXPECT_FALSE(SystemMessageText(win32::kCryptENotFound).empty());
  // The empty text is what sends the NegativeCodeWithoutText row to the hexadecimal fallback.
  EXPECT_TRUE(SystemMessageText(0x8000ABCDu).empty());
}

// --- Hashing --------------------------------------------------------------------

class VerifierHashing : public ::testing::Test {
 protected:
  // The defaults form a chain: context 7 yields hash 11, and the later calls are set up only for
  // 11. A call with another handle gets the mock's plain zero result, which reads as failure.
  VerifierHashing() {
    AllowWorkingProvider(api);
    ON_CALL(api, CryptCreateHash(7, CALG_SHA_256, 0, 0, _))
        .WillByDefault([](HCRYPTPROV, DWORD, HCRYPTKEY, DWORD, HCRYPTHASH* out) {
          *out = 11;
          return BOOL{1};
        });
    ON_CALL(api, CryptHashData(11, _, _, 0)).WillByDefault(Return(1));
    ON_CALL(api, CryptGetHashParam(11, HP_HASHVAL, _, _, 0))
        .WillByDefault([](HCRYPTHASH, DWORD, BYTE* data, DWORD* len, DWORD) {
          const DWORD need = 4;
          // Follows the CryptoAPI size protocol. A null buffer asks for the length, a short one
          // fails with the more-data code and reports the length needed, and a large enough one
          // receives the four bytes A0 to A3.
          if (data == nullptr) {
            *len = need;
            return BOOL{1};
          }
          if (*len < need) {
            *len = need;
            SetLastError(win32::kMoreData);
            return BOOL{0};
          }
          for (DWORD i = 0; i < need; ++i) data[i] = static_cast<BYTE>(0xA0 + i);
          *len = need;
          return BOOL{1};
        });
    ON_CALL(api, CryptDestroyHash(11)).WillByDefault(Return(1));
  }

  // Declared before the verifier so that it is destroyed after it; the verifier's destructor still
  // calls into this mock.
  NiceMock<MockCryptoApi> api;
  std::unique_ptr<tCryptography> v = nullptr;
  void Make() { v = std::make_unique<tCryptography>(&api, VerifierSettings{}); }
};

TEST_F(VerifierHashing, ReadsTheValueAndEnds) {
  Make();
  // The count covers the fixture's teardown too. HashEnd zeroes hHash, so the destructor finds
  // nothing left to destroy.
  EXPECT_CALL(api, CryptDestroyHash(11)).Times(1);
  v->HashStart();
  EXPECT_EQ(v->hHash, 11u);
  const std::string content = "abc";
  v->HashBuffer(reinterpret_cast<const BYTE*>(content.data()), 3);
  v->ReadHashValue();
  EXPECT_EQ(v->fHashValue, (std::vector<BYTE>{0xA0, 0xA1, 0xA2, 0xA3}));
  v->HashEnd();
  EXPECT_EQ(v->hHash, 0u);
}

TEST_F(VerifierHashing, StartKeepsAnOpenHashObject) {
  Make();
  EXPECT_CALL(api, CryptCreateHash(_, _, _, _, _)).Times(1);
  v->HashStart();
  // With hHash already set, the second call must keep the handle; creating another would lose
  // track of the first and leak it.
  v->HashStart();
  EXPECT_EQ(v->hHash, 11u);
}

TEST_F(VerifierHashing, ReadWithoutHashObjectDoesNothing) {
  Make();
  // A zero hHash means no hash is open, and the read then returns without an API call or an error.
  EXPECT_CALL(api, CryptGetHashParam(_, _, _, _, _)).Times(0);
  v->ReadHashValue();
  EXPECT_TRUE(v->fHashValue.empty());
}

TEST(VerifierHashingFailures, AppendTheirLineThenRaise) {
  struct Case {
    const char* name;
    uint32_t code;
    std::function<void(MockCryptoApi&)> breakIt;
    // Builds the expected log line from the verifier's state. It is called before the failing
    // step, so it embeds the fComment that construction left behind.
    std::function<std::string(const tCryptography&)> line;
  };
  const std::vector<Case> cases = {
      {.name = "create", .code = win32::kNteBadAlgId,
       .breakIt = [](MockCryptoApi& a) {
         EXPECT_CALL(a, CryptCreateHash(_, _, _, _, _)).WillOnce(FailWith(win32::kNteBadAlgId, BOOL{0}));
       },
       .line = [](const tCryptography& t) {
         return "Hashstart - " + t.fComment + "  Provider: Quelor Provider  Container: MY" +
                "  Unable to create hash object - " + SystemMessageText(win32::kNteBadAlgId);
       }},
      {.name = "hash", .code = win32::kNteBadHash,
       .breakIt = [](MockCryptoApi& a) {
         EXPECT_CALL(a, CryptHashData(_, _, _, _)).WillOnce(FailWith(win32::kNteBadHash, BOOL{0}));
       },
       .line = [](const tCryptography& t) { return "Unable to hash buff - " + t.fComment; }},
      {.name = "read", .code = win32::kNteBadHashState,
       .breakIt = [](MockCryptoApi& a) {
         // The size query passes a null buffer and is let through here. Only the second call,
         // which has a real buffer, meets the failing expectation below, so the case breaks the
         // read itself.
         EXPECT_CALL(a, CryptGetHashParam(_, _, _, _, _)).Times(::testing::AnyNumber());
         EXPECT_CALL(a, CryptGetHashParam(_, _, ::testing::NotNull(), _, _))
             .WillOnce(FailWith(win32::kNteBadHashState, BOOL{0}));
       },
       .line = [](const tCryptography& t) {
         return "CryptGetHashParam - " + t.fComment + "  " + Dec(win32::kNteBadHashState) + "  " +
                SystemMessageText(win32::kNteBadHashState);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<MockCryptoApi> a;
    AllowWorkingProvider(a);
    ON_CALL(a, CryptCreateHash(_, _, _, _, _)).WillByDefault([](HCRYPTPROV, DWORD, HCRYPTKEY, DWORD, HCRYPTHASH* out) {
      *out = 11;
      return BOOL{1};
    });
    ON_CALL(a, CryptHashData(_, _, _, _)).WillByDefault(Return(1));
    ON_CALL(a, CryptGetHashParam(_, _, _, _, _)).WillByDefault(Return(1));
    // Applied before the verifier is built, on top of working defaults, so exactly one step of the
    // hashing sequence fails.
    c.breakIt(a);
    tCryptography t(&a, VerifierSettings{});
    const size_t linesBefore = t.fTrackingLog.size();
    const std::string line = c.line(t);
    // The same three calls serve every case. The first one that fails throws and skips the rest,
    // so in the "create" case no data is hashed. The null buffer of length 0 is enough because the
    // mock never reads it.
    EXPECT_THROW(
        {
          t.HashStart();
          t.HashBuffer(nullptr, 0);
          t.ReadHashValue();
        },
        CryptoError);
    // Exactly one line may be added, which shows that the steps before the failing one log
    // nothing.
    ASSERT_EQ(t.fTrackingLog.size(), linesBefore + 1);
    EXPECT_EQ(t.fTrackingLog.back(), line);
    EXPECT_EQ(t.fLastErrorText, "89802010^Contact TRAXO: Crypto error: " + line + " (" +
                                    SystemMessageText(c.code) + ").");
  }
}

// --- Release ----------------------------------------------------------------------

CERT_CONTEXT fakeCert;
// An arbitrary non-null value that serves only as an identity for the mock to compare; it is never
// dereferenced.
HCERTSTORE const kFakeStore = reinterpret_cast<HCERTSTORE>(uintptr_t{0x5000});

TEST(VerifierRelease, ReleasesEverythingThenRaisesWhenTheContextFails) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  tCryptography v(&api, VerifierSettings{});
  // The fields are filled in directly, so Release can be tested with everything held at once
  // without running a real verification.
  v.hHash = 11;
  v.pSignerCert = &fakeCert;
  v.hMsgStore = kFakeStore;
  {
    // Fixes the order: hash, certificate, store, and the context last. The context's failure
    // therefore comes when the other resources are already gone, and raising at that point leaks
    // none of them.
    InSequence order;
    EXPECT_CALL(api, CryptDestroyHash(11)).Times(1);
    EXPECT_CALL(api, CertFreeCertificateContext(&fakeCert)).Times(1);
    EXPECT_CALL(api, CertCloseStore(kFakeStore, CERT_CLOSE_STORE_FORCE_FLAG)).Times(1);
    EXPECT_CALL(api, CryptReleaseContext(7, 0u)).WillOnce(FailWith(win32::kInvalidHandle, BOOL{0}));
  }
  try {
    v.Release();
    ADD_FAILURE() << "released";
  } catch (const CryptoError& e) {
    EXPECT_EQ(std::string(e.what()), RaisedText("Unable to release context", win32::kInvalidHandle));
  }
  EXPECT_EQ(v.fLastErrorText, "Unable to release context");
  EXPECT_EQ(v.hHash, 0u);
  EXPECT_EQ(v.pSignerCert, nullptr);
  EXPECT_EQ(v.hMsgStore, nullptr);
  // The handle is cleared although its release failed. Otherwise the destructor would try the same
  // handle again and exceed the single call allowed above.
  EXPECT_EQ(v.hProv, 0u);
  // The destructor that follows releases nothing twice (Times above).
}

TEST(VerifierRelease, DestructorReleasesQuietlyAndKeepsTheLastError) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  EXPECT_CALL(api, CryptDestroyHash(11)).Times(1);
  EXPECT_CALL(api, CertCloseStore(kFakeStore, CERT_CLOSE_STORE_FORCE_FLAG)).Times(1);
  // The same failure that makes Release raise must be swallowed here, because an exception leaving
  // a destructor would normally end the program.
  EXPECT_CALL(api, CryptReleaseContext(7, 0u)).WillOnce(FailWith(win32::kInvalidHandle, BOOL{0}));
  {
    tCryptography v(&api, VerifierSettings{});
    v.hHash = 11;
    v.hAdditionalStore = kFakeStore;
    // Set as the last step in the scope, so the destructor is the next thing to run. The failing
    // release inside it changes the last error, and the destructor has to put this value back for
    // the caller.
    SetLastError(win32::kCryptERevoked);
  }
  EXPECT_EQ(GetLastError(), win32::kCryptERevoked);
}

TEST(VerifierRelease, ReleaseThenDestroyReleasesTheContextOnce) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  // The single call covers both Release and the destructor at the end of the test. No hash was
  // started, so hHash is zero and no destroy call may be made.
  EXPECT_CALL(api, CryptReleaseContext(7, 0u)).Times(1);
  EXPECT_CALL(api, CryptDestroyHash(_)).Times(0);
  tCryptography v(&api, VerifierSettings{});
  v.Release();
}

// --- Signing date through the verifier -------------------------------------------

TEST(VerifierSigningDate, UsesItsSettingsAndLeavesZeroOnFailure) {
  NiceMock<MockCryptoApi> api;
  AllowWorkingProvider(api);
  // Day-first order and a different separator are chosen so that the result would differ or fail
  // if the verifier formatted with one setting and parsed with another.
  VerifierSettings dayFirst;
  dayFirst.short_date_format = "d/M/yyyy";
  dayFirst.date_separator = "-";
  tCryptography v(&api, dayFirst);
  v.fSigningDate = "3080315";
  v.ConvertSigningDate();
  // The same day as under the month-first default, at 00:00 as well.
  EXPECT_EQ(FileTimeToU64(v.fSigningTime), FileTimeToU64(ConvertSigningDateField("3080315", "M/d/yyyy", "/")));
  // Proves that the time is set before the failing conversion, so the zero checked at the end is a
  // real reset and not a leftover initial value.
  EXPECT_NE(FileTimeToU64(v.fSigningTime), 0u);
  // The last two digit pairs are swapped, 0315 to 1503, which puts 15 in the month's place. The
  // conversion must raise and must not keep the time of the earlier success.
  v.fSigningDate = "3081503";
  EXPECT_THROW(v.ConvertSigningDate(), CryptoError);
  EXPECT_EQ(FileTimeToU64(v.fSigningTime), 0u);
}

}  // namespace
}  // namespace quelor::verify
