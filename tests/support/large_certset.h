// Signed messages that carry many certificates besides their signer's: the
// same message as a client would send, with a certificates field thousands of
// entries long. Made at run time with OpenSSL calls (made_pki.h).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "support/made_pki.h"

namespace quelor::madepki {

// n self-signed certificates ("Filler Certificate 1", ...), each with a
// serial number of its own, all over one P-256 key: about 380 bytes each in
// DER. Made once and shared by the messages of a test or a benchmark. Empty
// on failure.
std::vector<X509Ptr> MakeFillerCerts(int n);

// A SignedData (DER) with content embedded and signed attributes, signed by
// signer with key, whose certificates field holds signer, then the first n
// of extra in their order. Unlike SignDer, the certificates are added
// without OpenSSL's duplicate check, which compares each new one with all
// before it: tens of thousands take milliseconds, not minutes. Empty on
// failure.
std::string SignDerCarrying(X509* signer, EVP_PKEY* key, const std::vector<X509Ptr>& extra, size_t n,
                            const std::string& content);

// The same message as a streaming signer writes it: BER, ContentInfo,
// SignedData and the encapsulated content of indefinite length, carrying
// signer and extra (through OpenSSL's duplicate check: for a few only).
// Empty on failure.
std::string SignBerCarrying(X509* signer, EVP_PKEY* key, const std::vector<X509*>& extra,
                            const std::string& content);

}  // namespace quelor::madepki
