// A gmock CryptoApi for the verifier tests, with helpers that make a call
// fail with a given last-error code.
#pragma once

#include <gmock/gmock.h>

#include <cstring>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/os/last_error.h"

namespace quelor::verify::testing_support {

using namespace platform;

// Lets a test script each crypto call. Where no action is set, gmock returns zero or null: that
// reads as failure for the BOOL calls, but a zero from CertVerifyTimeValidity means the
// certificate is within its validity period.
class MockCryptoApi : public CryptoApi {
 public:
  MOCK_METHOD(BOOL, CryptAcquireContextA, (HCRYPTPROV*, const char*, const char*, DWORD, DWORD), (override));
  MOCK_METHOD(BOOL, CryptGetProvParam, (HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD), (override));
  MOCK_METHOD(BOOL, CryptReleaseContext, (HCRYPTPROV, DWORD), (override));
  MOCK_METHOD(BOOL, CryptCreateHash, (HCRYPTPROV, DWORD, HCRYPTKEY, DWORD, HCRYPTHASH*), (override));
  MOCK_METHOD(BOOL, CryptHashData, (HCRYPTHASH, const BYTE*, DWORD, DWORD), (override));
  MOCK_METHOD(BOOL, CryptGetHashParam, (HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD), (override));
  MOCK_METHOD(BOOL, CryptDestroyHash, (HCRYPTHASH), (override));
  MOCK_METHOD(HCRYPTMSG, CryptMsgOpenToDecode, (DWORD, DWORD, DWORD, HCRYPTPROV, void*, void*), (override));
  MOCK_METHOD(BOOL, CryptMsgUpdate, (HCRYPTMSG, const BYTE*, DWORD, BOOL), (override));
  MOCK_METHOD(BOOL, CryptMsgGetParam, (HCRYPTMSG, DWORD, DWORD, void*, DWORD*), (override));
  MOCK_METHOD(BOOL, CryptMsgControl, (HCRYPTMSG, DWORD, DWORD, const void*), (override));
  MOCK_METHOD(BOOL, CryptMsgClose, (HCRYPTMSG), (override));
  MOCK_METHOD(HCERTSTORE, CertOpenStore, (DWORD, DWORD, HCRYPTPROV, DWORD, const void*), (override));
  MOCK_METHOD(BOOL, CertCloseStore, (HCERTSTORE, DWORD), (override));
  MOCK_METHOD(PCCERT_CONTEXT, CertGetSubjectCertificateFromStore, (HCERTSTORE, DWORD, const CERT_INFO*),
              (override));
  MOCK_METHOD(BOOL, CertFreeCertificateContext, (PCCERT_CONTEXT), (override));
  MOCK_METHOD(LONG, CertVerifyTimeValidity, (const FILETIME*, const CERT_INFO*), (override));
  MOCK_METHOD(BOOL, CertVerifyRevocation,
              (DWORD, DWORD, DWORD, void**, DWORD, void*, CERT_REVOCATION_STATUS*), (override));
  MOCK_METHOD(BOOL, CertCreateCertificateChainEngine, (const CERT_CHAIN_ENGINE_CONFIG*, HCERTCHAINENGINE*),
              (override));
  MOCK_METHOD(BOOL, CertGetCertificateChain,
              (HCERTCHAINENGINE, PCCERT_CONTEXT, const FILETIME*, HCERTSTORE, const CERT_CHAIN_PARA*, DWORD, void*,
               PCCERT_CHAIN_CONTEXT*),
              (override));
  MOCK_METHOD(void, CertFreeCertificateChain, (PCCERT_CHAIN_CONTEXT), (override));
  MOCK_METHOD(void, CertFreeCertificateChainEngine, (HCERTCHAINENGINE), (override));
};

// Action: set the thread's last error to code and return value.
template <typename R>
auto FailWith(uint32_t code, R value) {
  // Takes any arguments, so one action fits calls of different signatures. The error code is set
  // when the mock is called, on the calling thread. R must convert to the call's return type: a
  // call returning a pointer needs nullptr, not an int 0.
  return [code, value](auto&&...) {
    SetLastError(code);
    return value;
  };
}

// Action for CryptAcquireContextA: hand out handle and succeed.
inline auto AcquireGives(HCRYPTPROV handle) {
  // The handle is held by value, so the action can run long after AcquireGives has returned.
  return [handle](HCRYPTPROV* out, const char*, const char*, DWORD, DWORD) {
    *out = handle;
    return BOOL{1};
  };
}

// Action for CryptGetProvParam: copy bytes into the caller's buffer.
inline auto ProvParamGives(std::string bytes) {
  return [bytes](HCRYPTPROV, DWORD, BYTE* data, DWORD* len, DWORD) {
    // A short buffer gives 0 and leaves data, *len and the last error as they were. With the
    // 16-byte provider name, *len must come in as 16 or more, and data must then point to real
    // storage.
    if (*len < bytes.size()) return BOOL{0};
    std::memcpy(data, bytes.data(), bytes.size());
    *len = static_cast<DWORD>(bytes.size());
    return BOOL{1};
  };
}

// A mock whose provider calls succeed: handle 7, name "Quelor Provider",
// container "MY", version 1.2; the release succeeds too.
inline void AllowWorkingProvider(MockCryptoApi& api) {
  using ::testing::_;
  using ::testing::Return;
  // ON_CALL sets behaviour without requiring the call. A test can set a later ON_CALL or an
  // EXPECT_CALL with its own action to make one step fail and keep the rest working.
  ON_CALL(api, CryptAcquireContextA(_, _, _, _, _)).WillByDefault(AcquireGives(7));
  // The explicit length keeps the terminating NUL in the answer: 15 characters plus one is 16.
  // Without it the string would stop at the NUL and the caller would get 15 bytes.
  ON_CALL(api, CryptGetProvParam(_, PP_NAME, _, _, _)).WillByDefault(ProvParamGives(std::string("Quelor Provider\0", 16)));
  ON_CALL(api, CryptGetProvParam(_, PP_CONTAINER, _, _, _)).WillByDefault(ProvParamGives(std::string("MY\0", 3)));
  // The version is a little-endian DWORD: bytes 02 01 00 00 make 0x0102, major 1 in the high byte
  // and minor 2 in the low one. The length 4 keeps the zero bytes.
  ON_CALL(api, CryptGetProvParam(_, PP_VERSION, _, _, _))
      .WillByDefault(ProvParamGives(std::string("\x02\x01\x00\x00", 4)));
  ON_CALL(api, CryptReleaseContext(_, _)).WillByDefault(Return(1));
}

}  // namespace quelor::verify::testing_support
