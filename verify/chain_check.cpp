// The revocation check and the chain check of the signer certificate.
#include "verify/chain_check.h"

#include <string>

#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "verify/cryptography.h"

namespace quelor::verify {

using namespace platform;

namespace {

// The sizes of the record forms the platform is handed, as the interface
// defines them (not the sizes of this build's structs).
constexpr DWORD kRevocationStatusSize = 24;
// Ten fields, cbSize through CycleDetectionModulus, at four bytes each with 32-bit handles and
// pointers: 10 * 4 = 40.
constexpr DWORD kChainEngineConfigSize = 40;
// cbSize, dwType, cUsageIdentifier and the identifier pointer, four bytes each in the 32-bit form:
// 4 * 4 = 16.
constexpr DWORD kChainParaSize = 16;
// 3 ms, not seconds: the engine's own network fetches give up at once and rely on what the revocation check fetched.
constexpr DWORD kUrlRetrievalTimeoutMs = 3;

// One error bit with its text. Row order matters because the first failing row whose bit is set
// supplies the verdict and the message.
struct ErrorRow {
  uint32_t flag;
  const char* message;
  // False makes the bit fail the chain. A true row is passed over by the failing scan and only
  // supplies its text.
  bool pass;
};

// The error-status table, in ascending flag order.
constexpr ErrorRow kErrorRows[] = {
    {CERT_TRUST_IS_NOT_TIME_VALID,
     "This certificate or one of the certificates in the certificate chain is not time-valid.", false},
    {CERT_TRUST_IS_NOT_TIME_NESTED, "Certificates in the chain are not properly time-nested.", false},
    {CERT_TRUST_IS_REVOKED,
     "Trust for this certificate or one of the certificates in the certificate chain has been revoked.", false},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID,
     "The certificate or one of the certificates in the certificate chain does not have a valid signature.", false},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "The certificate or certificate chain is not valid in its proposed usage.",
     false},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, "The certificate or certificate chain is based on an untrusted root.", false},
    {CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
     "The revocation status of the certificate or one of the certificates in the certificate chain is unknown.",
     true},
    {CERT_TRUST_IS_CYCLIC,
     "One of the certificates in the chain was issued by a certification authority that the original certificate "
     "had certified.",
     false},
    {CERT_TRUST_IS_PARTIAL_CHAIN, "The certificate chain is not complete.", false},
    {CERT_TRUST_CTL_IS_NOT_TIME_VALID, "A CTL used to create this chain was not time-valid.", false},
    {CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID, "A CTL used to create this chain did not have a valid signature.", false},
    {CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, "A CTL used to create this chain is not valid for this usage.", false},
};

// Unlike ErrorRow::flag, value is compared with the whole status and not tested as a bit.
struct InfoRow {
  uint32_t value;
  const char* message;
};

constexpr InfoRow kInfoRows[] = {
    {CERT_TRUST_HAS_EXACT_MATCH_ISSUER, "An exact match issuer certificate has been found for this certificate."},
    {CERT_TRUST_HAS_KEY_MATCH_ISSUER, "A key match issuer certificate has been found for this certificate."},
    {CERT_TRUST_HAS_NAME_MATCH_ISSUER, "A name match issuer certificate has been found for this certificate."},
    {CERT_TRUST_IS_SELF_SIGNED, "This certificate is self-signed."},
    {CERT_TRUST_HAS_PREFERRED_ISSUER, "    This certificate has a preferred issuer"},
    {0x200, "    An Issuance Chain Policy exists"},  // CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY
    // CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS; "contraints" is kept as spelled: the service's texts never change.
    {0x400, "    A valid name contraints for all namespaces, including UPN"},
    {CERT_TRUST_IS_COMPLEX_CHAIN, "The certificate chain created is a complex chain."},
};

// Releases what a chain check holds, in the order chain context, engine,
// additional store, each once; the thread's last error is left as it was, so
// a failure raised after (or during) the release reports the failed call.
class ChainHandles {
 public:
  explicit ChainHandles(tCryptography& v) : v_(v) {}
  ~ChainHandles() { Release(); }
  ChainHandles(const ChainHandles&) = delete;
  ChainHandles& operator=(const ChainHandles&) = delete;

  // May run more than once: each handle is nulled after its release, so the destructor finds
  // nothing left after an explicit call. The store goes last because it is closed with the force
  // flag, which frees it even while certificates from it are still in use by the chain or engine.
  void Release() {
    LastErrorPreserver keep;
    if (chain != nullptr) v_.Crypto()->CertFreeCertificateChain(chain);
    chain = nullptr;
    if (engine != nullptr) v_.Crypto()->CertFreeCertificateChainEngine(engine);
    engine = nullptr;
    CloseAdditionalStore(v_);
  }

  HCERTCHAINENGINE engine = nullptr;
  PCCERT_CHAIN_CONTEXT chain = nullptr;

 private:
  tCryptography& v_;
};

}  // namespace

ErrorStatusJudgement JudgeErrorStatus(uint32_t error_status) {
  // Example: 0x60 combines untrusted root (0x20) and revocation unknown (0x40). The scan stops at
  // 0x20 and fails with the untrusted-root text. With 0x05, the time-validity text (0x1) wins over
  // the revoked text (0x4).
  for (const ErrorRow& row : kErrorRows) {
    if (!row.pass && (error_status & row.flag) != 0) return {row.message, false};
  }
  if (error_status == CERT_TRUST_NO_ERROR) return {"No error found for this certificate or chain.", true};
  // No failing bit is set from here on. The text is looked up in the table so that it is kept in
  // one place.
  if (error_status == CERT_TRUST_REVOCATION_STATUS_UNKNOWN) {
    for (const ErrorRow& row : kErrorRows) {
      if (row.flag == CERT_TRUST_REVOCATION_STATUS_UNKNOWN) return {row.message, true};
    }
  }
  return {"    No Error information returned", true};
}

// A combined status matches no row: 0x102, key match (0x2) plus preferred issuer (0x100), gets the
// closing default text.
const char* InfoStatusMessage(uint32_t info_status) {
  for (const InfoRow& row : kInfoRows) {
    if (row.value == info_status) return row.message;
  }
  return "No information status reported.";
}

std::string OpenStoreFailureText(uint32_t code) {
  if (code == win32::kInvalidHandle) return "Invalid Handle";
  if (code == win32::kInvalidParameter) return "Invalid Parameter";
  return "Error code: " + std::to_string(code);
}

bool CertRevocation(tCryptography& v, PCCERT_CONTEXT cert) {
  v.fTrackingLog.push_back("Entered CertRevocation");
  CERT_REVOCATION_STATUS status;
  status.cbSize = kRevocationStatusSize;
  status.dwIndex = 0;
  status.dwError = 0;
  // The platform call takes an array of untyped, non-const pointers, hence the cast and the
  // one-element array.
  void* contexts[1] = {const_cast<CERT_CONTEXT*>(cert)};
  if (v.Crypto()->CertVerifyRevocation(kMsgAndCertEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                       CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status)) {
    return true;
  }
  // Read before the log is touched, since later calls may overwrite the thread's last error.
  // fRevocationError is written only on this path, so a pass leaves its earlier value.
  uint32_t code = GetLastError();
  v.fRevocationError = code;
  v.fTrackingLog.push_back("Revocation Status failed - Error " + std::to_string(code) + ": " +
                           SystemMessageText(code));
  return false;
}

void OpenAdditionalStore(tCryptography& v) {
  // Overwrites the field without closing it, so a store opened earlier must be closed before this
  // call. Null here also means that a failed open leaves nothing to close.
  v.hAdditionalStore = nullptr;
  const std::string& path = v.Settings().revocation_store;
  FileKind kind = v.Files()->Kind(path);
  HCERTSTORE store;
  if (kind == FileKind::kFile || kind == FileKind::kOther) {
    store = v.Crypto()->CertOpenStore(CERT_STORE_PROV_FILENAME_A, kMsgAndCertEncoding, 0, 0, path.c_str());
  } else {
    // Any other kind of path gets an empty store, so the chain engine is always given a valid
    // store handle.
    store = v.Crypto()->CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  }
  if (store != nullptr) {
    v.hAdditionalStore = store;
    return;
  }
  v.RaiseCryptoError(OpenStoreFailureText(GetLastError()));
}

void CloseAdditionalStore(tCryptography& v) {
  if (v.hAdditionalStore == nullptr) return;
  v.Crypto()->CertCloseStore(v.hAdditionalStore, CERT_CLOSE_STORE_FORCE_FLAG);
  v.hAdditionalStore = nullptr;
}

bool CertChainCheck(tCryptography& v, PCCERT_CONTEXT cert) {
  // A null time makes the platform judge the chain at the current time. With a signing date
  // present, fSigningTime must already have been converted from it.
  const FILETIME* time = v.fSigningDate.empty() ? nullptr : &v.fSigningTime;
  v.fTrackingLog.push_back("");
  v.fTrackingLog.push_back("Entered CertChainCheck");

  // Declared before the store is opened, so that an exception anywhere below still releases
  // everything through the destructor.
  ChainHandles held(v);
  OpenAdditionalStore(v);

  HCERTSTORE additional[1] = {v.hAdditionalStore};
  CERT_CHAIN_ENGINE_CONFIG config;
  config.cbSize = kChainEngineConfigSize;
  config.hRestrictedRoot = nullptr;
  config.hRestrictedTrust = nullptr;
  config.hRestrictedOther = nullptr;
  // The additional store reaches the chain building through the engine, which is why
  // CertGetCertificateChain below gets null for its own store argument.
  config.cAdditionalStore = 1;
  config.rghAdditionalStore = additional;
  config.dwFlags = CERT_CHAIN_CACHE_END_CERT;
  config.dwUrlRetrievalTimeout = kUrlRetrievalTimeoutMs;
  config.MaximumCachedCertificates = 0;
  config.CycleDetectionModulus = 0;

  CERT_CHAIN_PARA para;
  para.cbSize = kChainParaSize;
  // Matching all of zero usages places no restriction, so the chain is not tied to a particular
  // key usage.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 0;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = nullptr;

  if (!v.Crypto()->CertCreateCertificateChainEngine(&config, &held.engine)) {
    // Whatever the failed call left in the output is discarded, so Release frees only the store.
    // The last error survives Release, and RaiseCryptoError reads it to build its text.
    held.engine = nullptr;
    held.Release();
    v.RaiseCryptoError("The engine Create Failed");
  }
  v.fTrackingLog.push_back("A chain Engine has been created");

  // Revocation is checked for the end certificate only, not for its issuers.
  if (!v.Crypto()->CertGetCertificateChain(held.engine, cert, time, nullptr, &para,
                                           CERT_CHAIN_REVOCATION_CHECK_END_CERT, nullptr, &held.chain)) {
    held.chain = nullptr;
    held.Release();
    v.RaiseCryptoError("The chain could not be created.");
  }
  v.fTrackingLog.push_back("The chain has been created. ");  // the trailing blank belongs to the text
  // Points into memory owned by held, so it must not be used after Release.
  const CERT_CHAIN_CONTEXT& chain = *held.chain;
  v.fTrackingLog.push_back("The size of the chain context is " + std::to_string(chain.cbSize));
  v.fTrackingLog.push_back(std::to_string(chain.cChain) + " simple chains found.");

  v.fTrackingLog.push_back("Error status for the chain:");
  ErrorStatusJudgement judged = JudgeErrorStatus(chain.TrustStatus.dwErrorStatus);
  v.fTrackingLog.push_back(judged.message);
  // On a pass fResultText keeps what it held before.
  if (!judged.pass) v.fResultText = judged.message;

  v.fTrackingLog.push_back("Info status for the chain:");
  v.fTrackingLog.push_back(InfoStatusMessage(chain.TrustStatus.dwInfoStatus));

  // The judgement holds its own copy of the message and verdict, so it stays valid once the chain
  // is freed.
  held.Release();
  return judged.pass;
}

}  // namespace quelor::verify
