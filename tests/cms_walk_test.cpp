// The walk to a signed message's certificates field over messages OpenSSL
// writes: DER and BER (indefinite lengths), with and without certificates,
// cut short, and other content.
#include "platform/openssl/cms_walk.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/chain_fixtures.h"
#include "support/large_certset.h"
#include "support/made_pki.h"

namespace quelor::platform::ossl {
namespace {

namespace madepki = quelor::madepki;

// The content that is signed or wrapped below. Its sizeof counts the closing zero byte, so
// DataMessage passes 15 - 1 = 14 bytes.
const char kContent[] = "walked content";

// Wraps kContent in a CMS message of type data. Since buf starts as null, i2d_CMS_ContentInfo
// allocates the buffer, which is copied and then freed here. A failure gives an empty string; the
// row that uses it expects kUnexpected, while empty input must give kMalformed, so a failed build
// does not go unnoticed.
std::string DataMessage() {
  std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(kContent, sizeof kContent - 1), BIO_free);
  CMS_ContentInfo* cms = CMS_data_create(in.get(), CMS_BINARY);
  unsigned char* buf = nullptr;
  const int n = cms ? i2d_CMS_ContentInfo(cms, &buf) : 0;
  std::string der = n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(buf);
  CMS_ContentInfo_free(cms);
  return der;
}

// Whether the first header of bytes has an indefinite length, as OpenSSL reads it.
bool StartsIndefinite(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  long len = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object sets bit 0x80 on an error and bit 0x01 for an indefinite length. Comparing
  // with exactly 0x21 makes an unreadable header count as false.
  return ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(bytes.size())) == (V_ASN1_CONSTRUCTED | 1);
}

// The length of the DER element at der[at], header included; its header's
// length in *header.
size_t ElementLength(const std::string& der, size_t at, size_t* header) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data()) + at;
  const unsigned char* p = start;
  long len = 0;
  int tag = 0, cls = 0;
  // Neither the error bit 0x80 nor the indefinite bit 0x01 may be set, since len is the length of
  // the contents only under a definite header. The call moves p past the header: for 30 03 02 01
  // 00 by 2 bytes, with len 3, so 5 is returned.
  EXPECT_EQ(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size() - at)) & 0x81, 0);
  *header = static_cast<size_t>(p - start);
  return *header + static_cast<size_t>(len);
}

// The DER certificate in BER: it and its signature algorithm of indefinite
// length, the algorithm's parameters an indefinite SEQUENCE of three
// elements of tag 0 and length 0 in the long form (00 81 00), which OpenSSL
// reads as the contents of an ANY, not as ends of contents.
std::string WithLongFormZeroLengths(const std::string& cert) {
  // Each element begins where the one before it ends, so the offsets add up from the outer header
  // onwards. The header lengths put in unused are not needed, because those elements are copied
  // whole.
  size_t header = 0, algorithm_header = 0, unused = 0;
  ElementLength(cert, 0, &header);
  const size_t tbs = ElementLength(cert, header, &unused);
  const size_t algorithm_at = header + tbs;
  const size_t algorithm = ElementLength(cert, algorithm_at, &algorithm_header);
  const size_t oid = ElementLength(cert, algorithm_at + algorithm_header, &unused);
  // Laid out as 30 80, three times 00 81 00, then 00 00: 2 + 9 + 2 = 13 bytes. The count is passed
  // because the literal alone would end at its first zero byte.
  const std::string parameters("\x30\x80\x00\x81\x00\x00\x81\x00\x00\x81\x00\x00\x00", 13);
  const std::string end_of_contents(2, '\0');
  // The old parameters are left out and the other parts copied byte for byte. The first end of
  // contents closes the algorithm, so the signature must come after it; the second closes the
  // certificate.
  return "\x30\x80" + cert.substr(header, tbs) + "\x30\x80" + cert.substr(algorithm_at + algorithm_header, oid) +
         parameters + end_of_contents + cert.substr(algorithm_at + algorithm) + end_of_contents;
}

class CmsWalkTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these objects and must leave them unchanged.
  // The key comes first because each certificate is made with it. After release() the static
  // pointers own the objects until TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    key_ = madepki::NewKey().release();
    signer_ = madepki::MakeCert(madepki::SignerSpec("Walk Signer"), key_, nullptr, nullptr).release();
    for (int i = 0; i < 2; ++i) {
      extra_.push_back(madepki::MakeCert(madepki::CaSpec("Walk Extra " + std::to_string(i)), key_, nullptr, nullptr)
                           .release());
    }
  }
  static void TearDownTestSuite() {
    for (X509* x : extra_) X509_free(x);
    extra_.clear();
    X509_free(signer_);
    EVP_PKEY_free(key_);
  }

  static EVP_PKEY* key_;
  static X509* signer_;
  static std::vector<X509*> extra_;
};
EVP_PKEY* CmsWalkTest::key_ = nullptr;
X509* CmsWalkTest::signer_ = nullptr;
std::vector<X509*> CmsWalkTest::extra_;

TEST_F(CmsWalkTest, FindsEachCertificateOrSaysWhyNot) {
  const std::string der = madepki::SignDer(signer_, key_, extra_, kContent);
  const std::string ber = madepki::SignBerCarrying(signer_, key_, extra_, kContent);
  // Both arguments matter for a message without the field: CMS_NOCERTS leaves out the signer's
  // certificate, and the empty list adds no others.
  const std::string no_certs = madepki::SignDer(signer_, key_, {}, kContent, CMS_NOCERTS);
  ASSERT_FALSE(der.empty());
  ASSERT_FALSE(no_certs.empty());
  ASSERT_TRUE(StartsIndefinite(ber)) << "the streamed message is no BER of indefinite lengths";
  ASSERT_FALSE(StartsIndefinite(der));

  // Sorted here and again on the found side, so that the order of the certificates within a
  // message does not matter.
  std::vector<std::string> carried = {chaintest::DerOf(signer_), chaintest::DerOf(extra_[0]), chaintest::DerOf(extra_[1])};
  std::sort(carried.begin(), carried.end());

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<CmsWalkFailure> failure;  // nothing: walked
    bool present = false;                   // when walked
  };
  // A SET OF in the primitive form, which OpenSSL reads as well: the
  // certificates field, and the digest algorithms.
  std::string primitive_field = der, primitive_digests = der;
  // The offset points at the field's tag byte. 0xA0 is context tag 0 with the constructed bit
  // 0x20; writing 0x80 drops that bit and leaves the length and contents alone.
  if (auto w = WalkMessageCertificates(reinterpret_cast<const unsigned char*>(der.data()), der.size()); w) {
    primitive_field[w->field.offset] = static_cast<char>(0x80);
  }
  // Looks for the version, INTEGER 1 (02 01 01), with the SET tag of the digest algorithms right
  // behind it. Byte 3 of the match is that tag, and 0x31 without the bit 0x20 is 0x11.
  const size_t digests = der.find(std::string("\x02\x01\x01\x31", 4));
  ASSERT_NE(digests, std::string::npos);
  primitive_digests[digests + 3] = static_cast<char>(0x11);

  // Input that is cut short must give kMalformed; input that is well formed but lacks signed data
  // must give kUnexpected. The 15-byte row shows the difference: 30 80, an 11-byte OID and 00 00
  // close properly, yet nothing follows the type. A missing certificates field is a success with
  // present false.
  const Case cases[] = {
      {"a primitive certificates field", primitive_field, std::nullopt, true},
      {"primitive digest algorithms", primitive_digests, std::nullopt, true},
      {"DER", der, std::nullopt, true},
      {"BER, indefinite lengths", ber, std::nullopt, true},
      {"no certificates field", no_certs, std::nullopt, false},
      {"DER cut after its first byte", der.substr(0, 1), CmsWalkFailure::kMalformed},
      {"DER cut in half", der.substr(0, der.size() / 2), CmsWalkFailure::kMalformed},
      {"DER without its last byte", der.substr(0, der.size() - 1), CmsWalkFailure::kMalformed},
      {"BER without its last end-of-contents", ber.substr(0, ber.size() - 2), CmsWalkFailure::kMalformed},
      {"BER cut in half", ber.substr(0, ber.size() / 2), CmsWalkFailure::kMalformed},
      {"empty", std::string(), CmsWalkFailure::kMalformed},
      {"data, not signed data", DataMessage(), CmsWalkFailure::kUnexpected},
      {"signed data ending after its type",
       std::string("\x30\x80\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\x00\x00", 15),
       CmsWalkFailure::kUnexpected},
      {"a SEQUENCE holding an INTEGER", std::string("\x30\x03\x02\x01\x00", 5), CmsWalkFailure::kUnexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the queue so that an error found after the call came from the walk. That check
    // stands before the branch on c.failure and so covers failing rows too.
    ERR_clear_error();
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    auto walked = WalkMessageCertificates(bytes, c.bytes.size());
    EXPECT_EQ(ERR_peek_error(), 0u) << "the walk left errors on the queue";
    if (c.failure) {
      ASSERT_FALSE(walked.ok());
      EXPECT_EQ(walked.reason(), *c.failure) << walked.detail();
      continue;
    }
    ASSERT_TRUE(walked.ok()) << walked.detail();
    EXPECT_EQ(walked->present, c.present);
    if (!c.present) {
      EXPECT_TRUE(walked->elements.empty());
      continue;
    }
    // The spans lie inside the field, which lies inside the message, and
    // hold exactly the certificates carried.
    EXPECT_LE(walked->field.offset + walked->field.length, c.bytes.size());
    std::vector<std::string> found;
    for (const DerSpan& s : walked->elements) {
      // Asserted, not just expected, before substr, which throws on an offset beyond the string.
      // Offsets count from the start of the message, and a span includes the element's header, as
      // it must equal a whole DER certificate.
      ASSERT_GE(s.offset, walked->field.offset);
      ASSERT_LE(s.offset + s.length, walked->field.offset + walked->field.length);
      found.push_back(c.bytes.substr(s.offset, s.length));
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, carried);
  }
}

// Tag 0 and length 0 in a longer form is no end of contents: the walk still
// finds every certificate OpenSSL decodes, so none goes uncounted.
TEST_F(CmsWalkTest, TakesOnlyTwoZeroBytesAsAnEndOfContents) {
  const std::string ber = madepki::SignBerCarrying(signer_, key_, extra_, kContent);
  const auto* bytes = reinterpret_cast<const unsigned char*>(ber.data());
  auto walked = WalkMessageCertificates(bytes, ber.size());
  ASSERT_TRUE(walked && walked->present && !walked->elements.empty());
  std::vector<std::string> elements;
  for (const DerSpan& e : walked->elements) elements.push_back(ber.substr(e.offset, e.length));
  elements[0] = WithLongFormZeroLengths(elements[0]);
  // A0 80 opens the field with an indefinite length, so the changed size of the first certificate
  // needs no new length here. The bytes around the field are reused as they are, which works only
  // while the containers holding it are indefinite too.
  std::string field = "\xa0\x80";
  for (const std::string& e : elements) field += e;
  field += std::string(2, '\0');
  const std::string message = ber.substr(0, walked->field.offset) + field +
                              ber.substr(walked->field.offset + walked->field.length);

  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  const unsigned char* p = in;
  std::unique_ptr<CMS_ContentInfo, void (*)(CMS_ContentInfo*)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())), CMS_ContentInfo_free);
  // d2i_CMS_ContentInfo moves p past what it read, so p at the end means the whole message was
  // decoded with nothing trailing.
  ASSERT_TRUE(cms && p == in + message.size()) << "OpenSSL does not decode the altered message";
  // The caller owns the returned stack and a reference to each certificate, and sk_X509_pop_free
  // releases both. A null stack counts as 0 and fails the comparison below, since elements is not
  // empty.
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  const size_t decoded = certs ? static_cast<size_t>(sk_X509_num(certs)) : 0;
  sk_X509_pop_free(certs, X509_free);
  ASSERT_EQ(decoded, elements.size());

  auto again = WalkMessageCertificates(in, message.size());
  ASSERT_TRUE(again.ok()) << again.detail();
  ASSERT_TRUE(again->present);
  std::vector<std::string> found;
  for (const DerSpan& e : again->elements) found.push_back(message.substr(e.offset, e.length));
  // Not sorted: the field was put together in the order of elements, so the walk must report them
  // in message order, the altered one with all its bytes.
  EXPECT_EQ(found, elements);
}

}  // namespace
}  // namespace quelor::platform::ossl
