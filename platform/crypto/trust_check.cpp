#include "platform/crypto/trust_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>

namespace quelor::platform {

namespace {

bool Blank(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

}  // namespace

TrustFileContents ReadTrustFile(const std::string& path) {
  TrustFileContents out;
  // The whole file is read into memory first, so that a file without any
  // block can be told from an empty one.
  std::unique_ptr<BIO, int (*)(BIO*)> file(BIO_new_file(path.c_str(), "rb"), BIO_free);
  if (!file) {
    ERR_clear_error();
    return out;
  }
  out.readable = true;
  std::string text;
  char buf[16384];
  for (;;) {
    const int got = BIO_read(file.get(), buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  std::unique_ptr<BIO, int (*)(BIO*)> mem(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!mem) {
    ERR_clear_error();
    return out;
  }
  ERR_clear_error();
  bool parses = true;
  std::set<std::string> seen;
  size_t blocks = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(mem.get(), &name, &header, &data, &len) != 1) {
      // PEM_read_bio passes over text before a block (bundles carry
      // comments), so only a file without any block can be other text.
      if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
        parses = false;  // a block that breaks off or whose Base64 is damaged
      } else if (blocks == 0 && !Blank(text)) {
        parses = false;
      }
      break;
    }
    ++blocks;
    const std::string type(name);
    const std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    const bool aux = type == PEM_STRING_X509_TRUSTED;
    if (!aux && type != PEM_STRING_X509 && type != PEM_STRING_X509_OLD) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = aux ? d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size()))
                     : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) {
      parses = false;
      continue;
    }
    X509_free(cert);
    if (seen.insert(type + '\n' + der).second) ++out.certificates;
  }
  ERR_clear_error();
  out.parses = parses;
  return out;
}

}  // namespace quelor::platform
