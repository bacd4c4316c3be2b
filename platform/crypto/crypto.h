// Cryptographic operations in the shape of the Windows CryptoAPI calls the
// verifier is written against, implemented over OpenSSL 3 (made with
// openssl_api.h; crypto_openssl.* inside).
//
// Conventions for every call:
// - A call that fails returns false / null and leaves a Win32-style code in the
//   calling thread's last error (last_error.h); the caller reads it at once.
// - Calls that fill a caller's buffer take (data, size): with data == nullptr
//   they only report the needed size in *size; with a buffer too small they
//   fail with win32::kMoreData and report the needed size.
// - Handles belong to the caller until released with the matching free/close
//   call, each exactly once. A handle is used by one thread at a time.
// - Every object made after CryptAcquireContext on a thread (messages, stores,
//   certificates, engines, chains) is made under the library context that the
//   acquired provider context holds; see AcquireContext below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelor::platform {

using BOOL = int;
using DWORD = uint32_t;
using BYTE = uint8_t;
using LONG = int32_t;

// A 100 ns count since 1601-01-01 00:00 UTC, as two halves.
struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};
inline uint64_t FileTimeToU64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(uint64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

struct CRYPT_DATA_BLOB {
  DWORD cbData = 0;
  BYTE* pbData = nullptr;
};
using CRYPT_INTEGER_BLOB = CRYPT_DATA_BLOB;
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;

// What identifies and describes a certificate. For a signer record
// (CMSG_SIGNER_CERT_INFO_PARAM) only Issuer and SerialNumber are filled, or,
// for a signer identified by subject key identifier, only SubjectKeyId.
// Inside a certificate context every member is filled.
struct CERT_INFO {
  CRYPT_INTEGER_BLOB SerialNumber;  // big-endian two's complement, as in DER
  CERT_NAME_BLOB Issuer;            // DER of the issuer Name
  CERT_NAME_BLOB Subject;           // DER of the subject Name
  CRYPT_DATA_BLOB SubjectKeyId;     // key identifier; empty when none
  FILETIME NotBefore;
  FILETIME NotAfter;
};

struct CertStore;       // opaque
struct CryptMsg;        // opaque
struct CertChainEngine;  // opaque
using HCERTSTORE = CertStore*;
using HCRYPTMSG = CryptMsg*;
using HCERTCHAINENGINE = CertChainEngine*;
using HCRYPTPROV = uintptr_t;
using HCRYPTHASH = uintptr_t;
using HCRYPTKEY = uintptr_t;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType = 0;
  BYTE* pbCertEncoded = nullptr;  // DER of the certificate
  DWORD cbCertEncoded = 0;
  CERT_INFO* pCertInfo = nullptr;
  HCERTSTORE hCertStore = nullptr;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_REVOCATION_STATUS {
  DWORD cbSize = 0;
  DWORD dwIndex = 0;
  DWORD dwError = 0;
  DWORD dwReason = 0;
  BOOL fHasFreshnessTime = 0;
  DWORD dwFreshnessTime = 0;
};

struct CERT_CHAIN_ENGINE_CONFIG {
  DWORD cbSize = 0;
  HCERTSTORE hRestrictedRoot = nullptr;
  HCERTSTORE hRestrictedTrust = nullptr;
  HCERTSTORE hRestrictedOther = nullptr;
  DWORD cAdditionalStore = 0;
  HCERTSTORE* rghAdditionalStore = nullptr;
  DWORD dwFlags = 0;
  DWORD dwUrlRetrievalTimeout = 0;  // milliseconds; 0 means the platform's own
  DWORD MaximumCachedCertificates = 0;
  DWORD CycleDetectionModulus = 0;
};

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier = 0;
  char** rgpszUsageIdentifier = nullptr;
};
struct CERT_USAGE_MATCH {
  DWORD dwType = 0;
  CERT_ENHKEY_USAGE Usage;
};
struct CERT_CHAIN_PARA {
  DWORD cbSize = 0;
  CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus = 0;
  DWORD dwInfoStatus = 0;
};
struct CERT_CHAIN_CONTEXT {
  DWORD cbSize = 0;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain = 0;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// Constants, with the Windows values.
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CRYPT_NEWKEYSET = 8;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD CALG_SHA_256 = 0x800C;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;
inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
inline constexpr DWORD kMsgAndCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;  // 0x10001
inline constexpr DWORD CMSG_CONTENT_PARAM = 2;
inline constexpr DWORD CMSG_SIGNER_CERT_INFO_PARAM = 7;
inline constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE = 1;
inline constexpr DWORD CERT_STORE_PROV_MSG = 1;
inline constexpr DWORD CERT_STORE_PROV_MEMORY = 2;
inline constexpr DWORD CERT_STORE_PROV_FILENAME_A = 7;
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 1;
inline constexpr DWORD CERT_CONTEXT_REVOCATION_TYPE = 1;
inline constexpr DWORD CERT_VERIFY_REV_SERVER_OCSP_FLAG = 8;
inline constexpr DWORD CERT_CHAIN_CACHE_END_CERT = 1;
inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;

// Trust status bits of a chain context.
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x0;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_NESTED = 0x2;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x80;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_TIME_VALID = 0x20000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID = 0x40000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE = 0x80000;
inline constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x1;
inline constexpr DWORD CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x2;
inline constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x4;
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x8;
inline constexpr DWORD CERT_TRUST_HAS_PREFERRED_ISSUER = 0x100;
inline constexpr DWORD CERT_TRUST_IS_COMPLEX_CHAIN = 0x10000;

// The cryptography facility. One instance, made by its caller (the service
// makes one at start), is shared by all threads (every method is
// thread-safe); the objects it hands out are not, and each is given back to
// the instance that made it.
class CryptoApi {
 public:
  virtual ~CryptoApi() = default;

  // --- Provider context -------------------------------------------------
  // Acquires a provider context. The context holds an OpenSSL library context
  // that no other thread uses while it is held (borrowed from a pool, with its
  // own copy of the trusted roots), and it becomes the calling thread's
  // current context: objects made on this thread until its release are made
  // under it. Container must be "MY"; provider "" (the service's own).
  virtual BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* container, const char* provider,
                                    DWORD provType, DWORD flags) = 0;
  // PP_NAME and PP_CONTAINER give a zero-ended text; PP_VERSION gives a DWORD
  // whose byte 1 is the major and byte 0 the minor version.
  virtual BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) = 0;
  // Returns the library context to its pool. Fails for an unknown handle.
  virtual BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags) = 0;

  // --- Hashing ---------------------------------------------------------
  virtual BOOL CryptCreateHash(HCRYPTPROV hProv, DWORD algId, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash) = 0;
  virtual BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD dataLen, DWORD flags) = 0;
  // HP_HASHVAL gives the digest (and finishes the hash); HP_HASHSIZE a DWORD.
  virtual BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) = 0;
  virtual BOOL CryptDestroyHash(HCRYPTHASH hHash) = 0;

  // --- Signed messages -------------------------------------------------
  // Opens a message for decoding (PKCS #7 / CMS SignedData, DER, attached
  // content). hCryptProv 0 means the thread's current provider context.
  virtual HCRYPTMSG CryptMsgOpenToDecode(DWORD encodingType, DWORD flags, DWORD msgType, HCRYPTPROV hCryptProv,
                                         void* recipientInfo, void* streamInfo) = 0;
  // Takes the whole encoded message with final TRUE; fails when the bytes do
  // not parse as a signed message.
  virtual BOOL CryptMsgUpdate(HCRYPTMSG hMsg, const BYTE* data, DWORD dataLen, BOOL final) = 0;
  // CMSG_CONTENT_PARAM: the signed content bytes. CMSG_SIGNER_CERT_INFO_PARAM:
  // a CERT_INFO record of the signer at index, followed in the same buffer by
  // the bytes its blobs point to (so the buffer alone keeps it valid).
  virtual BOOL CryptMsgGetParam(HCRYPTMSG hMsg, DWORD paramType, DWORD index, void* data, DWORD* dataLen) = 0;
  // CMSG_CTRL_VERIFY_SIGNATURE with a CERT_INFO: verifies the signature of
  // the signer that the record identifies with the public key of the matching
  // certificate, signed attributes and message digest included.
  virtual BOOL CryptMsgControl(HCRYPTMSG hMsg, DWORD flags, DWORD ctrlType, const void* ctrlPara) = 0;
  virtual BOOL CryptMsgClose(HCRYPTMSG hMsg) = 0;

  // --- Certificate stores ----------------------------------------------
  // CERT_STORE_PROV_MSG: para is an HCRYPTMSG; the store holds its
  // certificates and CRLs. CERT_STORE_PROV_MEMORY: an empty store.
  // CERT_STORE_PROV_FILENAME_A: para is a const char* path of a store file.
  virtual HCERTSTORE CertOpenStore(DWORD storeProvider, DWORD encodingType, HCRYPTPROV hCryptProv, DWORD flags,
                                   const void* para) = 0;
  virtual BOOL CertCloseStore(HCERTSTORE hStore, DWORD flags) = 0;
  // Finds the certificate that the record identifies (issuer and serial, or
  // subject key identifier). The context is the caller's to free.
  virtual PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hStore, DWORD encodingType,
                                                            const CERT_INFO* certId) = 0;
  virtual BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert) = 0;
  // -1 when the time lies before NotBefore, 1 after NotAfter, 0 within.
  // A null time means now.
  virtual LONG CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* certInfo) = 0;

  // --- Revocation and chains -------------------------------------------
  // Checks revocation of contexts[0]: TRUE when not revoked; otherwise FALSE
  // with the last error (and status->dwError) set to win32::kCryptERevoked,
  // kCryptENoRevocationCheck or kCryptERevocationOffline, or, when nothing was
  // asked because the certificate's issuer does not chain to a trusted root
  // now, to kCertEUntrustedRoot, kCertEChaining (the path breaks off),
  // kCertEExpired (a certificate of the path not yet valid) or
  // kTrustEBasicConstraints (the issuer is no CA).
  virtual BOOL CertVerifyRevocation(DWORD encodingType, DWORD revType, DWORD contextCount, void* contexts[],
                                    DWORD flags, void* revPara, CERT_REVOCATION_STATUS* status) = 0;
  virtual BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* config,
                                                HCERTCHAINENGINE* phEngine) = 0;
  // Builds and validates the chain of cert at time (null: now). The context
  // reports Windows trust-status bits; it is the caller's to free.
  virtual BOOL CertGetCertificateChain(HCERTCHAINENGINE hEngine, PCCERT_CONTEXT cert, const FILETIME* time,
                                       HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara, DWORD flags,
                                       void* reserved, PCCERT_CHAIN_CONTEXT* ppChainContext) = 0;
  virtual void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) = 0;
  virtual void CertFreeCertificateChainEngine(HCERTCHAINENGINE hEngine) = 0;
};

}  // namespace quelor::platform
