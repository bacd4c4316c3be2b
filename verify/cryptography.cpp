#include "verify/cryptography.h"

#include <cstdio>
#include <cstring>

#include "platform/os/last_error.h"
#include "verify/chain_check.h"

namespace quelor::verify {

using namespace platform;

namespace {

std::string Decimal(uint32_t value) { return std::to_string(value); }

// Handle values are written as unsigned 32-bit decimals, like error codes.
std::string HandleText(HCRYPTPROV h) { return Decimal(static_cast<uint32_t>(h)); }

bool IsOwnCodedMessage(const std::string& text) { return text.compare(0, 4, "8980") == 0; }

// Ample for the provider's name, container name and version; each query is given this whole length.
constexpr DWORD kProvParamBufferSize = 1024;

}  // namespace

tCryptography::tCryptography(CryptoApi* api, const VerifierSettings& settings, FileSystem* files)
    : api_(api), files_(files != nullptr ? files : DefaultFileSystem()), settings_(settings) {
  Acquire();
  try {
    QueryProviderFields();
  } catch (...) {
    // The destructor does not run for an object that was never built.
    LastErrorPreserver keep;
    api_->CryptReleaseContext(hProv, 0);
    hProv = 0;
    throw;
  }
}

tCryptography::~tCryptography() {
  LastErrorPreserver keep;
  ReleaseHeld();
  if (hProv != 0) {
    api_->CryptReleaseContext(hProv, 0);
    hProv = 0;
  }
}

void tCryptography::AddComment(std::string line) {
  fComment = std::move(line);
  fTrackingLog.push_back(fComment);
}

void tCryptography::Acquire() {
  if (api_->CryptAcquireContextA(&hProv, "MY", "", PROV_RSA_AES, 0)) {
    AddComment("01 CryptAcquireContext true");
    return;
  }
  const uint32_t code = GetLastError();
  hProv = 0;
  const std::string text = SystemMessageText(code);
  AddComment("01 CryptAcquireContext false - lastErr: " + Decimal(code) + " - " + text);
  // The platform's text for a missing key container: only that failure is retried, with a new keyset.
  if (text.find("Keyset does not exist") != std::string::npos) {
    if (api_->CryptAcquireContextA(&hProv, "MY", "", PROV_RSA_AES, CRYPT_NEWKEYSET)) {
      AddComment("02 CryptAcquireContext true hProv = " + HandleText(hProv));
      return;
    }
    hProv = 0;
    AddComment("02 CryptAcquireContext false");
    // "aquire" is kept as spelled: the service's texts never change by a byte.
    RaiseCryptoError("Unable to aquire context - " + fComment);
  }
  // Reported with the code of the first, failed call.
  SetLastError(code);
  AddComment("03 LastError: " + Decimal(code) + " - " + text);
  RaiseCryptoError(fComment);
}

void tCryptography::QueryProviderFields() {
  AddComment("04 Going to get fProviderName, hProv = " + HandleText(hProv));

  BYTE buffer[kProvParamBufferSize];
  auto query = [&](DWORD param) -> bool {
    std::memset(buffer, 0, sizeof buffer);
    DWORD len = kProvParamBufferSize;
    return api_->CryptGetProvParam(hProv, param, buffer, &len, 0) != 0;
  };
  // The text up to its terminator, never past the buffer.
  auto text = [&]() {
    const char* s = reinterpret_cast<const char*>(buffer);
    return std::string(s, strnlen(s, sizeof buffer));
  };

  fProviderName = query(PP_NAME) ? text() : "Unknown";
  AddComment("05 CryptGetProvParam fProviderName = " + fProviderName);

  fContainerName = query(PP_CONTAINER) ? text() : "Unknown";
  AddComment("06 CryptGetProvParam fContainerName = " + fContainerName);

  if (query(PP_VERSION)) {
    fCryptVer = std::to_string(buffer[1]) + "." + std::to_string(buffer[0]);
  } else {
    fCryptVer = "*.00";
  }
  AddComment("07 CryptGetProvParam fCryptVer = " + fCryptVer);
}

void tCryptography::RaiseCryptoError(const std::string& message) {
  const uint32_t code = GetLastError();
  fLastErrorText = message;
  if (IsOwnCodedMessage(message)) throw CryptoError(message);
  // Top bit clear: not a negative code as a signed 32-bit value (0 included), so the message stays as given.
  if ((code & 0x80000000u) == 0) {
    // Nobody reads this failure's text: callers use fLastErrorText.
    throw CryptoError("89802010^Contact TRAXO: Crypto error: " + message + ".");
  }
  std::string text = SystemMessageText(code);
  if (text.empty()) {
    char hex[32];  // "System Error " and at most eight hex digits
    std::snprintf(hex, sizeof hex, "System Error %X", static_cast<unsigned>(code));
    text = hex;
  }
  fLastErrorText = "89802010^Contact TRAXO: Crypto error: " + message + " (" + text + ").";
  throw CryptoError("Cryptography error: " + message + " (" + text + ").");
}

void tCryptography::HashStart() {
  if (hHash != 0) return;
  if (api_->CryptCreateHash(hProv, CALG_SHA_256, 0, 0, &hHash)) return;
  const uint32_t code = GetLastError();
  hHash = 0;
  const std::string line = "Hashstart - " + fComment + "  Provider: " + fProviderName + "  Container: " +
                           fContainerName + "  Unable to create hash object - " + SystemMessageText(code);
  fTrackingLog.push_back(line);
  SetLastError(code);
  RaiseCryptoError(line);
}

void tCryptography::HashBuffer(const BYTE* data, DWORD count) {
  if (api_->CryptHashData(hHash, data, count, 0)) return;
  const uint32_t code = GetLastError();
  // "buff" is kept as it stands: clients get this text in the result and match it byte for byte.
  const std::string line = "Unable to hash buff - " + fComment;
  fTrackingLog.push_back(line);
  SetLastError(code);
  RaiseCryptoError(line);
}

void tCryptography::ReadHashValue() {
  if (hHash == 0) return;
  DWORD size = 0;
  // Only the read itself is judged; a failed size query leaves size 0 and
  // the read then fails.
  api_->CryptGetHashParam(hHash, HP_HASHVAL, nullptr, &size, 0);
  std::vector<BYTE> value(size > 0 ? size : 1);
  if (!api_->CryptGetHashParam(hHash, HP_HASHVAL, value.data(), &size, 0)) {
    const uint32_t code = GetLastError();
    std::vector<BYTE>().swap(value);
    const std::string line =
        "CryptGetHashParam - " + fComment + "  " + Decimal(code) + "  " + SystemMessageText(code);
    fTrackingLog.push_back(line);
    SetLastError(code);
    RaiseCryptoError(line);
  }
  value.resize(size);
  fHashValue = std::move(value);
}

void tCryptography::HashEnd() {
  if (hHash != 0) api_->CryptDestroyHash(hHash);
  hHash = 0;
}

void tCryptography::ReleaseHeld() {
  HashEnd();
  // The message parts and the chain check's store are normally released by
  // the pipeline already.
  ReleaseMessage();
  CloseAdditionalStore(*this);
}

void tCryptography::Release() {
  ReleaseHeld();
  if (hProv == 0) return;
  const BOOL released = api_->CryptReleaseContext(hProv, 0);
  // A context that failed to release is not tried again by the destructor.
  hProv = 0;
  if (!released) RaiseCryptoError("Unable to release context");
}

}  // namespace quelor::verify
