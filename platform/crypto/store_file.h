// The revocation store file: certificates and CRLs that the chain engine and
// the revocation service are offered besides the signed message's own.
//
// Accepted forms, told apart by their first bytes:
// - the Windows serialized certificate store: version 0 and the magic
//   0x54524543 ("CERT"), then elements {id, encoding type, length, value}
//   (little-endian 32-bit fields) up to an element with id 0; id 0x20 holds
//   an encoded certificate, 0x21 a CRL, everything else (0x22 CTLs, the
//   certificate properties) is skipped;
// - DER: one certificate, one CRL, or a PKCS #7 SignedData with certificates
//   and CRLs;
// - PEM: CERTIFICATE, X509 CERTIFICATE, X509 CRL and PKCS7 blocks in any
//   number and order; blocks of other types are skipped.
// An empty file is an empty store.
//
// Failures set the last error: a file that cannot be read gives the code of
// the OS failure (errno mapped, for example 2 for a file that vanished, 5 for
// no access or something that is not a regular file); contents in none of
// the forms, or a certificate or CRL that does not parse, give
// CRYPT_E_FILE_ERROR (0x80092003).
#pragma once

#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/files.h"

namespace quelor::platform::ossl {

// The DER encodings found in a store file, in file order.
struct StoreFileContents {
  std::vector<std::string> certs;
  std::vector<std::string> crls;
};

// Parses the bytes of a store file. False with the last error set to
// CRYPT_E_FILE_ERROR when they are in none of the forms or an object in them
// does not parse.
bool ParseStoreFileBytes(std::string_view bytes, StoreFileContents* out);

// Reads store files through a file system, and keeps the parsed contents of
// the files it read last (up to 16) for as long as it lives: a file is parsed
// again only when its identity or modification time changed. Thread-safe; its
// lock is held only to look an entry up or store one, never while a file is
// read or parsed. An OpenSslCryptoApi holds one for everything made through
// it.
class StoreFileReader {
 public:
  // files is borrowed: it must outlive the reader. Never null.
  explicit StoreFileReader(FileSystem* files) : files_(files) {}
  StoreFileReader(const StoreFileReader&) = delete;
  StoreFileReader& operator=(const StoreFileReader&) = delete;

  // Reads the store file at path and appends its certificates and CRLs, made
  // under libctx (null: OpenSSL's default), to certs and crls, one reference
  // each for the stacks' owner; nothing is appended on failure. Only a regular
  // file is read. False with the last error set as above. ReadStoreFile
  // (crypto_openssl.h) is this for a CertStore.
  bool ReadObjects(const std::string& path, OSSL_LIB_CTX* libctx, STACK_OF(X509)* certs,
                   STACK_OF(X509_CRL)* crls);

  // The file system the files are read through.
  FileSystem* files() const { return files_; }

 private:
  // A parsed file with the identity it was read under.
  struct CachedFile {
    FileSystem::Identity identity;
    std::shared_ptr<const StoreFileContents> contents;
  };
  std::shared_ptr<const StoreFileContents> LoadContents(const std::string& path);
  std::shared_ptr<const StoreFileContents> Lookup(const std::string& path, const FileSystem::Identity& id);
  void Remember(const std::string& path, const FileSystem::Identity& id,
                std::shared_ptr<const StoreFileContents> contents);

  FileSystem* const files_;
  std::mutex mu_;
  std::map<std::string, CachedFile> cache_;
};

}  // namespace quelor::platform::ossl
