/*
 * Keeps one Win32-style error code per thread and translates between three forms of an error: the
 * errno of a POSIX call, the code, and the English text for the code. A failing file call passes
 * errno to SetLastErrorFromErrno, which maps it and stores the result; a caller on the same thread
 * later fetches it with GetLastError and can turn it into text. Socket errors have a mapping of
 * their own, WsaFromErrno, which falls back to the general one and stores nothing. The message
 * table is constant, so the thread's code is the only state that changes.
 */
#include "platform/os/last_error.h"

#include <cerrno>

namespace quelor::platform {

namespace {

// Each thread has its own copy, starting at 0, so no lock is needed. A code set on one thread
// cannot be seen from another; it has to be read on the thread where the call failed.
thread_local uint32_t t_last_error = 0;

// Several codes share one text, for example kOutOfMemory and kEOutOfMemory, so a text cannot be
// turned back into its code.
struct CodeText {
  uint32_t code;
  const char* text;
};

// The platform's message table. Texts are written as the system holds them,
// line end and full stop included; SystemMessageText trims them.
constexpr CodeText kMessages[] = {
    {win32::kSuccess, "The operation completed successfully.\r\n"},
    {win32::kFileNotFound, "The system cannot find the file specified.\r\n"},
    {win32::kPathNotFound, "The system cannot find the path specified.\r\n"},
    {win32::kTooManyOpenFiles, "The system cannot open the file.\r\n"},
    {win32::kAccessDenied, "Access is denied.\r\n"},
    {win32::kInvalidHandle, "The handle is invalid.\r\n"},
    {win32::kNotEnoughMemory, "Not enough memory resources are available to process this command.\r\n"},
    {win32::kInvalidData, "The data is invalid.\r\n"},
    {win32::kOutOfMemory, "Not enough memory resources are available to complete this operation.\r\n"},
    {win32::kWriteProtect, "The media is write protected.\r\n"},
    {win32::kWriteFault, "The system cannot write to the specified device.\r\n"},
    {win32::kReadFault, "The system cannot read from the specified device.\r\n"},
    {win32::kSharingViolation, "The process cannot access the file because it is being used by another process.\r\n"},
    {win32::kHandleEof, "Reached the end of the file.\r\n"},
    {win32::kNotSupported, "The request is not supported.\r\n"},
    {win32::kFileExists, "The file exists.\r\n"},
    {win32::kInvalidParameter, "The parameter is incorrect.\r\n"},
    {win32::kBrokenPipe, "The pipe has been ended.\r\n"},
    {win32::kDiskFull, "There is not enough space on the disk.\r\n"},
    {win32::kInsufficientBuffer, "The data area passed to a system call is too small.\r\n"},
    {win32::kInvalidName, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {win32::kDirNotEmpty, "The directory is not empty.\r\n"},
    {win32::kBusy, "The requested resource is in use.\r\n"},
    {win32::kAlreadyExists, "Cannot create a file when that file already exists.\r\n"},
    {win32::kFilenameTooLong, "The filename or extension is too long.\r\n"},
    {win32::kMoreData, "More data is available.\r\n"},
    {win32::kDirectory, "The directory name is invalid.\r\n"},
    {win32::kServiceDoesNotExist, "The specified service does not exist as an installed service.\r\n"},
    {win32::kFailedServiceControllerConnect, "The service process could not connect to the service controller.\r\n"},
    {win32::kServiceExists, "The specified service already exists.\r\n"},
    {win32::kIoDevice, "The request could not be performed because of an I/O device error.\r\n"},
    {win32::kInternalError, "An internal error occurred.\r\n"},
    {win32::kTimeout, "This operation returned because the timeout period expired.\r\n"},

    {win32::kWsaInterrupted, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {win32::kWsaBadHandle, "The file handle supplied is not valid.\r\n"},
    {win32::kWsaAccess, "An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
    {win32::kWsaInvalid, "An invalid argument was supplied.\r\n"},
    {win32::kWsaTooManySockets, "Too many open sockets.\r\n"},
    {win32::kWsaWouldBlock, "A non-blocking socket operation could not be completed immediately.\r\n"},
    {win32::kWsaNotSocket, "An operation was attempted on something that is not a socket.\r\n"},
    {win32::kWsaAddrInUse, "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {win32::kWsaAddrNotAvail, "The requested address is not valid in its context.\r\n"},
    {win32::kWsaNetDown, "A socket operation encountered a dead network.\r\n"},
    {win32::kWsaNetUnreach, "A socket operation was attempted to an unreachable network.\r\n"},
    {win32::kWsaConnAborted, "An established connection was aborted by the software in your host machine.\r\n"},
    {win32::kWsaConnReset, "An existing connection was forcibly closed by the remote host.\r\n"},
    {win32::kWsaNoBufs, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full.\r\n"},
    {win32::kWsaNotConnected, "A request to send or receive data was disallowed because the socket is not connected.\r\n"},
    {win32::kWsaShutdown, "A request to send or receive data was disallowed because the socket had already been shut down.\r\n"},
    {win32::kWsaTimedOut, "A connection attempt failed because the connected party did not properly respond after a period of time.\r\n"},
    {win32::kWsaConnRefused, "No connection could be made because the target machine actively refused it.\r\n"},
    {win32::kWsaHostUnreach, "A socket operation was attempted to an unreachable host.\r\n"},
    {win32::kWsaHostNotFound, "No such host is known.\r\n"},

    {win32::kEFail, "Unspecified error\r\n"},
    {win32::kEOutOfMemory, "Not enough memory resources are available to complete this operation.\r\n"},
    {win32::kEInvalidArg, "The parameter is incorrect.\r\n"},

    {win32::kNteBadUid, "Bad UID.\r\n"},
    {win32::kNteBadHash, "Bad Hash.\r\n"},
    {win32::kNteBadKey, "Bad Key.\r\n"},
    {win32::kNteBadLen, "Bad Length.\r\n"},
    {win32::kNteBadData, "Bad Data.\r\n"},
    {win32::kNteBadSignature, "Invalid Signature.\r\n"},
    {win32::kNteBadAlgId, "Invalid algorithm specified.\r\n"},
    {win32::kNteBadFlags, "Invalid flags specified.\r\n"},
    {win32::kNteBadType, "Invalid type specified.\r\n"},
    {win32::kNteBadHashState, "Hash not valid for use in specified state.\r\n"},
    {win32::kNteNoMemory, "Insufficient memory available for the operation.\r\n"},
    {win32::kNteExists, "Object already exists.\r\n"},
    {win32::kNtePerm, "Access denied.\r\n"},
    {win32::kNteNotFound, "Object was not found.\r\n"},
    {win32::kNteBadProvider, "Invalid provider specified.\r\n"},
    {win32::kNteBadProvType, "Invalid provider type specified.\r\n"},
    {win32::kNteBadKeyset, "Keyset does not exist\r\n"},
    {win32::kNteProvTypeNotDef, "Provider type not defined.\r\n"},
    {win32::kNteKeysetNotDef, "The keyset is not defined.\r\n"},
    {win32::kNteProviderDllFail, "Provider DLL failed to initialize correctly.\r\n"},
    {win32::kNteFail, "An internal error occurred.\r\n"},
    {win32::kNteInvalidParameter, "The parameter is incorrect.\r\n"},

    {win32::kCryptEMsgError, "An error occurred while performing an operation on a cryptographic message.\r\n"},
    {win32::kCryptEUnknownAlgo, "Unknown cryptographic algorithm.\r\n"},
    {win32::kCryptEInvalidMsgType, "Invalid cryptographic message type.\r\n"},
    {win32::kCryptEUnexpectedEncoding, "Unexpected cryptographic message encoding.\r\n"},
    {win32::kCryptEAuthAttrMissing, "The cryptographic message does not contain an expected authenticated attribute.\r\n"},
    {win32::kCryptEHashValue, "The hash value is not correct.\r\n"},
    {win32::kCryptEInvalidIndex, "The index value is not valid.\r\n"},
    {win32::kCryptEControlType, "Invalid control type.\r\n"},
    {win32::kCryptEIssuerSerialNumber, "Invalid issuer and/or serial number.\r\n"},
    {win32::kCryptESignerNotFound, "Cannot find the original signer.\r\n"},
    {win32::kCryptEAttributesMissing, "The cryptographic message does not contain all of the requested attributes.\r\n"},
    {win32::kCryptEStreamMsgNotReady, "The streamed cryptographic message is not ready to return data.\r\n"},
    {win32::kCryptEStreamInsufficientData, "The streamed cryptographic message requires more data to complete the decode operation.\r\n"},

    {win32::kCryptEBadLen, "The length specified for the output data was insufficient.\r\n"},
    {win32::kCryptEBadEncode, "An error occurred during encode or decode operation.\r\n"},
    {win32::kCryptEFileError, "An error occurred while reading or writing to a file.\r\n"},
    {win32::kCryptENotFound, "Cannot find object or property.\r\n"},
    {win32::kCryptEExists, "The object or property already exists.\r\n"},
    {win32::kCryptENoProvider, "No provider was specified for the store or object.\r\n"},
    {win32::kCryptENoMatch, "Cannot find the requested object.\r\n"},
    {win32::kCryptEUnexpectedMsgType, "An unexpected message type was encountered.\r\n"},
    {win32::kCryptEBadMsg, "Not a cryptographic message or the cryptographic message is not formatted correctly.\r\n"},
    {win32::kCryptENoSigner, "The signed cryptographic message does not have a signer for the specified signer index.\r\n"},
    {win32::kCryptERevoked, "The certificate is revoked.\r\n"},
    {win32::kCryptENoRevocationDll, "No Dll or exported function was found to verify revocation.\r\n"},
    {win32::kCryptENoRevocationCheck, "The revocation function was unable to check revocation for the certificate.\r\n"},
    {win32::kCryptERevocationOffline, "The revocation function was unable to check revocation because the revocation server was offline.\r\n"},
    {win32::kCryptENotInRevocationDatabase, "The certificate is not in the revocation server's database.\r\n"},
    {win32::kCryptEAsn1Eod, "ASN1 unexpected end of data.\r\n"},
    {win32::kCryptEAsn1Corrupt, "ASN1 corrupted data.\r\n"},
    {win32::kCryptEAsn1BadTag, "ASN1 bad tag value met.\r\n"},

    {win32::kTrustECertSignature, "The signature of the certificate cannot be verified.\r\n"},
    {win32::kTrustEBadDigest, "The digital signature of the object did not verify.\r\n"},
    {win32::kTrustEBasicConstraints, "A certificate's basic constraint extension has not been observed.\r\n"},
    {win32::kTrustENoSignature, "No signature was present in the subject.\r\n"},
    {win32::kCertEExpired, "A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file.\r\n"},
    {win32::kCertEUntrustedRoot, "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider.\r\n"},
    {win32::kCertEChaining, "A certificate chain could not be built to a trusted root authority.\r\n"},
    {win32::kCertERevoked, "A certificate was explicitly revoked by its issuer.\r\n"},
    {win32::kCertEWrongUsage, "The certificate is not valid for the requested usage.\r\n"},
};

}  // namespace

// Reading does not clear the code. The file operations do not reset it on success either, so it
// means something only right after a call that reported failure, and before another call that may
// replace it.
uint32_t GetLastError() { return t_last_error; }

// Overwrites whatever was there. Cleanup that can fail after the real error therefore has to save
// and restore the code around itself, as WriteFileAtomically does when it removes its temporary.
void SetLastError(uint32_t code) { t_last_error = code; }

// The pointer refers to a string literal or the empty literal: it stays valid for the whole
// process and must not be freed. The text still has its line end; SystemMessageText gives the
// trimmed form.
const char* MessageTextOf(uint32_t code) {
  // A linear search, so the table needs no order and a new entry can go in any group. If a code
  // were listed twice, the first entry would win.
  for (const CodeText& entry : kMessages) {
    if (entry.code == code) return entry.text;
  }
  // An unknown code gives an empty text and not null, which SystemMessageText relies on: building
  // a std::string from null is undefined.
  return "";
}

// Works on a copy of the table's text and cuts from the end only, so punctuation inside a message
// stays. An unknown code comes back as an empty string, which a caller has to expect.
std::string SystemMessageText(uint32_t code) {
  std::string text = MessageTextOf(code);
  // "Access is denied.\r\n" loses the line feed, the carriage return and the full stop, in that
  // order, and leaves "Access is denied". The emptiness test comes first because back() on an
  // empty string is undefined.
  while (!text.empty()) {
    // Where char is signed, a byte above 127 would be negative and pass for a control character
    // below; the cast keeps such bytes in the text.
    unsigned char last = static_cast<unsigned char>(text.back());
    if (last < 32 || last == 127 || last == ' ' || last == '.') {
      text.pop_back();
    } else {
      break;
    }
  }
  return text;
}

// The mapping for files and general system calls. Several errno values may share a code, so the
// result does not tell which of them occurred. It reads neither errno nor the last error, and
// stores nothing.
uint32_t Win32FromErrno(int err) {
  switch (err) {
    case 0: return win32::kSuccess;
    // Linux gives ENOENT for a missing parent directory as well as for a missing file, so both end
    // up here; kPathNotFound arises only when a component of the path is not a directory.
    case ENOENT: return win32::kFileNotFound;
    case ENOTDIR: return win32::kPathNotFound;
    // EMFILE is the process's own descriptor limit, ENFILE the system-wide one.
    case EMFILE:
    case ENFILE: return win32::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    // Linux reports EISDIR when unlink is given a directory, so RemoveFile on a directory ends as
    // kAccessDenied.
    case EISDIR: return win32::kAccessDenied;
    case EBADF: return win32::kInvalidHandle;
    case ENOMEM: return win32::kNotEnoughMemory;
    case EROFS: return win32::kWriteProtect;
    // Linux gives this when a running executable is opened for writing.
    case ETXTBSY: return win32::kSharingViolation;
    // CreateDirectory reports an occupied name with this code. CreateExclusive handles EEXIST
    // before it gets here and reports kFileExists.
    case EEXIST: return win32::kAlreadyExists;
    case EINVAL: return win32::kInvalidParameter;
    case EPIPE: return win32::kBrokenPipe;
    case ENOSPC:
    // A used-up quota looks the same to the caller as a full disk.
    case EDQUOT: return win32::kDiskFull;
    case ENAMETOOLONG: return win32::kFilenameTooLong;
    case ENOTEMPTY: return win32::kDirNotEmpty;
    case EBUSY: return win32::kBusy;
    // Too many symbolic links were met while resolving the path, usually because they form a loop.
    case ELOOP: return win32::kInvalidName;
    case EIO: return win32::kIoDevice;
    case ETIMEDOUT: return win32::kTimeout;
    // On Linux EOPNOTSUPP has the same value as ENOTSUP, so this case covers both, and a second
    // label would not compile.
    case ENOTSUP: return win32::kNotSupported;
    // Whatever is not listed becomes a general failure, never success. A rename across file
    // systems (EXDEV) is one such case.
    default: return win32::kInternalError;
  }
}

// The mapping for socket calls. Its own cases take precedence over the general ones: ETIMEDOUT is
// kWsaTimedOut here but kTimeout in Win32FromErrno. The caller stores the result with SetLastError
// if it wants it kept.
uint32_t WsaFromErrno(int err) {
  switch (err) {
    case 0: return win32::kSuccess;
    case EINTR: return win32::kWsaInterrupted;
    case EBADF: return win32::kWsaBadHandle;
    case EACCES:
    case EPERM: return win32::kWsaAccess;
    case EINVAL: return win32::kWsaInvalid;
    case EMFILE:
    case ENFILE: return win32::kWsaTooManySockets;
    // EWOULDBLOCK has the same value on Linux and needs no label. EINPROGRESS, which a
    // non-blocking connect gives, is in neither switch and comes out as kInternalError, so it has
    // to be handled before translating.
    case EAGAIN: return win32::kWsaWouldBlock;
    case ENOTSOCK: return win32::kWsaNotSocket;
    case EADDRINUSE: return win32::kWsaAddrInUse;
    case EADDRNOTAVAIL: return win32::kWsaAddrNotAvail;
    case ENETDOWN: return win32::kWsaNetDown;
    case ENETUNREACH: return win32::kWsaNetUnreach;
    case ECONNABORTED:
    // Writing to a socket whose connection is gone gives EPIPE; for a socket that counts as an
    // aborted connection, not as the kBrokenPipe of the general mapping.
    case EPIPE: return win32::kWsaConnAborted;
    case ECONNRESET: return win32::kWsaConnReset;
    case ENOBUFS:
    // A lack of memory in a socket call is reported as a lack of buffer space, unlike the
    // kNotEnoughMemory of the general mapping.
    case ENOMEM: return win32::kWsaNoBufs;
    case ENOTCONN: return win32::kWsaNotConnected;
    case ESHUTDOWN: return win32::kWsaShutdown;
    case ETIMEDOUT: return win32::kWsaTimedOut;
    case ECONNREFUSED: return win32::kWsaConnRefused;
    case EHOSTUNREACH: return win32::kWsaHostUnreach;
    // Errors that are not particular to sockets keep their general code: EIO still gives
    // kIoDevice.
    default: return Win32FromErrno(err);
  }
}

// Callers pass errno straight after the failing call, before anything else can change it. ENOSPC,
// for example, stores and returns kDiskFull; 0 stores kSuccess. Socket errors need WsaFromErrno
// and SetLastError instead, because this function would store ECONNRESET as kInternalError.
uint32_t SetLastErrorFromErrno(int err) {
  uint32_t code = Win32FromErrno(err);
  SetLastError(code);
  return code;
}

}  // namespace quelor::platform
