// Plain HTTP requests for revocation data (CRLs, OCSP), over OpenSSL's own
// HTTP client driven without blocking, so that a deadline holds to the
// millisecond for the lookup of the host name, the connection and the whole
// exchange, and a canceller (network_cancel.h) ends every wait the moment it
// is cancelled.
//
// A host name is looked up with c-ares, configured as the system's resolver
// is (/etc/resolv.conf, /etc/hosts), its sockets polled with the canceller
// under the fetch's deadline; its addresses (IPv4 and IPv6, in the
// resolver's order) are connected to one after another until one accepts.
// An address in the URL (127.0.0.1, [::1]) is connected to without a
// lookup.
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

// A test seam: the name servers a fetch asks instead of those of
// /etc/resolv.conf, as c-ares writes them ("127.0.0.1:5353", several
// separated by commas; an IPv6 address in brackets). Null or empty (what
// the service uses): the system's.
using NameServers = std::string;

// GET of an http:// URL whose response is one DER object (a CRL). Only a
// 200 answer counts. https URLs are not fetched (kFailed). A host name that
// the resolver does not find is kFailed; one it has not answered for by the
// deadline kTimedOut.
//
// cancel (null: none) is watched in every wait, the lookup's included; once
// it is cancelled a fetch returns kCancelled at once, and a fetch that
// starts after it neither looks up nor connects. connect_to and
// name_servers as above; the host that connect_to gives is the one looked
// up.
FetchResult HttpGetDer(const std::string& url, FetchDeadline deadline, size_t max_response_bytes,
                       const NetworkCanceller* cancel = nullptr, const ConnectTo* connect_to = nullptr,
                       const NameServers* name_servers = nullptr);

// POST of the DER encoding of req (of type it) with the given content type;
// the answer must carry expected_content_type and be one DER object. The
// rest as for HttpGetDer.
FetchResult HttpPostDer(const std::string& url, const char* content_type, const ASN1_ITEM* it,
                        const ASN1_VALUE* req, const char* expected_content_type, FetchDeadline deadline,
                        size_t max_response_bytes, const NetworkCanceller* cancel = nullptr,
                        const ConnectTo* connect_to = nullptr, const NameServers* name_servers = nullptr);

}  // namespace quelor::platform::revocation
