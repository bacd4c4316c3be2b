// Test doubles for CryptoApi.
//
// ForwardingCryptoApi passes every call to a target; derive from it and
// override only the calls a test cares about. FaultCryptoApi is such a
// derivation: a test arms a fault for one kind of call (optionally only for
// one parameter value, after some calls have passed, for some number of
// calls) and that call then fails with the chosen last-error code.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/crypto/crypto.h"
#include "platform/os/last_error.h"

namespace quelor::platform {

// Stands between a caller and a real CryptoApi, passing calls through or making chosen ones fail
// on demand. The forwarding class relays each call unchanged to a target it borrows, and the
// fault-injecting class derived from it first asks Hit whether the call is to fail. Hit counts the
// call in its slot, compares the selector and position with the armed fault, and returns a copy of
// the fault or nothing. A failing call clears its output handle where it has one, sets the last
// error through Fail and reports failure. One mutex guards the slots and is not held while the
// target runs.
class ForwardingCryptoApi : public CryptoApi {
 public:
  explicit ForwardingCryptoApi(CryptoApi* target) : target_(target) {}
  CryptoApi* target() const { return target_; }

  BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* container, const char* provider, DWORD provType,
                            DWORD flags) override {
    return target_->CryptAcquireContextA(phProv, container, provider, provType, flags);
  }
  BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) override {
    return target_->CryptGetProvParam(hProv, param, data, dataLen, flags);
  }
  BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags) override {
    return target_->CryptReleaseContext(hProv, flags);
  }
  BOOL CryptCreateHash(HCRYPTPROV hProv, DWORD algId, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash) override {
    return target_->CryptCreateHash(hProv, algId, hKey, flags, phHash);
  }
  BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD dataLen, DWORD flags) override {
    return target_->CryptHashData(hHash, data, dataLen, flags);
  }
  BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) override {
    return target_->CryptGetHashParam(hHash, param, data, dataLen, flags);
  }
  BOOL CryptDestroyHash(HCRYPTHASH hHash) override { return target_->CryptDestroyHash(hHash); }
  HCRYPTMSG CryptMsgOpenToDecode(DWORD encodingType, DWORD flags, DWORD msgType, HCRYPTPROV hCryptProv,
                                 void* recipientInfo, void* streamInfo) override {
    return target_->CryptMsgOpenToDecode(encodingType, flags, msgType, hCryptProv, recipientInfo, streamInfo);
  }
  BOOL CryptMsgUpdate(HCRYPTMSG hMsg, const BYTE* data, DWORD dataLen, BOOL final) override {
    return target_->CryptMsgUpdate(hMsg, data, dataLen, final);
  }
  BOOL CryptMsgGetParam(HCRYPTMSG hMsg, DWORD paramType, DWORD index, void* data, DWORD* dataLen) override {
    return target_->CryptMsgGetParam(hMsg, paramType, index, data, dataLen);
  }
  BOOL CryptMsgControl(HCRYPTMSG hMsg, DWORD flags, DWORD ctrlType, const void* ctrlPara) override {
    return target_->CryptMsgControl(hMsg, flags, ctrlType, ctrlPara);
  }
  BOOL CryptMsgClose(HCRYPTMSG hMsg) override { return target_->CryptMsgClose(hMsg); }
  HCERTSTORE CertOpenStore(DWORD storeProvider, DWORD encodingType, HCRYPTPROV hCryptProv, DWORD flags,
                           const void* para) override {
    return target_->CertOpenStore(storeProvider, encodingType, hCryptProv, flags, para);
  }
  BOOL CertCloseStore(HCERTSTORE hStore, DWORD flags) override { return target_->CertCloseStore(hStore, flags); }
  PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hStore, DWORD encodingType,
                                                    const CERT_INFO* certId) override {
    return target_->CertGetSubjectCertificateFromStore(hStore, encodingType, certId);
  }
  BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert) override { return target_->CertFreeCertificateContext(cert); }
  LONG CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* certInfo) override {
    return target_->CertVerifyTimeValidity(time, certInfo);
  }
  BOOL CertVerifyRevocation(DWORD encodingType, DWORD revType, DWORD contextCount, void* contexts[], DWORD flags,
                            void* revPara, CERT_REVOCATION_STATUS* status) override {
    return target_->CertVerifyRevocation(encodingType, revType, contextCount, contexts, flags, revPara, status);
  }
  BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* config, HCERTCHAINENGINE* phEngine) override {
    return target_->CertCreateCertificateChainEngine(config, phEngine);
  }
  BOOL CertGetCertificateChain(HCERTCHAINENGINE hEngine, PCCERT_CONTEXT cert, const FILETIME* time,
                               HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara, DWORD flags,
                               void* reserved, PCCERT_CHAIN_CONTEXT* ppChainContext) override {
    return target_->CertGetCertificateChain(hEngine, cert, time, additionalStore, chainPara, flags, reserved,
                                            ppChainContext);
  }
  void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) override { target_->CertFreeCertificateChain(chain); }
  void CertFreeCertificateChainEngine(HCERTCHAINENGINE hEngine) override {
    target_->CertFreeCertificateChainEngine(hEngine);
  }

 private:
  CryptoApi* target_;
};

// The calls a fault can be armed for.
enum class CryptoCall : size_t {
  // The values count up from 0 and serve as indexes into the fault slots.
  kAcquireContext,
  kGetProvParam,
  kReleaseContext,
  kCreateHash,
  kHashData,
  kGetHashParam,
  kDestroyHash,
  kMsgOpenToDecode,
  kMsgUpdate,
  kMsgGetParam,
  kMsgControl,
  kMsgClose,
  kOpenStore,
  kCloseStore,
  kGetSubjectCertificate,
  kFreeCertificateContext,
  kVerifyTimeValidity,
  kVerifyRevocation,
  kCreateChainEngine,
  kGetCertificateChain,
  // Not a call but the number of calls, which sizes the slot array. A new call belongs above it,
  // or it would have no slot.
  kCount
};

// skip and times together pick a window of matching calls. With skip = 2 and times = 1 the first
// two pass, the third fails and the fourth passes again. With the defaults, failure starts at the
// first matching call and does not stop.
struct CryptoFault {
  // The last-error code the failing call leaves.
  uint32_t code = win32::kEFail;
  // Only calls with this selector fail: the parameter of CryptGetProvParam,
  // CryptGetHashParam and CryptMsgGetParam, the flags of
  // CryptAcquireContextA, the store provider of CertOpenStore. Unset: any.
  std::optional<DWORD> only;
  // How many matching calls pass before the first failure.
  int skip = 0;
  // How many matching calls fail; negative: every one from then on.
  int times = -1;
  // Whether the failing call still runs on the target (its result is then
  // discarded and the failure reported). For releases, so that a test of a
  // failing release leaks nothing; for a call that makes a handle, the
  // handle made is released again on the target.
  bool call_through = false;
  // CertVerifyTimeValidity has no failure: a fault makes it return this.
  LONG time_validity = -1;
  // CertVerifyRevocation also writes the code into the status record.
};

// Overrides the calls so that each consults its slot first. The overrides reach the target through
// qualified ForwardingCryptoApi calls, which bypass virtual dispatch; a clean-up made inside a
// failing call is therefore neither counted nor hit by a fault of its own.
class FaultCryptoApi : public ForwardingCryptoApi {
 public:
  using ForwardingCryptoApi::ForwardingCryptoApi;

  // Replaces a fault already armed for the call and restarts its window, so skip counts from this
  // moment. The totals behind Calls and Failures carry on.
  void Arm(CryptoCall call, CryptoFault fault) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[Index(call)].fault = fault;
    slots_[Index(call)].matched = 0;
  }
  // Arms a fault that fails every matching call with code.
  void FailAlways(CryptoCall call, uint32_t code) {
    // The defaults do the work: no selector, nothing skipped, and a negative times for no limit.
    CryptoFault f;
    f.code = code;
    Arm(call, f);
  }
  // Arms a fault that fails only the next matching call with code.
  void FailOnce(CryptoCall call, uint32_t code) {
    CryptoFault f;
    f.code = code;
    // The fault remains armed afterwards, but its window is used up, so later calls pass.
    f.times = 1;
    Arm(call, f);
  }
  void Disarm(CryptoCall call) {
    std::lock_guard<std::mutex> lock(mu_);
    // The counters stay readable after disarming; the next Arm restarts the match count.
    slots_[Index(call)].fault.reset();
  }
  void DisarmAll() {
    // One lock covers the whole sweep, so a concurrent call sees either all faults or none.
    std::lock_guard<std::mutex> lock(mu_);
    for (Slot& s : slots_) s.fault.reset();
  }
  // How many times the call was made, failing or not.
  int Calls(CryptoCall call) {
    // Includes calls whose selector did not match the fault and calls made while nothing was
    // armed.
    std::lock_guard<std::mutex> lock(mu_);
    return slots_[Index(call)].calls;
  }
  // How many times an armed fault made the call fail.
  int Failures(CryptoCall call) {
    std::lock_guard<std::mutex> lock(mu_);
    return slots_[Index(call)].failures;
  }

  BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* container, const char* provider, DWORD provType,
                            DWORD flags) override {
    // The flags are the selector, so a fault can hit one way of acquiring a context and let the
    // others pass.
    auto f = Hit(CryptoCall::kAcquireContext, flags);
    if (!f) return ForwardingCryptoApi::CryptAcquireContextA(phProv, container, provider, provType, flags);
    // The context really is acquired, then given back at once, because the caller will see a zero
    // handle and could not release it.
    if (f->call_through && ForwardingCryptoApi::CryptAcquireContextA(phProv, container, provider, provType, flags)) {
      ForwardingCryptoApi::CryptReleaseContext(*phProv, 0);
    }
    if (phProv) *phProv = 0;
    // Fail comes last since the target calls above may have changed the last error.
    return Fail(*f);
  }
  BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) override {
    auto f = Hit(CryptoCall::kGetProvParam, param);
    if (!f) return ForwardingCryptoApi::CryptGetProvParam(hProv, param, data, dataLen, flags);
    // data and dataLen are left as the caller passed them.
    return Fail(*f);
  }
  BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags) override {
    auto f = Hit(CryptoCall::kReleaseContext, flags);
    if (!f) return ForwardingCryptoApi::CryptReleaseContext(hProv, flags);
    // The target's result is dropped. Without call_through the context stays open on the target
    // although the caller has tried to release it.
    if (f->call_through) ForwardingCryptoApi::CryptReleaseContext(hProv, flags);
    return Fail(*f);
  }
  BOOL CryptCreateHash(HCRYPTPROV hProv, DWORD algId, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash) override {
    // Selected by algorithm, so one digest can fail while another still works.
    auto f = Hit(CryptoCall::kCreateHash, algId);
    if (!f) return ForwardingCryptoApi::CryptCreateHash(hProv, algId, hKey, flags, phHash);
    // As with contexts, a hash made here is destroyed at once because the caller is handed zero.
    if (f->call_through && ForwardingCryptoApi::CryptCreateHash(hProv, algId, hKey, flags, phHash)) {
      ForwardingCryptoApi::CryptDestroyHash(*phHash);
    }
    if (phHash) *phHash = 0;
    return Fail(*f);
  }
  BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD dataLen, DWORD flags) override {
    auto f = Hit(CryptoCall::kHashData, flags);
    if (!f) return ForwardingCryptoApi::CryptHashData(hHash, data, dataLen, flags);
    // The data does not reach the target, so the hash there stays as it was before the call.
    return Fail(*f);
  }
  BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) override {
    // A caller that asks for the size first and the value second makes two matching calls; skip =
    // 1 lets the size query through and fails the read.
    auto f = Hit(CryptoCall::kGetHashParam, param);
    if (!f) return ForwardingCryptoApi::CryptGetHashParam(hHash, param, data, dataLen, flags);
    return Fail(*f);
  }
  BOOL CryptDestroyHash(HCRYPTHASH hHash) override {
    // There is no parameter to select by, so the selector is 0 and a fault with a nonzero only
    // does not match.
    auto f = Hit(CryptoCall::kDestroyHash, 0);
    if (!f) return ForwardingCryptoApi::CryptDestroyHash(hHash);
    if (f->call_through) ForwardingCryptoApi::CryptDestroyHash(hHash);
    return Fail(*f);
  }
  HCRYPTMSG CryptMsgOpenToDecode(DWORD encodingType, DWORD flags, DWORD msgType, HCRYPTPROV hCryptProv,
                                 void* recipientInfo, void* streamInfo) override {
    auto f = Hit(CryptoCall::kMsgOpenToDecode, msgType);
    if (!f) {
      return ForwardingCryptoApi::CryptMsgOpenToDecode(encodingType, flags, msgType, hCryptProv, recipientInfo,
                                                       streamInfo);
    }
    // Fail is used for setting the last error; its BOOL is dropped because this call reports
    // failure with a null handle.
    Fail(*f);
    return nullptr;
  }
  BOOL CryptMsgUpdate(HCRYPTMSG hMsg, const BYTE* data, DWORD dataLen, BOOL final) override {
    // The final flag is the selector: with TRUE as 1, only = 1 fails the closing update and only =
    // 0 the ones before it.
    auto f = Hit(CryptoCall::kMsgUpdate, static_cast<DWORD>(final));
    if (!f) return ForwardingCryptoApi::CryptMsgUpdate(hMsg, data, dataLen, final);
    return Fail(*f);
  }
  BOOL CryptMsgGetParam(HCRYPTMSG hMsg, DWORD paramType, DWORD index, void* data, DWORD* dataLen) override {
    // index plays no part in the match, so a fault for one parameter type covers all of its
    // indexes, and skip can single out a later one.
    auto f = Hit(CryptoCall::kMsgGetParam, paramType);
    if (!f) return ForwardingCryptoApi::CryptMsgGetParam(hMsg, paramType, index, data, dataLen);
    return Fail(*f);
  }
  BOOL CryptMsgControl(HCRYPTMSG hMsg, DWORD flags, DWORD ctrlType, const void* ctrlPara) override {
    // Selected by control type, so one operation on a message can fail while others on the same
    // message succeed.
    auto f = Hit(CryptoCall::kMsgControl, ctrlType);
    if (!f) return ForwardingCryptoApi::CryptMsgControl(hMsg, flags, ctrlType, ctrlPara);
    return Fail(*f);
  }
  BOOL CryptMsgClose(HCRYPTMSG hMsg) override {
    auto f = Hit(CryptoCall::kMsgClose, 0);
    if (!f) return ForwardingCryptoApi::CryptMsgClose(hMsg);
    // Closes the message on the target even though the caller is told that closing failed.
    if (f->call_through) ForwardingCryptoApi::CryptMsgClose(hMsg);
    return Fail(*f);
  }
  HCERTSTORE CertOpenStore(DWORD storeProvider, DWORD encodingType, HCRYPTPROV hCryptProv, DWORD flags,
                           const void* para) override {
    // Selected by provider, so opening one kind of store can fail while another kind still opens.
    auto f = Hit(CryptoCall::kOpenStore, storeProvider);
    if (!f) return ForwardingCryptoApi::CertOpenStore(storeProvider, encodingType, hCryptProv, flags, para);
    Fail(*f);
    return nullptr;
  }
  BOOL CertCloseStore(HCERTSTORE hStore, DWORD flags) override {
    auto f = Hit(CryptoCall::kCloseStore, flags);
    if (!f) return ForwardingCryptoApi::CertCloseStore(hStore, flags);
    // The store is closed on the target with the caller's flags, and the outcome is ignored.
    if (f->call_through) ForwardingCryptoApi::CertCloseStore(hStore, flags);
    return Fail(*f);
  }
  PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hStore, DWORD encodingType,
                                                    const CERT_INFO* certId) override {
    // The selector is the encoding type, not the certificate looked for; skip is the way to reach
    // a later lookup.
    auto f = Hit(CryptoCall::kGetSubjectCertificate, encodingType);
    if (!f) return ForwardingCryptoApi::CertGetSubjectCertificateFromStore(hStore, encodingType, certId);
    Fail(*f);
    return nullptr;
  }
  BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert) override {
    auto f = Hit(CryptoCall::kFreeCertificateContext, 0);
    if (!f) return ForwardingCryptoApi::CertFreeCertificateContext(cert);
    if (f->call_through) ForwardingCryptoApi::CertFreeCertificateContext(cert);
    return Fail(*f);
  }
  LONG CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* certInfo) override {
    auto f = Hit(CryptoCall::kVerifyTimeValidity, 0);
    if (!f) return ForwardingCryptoApi::CertVerifyTimeValidity(time, certInfo);
    // The last error is left alone, since this result is a comparison and not a failure. The
    // default of -1 is the Win32 answer for a time before the certificate's validity begins.
    return f->time_validity;
  }
  BOOL CertVerifyRevocation(DWORD encodingType, DWORD revType, DWORD contextCount, void* contexts[], DWORD flags,
                            void* revPara, CERT_REVOCATION_STATUS* status) override {
    auto f = Hit(CryptoCall::kVerifyRevocation, flags);
    if (!f) {
      return ForwardingCryptoApi::CertVerifyRevocation(encodingType, revType, contextCount, contexts, flags, revPara,
                                                       status);
    }
    // The other fields of the record, dwIndex and dwReason among them, keep what the caller put
    // there.
    if (status) status->dwError = f->code;
    return Fail(*f);
  }
  BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* config, HCERTCHAINENGINE* phEngine) override {
    auto f = Hit(CryptoCall::kCreateChainEngine, 0);
    if (!f) return ForwardingCryptoApi::CertCreateCertificateChainEngine(config, phEngine);
    // The output is cleared so that a caller ignoring the result does not go on with a stale
    // engine handle.
    if (phEngine) *phEngine = nullptr;
    return Fail(*f);
  }
  BOOL CertGetCertificateChain(HCERTCHAINENGINE hEngine, PCCERT_CONTEXT cert, const FILETIME* time,
                               HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara, DWORD flags,
                               void* reserved, PCCERT_CHAIN_CONTEXT* ppChainContext) override {
    auto f = Hit(CryptoCall::kGetCertificateChain, flags);
    if (!f) {
      return ForwardingCryptoApi::CertGetCertificateChain(hEngine, cert, time, additionalStore, chainPara, flags,
                                                          reserved, ppChainContext);
    }
    // Cleared for the same reason as an engine handle: a leftover chain pointer must not look like
    // a result.
    if (ppChainContext) *ppChainContext = nullptr;
    return Fail(*f);
  }

 private:
  // State of one kind of call. An empty fault means not armed. calls and failures add up over the
  // object's lifetime, while matched starts again with each Arm.
  struct Slot {
    std::optional<CryptoFault> fault;
    int calls = 0;
    int failures = 0;
    int matched = 0;  // matching calls seen since the fault was armed
  };
  // kCount itself must not be passed: it would index one past the last slot.
  static size_t Index(CryptoCall call) { return static_cast<size_t>(call); }

  // Counts the call; the fault to apply when this call is to fail.
  std::optional<CryptoFault> Hit(CryptoCall call, DWORD selector) {
    std::lock_guard<std::mutex> lock(mu_);
    Slot& s = slots_[Index(call)];
    ++s.calls;
    // The call has been counted by now, but a different selector leaves matched alone, so it uses
    // up neither skip nor times.
    if (!s.fault || (s.fault->only && *s.fault->only != selector)) return std::nullopt;
    // n is the zero-based position of this call among the matching ones.
    int n = s.matched++;
    if (n < s.fault->skip) return std::nullopt;
    // With skip = 2 and times = 1 the limit is 3: n = 2 fails and n = 3 passes. A negative times
    // switches the limit off.
    if (s.fault->times >= 0 && n >= s.fault->skip + s.fault->times) return std::nullopt;
    ++s.failures;
    // Returns a copy, so the caller can use it after the lock is gone even if another thread arms
    // or disarms the slot.
    return s.fault;
  }
  // The zero returned is FALSE, which lets the BOOL overrides set the code and return in one
  // statement.
  static BOOL Fail(const CryptoFault& f) {
    SetLastError(f.code);
    return 0;
  }

  // Guards slots_. It is taken briefly per access, so a slow target call does not block other
  // threads from arming faults or reading counters.
  std::mutex mu_;
  std::array<Slot, static_cast<size_t>(CryptoCall::kCount)> slots_{};
};

}  // namespace quelor::platform
