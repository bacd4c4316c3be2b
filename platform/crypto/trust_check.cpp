#include "platform/crypto/trust_check.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"
#include "platform/openssl/pem_blocks.h"

namespace quelor::platform {

namespace {

bool Blank(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// The whole file at path; nothing when it cannot be opened.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::unique_ptr<BIO, int (*)(BIO*)> file(BIO_new_file(path.c_str(), "rb"), BIO_free);
  if (!file) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const int got = BIO_read(file.get(), buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  return text;
}

// Whether block is a certificate block (a plain or a trusted form).
bool IsCertificateBlock(const ossl::PemBlock& block) {
  return block.type == PEM_STRING_X509 || block.type == PEM_STRING_X509_OLD || block.type == PEM_STRING_X509_TRUSTED;
}

// The certificate of a certificate block, decoded as a library context
// decodes it (a trusted form with its trust settings); null when it does
// not decode.
ossl::X509Ptr DecodeCertificateBlock(const ossl::PemBlock& block) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long len = static_cast<long>(block.der.size());
  return ossl::X509Ptr(block.type == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, len)
                                                            : d2i_X509(nullptr, &p, len));
}

// Adds to *count the certificates of blocks that decode and are not yet in
// *seen. False when a certificate block does not decode.
bool CountCertificates(const std::vector<ossl::PemBlock>& blocks, std::set<std::string>* seen, size_t* count) {
  bool decodes = true;
  for (const ossl::PemBlock& block : blocks) {
    if (!IsCertificateBlock(block)) continue;
    if (!DecodeCertificateBlock(block)) {
      decodes = false;
      continue;
    }
    if (seen->insert(block.type + '\n' + block.der).second) ++*count;
  }
  return decodes;
}

bool IsHashedName(const char* name) {
  size_t i = 0;
  for (; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (name[i++] != '.') return false;
  if (name[i] == 'r') ++i;
  if (name[i] == '\0') return false;
  for (; name[i] != '\0'; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The one rule for a file and a directory: a file that reads but does not
// parse is refused whatever it held; one that holds no certificate now,
// read or not, only when it held some.
TrustLoss Judge(bool readable, bool parses, size_t certificates, size_t held) {
  if (readable && !parses) return TrustLoss::kDoesNotParse;
  if (certificates == 0 && held > 0) return readable ? TrustLoss::kNoCertificate : TrustLoss::kUnreadable;
  return TrustLoss::kNone;
}

}  // namespace

TrustFileResult ReadTrustFile(const std::string& path) {
  ossl::ErrorQueueScope quiet;
  // The whole file is read into memory first, so that a file without any
  // block can be told from an empty one.
  const std::optional<std::string> text = ReadWhole(path);
  if (!text) return Fail(TrustFileFailure::kUnreadable, path);
  // Text before a block is passed over (bundles carry comments), so only a
  // file without any block can be other text.
  const ossl::PemBlocks read = ossl::ReadPemBlocks(*text);
  TrustFileContents out;
  std::set<std::string> seen;
  const bool decodes = CountCertificates(read.blocks, &seen, &out.certificates);
  out.parses = read.end.ok() && (!read.blocks.empty() || Blank(*text)) && decodes;
  return out;
}

std::vector<std::string> TrustDirectories(const std::string& dirs) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) out.push_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<std::vector<std::string>, TrustFileFailure> HashedFiles(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return Fail(TrustFileFailure::kUnreadable, dir);
  std::vector<std::string> names;
  while (dirent* e = readdir(d.get())) {
    if (IsHashedName(e->d_name)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = dir + "/" + name;
  return names;
}

TrustDirResult ReadTrustDirectory(const std::string& dir) {
  ossl::ErrorQueueScope quiet;
  const Result<std::vector<std::string>, TrustFileFailure> files = HashedFiles(dir);
  if (!files) return files.failure();
  TrustDirContents out;
  std::set<std::string> seen;
  for (const std::string& path : *files) {
    const std::optional<std::string> text = ReadWhole(path);
    // A block that does not decode is passed over, as a library context
    // passes over it; only whether any certificate is left counts here.
    if (text) (void)CountCertificates(ossl::ReadPemBlocks(*text).blocks, &seen, &out.certificates);
  }
  return out;
}

namespace {

// Adds the DER of each certificate of blocks that decodes (without the
// trust settings of a trusted form) to *seen.
void CollectCertificates(const std::vector<ossl::PemBlock>& blocks, std::set<std::string>* seen) {
  for (const ossl::PemBlock& block : blocks) {
    if (!IsCertificateBlock(block)) continue;
    const ossl::X509Ptr cert = DecodeCertificateBlock(block);
    if (!cert) continue;
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len > 0) seen->emplace(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
}

}  // namespace

size_t CountTrustedRoots(const std::string& file, const std::string& dirs) {
  ossl::ErrorQueueScope quiet;
  std::set<std::string> seen;
  if (!file.empty()) {
    if (const std::optional<std::string> text = ReadWhole(file)) CollectCertificates(ossl::ReadPemBlocks(*text).blocks, &seen);
  }
  for (const std::string& dir : TrustDirectories(dirs)) {
    const Result<std::vector<std::string>, TrustFileFailure> files = HashedFiles(dir);
    if (!files) continue;
    for (const std::string& path : *files) {
      if (const std::optional<std::string> text = ReadWhole(path)) {
        CollectCertificates(ossl::ReadPemBlocks(*text).blocks, &seen);
      }
    }
  }
  return seen.size();
}

TrustLoss JudgeTrustFile(const TrustFileResult& now, size_t held) {
  return Judge(now.ok(), now.ok() && now->parses, now.ok() ? now->certificates : 0, held);
}

TrustLoss JudgeTrustDirectory(const TrustDirResult& now, size_t held) {
  return Judge(now.ok(), true, now.ok() ? now->certificates : 0, held);
}

const char* TrustLossText(TrustLoss loss) {
  switch (loss) {
    case TrustLoss::kNone:
      return "";
    case TrustLoss::kDoesNotParse:
      return "does not parse";
    case TrustLoss::kNoCertificate:
      return "holds no certificate";
    case TrustLoss::kUnreadable:
      return "cannot be read";
  }
  return "";
}

}  // namespace quelor::platform
