// Plain HTTP requests for revocation data (CRLs, OCSP), over OpenSSL's own
// HTTP client driven without blocking, so that a deadline holds to the
// millisecond for the connection and the whole exchange.
#pragma once

#include <openssl/asn1.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace quelor::platform::ossl {

enum class FetchStatus { kOk, kTimedOut, kFailed };

struct FetchResult {
  FetchStatus status = FetchStatus::kFailed;
  std::string body;   // the response content when kOk
  std::string error;  // what went wrong otherwise, for diagnostics
};

using FetchDeadline = std::chrono::steady_clock::time_point;

// GET of an http:// URL whose response is one DER object (a CRL). Only a
// 200 answer counts. https URLs are not fetched (kFailed). The lookup of a
// host name (none for an address such as 127.0.0.1) is not bounded by the
// deadline.
FetchResult HttpGetDer(const std::string& url, FetchDeadline deadline, size_t max_response_bytes);

// POST of the DER encoding of req (of type it) with the given content type;
// the answer must carry expected_content_type and be one DER object.
FetchResult HttpPostDer(const std::string& url, const char* content_type, const ASN1_ITEM* it,
                        const ASN1_VALUE* req, const char* expected_content_type, FetchDeadline deadline,
                        size_t max_response_bytes);

}  // namespace quelor::platform::ossl
