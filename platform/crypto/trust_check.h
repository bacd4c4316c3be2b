// What the trusted-roots file and directories hold, read the way a library
// context reads them, so that a caller about to replace its trust can tell a
// file that is being written or was damaged, or a directory that was emptied
// or went away, from one it may take.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/os/result.h"

namespace quelor::platform {

// Why a trusted-roots file or directory was not read.
enum class TrustFileFailure {
  kUnreadable,  // the file, or the directory, could not be opened
};

struct TrustFileContents {
  // Every PEM block reads and every certificate in it decodes. A file that
  // is not PEM at all (no block where there is text) does not.
  bool parses = false;
  size_t certificates = 0;  // distinct certificates that decode
};
using TrustFileResult = Result<TrustFileContents, TrustFileFailure>;

// Reads the PEM file at path: certificates (also in trusted form) and CRLs
// count as blocks; blocks of other types are passed over, as a library
// context passes over them. Thread-safe; leaves the thread's OpenSSL error
// queue as it was.
TrustFileResult ReadTrustFile(const std::string& path);

// The directories of a list separated by ':' (OpenSslConfig::trust_dir), in
// order; empty parts are left out.
std::vector<std::string> TrustDirectories(const std::string& dirs);

// The paths of the files in dir whose names OpenSSL's hashed-directory
// lookup reads (eight lower-case hex digits, ".", a decimal sequence number,
// "r" before it for CRLs), sorted by name: the files a library context reads
// its roots from. kUnreadable when dir cannot be opened as a directory.
Result<std::vector<std::string>, TrustFileFailure> HashedFiles(const std::string& dir);

struct TrustDirContents {
  size_t certificates = 0;  // distinct certificates that decode, over all its hashed files
};
using TrustDirResult = Result<TrustDirContents, TrustFileFailure>;

// Reads the PEM blocks of dir's hashed files as a library context reads
// them: a file that cannot be read adds nothing, a damaged block ends its
// file's certificates there, and files of other names are not read.
// Thread-safe; leaves the thread's OpenSSL error queue as it was.
TrustDirResult ReadTrustDirectory(const std::string& dir);

// How many distinct trusted roots the file and the directories (a list
// separated by ':') hold together, read as ReadTrustFile and
// ReadTrustDirectory read them: a certificate in the file and again in a
// directory, or in trusted form, counts once. Missing or unreadable places
// add nothing; empty names none. Thread-safe; leaves the thread's OpenSSL
// error queue as it was.
size_t CountTrustedRoots(const std::string& file, const std::string& dirs);

// Why a reload keeps the trust in use rather than take a trusted location
// as it reads now, given the certificates it held at the last successful
// load (or the start).
enum class TrustLoss {
  kNone,           // it may be taken
  kDoesNotParse,   // a file that reads but does not parse (TrustFileContents::parses)
  kNoCertificate,  // it holds no certificate, where it held some
  kUnreadable,     // it cannot be read, where it held some
};
TrustLoss JudgeTrustFile(const TrustFileResult& now, size_t held);
TrustLoss JudgeTrustDirectory(const TrustDirResult& now, size_t held);

// The words a reload's event-log line says of the location: "does not
// parse", "holds no certificate", "cannot be read"; empty for kNone.
const char* TrustLossText(TrustLoss loss);

}  // namespace quelor::platform
