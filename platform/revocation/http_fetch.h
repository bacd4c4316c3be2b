// Plain HTTP requests for revocation data (CRLs, OCSP), over OpenSSL's own
// HTTP client driven without blocking, so that a deadline holds to the
// millisecond for the connection and the whole exchange, and a canceller
// (network_cancel.h) ends every wait the moment it is cancelled.
#pragma once

#include <openssl/asn1.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "platform/os/result.h"
#include "platform/revocation/network_cancel.h"

namespace quelor::platform::revocation {

// Why a fetch brought no body; the detail says what went wrong, naming the
// URL, for diagnostics.
enum class FetchFailure {
  kTimedOut,   // the deadline passed
  kFailed,     // no connection, no usable answer, or a URL that is not fetched
  kCancelled,  // the canceller was cancelled before or during the exchange
};

// The response content, or why there is none.
using FetchResult = Result<std::string, FetchFailure>;

using FetchDeadline = std::chrono::steady_clock::time_point;

// A test seam, as curl's --connect-to: a fetch whose URL's "host:port" (the
// host as the URL writes it, the port 80 when it names none) is a key
// connects to the "host:port" the key maps to instead; the request line, the
// Host header and every message still name the URL's own host and port.
// Tests serve URLs fixed in certificates from free ports this way. Null or
// empty (what the service uses): every URL is connected to as it says.
using ConnectTo = std::map<std::string, std::string>;

// GET of an http:// URL whose response is one DER object (a CRL). Only a
// 200 answer counts. https URLs are not fetched (kFailed). The lookup of a
// host name (none for an address such as 127.0.0.1) is not bounded by the
// deadline, nor cut short by cancel.
//
// cancel (null: none) is watched in every wait; once it is cancelled a fetch
// returns kCancelled at once, and a fetch that starts after it does not
// connect. connect_to as above.
FetchResult HttpGetDer(const std::string& url, FetchDeadline deadline, size_t max_response_bytes,
                       const NetworkCanceller* cancel = nullptr, const ConnectTo* connect_to = nullptr);

// POST of the DER encoding of req (of type it) with the given content type;
// the answer must carry expected_content_type and be one DER object. The
// rest as for HttpGetDer.
FetchResult HttpPostDer(const std::string& url, const char* content_type, const ASN1_ITEM* it,
                        const ASN1_VALUE* req, const char* expected_content_type, FetchDeadline deadline,
                        size_t max_response_bytes, const NetworkCanceller* cancel = nullptr,
                        const ConnectTo* connect_to = nullptr);

}  // namespace quelor::platform::revocation
