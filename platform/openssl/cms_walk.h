// The certificates field of a signed message, found by walking the headers
// of its ContentInfo and SignedData (RFC 5652) with OpenSSL's
// ASN1_get_object, without decoding any certificate: so that the number of
// certificates can be bounded, or each one's bytes looked up, before OpenSSL
// decodes the message, which for each certificate it carries builds a key
// decoder and parses the whole certificate.
//
// The walk reads tags and lengths only. It follows definite and indefinite
// (BER) lengths alike, the end of an indefinite element found by walking the
// headers inside it; each step moves on by at least one header, so the cost
// is linear in the bytes. It judges nothing beyond the headers it needs:
// a message it walks may still fail to decode, and one it refuses may still
// decode (a caller that falls back to the ordinary decode on a refusal
// loses nothing but what the walk would have told it). Bytes after the
// ContentInfo are not looked at.
//
// Pure: reads only the bytes given; leaves the thread's OpenSSL error queue
// as it found it; any number of threads may walk at once.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/os/result.h"

namespace quelor::platform::ossl {

// Where one element lies in the message: its header and contents (with the
// end-of-contents that closes an indefinite length), from the message's
// first byte.
struct DerSpan {
  size_t offset = 0;
  size_t length = 0;
};

// What the walk found.
struct MessageCertificates {
  // Whether SignedData has the certificates field ([0] IMPLICIT, after
  // encapContentInfo; primitive or constructed, as OpenSSL reads it).
  // Without it, field and elements are empty.
  bool present = false;
  DerSpan field;                  // the whole field, header included
  std::vector<DerSpan> elements;  // each CertificateChoices element of it, in order
};

// Why the walk found nothing.
enum class CmsWalkFailure {
  kMalformed,   // a header ASN1_get_object refuses, or a length that runs past what encloses it
  kUnexpected,  // not a ContentInfo of id-signedData, or a SignedData whose fields before the certificates differ
};

// Walks the message in der[0, len) to the certificates field of its
// SignedData and through that field's elements.
Result<MessageCertificates, CmsWalkFailure> WalkMessageCertificates(const unsigned char* der, size_t len);

}  // namespace quelor::platform::ossl
