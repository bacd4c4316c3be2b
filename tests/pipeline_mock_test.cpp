// The verification pipeline over a programmable CryptoApi: every outcome,
// every raise path and the release of every handle, step by step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/crypto/revocation_check.h"
#include "platform/os/last_error.h"
#include "support/verify_mock_crypto.h"
#include "verify/crypto_error.h"
#include "verify/cryptography.h"
#include "verify/signing_date.h"

namespace quelor::verify {
namespace {

using namespace platform;
using testing_support::AllowWorkingProvider;
using testing_support::FailWith;
using testing_support::MockCryptoApi;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Which handles are open: every open must be matched by exactly one close.
class Ledger {
 public:
  // Counts per address, so a handle opened twice needs two closes. The first use of an address
  // makes its entry at zero.
  void Open(const void* h) { ++open_[h]; }
  BOOL Close(const void* h) {
    // A close without a matching open is counted and answered with 0. The handle's own count stays
    // at zero rather than going negative, so a stray close cannot cancel out another handle's leak
    // in OpenCount.
    if (open_[h] <= 0) {
      ++bad_closes_;
      return 0;
    }
    --open_[h];
    return 1;
  }
  // Sums the open counts over all addresses. As no count goes below zero, a result of 0 means that
  // each handle on its own is balanced.
  int OpenCount() const {
    int n = 0;
    for (const auto& [h, count] : open_) n += count;
    return n;
  }
  int BadCloses() const { return bad_closes_; }

 private:
  // Keyed by address alone, whatever kind of handle it is, so two kinds of handle must never share
  // a value.
  std::map<const void*, int> open_;
  int bad_closes_ = 0;
};

// Turns a handle number into a ledger key or a pointer to compare with. The result is never
// dereferenced.
const void* Ptr(uintptr_t v) { return reinterpret_cast<const void*>(v); }

// Copies bytes into a caller's buffer the way the platform's sized calls do.
BOOL GiveBytes(const void* bytes, DWORD count, void* data, DWORD* len) {
  // The size query: with no buffer only the length is given. For the 32-byte digest the first call
  // sets *len to 32, and the second, with a buffer of that size, copies the bytes.
  if (data == nullptr) {
    *len = count;
    return 1;
  }
  // A buffer that is too small gets no bytes, only the length it should have had. The last error
  // is set because callers tell this failure from others by its code.
  if (*len < count) {
    *len = count;
    SetLastError(win32::kMoreData);
    return 0;
  }
  // An empty vector may give a null data(), and memcpy must not be handed a null pointer even for
  // zero bytes.
  if (count > 0) std::memcpy(data, bytes, count);
  *len = count;
  return 1;
}

// Both hash failures, HashObjectNotCreated and ContentNotHashed, expect this text inside their
// result, so a change in its wording shows up in those two cases.
const std::string kComment = "07 CryptGetProvParam fCryptVer = 1.2";

// A mock platform on which a verification passes every step; a test breaks
// the one step it is about.
class PipelineWorld : public ::testing::Test {
 public:
  // The values must differ from each other and from zero: the ledger tells handles apart by value
  // only, and a null handle means failure to the verifier.
  static constexpr uintptr_t kHash = 11, kMsg = 0x100, kMsgStore = 0x200, kMemoryStore = 0x300, kEngine = 0x500;

  // Sets up the passing run in layers: the data, the default answer of each platform call, the
  // catch-all expectations, then the verifier and its input. A test body runs after this, so
  // whatever it sets with ON_CALL or EXPECT_CALL takes precedence.
  PipelineWorld() {
    // The digest is just the bytes 1 to 32. Nothing is really hashed; the content check passes
    // because the signed content is a copy of the same bytes.
    for (int i = 0; i < 32; ++i) digest.push_back(static_cast<BYTE>(i + 1));
    signedContent = digest;
    // Both records point to the fixture's own serial array instead of holding a copy, so the array
    // has to outlive every use of them.
    signerRecord.SerialNumber = {1, serial};
    signerCertInfo.SerialNumber = {1, serial};
    signerCert.pCertInfo = &signerCertInfo;

    // Comes before the defaults below because gMock tries the newest matching ON_CALL first;
    // called later, it could hide them.
    AllowWorkingProvider(api);
    // Opening is booked inside the succeeding action. A test that replaces it with a failing one
    // books nothing, so destroying a hash that was never created shows up as a bad close.
    ON_CALL(api, CryptCreateHash(_, _, _, _, _)).WillByDefault([this](HCRYPTPROV, DWORD, HCRYPTKEY, DWORD, HCRYPTHASH* h) {
      *h = kHash;
      ledger.Open(Ptr(kHash));
      return BOOL{1};
    });
    // Passes on the ledger's answer, so a second destroy of the same hash also looks like a failed
    // call to the verifier.
    ON_CALL(api, CryptDestroyHash(_)).WillByDefault([this](HCRYPTHASH h) { return ledger.Close(Ptr(h)); });
    ON_CALL(api, CryptHashData(_, _, _, _)).WillByDefault(Return(1));
    // Serves the size query and the read alike; GiveBytes tells them apart by the null buffer.
    ON_CALL(api, CryptGetHashParam(_, HP_HASHVAL, _, _, _))
        .WillByDefault([this](HCRYPTHASH, DWORD, BYTE* data, DWORD* len, DWORD) {
          return GiveBytes(digest.data(), static_cast<DWORD>(digest.size()), data, len);
        });
    // The generic lambda takes whatever arguments come, as the handle does not depend on them.
    // PassesItsArgumentsToThePlatform checks the arguments.
    ON_CALL(api, CryptMsgOpenToDecode(_, _, _, _, _, _)).WillByDefault([this](auto&&...) {
      ledger.Open(Ptr(kMsg));
      return reinterpret_cast<HCRYPTMSG>(kMsg);
    });
    ON_CALL(api, CryptMsgClose(_)).WillByDefault([this](HCRYPTMSG m) { return ledger.Close(m); });
    ON_CALL(api, CryptMsgUpdate(_, _, _, _)).WillByDefault(Return(1));
    // Reads signedContent at the time of the call, so an arrangement that changes the vector after
    // construction decides what the message appears to hold.
    ON_CALL(api, CryptMsgGetParam(_, CMSG_CONTENT_PARAM, _, _, _))
        .WillByDefault([this](HCRYPTMSG, DWORD, DWORD, void* data, DWORD* len) {
          return GiveBytes(signedContent.data(), static_cast<DWORD>(signedContent.size()), data, len);
        });
    // Shares its method with the default above and is told apart by the parameter type, so a test
    // can break one query and leave the other working.
    ON_CALL(api, CryptMsgGetParam(_, CMSG_SIGNER_CERT_INFO_PARAM, _, _, _))
        .WillByDefault([this](HCRYPTMSG, DWORD, DWORD, void* data, DWORD* len) {
          // Copies the structure's bytes only. The serial pointer inside the copy still leads to
          // the fixture's array.
          return GiveBytes(&signerRecord, sizeof signerRecord, data, len);
        });
    // The message store and the memory store get separate handles by provider type, so a leak of
    // either one is seen.
    ON_CALL(api, CertOpenStore(CERT_STORE_PROV_MSG, _, _, _, _)).WillByDefault([this](auto&&...) {
      ledger.Open(Ptr(kMsgStore));
      return reinterpret_cast<HCERTSTORE>(kMsgStore);
    });
    ON_CALL(api, CertOpenStore(CERT_STORE_PROV_MEMORY, _, _, _, _)).WillByDefault([this](auto&&...) {
      ledger.Open(Ptr(kMemoryStore));
      return reinterpret_cast<HCERTSTORE>(kMemoryStore);
    });
    ON_CALL(api, CertCloseStore(_, _)).WillByDefault([this](HCERTSTORE s, DWORD) { return ledger.Close(s); });
    // The handle is the address of a real structure, because the verifier reads pCertInfo through
    // it.
    ON_CALL(api, CertGetSubjectCertificateFromStore(_, _, _)).WillByDefault([this](auto&&...) {
      ledger.Open(&signerCert);
      return &signerCert;
    });
    ON_CALL(api, CertFreeCertificateContext(_)).WillByDefault([this](PCCERT_CONTEXT c) { return ledger.Close(c); });
    ON_CALL(api, CryptMsgControl(_, _, _, _)).WillByDefault(Return(1));
    // The result is 0 within the validity period, -1 before it and 1 after it.
    ON_CALL(api, CertVerifyTimeValidity(_, _)).WillByDefault(Return(0));
    ON_CALL(api, CertVerifyRevocation(_, _, _, _, _, _, _)).WillByDefault(Return(1));
    ON_CALL(api, CertCreateCertificateChainEngine(_, _))
        .WillByDefault([this](const CERT_CHAIN_ENGINE_CONFIG*, HCERTCHAINENGINE* e) {
          *e = reinterpret_cast<HCERTCHAINENGINE>(kEngine);
          ledger.Open(*e);
          return BOOL{1};
        });
    // This call returns nothing, so the verifier cannot notice a wrong release here; the ledger's
    // bad close count still does.
    ON_CALL(api, CertFreeCertificateChainEngine(_)).WillByDefault([this](HCERTCHAINENGINE e) { ledger.Close(e); });
    // Hands out the address of the fixture's chain, so a test picks the chain's outcome by writing
    // to chain.TrustStatus, even between two runs.
    ON_CALL(api, CertGetCertificateChain(_, _, _, _, _, _, _, _))
        .WillByDefault([this](HCERTCHAINENGINE, PCCERT_CONTEXT, const FILETIME*, HCERTSTORE, const CERT_CHAIN_PARA*,
                              DWORD, void*, PCCERT_CHAIN_CONTEXT* out) {
          *out = &chain;
          ledger.Open(&chain);
          return BOOL{1};
        });
    ON_CALL(api, CertFreeCertificateChain(_)).WillByDefault([this](PCCERT_CHAIN_CONTEXT c) { ledger.Close(c); });
    // Any call is allowed; a test's own expectations refine these.
    using ::testing::AnyNumber;
    // Once a test expects a call with particular arguments, gMock fails any call to that method
    // that no expectation matches. These older catch-alls take such calls, for instance a memory
    // store opened while a test expects only the message store. gMock tries the newest expectation
    // first, and one that is used up fails instead of falling back to these, which is what makes a
    // later Times(0) work.
    EXPECT_CALL(api, CryptCreateHash(_, _, _, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CryptHashData(_, _, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CryptMsgOpenToDecode(_, _, _, _, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CryptMsgUpdate(_, _, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CryptMsgGetParam(_, _, _, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CertOpenStore(_, _, _, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CertGetSubjectCertificateFromStore(_, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CryptMsgControl(_, _, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CertVerifyTimeValidity(_, _)).Times(AnyNumber());
    EXPECT_CALL(api, CertVerifyRevocation(_, _, _, _, _, _, _)).Times(AnyNumber());
    EXPECT_CALL(api, CertCreateCertificateChainEngine(_, _)).Times(AnyNumber());
    EXPECT_CALL(api, CertGetCertificateChain(_, _, _, _, _, _, _, _)).Times(AnyNumber());
    // The error status stays zero from the member's initializer, which is a chain without faults.
    chain.cbSize = sizeof chain;
    chain.cChain = 1;

    VerifierSettings settings;
    // The path keeps a revocation store that happens to be on the machine from influencing a run.
    settings.revocation_store = "/nonexistent/quelor-pipeline-test/crlstore.sto";
    // The verifier is given the mock's address, so the mock has to live longer than it.
    v = std::make_unique<tCryptography>(&api, settings);
    // The three fields are the input of the passing run. The signature is Base64 for the three
    // bytes ABC, which the mocked decoder accepts without looking at them.
    v->fContent = "content";
    v->fSignature = "QUJD";
    v->fSigningDate = "3080315";
  }

  // Every handle is released once the verifier is gone, none twice.
  void ExpectAllReleased() {
    // These four must already be null when VerifySignature has ended, before the destructor gets a
    // chance to clean up. The hash is not among them, because a failure may leave it open until
    // the verifier goes.
    EXPECT_EQ(v->hMsg, nullptr);
    EXPECT_EQ(v->hMsgStore, nullptr);
    EXPECT_EQ(v->pSignerCert, nullptr);
    EXPECT_EQ(v->hAdditionalStore, nullptr);
    // Destroys the verifier so that its last releases reach the ledger before it is read. v is
    // null from here on, so this has to be the last step of a test.
    v.reset();
    EXPECT_EQ(ledger.OpenCount(), 0);
    // Catches what the open count cannot: a handle released twice, or one released that was never
    // opened.
    EXPECT_EQ(ledger.BadCloses(), 0);
  }

  // NiceMock keeps calls without an expectation, such as the many closes, from printing warnings.
  NiceMock<MockCryptoApi> api;
  Ledger ledger;
  // Equal by default. Changing signedContent alone gives a mismatch; digest is what the mocked
  // hash returns for any content.
  std::vector<BYTE> digest, signedContent;
  BYTE serial[1] = {0x42};
  CERT_INFO signerRecord{}, signerCertInfo{};
  CERT_CONTEXT signerCert{};
  CERT_CHAIN_CONTEXT chain{};
  // Declared last and so destroyed first: its destructor may still close handles, and the mock and
  // the ledger must be alive to take those calls.
  std::unique_ptr<tCryptography> v;
};

// One row of the table: how to change the passing world, and what the run must then return and
// log.
struct OutcomeCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters and
  // digits.
  const char* name;
  // Runs after the constructor's defaults and before the verification, so its actions and
  // expectations win over them.
  std::function<void(PipelineWorld&)> arrange;
  bool pass;
  std::string resultText;
  std::string lastLine;  // empty: the run adds no line at all
};

std::string Text(uint32_t code) { return SystemMessageText(code); }
// The log line for failures with a negative platform code and for fixed results such as a
// mismatched hash.
std::string Own(const std::string& t) { return "Caught Own Exception " + t; }
// The log line for failures whose code, read as a signed number, is zero or positive, and for
// exceptions of other kinds.
std::string Other(const std::string& t) { return "Caught Exception - " + t; }
// Carries the system's text for the code in brackets. It fits only codes with the top bit set:
// kNteNoMemory gets this form, while kInvalidParameter leaves the plain message without a code.
std::string Coded(const std::string& message, uint32_t code) {
  return "89802010^Contact TRAXO: Crypto error: " + message + " (" + Text(code) + ").";
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the bytes of the structure.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Every case gets a newly built world, so what one arrangement breaks does not reach the next.
class PipelineOutcome : public PipelineWorld, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PipelineOutcome, VerdictResultTextAndLastLine) {
  const OutcomeCase& c = GetParam();
  // Has to come before the run, since gMock requires expectations to be set before the calls they
  // are about.
  c.arrange(*this);
  EXPECT_EQ(v->VerifySignature(), c.pass);
  EXPECT_EQ(v->fResultText, c.resultText);
  if (c.lastLine.empty()) {
    EXPECT_TRUE(v->fTrackingLog.empty());
  } else {
    // Stops the test here on an empty log, as back() on an empty vector is undefined.
    ASSERT_FALSE(v->fTrackingLog.empty());
    EXPECT_EQ(v->fTrackingLog.back(), c.lastLine);
  }
  ExpectAllReleased();
}

// Arrangements, by the call they break.
template <typename F>
std::function<void(PipelineWorld&)> On(F f) {
  // Keeps a copy of the callable. The table is built before any test runs, so the codes and flags
  // an arrangement captured must last until its case is reached.
  return [f](PipelineWorld& w) { f(w.api, w); };
}

// Breaks one half of the two-step read. Without a buffer the size query fails at once; with one,
// the size query still answers 32 and only the read that follows fails.
auto ContentGetParamFails(bool withBuffer, uint32_t code) {
  return On([withBuffer, code](MockCryptoApi& a, PipelineWorld&) {
    if (withBuffer) {
      ON_CALL(a, CryptMsgGetParam(_, CMSG_CONTENT_PARAM, _, ::testing::NotNull(), _))
          .WillByDefault(FailWith(code, BOOL{0}));
    } else {
      ON_CALL(a, CryptMsgGetParam(_, CMSG_CONTENT_PARAM, _, ::testing::IsNull(), _))
          .WillByDefault(FailWith(code, BOOL{0}));
    }
  });
}

// Does the same for the signer's record. The two steps raise different texts, #1 for the size and
// #2 for the read, so each needs its own case.
auto SignerInfoFails(bool withBuffer, uint32_t code) {
  return On([withBuffer, code](MockCryptoApi& a, PipelineWorld&) {
    if (withBuffer) {
      ON_CALL(a, CryptMsgGetParam(_, CMSG_SIGNER_CERT_INFO_PARAM, _, ::testing::NotNull(), _))
          .WillByDefault(FailWith(code, BOOL{0}));
    } else {
      ON_CALL(a, CryptMsgGetParam(_, CMSG_SIGNER_CERT_INFO_PARAM, _, ::testing::IsNull(), _))
          .WillByDefault(FailWith(code, BOOL{0}));
    }
  });
}

auto Validity(LONG r) {
  return On([r](MockCryptoApi& a, PipelineWorld&) { ON_CALL(a, CertVerifyTimeValidity(_, _)).WillByDefault(Return(r)); });
}

// The date is still checked after a bad signature, and it can change the result: -1 replaces the
// signature text with the effective date text, while 0 and 1 keep the signature text and differ
// only in the last log line.
auto SignatureFails(LONG validity) {
  return On([validity](MockCryptoApi& a, PipelineWorld&) {
    ON_CALL(a, CryptMsgControl(_, _, _, _)).WillByDefault(FailWith(win32::kNteBadSignature, BOOL{0}));
    ON_CALL(a, CertVerifyTimeValidity(_, _)).WillByDefault(Return(validity));
    // Neither revocation nor the chain may be looked at once the signature has failed. Being newer
    // than the constructor's catch-alls, these two make any such call fail the test.
    EXPECT_CALL(a, CertVerifyRevocation(_, _, _, _, _, _, _)).Times(0);
    EXPECT_CALL(a, CertCreateCertificateChainEngine(_, _)).Times(0);
  });
}

// Gives the code both in the status structure and as the last error, so the two cannot disagree
// about why the check failed.
void FailRevocation(MockCryptoApi& a, uint32_t code) {
  ON_CALL(a, CertVerifyRevocation(_, _, _, _, _, _, _))
      .WillByDefault([code](DWORD, DWORD, DWORD, void**, DWORD, void*, CERT_REVOCATION_STATUS* status) {
        status->dwError = code;
        SetLastError(code);
        return BOOL{0};
      });
}

// For codes that settle the result by themselves: a revoked certificate, or a source that is
// offline or absent. The chain check must not follow, unlike in IssuerDoesNotChain.
auto RevocationFails(uint32_t code) {
  return On([code](MockCryptoApi& a, PipelineWorld&) {
    FailRevocation(a, code);
    EXPECT_CALL(a, CertCreateCertificateChainEngine(_, _)).Times(0);
  });
}

// A revocation check that asked nothing, the issuer not chaining for the
// given reason (with the code the OpenSSL platform gives it), and a chain of
// the given error status, which is built all the same.
auto IssuerDoesNotChain(revocation::IssuerFailure why, DWORD chainStatus) {
  return On([why, chainStatus](MockCryptoApi& a, PipelineWorld& w) {
    // Takes the code from the platform's own mapping, so the table follows that mapping if it
    // changes.
    FailRevocation(a, ossl::IssuerErrorCode(why));
    w.chain.TrustStatus.dwErrorStatus = chainStatus;
    // The chain check must run exactly once despite the failed revocation check, because it can
    // give the more precise reason.
    EXPECT_CALL(a, CertCreateCertificateChainEngine(_, _)).Times(1);
  });
}

const std::string kSigFailed = "89802018^Digital signature verification failed: " + Text(win32::kNteBadSignature);
const std::string kBefore = "89802019^Before the certificate effective date.";
// The apostrophe is the single byte 0x92, as in Windows-1252, not UTF-8. The escape ends there
// only because t is not a hexadecimal digit; a letter from a to f would be read as part of it.
const std::string kNetwork = "Network can\x92t validate certificate: Try in 5 min";
const std::string kUntrusted = "The certificate or certificate chain is based on an untrusted root.";
const std::string kPartial = "The certificate chain is not complete.";
const std::string kTimeValid =
    "This certificate or one of the certificates in the certificate chain is not time-valid.";
const std::string kUsage = "The certificate or certificate chain is not valid in its proposed usage.";
// Combined with the fault bits below, as a chain whose revocation check asked nothing also reports
// this. On its own it does not fail the chain check.
constexpr DWORD kUnknownStatus = CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
using revocation::IssuerFailure;

// The rows follow the pipeline: hash, message, signed content, signer record, store and
// certificate, signature, date, revocation, chain. Each row breaks one step and leaves the earlier
// ones working, so its texts show where the run stopped.
INSTANTIATE_TEST_SUITE_P(
    Steps, PipelineOutcome,
    ::testing::Values(
        OutcomeCase{.name = "EverythingPasses", .arrange = On([](MockCryptoApi&, PipelineWorld&) {}), .pass = true,
                    .resultText = "Verify signature succeeded", .lastLine = "Passed Certificate Chain Check"},
        OutcomeCase{.name = "HashObjectNotCreated",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // Leaves the output handle unwritten and the ledger without an entry, so
                      // there is no hash for the verifier to destroy.
                      ON_CALL(a, CryptCreateHash(_, _, _, _, _)).WillByDefault(FailWith(win32::kNteBadAlgId, BOOL{0}));
                    }),
                    .pass = false,
                    .resultText = Coded("Hashstart - " + kComment + "  Provider: Quelor Provider  Container: MY  "
                                        "Unable to create hash object - " + Text(win32::kNteBadAlgId),
                                        win32::kNteBadAlgId),
                    .lastLine = Own(Coded("Hashstart - " + kComment + "  Provider: Quelor Provider  Container: MY  "
                                          "Unable to create hash object - " + Text(win32::kNteBadAlgId),
                                          win32::kNteBadAlgId))},
        OutcomeCase{.name = "ContentNotHashed",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // The code is not negative, so the result has no system text. The hash is
                      // already open here, and ExpectAllReleased checks that it goes with the
                      // verifier.
                      ON_CALL(a, CryptHashData(_, _, _, _)).WillByDefault(FailWith(win32::kInvalidParameter, BOOL{0}));
                    }),
                    .pass = false, .resultText = "89802010^Contact TRAXO: Unable to hash buff - " + kComment,
                    .lastLine = Other("89802010^Contact TRAXO: Unable to hash buff - " + kComment)},
        OutcomeCase{.name = "MessageNotOpened",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // The one row that adds no log line at all: the result stays the bare number
                      // and no message handle exists to close.
                      ON_CALL(a, CryptMsgOpenToDecode(_, _, _, _, _, _))
                          .WillByDefault(FailWith(win32::kNteNoMemory, HCRYPTMSG{nullptr}));
                    }),
                    .pass = false, .resultText = "89802010", .lastLine = ""},
        OutcomeCase{.name = "NotASignedMessage",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // The code does not appear in the result; bytes that cannot be decoded get a
                      // fixed text. The message was opened before this and must still be closed.
                      ON_CALL(a, CryptMsgUpdate(_, _, _, _)).WillByDefault(FailWith(win32::kCryptEAsn1BadTag, BOOL{0}));
                    }),
                    .pass = false, .resultText = "89802015^Digital signature corrupted.",
                    .lastLine = Own("89802015^Digital signature corrupted.")},
        OutcomeCase{.name = "ContentSizeNegativeCode",
                    .arrange = ContentGetParamFails(false, win32::kCryptEInvalidMsgType), .pass = false,
                    .resultText = Coded("Decode CMSG_CONTENT_PARAM failed", win32::kCryptEInvalidMsgType),
                    .lastLine = Own(Coded("Decode CMSG_CONTENT_PARAM failed", win32::kCryptEInvalidMsgType))},
        OutcomeCase{.name = "ContentReadNonNegativeCode", .arrange = ContentGetParamFails(true, win32::kMoreData),
                    .pass = false, .resultText = "89802010^Contact TRAXO: Decode CMSG_CONTENT_PARAM failed",
                    .lastLine = Other("89802010^Contact TRAXO: Decode CMSG_CONTENT_PARAM failed")},
        OutcomeCase{.name = "ContentDiffers",
                    .arrange = On([](MockCryptoApi&, PipelineWorld& w) { w.signedContent[31] ^= 1; }), .pass = false,
                    .resultText = "89802016^Mismatched digital signature hash values.",
                    .lastLine = Own("89802016^Mismatched digital signature hash values.")},
        OutcomeCase{.name = "ContentEmpty",
                    .arrange = On([](MockCryptoApi&, PipelineWorld& w) { w.signedContent.clear(); }), .pass = false,
                    .resultText = "89802016^Mismatched digital signature hash values.",
                    .lastLine = Own("89802016^Mismatched digital signature hash values.")},
        OutcomeCase{.name = "ContentIsAPrefix",
                    .arrange = On([](MockCryptoApi&, PipelineWorld& w) { w.signedContent.pop_back(); }), .pass = false,
                    .resultText = "89802016^Mismatched digital signature hash values.",
                    .lastLine = Own("89802016^Mismatched digital signature hash values.")},
        OutcomeCase{.name = "SignerInfoSize", .arrange = SignerInfoFails(false, win32::kCryptEInvalidIndex),
                    .pass = false, .resultText = Coded("Verify SIGNER_CERT #1 failed", win32::kCryptEInvalidIndex),
                    .lastLine = Own(Coded("Verify SIGNER_CERT #1 failed", win32::kCryptEInvalidIndex))},
        OutcomeCase{.name = "SignerInfoRead", .arrange = SignerInfoFails(true, 0), .pass = false,
                    .resultText = "89802010^Contact TRAXO: Verify SIGNER_CERT #2 failed",
                    .lastLine = Other("89802010^Contact TRAXO: Verify SIGNER_CERT #2 failed")},
        OutcomeCase{.name = "StoreNotOpened",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // Matches only the message store, so a memory store can still be opened.
                      ON_CALL(a, CertOpenStore(CERT_STORE_PROV_MSG, _, _, _, _))
                          .WillByDefault(FailWith(win32::kCryptEBadMsg, HCERTSTORE{nullptr}));
                    }),
                    .pass = false, .resultText = Coded("Open Store failed", win32::kCryptEBadMsg),
                    .lastLine = Own(Coded("Open Store failed", win32::kCryptEBadMsg))},
        OutcomeCase{.name = "SignerCertNotFound",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // By now the message and its store are open. Both must be closed, and the
                      // null certificate must not be freed.
                      ON_CALL(a, CertGetSubjectCertificateFromStore(_, _, _))
                          .WillByDefault(FailWith(win32::kCryptENotFound, PCCERT_CONTEXT{nullptr}));
                    }),
                    .pass = false, .resultText = Coded("GetSubjectCert failed", win32::kCryptENotFound),
                    .lastLine = Own(Coded("GetSubjectCert failed", win32::kCryptENotFound))},
        OutcomeCase{.name = "FailureOfAnotherKind",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // An exception that is no crypto error must not leave VerifySignature. Its
                      // own text is dropped, so nothing follows the colon. The return type is
                      // spelled out because a body that only throws would be deduced as void.
                      ON_CALL(a, CertOpenStore(CERT_STORE_PROV_MSG, _, _, _, _))
                          .WillByDefault([](auto&&...) -> HCERTSTORE { throw std::bad_alloc(); });
                    }),
                    .pass = false, .resultText = "89802010^Contact TRAXO: ",
                    .lastLine = Other("89802010^Contact TRAXO: ")},
        OutcomeCase{.name = "SignatureFailsTimeValid", .arrange = SignatureFails(0), .pass = false,
                    .resultText = kSigFailed, .lastLine = "Valid Certificate Date"},
        OutcomeCase{.name = "SignatureFailsAfterValidity", .arrange = SignatureFails(1), .pass = false,
                    .resultText = kSigFailed,
                    .lastLine = "Bad Certificate Date Error - but ignoring since it was already prescribed"},
        OutcomeCase{.name = "SignatureFailsBeforeValidity", .arrange = SignatureFails(-1), .pass = false,
                    .resultText = kBefore, .lastLine = "Bad Certificate Date Error - " + kBefore},
        OutcomeCase{.name = "BeforeValidity",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // The signature is good here, yet the result is the same as in
                      // SignatureFailsBeforeValidity: a date before the validity period outweighs
                      // both.
                      ON_CALL(a, CertVerifyTimeValidity(_, _)).WillByDefault(Return(-1));
                      // A certificate that is not yet valid ends the run before its revocation is
                      // asked about.
                      EXPECT_CALL(a, CertVerifyRevocation(_, _, _, _, _, _, _)).Times(0);
                    }),
                    .pass = false, .resultText = kBefore, .lastLine = "Bad Certificate Date Error - " + kBefore},
        OutcomeCase{.name = "ExpiredBeforeSigningStillPasses", .arrange = Validity(1), .pass = true,
                    .resultText = "Verify signature succeeded", .lastLine = "Passed Certificate Chain Check"},
        OutcomeCase{.name = "RevokedCrypt", .arrange = RevocationFails(win32::kCryptERevoked), .pass = false,
                    .resultText = "89802017^Certificate Revoked", .lastLine = "89802017^Certificate Revoked"},
        OutcomeCase{.name = "RevokedCert", .arrange = RevocationFails(win32::kCertERevoked), .pass = false,
                    .resultText = "89802017^Certificate Revoked", .lastLine = "89802017^Certificate Revoked"},
        OutcomeCase{.name = "RevocationOffline", .arrange = RevocationFails(win32::kCryptERevocationOffline),
                    .pass = false, .resultText = kNetwork, .lastLine = "  Returned: " + kNetwork},
        OutcomeCase{.name = "RevocationNoSource", .arrange = RevocationFails(win32::kCryptENoRevocationCheck),
                    .pass = false, .resultText = kNetwork, .lastLine = "  Returned: " + kNetwork},
        // The revocation check asked nothing, as the issuer does not chain;
        // the chain check says why, or, passing, leaves the revocation
        // failure's text.
        OutcomeCase{.name = "IssuerUntrustedRootChainFails",
                    .arrange = IssuerDoesNotChain(IssuerFailure::kUntrustedRoot, 0x20 | kUnknownStatus),
                    .pass = false, .resultText = "Certificate Chain Error: " + kUntrusted,
                    .lastLine = "Certificate Chain Error: " + kUntrusted},
        OutcomeCase{.name = "IssuerPathBrokenChainFails",
                    .arrange = IssuerDoesNotChain(IssuerFailure::kChainBroken, 0x10000 | kUnknownStatus),
                    .pass = false, .resultText = "Certificate Chain Error: " + kPartial,
                    .lastLine = "Certificate Chain Error: " + kPartial},
        OutcomeCase{.name = "IssuerNotYetValidChainFails",
                    .arrange = IssuerDoesNotChain(IssuerFailure::kNotYetValid, 0x1 | kUnknownStatus),
                    .pass = false, .resultText = "Certificate Chain Error: " + kTimeValid,
                    .lastLine = "Certificate Chain Error: " + kTimeValid},
        OutcomeCase{.name = "IssuerNoCaChainFails",
                    .arrange = IssuerDoesNotChain(IssuerFailure::kNotCa, 0x10 | kUnknownStatus), .pass = false,
                    .resultText = "Certificate Chain Error: " + kUsage,
                    .lastLine = "Certificate Chain Error: " + kUsage},
        OutcomeCase{.name = "IssuerNotYetValidChainPasses",
                    .arrange = IssuerDoesNotChain(IssuerFailure::kNotYetValid, kUnknownStatus), .pass = false,
                    .resultText = kNetwork, .lastLine = "Passed Certificate Chain Check"},
        OutcomeCase{.name = "ChainUntrusted",
                    .arrange = On([](MockCryptoApi&, PipelineWorld& w) { w.chain.TrustStatus.dwErrorStatus = 0x20; }),
                    .pass = false, .resultText = "Certificate Chain Error: " + kUntrusted,
                    .lastLine = "Certificate Chain Error: " + kUntrusted},
        OutcomeCase{.name = "ChainEngineNotCreated",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // No engine is handed out, so freeing one would count as a bad close.
                      ON_CALL(a, CertCreateCertificateChainEngine(_, _))
                          .WillByDefault(FailWith(win32::kNteNoMemory, BOOL{0}));
                    }),
                    .pass = false, .resultText = Coded("The engine Create Failed", win32::kNteNoMemory),
                    .lastLine = Own(Coded("The engine Create Failed", win32::kNteNoMemory))},
        OutcomeCase{.name = "ChainNotBuiltNonNegativeCode",
                    .arrange = On([](MockCryptoApi& a, PipelineWorld&) {
                      // The engine exists when this fails, so the raise must still lead to its
                      // release although there is no chain to free.
                      ON_CALL(a, CertGetCertificateChain(_, _, _, _, _, _, _, _))
                          .WillByDefault(FailWith(win32::kInvalidParameter, BOOL{0}));
                    }),
                    .pass = false, .resultText = "89802010^Contact TRAXO: The chain could not be created.",
                    .lastLine = Other("89802010^Contact TRAXO: The chain could not be created.")}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST_F(PipelineWorld, PassesItsArgumentsToThePlatform) {
  v->fContent = "abc";
  // The line break inside the Base64 has to be skipped: QUJD gives ABC and RA== gives D, the four
  // bytes expected in CryptMsgUpdate below.
  v->fSignature = "QUJD\r\nRA==";
  EXPECT_CALL(api, CryptHashData(kHash, _, 3u, 0u)).WillOnce([](HCRYPTHASH, const BYTE* data, DWORD, DWORD) {
    EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
    return BOOL{1};
  });
  // An expectation without an action still runs the constructor's default, so the handle is opened
  // in the ledger as usual; without Times it must be met exactly once.
  EXPECT_CALL(api, CryptMsgOpenToDecode(0x10001u, 0u, 0u, 0u, nullptr, nullptr));
  EXPECT_CALL(api, CryptMsgUpdate(reinterpret_cast<HCRYPTMSG>(kMsg), _, 4u, 1))
      .WillOnce([](HCRYPTMSG, const BYTE* data, DWORD, BOOL) {
        EXPECT_EQ(std::memcmp(data, "ABCD", 4), 0);
        return BOOL{1};
      });
  // The store has to be opened on the message handle itself, which is passed as the last argument.
  EXPECT_CALL(api, CertOpenStore(CERT_STORE_PROV_MSG, 0x10001u, 0u, 0u, Ptr(kMsg)));
  EXPECT_CALL(api, CertGetSubjectCertificateFromStore(reinterpret_cast<HCERTSTORE>(kMsgStore), 0x10001u, _))
      .WillOnce([this](HCERTSTORE, DWORD, const CERT_INFO* id) {
        EXPECT_EQ(id->SerialNumber.cbData, 1u);
        EXPECT_EQ(id->SerialNumber.pbData[0], 0x42);
        // This action replaces the default, so it has to book the certificate itself; otherwise
        // the verifier's release would count as a bad close.
        ledger.Open(&signerCert);
        return &signerCert;
      });
  // The signature is checked against the record of the certificate found in the store, not against
  // the signer record read from the message.
  EXPECT_CALL(api, CryptMsgControl(reinterpret_cast<HCRYPTMSG>(kMsg), 0u, CMSG_CTRL_VERIFY_SIGNATURE, &signerCertInfo));
  // Computed with the same conversion the verifier relies on, so this test checks that the time is
  // handed over, not that the conversion is right.
  const uint64_t march15 = FileTimeToU64(ConvertSigningDateField("3080315", "M/d/yyyy", "/"));
  EXPECT_CALL(api, CertVerifyTimeValidity(_, &signerCertInfo)).WillOnce([march15](const FILETIME* t, const CERT_INFO*) {
    // The null test comes first because EXPECT_TRUE does not stop the action, and a null time must
    // not be dereferenced.
    EXPECT_TRUE(t != nullptr && FileTimeToU64(*t) == march15);
    return LONG{0};
  });
  EXPECT_CALL(api, CertVerifyRevocation(0x10001u, CERT_CONTEXT_REVOCATION_TYPE, 1u, _, _, _, _))
      .WillOnce([this](DWORD, DWORD, DWORD, void** contexts, DWORD, void*, CERT_REVOCATION_STATUS*) {
        EXPECT_EQ(contexts[0], &signerCert);
        return BOOL{1};
      });
  EXPECT_CALL(api, CertGetCertificateChain(_, &signerCert, _, _, _, _, _, _));
  EXPECT_TRUE(v->VerifySignature());
  // The stored hash is what the mocked CryptGetHashParam returned, not a real hash of abc.
  EXPECT_EQ(v->fHashValue, digest);
  ExpectAllReleased();
}

TEST_F(PipelineWorld, EmptyDateFieldMeansNowAndEmptyContentHashesNothing) {
  v->fSigningDate.clear();
  v->fContent.clear();
  // A time left over from before; the run has to clear it to zero rather than use it in place of
  // the empty field.
  v->fSigningTime = U64ToFileTime(12345);
  // Empty content still goes through the hash call, once and with length 0.
  EXPECT_CALL(api, CryptHashData(kHash, _, 0u, 0u)).WillOnce(Return(1));
  // A null time makes the platform use the current time. The chain check below must be given null
  // as well, so that both judge the same moment.
  EXPECT_CALL(api, CertVerifyTimeValidity(nullptr, _)).WillOnce(Return(0));
  EXPECT_CALL(api, CertGetCertificateChain(_, _, nullptr, _, _, _, _, _));
  EXPECT_TRUE(v->VerifySignature());
  EXPECT_EQ(FileTimeToU64(v->fSigningTime), 0u);
  ExpectAllReleased();
}

TEST_F(PipelineWorld, EmptySignatureGivesNoBytesAndTheDecoderRejectsThem) {
  v->fSignature.clear();
  // The verifier does not reject an empty signature by itself: it passes zero bytes on as the
  // final piece, and the decoder's refusal gives the same text as a corrupt signature.
  EXPECT_CALL(api, CryptMsgUpdate(_, _, 0u, 1)).WillOnce(FailWith(win32::kCryptEAsn1Eod, BOOL{0}));
  EXPECT_FALSE(v->VerifySignature());
  EXPECT_EQ(v->fResultText, "89802015^Digital signature corrupted.");
  ExpectAllReleased();
}

TEST_F(PipelineWorld, PassingRunLogsEachCheck) {
  EXPECT_TRUE(v->VerifySignature());
  const std::vector<std::string> mine = {"Verify signature succeeded", "Valid Certificate Date",
                                         "Passed Revocation Check", "Passed Certificate Chain Check"};
  // The checks add lines of their own in between; ours come in this order.
  size_t at = 0;
  // Looks for the four lines as a subsequence: at is the next one wanted and moves only on a
  // match, so lines such as Entered CertRevocation in between are passed over. It reaches 4 only
  // if all four came in this order.
  for (const std::string& line : v->fTrackingLog) {
    if (at < mine.size() && line == mine[at]) ++at;
  }
  EXPECT_EQ(at, mine.size());
  EXPECT_EQ(v->fTrackingLog.front(), "Verify signature succeeded");
  EXPECT_EQ(std::count(v->fTrackingLog.begin(), v->fTrackingLog.end(), "Entered CertRevocation"), 1);
}

TEST_F(PipelineWorld, OtherRevocationErrorLogsItsCode) {
  ON_CALL(api, CertVerifyRevocation(_, _, _, _, _, _, _)).WillByDefault(FailWith(win32::kCryptENoRevocationCheck, BOOL{0}));
  EXPECT_FALSE(v->VerifySignature());
  // Needed before the indexing below: with fewer than three lines, n - 3 would wrap round to a
  // huge index.
  ASSERT_GE(v->fTrackingLog.size(), 3u);
  const size_t n = v->fTrackingLog.size();
  EXPECT_EQ(v->fTrackingLog[n - 3], "Other Revocation Error encountered:");
  // The code is logged as an unsigned number. Read as signed, the same bits would give
  // -2146885614.
  EXPECT_EQ(v->fTrackingLog[n - 2], "  2148081682: " + Text(win32::kCryptENoRevocationCheck));
  EXPECT_EQ(v->fRevocationError, win32::kCryptENoRevocationCheck);
  EXPECT_EQ(v->fResultText, kNetwork);
}

// Every line of a run whose revocation check asked nothing, the issuer's
// path being broken: the revocation failure's lines with its code, then the
// chain check's, then the pipeline's line for the chain's verdict.
TEST_F(PipelineWorld, RefusedRevocationCheckLogsItsCodeThenTheChainCheck) {
  const std::string code = "2148204810: " + Text(win32::kCertEChaining);
  // Compared as a whole, so the empty line between the two checks and the trailing space after
  // "created." count too.
  const std::vector<std::string> head = {"Verify signature succeeded",
                                         "Valid Certificate Date",
                                         "Entered CertRevocation",
                                         "Revocation Status failed - Error " + code,
                                         "Other Revocation Error encountered:",
                                         "  " + code,
                                         "  Returned: " + kNetwork,
                                         "",
                                         "Entered CertChainCheck",
                                         "A chain Engine has been created",
                                         "The chain has been created. ",
                                         "The size of the chain context is " + std::to_string(sizeof chain),
                                         "1 simple chains found.",
                                         "Error status for the chain:"};
  // The two runs differ only in the chain's status. With 0x10000 set, the incomplete chain is the
  // one fault logged and becomes the result. With the unknown revocation status alone, that text
  // is logged but the chain passes, and the network text from the revocation check stays.
  struct Case {
    DWORD status;
    std::vector<std::string> rest;
    std::string result;
  } cases[] = {
      {.status = 0x10000 | kUnknownStatus,
       .rest = {kPartial, "Info status for the chain:", "No information status reported.",
                "Certificate Chain Error: " + kPartial},
       .result = "Certificate Chain Error: " + kPartial},
      {.status = kUnknownStatus,
       .rest = {"The revocation status of the certificate or one of the certificates in the certificate chain is "
                "unknown.",
                "Info status for the chain:", "No information status reported.", "Passed Certificate Chain Check"},
       .result = kNetwork},
  };
  FailRevocation(api, win32::kCertEChaining);
  // Both runs use the same verifier. As the whole log is compared each time, the second passes
  // only if a run starts with an empty log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The mock hands out the address of this structure, so the change takes effect in the next
    // run.
    chain.TrustStatus.dwErrorStatus = c.status;
    EXPECT_FALSE(v->VerifySignature());
    std::vector<std::string> want = head;
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(v->fTrackingLog, want);
    EXPECT_EQ(v->fResultText, c.result);
    EXPECT_EQ(v->fRevocationError, win32::kCertEChaining);
  }
  // Stays outside the loop because it destroys the verifier.
  ExpectAllReleased();
}

TEST_F(PipelineWorld, SignatureFailureLineCarriesTheUnsignedCode) {
  ON_CALL(api, CryptMsgControl(_, _, _, _)).WillByDefault(FailWith(win32::kNteBadSignature, BOOL{0}));
  EXPECT_FALSE(v->VerifySignature());
  ASSERT_GE(v->fTrackingLog.size(), 2u);
  // The number is the unsigned form of the code; as a signed number it would be -2146893818. It is
  // the first line of the run, ahead of the date check's.
  EXPECT_EQ(v->fTrackingLog[0], "Verify signature failed - Error 2148073478: " + Text(win32::kNteBadSignature));
}

// The progress texts, as they stand when the next platform call is made.
TEST_F(PipelineWorld, ProgressTextsStepByStep) {
  std::vector<std::string> seen;
  // Reads the result text at the moment of a platform call, which is the only time the
  // intermediate texts can be seen: each later step overwrites them.
  auto record = [this, &seen] { seen.push_back(v->fResultText); };
  EXPECT_CALL(api, CryptCreateHash(_, _, _, _, _)).WillOnce([&, this](HCRYPTPROV, DWORD, HCRYPTKEY, DWORD, HCRYPTHASH* h) {
    record();
    *h = kHash;
    ledger.Open(Ptr(kHash));
    return BOOL{1};
  });
  // Four calls make up the two reads: content size, content, signer record size, signer record.
  // Both parameter types come through this one expectation, so the action has to pick the bytes
  // itself.
  EXPECT_CALL(api, CryptMsgGetParam(_, _, _, _, _))
      .Times(4)
      .WillRepeatedly([&, this](HCRYPTMSG, DWORD param, DWORD, void* data, DWORD* len) {
        record();
        return param == CMSG_CONTENT_PARAM ? GiveBytes(signedContent.data(), 32, data, len)
                                           : GiveBytes(&signerRecord, sizeof signerRecord, data, len);
      });
  // Limited to the message store, so opening a memory store adds no entry to seen.
  EXPECT_CALL(api, CertOpenStore(CERT_STORE_PROV_MSG, _, _, _, _)).WillOnce([&, this](auto&&...) {
    record();
    ledger.Open(Ptr(kMsgStore));
    return reinterpret_cast<HCERTSTORE>(kMsgStore);
  });
  EXPECT_TRUE(v->VerifySignature());
  // Six entries: one at hash creation, four at the parameter calls and one at the store. The third
  // and fourth are equal because nothing changes the text between reading the content and asking
  // for the signer record's size.
  EXPECT_EQ(seen, (std::vector<std::string>{"89802010", "The encoded blob has been added to the message.",
                                            "The message param has been acquired",
                                            "The message param has been acquired",
                                            std::to_string(sizeof(CERT_INFO)) + " bytes needed",
                                            "CertInfoBlob acquired"}));
}

TEST_F(PipelineWorld, DateFailureLeavesBeforeAnythingIsOpened) {
  EXPECT_CALL(api, CryptCreateHash(_, _, _, _, _)).Times(0);
  EXPECT_CALL(api, CryptMsgOpenToDecode(_, _, _, _, _, _)).Times(0);
  // The first three characters are converted to a number, so ABC is what the error text quotes.
  v->fSigningDate = "ABC0315";
  // Shows that the result is reset before the date is converted: the old text must be gone even
  // though the conversion throws.
  v->fResultText = "something before";
  // Unlike the failures in the table, a bad date is not turned into a result text and a false
  // return; the CryptoError leaves VerifySignature and the caller has to catch it.
  try {
    v->VerifySignature();
    ADD_FAILURE() << "returned";
  } catch (const CryptoError& e) {
    EXPECT_EQ(std::string(e.what()), "'ABC' is not a valid integer value");
  }
  // The error is not logged either, since it never reaches the code that writes the exception
  // lines.
  EXPECT_TRUE(v->fTrackingLog.empty());
  EXPECT_EQ(v->fResultText, "89802010");
  ExpectAllReleased();
}

TEST_F(PipelineWorld, HashLeftOpenByAFailureIsDestroyedWithTheVerifier) {
  ON_CALL(api, CryptHashData(_, _, _, _)).WillByDefault(FailWith(win32::kNteBadHash, BOOL{0}));
  EXPECT_FALSE(v->VerifySignature());
  // The handle keeps its value after the failed run, which is how the destructor knows there is a
  // hash to destroy.
  EXPECT_EQ(v->hHash, kHash);
  // The hash is the only handle still open; the count must fall to 0 when ExpectAllReleased
  // destroys the verifier.
  EXPECT_EQ(ledger.OpenCount(), 1);
  ExpectAllReleased();
}

}  // namespace
}  // namespace quelor::verify
