#include "platform/openssl/cms_walk.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <limits>
#include <optional>

#include "platform/openssl/error_queue.h"

namespace quelor::platform::ossl {

namespace {

// One element's header as ASN1_get_object reads it, and where the element
// lies.
struct Element {
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  bool indefinite = false;
  size_t start = 0;     // the header's first byte
  size_t contents = 0;  // the contents' first byte
  size_t end = 0;       // one past the element (past its end-of-contents when indefinite)
};

// The header at pos, within [pos, limit). For an indefinite length, the
// contents' length is unknown here: *length is 0.
struct Header {
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  bool indefinite = false;
  size_t header_length = 0;
  size_t length = 0;
};

Result<Header, CmsWalkFailure> ReadHeader(const unsigned char* der, size_t pos, size_t limit) {
  if (pos >= limit || limit - pos > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return Fail(CmsWalkFailure::kMalformed, "no header where one is due");
  }
  const unsigned char* p = der + pos;
  long length = 0;
  Header h;
  const int r = ASN1_get_object(&p, &length, &h.tag, &h.cls, static_cast<long>(limit - pos));
  // 0x80 is ASN1_get_object's error bit: a header cut short, or a length
  // past limit. 0x01 marks an indefinite length (constructed only).
  if ((r & 0x80) != 0 || length < 0) return Fail(CmsWalkFailure::kMalformed, "a header or length past its bounds");
  h.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
  h.indefinite = (r & 0x01) != 0;
  h.header_length = static_cast<size_t>(p - (der + pos));
  h.length = static_cast<size_t>(length);
  return h;
}

// The end-of-contents is the two bytes 00 00, as OpenSSL's decoder takes it:
// a header of tag 0 and length 0 written in a longer form (00 81 00, or a
// high tag number form) is an ordinary element to OpenSSL, one it may
// accept inside an ANY, and must not close anything here.
bool IsEndOfContents(const Header& h) {
  return h.tag == V_ASN1_EOC && h.cls == V_ASN1_UNIVERSAL && !h.constructed && h.length == 0 &&
         h.header_length == 2;
}

// The element at pos within [pos, limit), with its end. The end of an
// indefinite element is found by walking the headers inside it, counting
// the indefinite elements still open; a definite element inside is skipped
// whole.
Result<Element, CmsWalkFailure> ReadElement(const unsigned char* der, size_t pos, size_t limit) {
  auto first = ReadHeader(der, pos, limit);
  if (!first) return first.failure();
  Element e;
  e.tag = first->tag;
  e.cls = first->cls;
  e.constructed = first->constructed;
  e.indefinite = first->indefinite;
  e.start = pos;
  e.contents = pos + first->header_length;
  if (!e.indefinite) {
    e.end = e.contents + first->length;
    return e;
  }
  size_t open = 1;
  size_t at = e.contents;
  while (open > 0) {
    auto h = ReadHeader(der, at, limit);
    if (!h) return Fail(CmsWalkFailure::kMalformed, "an indefinite length without its end");
    at += h->header_length;
    if (IsEndOfContents(*h)) {
      --open;
    } else if (h->indefinite) {
      ++open;
    } else {
      at += h->length;
    }
  }
  e.end = at;
  return e;
}

enum class Form { kPrimitive, kConstructed, kEither };

// The elements inside a constructed element (or a primitive one read as a
// SET OF), one after another, up to its
// end (for an indefinite length, up to the end-of-contents that closes it).
class Inside {
 public:
  Inside(const unsigned char* der, const Element& outer)
      : der_(der), pos_(outer.contents), limit_(outer.end), indefinite_(outer.indefinite) {}

  // The next element; nothing at the end.
  Result<std::optional<Element>, CmsWalkFailure> Next() {
    if (!indefinite_ && pos_ == limit_) return std::optional<Element>();
    auto e = ReadElement(der_, pos_, limit_);
    if (!e) return e.failure();
    if (indefinite_ && e->tag == V_ASN1_EOC && e->cls == V_ASN1_UNIVERSAL && !e->constructed &&
        e->end == e->contents && e->contents - e->start == 2) {  // the end-of-contents closing the outer element
      pos_ = limit_;
      return std::optional<Element>();
    }
    pos_ = e->end;
    return std::optional<Element>(std::move(e).value());
  }

  // The next element, which must be there and have the given class, tag and
  // form (kEither: OpenSSL reads a SET OF, a definite one, in either form).
  Result<Element, CmsWalkFailure> Expect(int cls, int tag, Form form, const char* what) {
    auto e = Next();
    if (!e) return e.failure();
    if (!e->has_value() || (*e)->cls != cls || (*e)->tag != tag ||
        (form != Form::kEither && (*e)->constructed != (form == Form::kConstructed))) {
      return Fail(CmsWalkFailure::kUnexpected, std::string("no ") + what + " where it is due");
    }
    return **e;
  }

 private:
  const unsigned char* der_;
  size_t pos_;
  size_t limit_;
  bool indefinite_;
};

bool IsSignedDataType(const unsigned char* der, const Element& oid) {
  const unsigned char* p = der + oid.start;
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.end - oid.start));
  const bool signed_data = obj != nullptr && OBJ_obj2nid(obj) == NID_pkcs7_signed;
  ASN1_OBJECT_free(obj);
  return signed_data;
}

}  // namespace

Result<MessageCertificates, CmsWalkFailure> WalkMessageCertificates(const unsigned char* der, size_t len) {
  ErrorQueueScope quiet;
  if (der == nullptr || len == 0) return Fail(CmsWalkFailure::kMalformed, "no bytes");
  // ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY }
  auto content_info = ReadElement(der, 0, len);
  if (!content_info) return content_info.failure();
  if (content_info->cls != V_ASN1_UNIVERSAL || content_info->tag != V_ASN1_SEQUENCE || !content_info->constructed) {
    return Fail(CmsWalkFailure::kUnexpected, "no ContentInfo");
  }
  Inside info(der, *content_info);
  auto type = info.Expect(V_ASN1_UNIVERSAL, V_ASN1_OBJECT, Form::kPrimitive, "content type");
  if (!type) return type.failure();
  if (!IsSignedDataType(der, *type)) return Fail(CmsWalkFailure::kUnexpected, "not signed data");
  auto content = info.Expect(V_ASN1_CONTEXT_SPECIFIC, 0, Form::kConstructed, "content");
  if (!content) return content.failure();

  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo
  // SEQUENCE, certificates [0] IMPLICIT SET OF OPTIONAL, crls [1] OPTIONAL,
  // signerInfos SET }
  Inside explicit_content(der, *content);
  auto signed_data = explicit_content.Expect(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, Form::kConstructed, "SignedData");
  if (!signed_data) return signed_data.failure();
  Inside fields(der, *signed_data);
  if (auto f = fields.Expect(V_ASN1_UNIVERSAL, V_ASN1_INTEGER, Form::kPrimitive, "version"); !f) return f.failure();
  if (auto f = fields.Expect(V_ASN1_UNIVERSAL, V_ASN1_SET, Form::kEither, "digest algorithms"); !f) return f.failure();
  if (auto f = fields.Expect(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, Form::kConstructed, "encapsulated content"); !f) {
    return f.failure();
  }
  auto next = fields.Next();
  if (!next) return next.failure();
  MessageCertificates out;
  // OpenSSL reads a primitive [0] here as the certificates too (it does not
  // look at the form of a SET OF's tag), so the field is taken in either
  // form: its elements are counted all the same.
  if (!next->has_value() || (*next)->cls != V_ASN1_CONTEXT_SPECIFIC || (*next)->tag != 0) {
    return out;  // no certificates field
  }
  const Element& field = **next;
  out.present = true;
  out.field = DerSpan{field.start, field.end - field.start};
  Inside elements(der, field);
  for (;;) {
    auto e = elements.Next();
    if (!e) return e.failure();
    if (!e->has_value()) break;
    out.elements.push_back(DerSpan{(*e)->start, (*e)->end - (*e)->start});
  }
  return out;
}

}  // namespace quelor::platform::ossl
