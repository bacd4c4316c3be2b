// The verification pipeline: from the three request fields to a verdict, a
// result text and the tracking log.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "platform/os/last_error.h"
#include "verify/base64.h"
#include "verify/chain_check.h"
#include "verify/cryptography.h"

namespace quelor::verify {

using namespace platform;

namespace {

constexpr DWORD kEncoding = kMsgAndCertEncoding;

// The two codes by which the revocation service reports a revoked certificate.
bool IsRevokedCode(uint32_t code) { return code == win32::kCryptERevoked || code == win32::kCertERevoked; }

// The codes by which the revocation service says it asked nothing because the
// certificate's issuer does not chain to a trusted root now: an untrusted
// root, a path that breaks off, a certificate of the path not yet valid, an
// issuer that is no CA. An issuer found nowhere is not among them.
bool IsIssuerNotChainedCode(uint32_t code) {
  return code == win32::kCertEUntrustedRoot || code == win32::kCertEChaining || code == win32::kCertEExpired ||
         code == win32::kTrustEBasicConstraints;
}

// Releases the message parts when the run ends, however it ends.
class MessageReleaser {
 public:
  explicit MessageReleaser(tCryptography& v) : v_(v) {}
  ~MessageReleaser() { v_.ReleaseMessage(); }
  MessageReleaser(const MessageReleaser&) = delete;
  MessageReleaser& operator=(const MessageReleaser&) = delete;

 private:
  tCryptography& v_;
};

}  // namespace

void tCryptography::SetResult(const std::string& text, bool pass) {
  fResultText = text;
  verdict_ = pass;
}

std::vector<BYTE> tCryptography::DecodeSignature() const {
  if (fSignature.empty()) return {};
  return DecodeBase64Text(fSignature);
}

void tCryptography::ReleaseMessage() {
  if (pSignerCert != nullptr) {
    api_->CertFreeCertificateContext(pSignerCert);
    pSignerCert = nullptr;
  }
  if (hMsgStore != nullptr) {
    api_->CertCloseStore(hMsgStore, CERT_CLOSE_STORE_FORCE_FLAG);
    hMsgStore = nullptr;
  }
  if (hMsg != nullptr) {
    api_->CryptMsgClose(hMsg);
    hMsg = nullptr;
  }
}

bool tCryptography::VerifySignature() {
  fTrackingLog.clear();
  verdict_ = false;
  // The default result text: what the run returns when no step sets another (no message could be opened).
  fResultText = "89802010";

  // A date that does not convert leaves here, before anything is opened.
  ConvertSigningDate();

  MessageReleaser releaser(*this);
  try {
    // Hash of the content field.
    HashStart();
    // In pieces a 32-bit count can carry; an empty content hashes zero bytes.
    const auto* bytes = reinterpret_cast<const BYTE*>(fContent.data());
    size_t left = fContent.size();
    do {
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(left, std::numeric_limits<DWORD>::max()));
      HashBuffer(bytes, piece);
      bytes += piece;
      left -= piece;
    } while (left > 0);
    ReadHashValue();
    HashEnd();

    const std::vector<BYTE> message = DecodeSignature();

    hMsg = api_->CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (hMsg == nullptr) return verdict_;  // fail, result text "89802010"

    // A message too long to be counted in 32 bits cannot be handed over whole.
    if (message.size() > std::numeric_limits<DWORD>::max() ||
        !api_->CryptMsgUpdate(hMsg, message.data(), static_cast<DWORD>(message.size()), 1)) {
      RaiseCryptoError("89802015^Digital signature corrupted.");
    }
    fResultText = "The encoded blob has been added to the message.";

    DWORD size = 0;
    if (!api_->CryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, nullptr, &size)) {
      RaiseCryptoError("Decode CMSG_CONTENT_PARAM failed");
    }
    fResultText = "The message param has been acquired";
    std::vector<BYTE> content(std::max<DWORD>(size, 1));
    if (!api_->CryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, content.data(), &size)) {
      RaiseCryptoError("Decode CMSG_CONTENT_PARAM failed");
    }
    fResultText = "The message param has been acquired";
    content.resize(size);

    if (content != fHashValue) RaiseCryptoError("89802016^Mismatched digital signature hash values.");

    size = 0;
    if (!api_->CryptMsgGetParam(hMsg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) {
      RaiseCryptoError("Verify SIGNER_CERT #1 failed");
    }
    fResultText = std::to_string(size) + " bytes needed";
    // The record holds pointers into its own buffer: keep it aligned.
    std::vector<std::max_align_t> certInfoBuffer(std::max<size_t>(1, (size + sizeof(std::max_align_t) - 1) /
                                                                          sizeof(std::max_align_t)));
    if (!api_->CryptMsgGetParam(hMsg, CMSG_SIGNER_CERT_INFO_PARAM, 0, certInfoBuffer.data(), &size)) {
      RaiseCryptoError("Verify SIGNER_CERT #2 failed");
    }
    fResultText = "CertInfoBlob acquired";
    const auto* signerInfo = reinterpret_cast<const CERT_INFO*>(certInfoBuffer.data());

    hMsgStore = api_->CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, hMsg);
    if (hMsgStore == nullptr) RaiseCryptoError("Open Store failed");

    pSignerCert = api_->CertGetSubjectCertificateFromStore(hMsgStore, kEncoding, signerInfo);
    if (pSignerCert == nullptr) RaiseCryptoError("GetSubjectCert failed");

    if (api_->CryptMsgControl(hMsg, 0, CMSG_CTRL_VERIFY_SIGNATURE, pSignerCert->pCertInfo)) {
      SetResult("Verify signature succeeded", true);
      fTrackingLog.push_back("Verify signature succeeded");
    } else {
      const uint32_t code = GetLastError();
      const std::string text = SystemMessageText(code);
      SetResult("89802018^Digital signature verification failed: " + text, false);
      fTrackingLog.push_back("Verify signature failed - Error " + std::to_string(code) + ": " + text);
    }

    // Validity at the signing time; an empty date field means now.
    const LONG validity =
        api_->CertVerifyTimeValidity(fSigningDate.empty() ? nullptr : &fSigningTime, pSignerCert->pCertInfo);
    if (validity < 0) {
      SetResult("89802019^Before the certificate effective date.", false);
      fTrackingLog.push_back("Bad Certificate Date Error - " + fResultText);
    } else if (validity == 0) {
      fTrackingLog.push_back("Valid Certificate Date");
    } else {
      // Expiry after signing does not make the signature invalid.
      fTrackingLog.push_back("Bad Certificate Date Error - but ignoring since it was already prescribed");
    }

    // Whether the chain check runs although the verdict is fail.
    bool chainCheckAnyway = false;
    if (verdict_) {
      fRevocationError = 0;
      if (CertRevocation(*this, pSignerCert)) {
        fTrackingLog.push_back("Passed Revocation Check");
      } else if (IsRevokedCode(fRevocationError)) {
        SetResult("89802017^Certificate Revoked", false);
        fTrackingLog.push_back("89802017^Certificate Revoked");
      } else {
        fTrackingLog.push_back("Other Revocation Error encountered:");
        fTrackingLog.push_back("  " + std::to_string(fRevocationError) + ": " + SystemMessageText(fRevocationError));
        // \x92 is the Windows-1252 right single quote, one byte, not UTF-8: clients match this text byte for byte.
        SetResult("Network can\x92t validate certificate: Try in 5 min", false);
        fTrackingLog.push_back("  Returned: " + fResultText);
        // Nothing was asked about a certificate whose issuer does not chain,
        // so the chain check says what is wrong with the path; a chain that
        // passes leaves the text above, as no revocation status was obtained.
        chainCheckAnyway = IsIssuerNotChainedCode(fRevocationError);
      }
    }

    if (verdict_ || chainCheckAnyway) {
      // A passing chain check sets neither the verdict nor the text.
      if (CertChainCheck(*this, pSignerCert)) {
        fTrackingLog.push_back("Passed Certificate Chain Check");
      } else {
        const std::string text = "Certificate Chain Error: " + fResultText;
        SetResult(text, false);
        fTrackingLog.push_back(text);
      }
    }
  } catch (...) {
    // The failure's own text is not used: RaiseCryptoError left what counts
    // in fLastErrorText.
    // Every code of the service's own begins with 8980.
    if (fLastErrorText.compare(0, 4, "8980") == 0) {
      SetResult(fLastErrorText, false);
      fTrackingLog.push_back("Caught Own Exception " + fLastErrorText);
    } else {
      const std::string text = "89802010^Contact TRAXO: " + fLastErrorText;
      SetResult(text, false);
      fTrackingLog.push_back("Caught Exception - " + text);
    }
  }
  return verdict_;
}

}  // namespace quelor::verify
