#include "platform/crypto/trust_check.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/openssl/error_queue.h"
#include "platform/openssl/pem_blocks.h"

namespace quelor::platform {

namespace {

bool Blank(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

}  // namespace

TrustFileResult ReadTrustFile(const std::string& path) {
  ossl::ErrorQueueScope quiet;
  // The whole file is read into memory first, so that a file without any
  // block can be told from an empty one.
  std::unique_ptr<BIO, int (*)(BIO*)> file(BIO_new_file(path.c_str(), "rb"), BIO_free);
  if (!file) return Fail(TrustFileFailure::kUnreadable, path);
  TrustFileContents out;
  std::string text;
  char buf[16384];
  for (;;) {
    const int got = BIO_read(file.get(), buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  // Text before a block is passed over (bundles carry comments), so only a
  // file without any block can be other text.
  const ossl::PemBlocks read = ossl::ReadPemBlocks(text);
  const std::vector<ossl::PemBlock>& blocks = read.blocks;
  bool parses = read.end.ok() && (!blocks.empty() || Blank(text));
  std::set<std::string> seen;
  for (const ossl::PemBlock& block : blocks) {
    const bool aux = block.type == PEM_STRING_X509_TRUSTED;
    if (!aux && block.type != PEM_STRING_X509 && block.type != PEM_STRING_X509_OLD) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
    X509* cert = aux ? d2i_X509_AUX(nullptr, &p, static_cast<long>(block.der.size()))
                     : d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
    if (cert == nullptr) {
      parses = false;
      continue;
    }
    X509_free(cert);
    if (seen.insert(block.type + '\n' + block.der).second) ++out.certificates;
  }
  out.parses = parses;
  return out;
}

}  // namespace quelor::platform
