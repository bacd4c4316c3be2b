/*
 * Turns a content text into a signed CMS message and into the Base64 text that carries it. The
 * Signer constructor loads the key, the certificate and the chain once and checks that key and
 * certificate belong together; SignedMessage then hashes the content, signs the hash and returns
 * DER, which the caller passes to Base64. OpenSSL objects are held in owning pointers, so an
 * exception releases them. Failures become SignError, most with the text of OpenSSL's per-thread
 * error queue, which is why the queue is cleared before work whose errors will be reported.
 */
#include "client/signer.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quelor::client {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StackFree {
  // Frees the certificates along with the stack, so the stack must own a reference to each one
  // pushed.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// OpenSSL's reasons for the last failure, oldest first, joined by "; ";
// empties the thread's error queue.
std::string OpensslReason() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no reason given" : text;
}

// Call it directly after the failing OpenSSL call: other OpenSSL calls in between could add to the
// queue or clear it.
[[noreturn]] void Throw(const std::string& what) {
  throw SignError(what + " (" + OpensslReason() + ")");
}

BioPtr OpenFile(const std::string& path, const char* what) {
  ERR_clear_error();
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) {
    // Saved first, because the calls that follow may change errno.
    const int err = errno;
    ERR_clear_error();
    throw SignError(std::string("cannot open the ") + what + " file " + path + ": " +
                    std::strerror(err));
  }
  return bio;
}

// Refuses encrypted keys instead of prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Reads every certificate of a PEM file; the file must hold at least one.
void ReadCertificates(const std::string& path, STACK_OF(X509) * out) {
  BioPtr bio = OpenFile(path, "certificate");
  int count = 0;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!cert) break;
    // A push stores the pointer without taking a reference. Ownership passes to the stack only
    // once it has succeeded, so release() has to come after it; the other way round a failed push
    // would leak the certificate.
    if (!sk_X509_push(out, cert.get())) Throw("cannot keep the certificates of " + path);
    cert.release();
    ++count;
  }
  // The loop always ends with a failed read, and the newest error tells why. After two good
  // certificates the third read finds no start line, which is the plain end of the file; a damaged
  // second one leaves another reason and throws. A file without any certificate also reports no
  // start line, hence the test of count.
  const unsigned long last = ERR_peek_last_error();
  if (count > 0 && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();  // the normal end of the file
    return;
  }
  Throw("cannot read a PEM certificate from " + path);
}

}  // namespace

struct Signer::Impl {
  PkeyPtr key;
  X509Ptr cert;
  // Allocation can fail and leave this null; the constructor checks it before adding certificates.
  X509StackPtr chain{sk_X509_new_null()};
};

Signer::Signer(const std::string& key_path, const std::string& cert_path,
               const std::vector<std::string>& chain_paths)
    : impl_(std::make_unique<Impl>()) {
  {
    BioPtr bio = OpenFile(key_path, "key");
    impl_->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!impl_->key) Throw("cannot read an unencrypted PEM private key from " + key_path);
  }
  {
    BioPtr bio = OpenFile(cert_path, "certificate");
    impl_->cert.reset(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!impl_->cert) Throw("cannot read a PEM certificate from " + cert_path);
  }
  // Compares the certificate's public key with that of the private key. Caught here, a mixed-up
  // pair of files is named in the message instead of failing at signing.
  if (X509_check_private_key(impl_->cert.get(), impl_->key.get()) != 1) {
    ERR_clear_error();
    throw SignError("the private key in " + key_path + " does not match the certificate in " +
                    cert_path);
  }
  if (!impl_->chain) Throw("out of memory");
  for (const std::string& path : chain_paths) ReadCertificates(path, impl_->chain.get());
}

Signer::~Signer() = default;
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;

std::string Signer::SignedMessage(std::string_view content) const {
  ERR_clear_error();
  // The memory BIO below reads from this string without copying it, so hash must outlive data.
  const std::string hash = Sha256(content);
  BioPtr data(BIO_new_mem_buf(hash.data(), static_cast<int>(hash.size())));
  if (!data) Throw("cannot hold the content hash");
  // Partial first, so that the signer can be added with SHA-256 explicitly;
  // CMS_BINARY keeps the hash bytes as they are (no MIME canonicalisation).
  CmsPtr cms(CMS_sign(nullptr, nullptr, impl_->chain.get(), nullptr, CMS_BINARY | CMS_PARTIAL));
  if (!cms) Throw("cannot start the signed message");
  // Takes its own references to certificate and key, so Impl keeps them and one Signer can sign
  // many messages. It also puts the signer's certificate into the message.
  if (!CMS_add1_signer(cms.get(), impl_->cert.get(), impl_->key.get(), EVP_sha256(), 0)) {
    Throw("cannot add the signer");
  }
  if (!CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY)) Throw("cannot sign");
  // A null pointer makes i2d_CMS_ContentInfo allocate the buffer, which is ours to free once
  // copied.
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) Throw("cannot encode the signed message");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string Sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr)) {
    Throw("cannot compute SHA-256");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Base64(std::string_view bytes, size_t line_length) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes behind its text: 100 bytes make 34 groups, 136 characters and a buffer
  // of 137.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; encode in pieces of whole groups.
  constexpr size_t kPiece = 3 * (1 << 20);
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    // The returned count leaves out the NUL, so the next piece overwrites it. Pieces are multiples
    // of three bytes, so "=" padding can appear only at the very end.
    written += static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(encoded.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  encoded.resize(written);
  if (line_length == 0) return encoded;
  std::string out;
  out.reserve(written + written / line_length + 1);
  // With 136 characters and a line length of 64 the lines are 64, 64 and 8 long, 139 bytes with
  // their line feeds. An exact multiple adds no empty line, and empty input gives an empty string.
  for (size_t at = 0; at < written; at += line_length) {
    out.append(encoded, at, line_length);
    out += '\n';
  }
  return out;
}

}  // namespace quelor::client
