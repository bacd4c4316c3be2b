// Win32-style last-error codes for the platform layer.
//
// Every platform call that fails leaves a 32-bit code in the calling thread's
// last-error slot, in the Win32 code space, because those numbers reach
// clients inside result texts. OS failures are mapped from errno at the
// boundary. Each code the layer can set has a message text of its own.
#pragma once

#include <cstdint>
#include <string>

namespace quelor::platform {

// Codes used by the layer. The numbers are the Win32 ones.
namespace win32 {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kOutOfMemory = 14;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kWriteFault = 29;
inline constexpr uint32_t kReadFault = 30;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kBusy = 170;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameTooLong = 206;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kDirectory = 267;
inline constexpr uint32_t kServiceDoesNotExist = 1060;
inline constexpr uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kServiceExists = 1073;
inline constexpr uint32_t kIoDevice = 1117;
inline constexpr uint32_t kTimeout = 1460;
inline constexpr uint32_t kInternalError = 1359;

// Windows Sockets codes.
inline constexpr uint32_t kWsaInterrupted = 10004;
inline constexpr uint32_t kWsaBadHandle = 10009;
inline constexpr uint32_t kWsaAccess = 10013;
inline constexpr uint32_t kWsaInvalid = 10022;
inline constexpr uint32_t kWsaTooManySockets = 10024;
inline constexpr uint32_t kWsaWouldBlock = 10035;
inline constexpr uint32_t kWsaNotSocket = 10038;
inline constexpr uint32_t kWsaAddrInUse = 10048;
inline constexpr uint32_t kWsaAddrNotAvail = 10049;
inline constexpr uint32_t kWsaNetDown = 10050;
inline constexpr uint32_t kWsaNetUnreach = 10051;
inline constexpr uint32_t kWsaConnAborted = 10053;
inline constexpr uint32_t kWsaConnReset = 10054;
inline constexpr uint32_t kWsaNoBufs = 10055;
inline constexpr uint32_t kWsaNotConnected = 10057;
inline constexpr uint32_t kWsaShutdown = 10058;
inline constexpr uint32_t kWsaTimedOut = 10060;
inline constexpr uint32_t kWsaConnRefused = 10061;
inline constexpr uint32_t kWsaHostUnreach = 10065;
inline constexpr uint32_t kWsaHostNotFound = 11001;

// COM-style generic codes.
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;
inline constexpr uint32_t kEInvalidArg = 0x80070057;

// Cryptographic service provider codes.
inline constexpr uint32_t kNteBadUid = 0x80090001;
inline constexpr uint32_t kNteBadHash = 0x80090002;
inline constexpr uint32_t kNteBadKey = 0x80090003;
inline constexpr uint32_t kNteBadLen = 0x80090004;
inline constexpr uint32_t kNteBadData = 0x80090005;
inline constexpr uint32_t kNteBadSignature = 0x80090006;
inline constexpr uint32_t kNteBadAlgId = 0x80090008;
inline constexpr uint32_t kNteBadFlags = 0x80090009;
inline constexpr uint32_t kNteBadType = 0x8009000A;
inline constexpr uint32_t kNteBadHashState = 0x8009000C;
inline constexpr uint32_t kNteNoMemory = 0x8009000E;
inline constexpr uint32_t kNteExists = 0x8009000F;
inline constexpr uint32_t kNtePerm = 0x80090010;
inline constexpr uint32_t kNteNotFound = 0x80090011;
inline constexpr uint32_t kNteBadProvider = 0x80090013;
inline constexpr uint32_t kNteBadProvType = 0x80090014;
inline constexpr uint32_t kNteBadKeyset = 0x80090016;  // "Keyset does not exist"
inline constexpr uint32_t kNteProvTypeNotDef = 0x80090017;
inline constexpr uint32_t kNteKeysetNotDef = 0x80090019;
inline constexpr uint32_t kNteProviderDllFail = 0x8009001D;
inline constexpr uint32_t kNteFail = 0x80090020;
inline constexpr uint32_t kNteInvalidParameter = 0x80090027;

// Cryptographic message codes.
inline constexpr uint32_t kCryptEMsgError = 0x80091001;
inline constexpr uint32_t kCryptEUnknownAlgo = 0x80091002;
inline constexpr uint32_t kCryptEInvalidMsgType = 0x80091004;
inline constexpr uint32_t kCryptEUnexpectedEncoding = 0x80091005;
inline constexpr uint32_t kCryptEAuthAttrMissing = 0x80091006;
inline constexpr uint32_t kCryptEHashValue = 0x80091007;
inline constexpr uint32_t kCryptEInvalidIndex = 0x80091008;
inline constexpr uint32_t kCryptEControlType = 0x8009100C;
inline constexpr uint32_t kCryptEIssuerSerialNumber = 0x8009100D;
inline constexpr uint32_t kCryptESignerNotFound = 0x8009100E;
inline constexpr uint32_t kCryptEAttributesMissing = 0x8009100F;
inline constexpr uint32_t kCryptEStreamMsgNotReady = 0x80091010;
inline constexpr uint32_t kCryptEStreamInsufficientData = 0x80091011;

// Certificate, store and revocation codes.
inline constexpr uint32_t kCryptEBadLen = 0x80092001;
inline constexpr uint32_t kCryptEBadEncode = 0x80092002;
inline constexpr uint32_t kCryptEFileError = 0x80092003;
inline constexpr uint32_t kCryptENotFound = 0x80092004;
inline constexpr uint32_t kCryptEExists = 0x80092005;
inline constexpr uint32_t kCryptENoProvider = 0x80092006;
inline constexpr uint32_t kCryptENoMatch = 0x80092009;
inline constexpr uint32_t kCryptEUnexpectedMsgType = 0x8009200A;
inline constexpr uint32_t kCryptEBadMsg = 0x8009200D;
inline constexpr uint32_t kCryptENoSigner = 0x8009200E;
inline constexpr uint32_t kCryptERevoked = 0x80092010;
inline constexpr uint32_t kCryptENoRevocationDll = 0x80092011;
inline constexpr uint32_t kCryptENoRevocationCheck = 0x80092012;
inline constexpr uint32_t kCryptERevocationOffline = 0x80092013;
inline constexpr uint32_t kCryptENotInRevocationDatabase = 0x80092014;
inline constexpr uint32_t kCryptEAsn1Eod = 0x80093102;
inline constexpr uint32_t kCryptEAsn1Corrupt = 0x80093103;
inline constexpr uint32_t kCryptEAsn1BadTag = 0x8009310B;

// Trust codes.
inline constexpr uint32_t kTrustECertSignature = 0x80096004;
inline constexpr uint32_t kTrustEBadDigest = 0x80096010;
inline constexpr uint32_t kTrustEBasicConstraints = 0x80096019;
inline constexpr uint32_t kTrustENoSignature = 0x800B0100;
inline constexpr uint32_t kCertEExpired = 0x800B0101;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertEChaining = 0x800B010A;
inline constexpr uint32_t kCertERevoked = 0x800B010C;
inline constexpr uint32_t kCertEWrongUsage = 0x800B0110;
}  // namespace win32

// The calling thread's last-error code. Never fails; each thread has its own.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// The message text of a code as the platform holds it ("" for a code it does
// not know). Full texts, with their trailing full stops; thread-safe.
const char* MessageTextOf(uint32_t code);

// The system message text: MessageTextOf with every trailing control
// character, blank and full stop cut. Empty for an unknown code.
std::string SystemMessageText(uint32_t code);

// Nearest Win32 code for an errno value from file and process calls.
uint32_t Win32FromErrno(int err);
// Nearest Windows Sockets code for an errno value from a socket call.
uint32_t WsaFromErrno(int err);

// Sets the last error from errno (file calls) and returns the code set.
uint32_t SetLastErrorFromErrno(int err);

// Restores the thread's last-error code when it goes out of scope, so that
// clean-up on a failure path does not disturb the code a caller will read.
class LastErrorPreserver {
 public:
  LastErrorPreserver() : code_(GetLastError()) {}
  ~LastErrorPreserver() { SetLastError(code_); }
  LastErrorPreserver(const LastErrorPreserver&) = delete;
  LastErrorPreserver& operator=(const LastErrorPreserver&) = delete;

 private:
  uint32_t code_;
};

}  // namespace quelor::platform
