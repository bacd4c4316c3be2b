/*
 * Builds the extension from its dotted OID and a two-byte value, giving null when an OpenSSL step
 * fails.
 */
#include "support/unknown_extension.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <memory>

namespace quelor::testing {

X509_EXTENSION* NewUnknownExtension(bool critical) {
  static const unsigned char kNull[] = {0x05, 0x00};
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(kUnknownExtensionOid, 1),
                                                                ASN1_OBJECT_free);
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                              ASN1_OCTET_STRING_free);
  if (!oid || !value || !ASN1_OCTET_STRING_set(value.get(), kNull, sizeof kNull)) return nullptr;
  // OpenSSL copies the OID and the value into the new extension, so both smart pointers still free
  // their own objects.
  return X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), critical ? 1 : 0, value.get());
}

}  // namespace quelor::testing
