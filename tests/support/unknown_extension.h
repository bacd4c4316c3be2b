// An extension of an OID that no program knows (of the UUID arc, X.667; the
// one tests/pki/make_judge_cases.sh uses), for tests to add to CRLs, CRL
// entries and OCSP responses: marked critical it makes the answer unusable,
// not marked it is to be ignored.
#pragma once

#include <openssl/x509.h>

namespace quelor::testing {

inline constexpr char kUnknownExtensionOid[] = "2.25.332750975334482064114173122290108827486";

// The extension, its value a NULL; null when it cannot be made. The caller
// frees it (X509_EXTENSION_free).
X509_EXTENSION* NewUnknownExtension(bool critical);

// Adds the extension to a CRL, a CRL entry, an OCSP response or a single
// response through its own call (X509_CRL_add_ext, X509_REVOKED_add_ext,
// OCSP_BASICRESP_add_ext, OCSP_SINGLERESP_add_ext). False on failure.
template <typename T>
bool AddUnknownExtension(T* to, bool critical, int (*add)(T*, X509_EXTENSION*, int)) {
  X509_EXTENSION* ext = NewUnknownExtension(critical);
  const bool added = ext != nullptr && add(to, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

}  // namespace quelor::testing
