// The verifier object: one per verification request. It acquires a provider
// context on construction, owns every platform handle it holds, and carries
// the three request fields, the verdict texts and the tracking log.
//
// Fields are public: the request handler sets fContent, fSignature and
// fSigningDate and reads the texts and the log; the revocation and chain
// checks (chain_check.h) use the handles and texts directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/os/defaults.h"
#include "platform/os/files.h"
#include "platform/os/settings.h"
#include "verify/crypto_error.h"

namespace quelor::verify {

// The machine settings a verifier reads.
struct VerifierSettings {
  std::string short_date_format{platform::defaults::kShortDateFormat};
  std::string date_separator{platform::defaults::kDateSeparator};
  std::string revocation_store{platform::defaults::kRevocationStore};

  static VerifierSettings From(const platform::Settings& s) {
    return VerifierSettings{s.short_date_format, s.date_separator, s.revocation_store};
  }
};

class tCryptography {
 public:
  // Acquires the provider context and fills the provider fields, writing the
  // numbered construction lines "01" to "07" into the tracking log. Throws
  // CryptoError (through RaiseCryptoError) when no context can be acquired.
  // api must outlive the object; files (null: the default file system) is
  // what the chain check uses to look at the revocation store path.
  tCryptography(platform::CryptoApi* api, const VerifierSettings& settings,
                platform::FileSystem* files = nullptr);
  tCryptography(platform::CryptoApi* api, const platform::Settings& settings,
                platform::FileSystem* files = nullptr)
      : tCryptography(api, VerifierSettings::From(settings), files) {}

  // Releases whatever is still held, quietly. Call Release() first to learn
  // whether the provider context could be released.
  virtual ~tCryptography();

  tCryptography(const tCryptography&) = delete;
  tCryptography& operator=(const tCryptography&) = delete;

  // Releases the hash object, the signer certificate, the message store and
  // the provider context, each when held. If the context release fails,
  // raises "Unable to release context" after the other steps have run.
  void Release();

  // Records message as the last-error text (or a coded text built from it and
  // the thread's last error) and throws CryptoError. Never returns.
  [[noreturn]] void RaiseCryptoError(const std::string& message);

  // SHA-256 of the content, in this order.
  void HashStart();
  void HashBuffer(const platform::BYTE* data, platform::DWORD count);
  void ReadHashValue();
  void HashEnd();

  // fSigningDate -> fSigningTime. Throws CryptoError with the date failure
  // texts; not caught by VerifySignature.
  void ConvertSigningDate();

  // Runs the whole verification; true on pass. Only a signing date failure
  // leaves it as an exception.
  bool VerifySignature();

  // Sets fResultText and the verdict of the current run together.
  void SetResult(const std::string& text, bool pass);
  // The Base64-decoded bytes of fSignature (empty for an empty field).
  std::vector<platform::BYTE> DecodeSignature() const;
  // Frees pSignerCert, closes hMsgStore and hMsg, each when held, and nulls them.
  void ReleaseMessage();

  platform::CryptoApi* Crypto() const { return api_; }
  platform::FileSystem* Files() const { return files_; }
  const VerifierSettings& Settings() const { return settings_; }

  // --- Provider context ---
  platform::HCRYPTPROV hProv = 0;
  std::string fProviderName;
  std::string fContainerName;
  std::string fCryptVer = "0.0";

  // --- Hashing ---
  platform::HCRYPTHASH hHash = 0;
  std::vector<platform::BYTE> fHashValue;

  // --- Request fields ---
  std::string fContent;
  std::string fSignature;
  std::string fSigningDate;
  platform::FILETIME fSigningTime{};

  // --- Message of the current run ---
  platform::HCRYPTMSG hMsg = nullptr;
  platform::HCERTSTORE hMsgStore = nullptr;
  platform::PCCERT_CONTEXT pSignerCert = nullptr;

  // --- Chain check ---
  platform::HCERTSTORE hAdditionalStore = nullptr;
  uint32_t fRevocationError = 0;

  // --- Texts ---
  std::string fLastErrorText;
  std::string fResultText;
  std::vector<std::string> fTrackingLog;
  std::string fComment;

 private:
  void Acquire();
  void AddComment(std::string line);
  void QueryProviderFields();
  void ReleaseHeld();

  platform::CryptoApi* api_;
  platform::FileSystem* files_;
  VerifierSettings settings_;
  bool verdict_ = false;
};

}  // namespace quelor::verify
