// Signed messages and certificate stores over the fixture messages: the
// operations a verification makes, in its order, with the codes each failure
// leaves.
#include <openssl/cms.h>
#include <openssl/err.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/os/last_error.h"
#include "support/crypto_fixtures.h"

namespace quelor::platform::testing {
namespace {

// Drives the signed-message and certificate-store calls of a CryptoApi over fixture messages and
// checks the result of the calls together with the error code a failure leaves. Messages usually
// go through a Decoded, which yields the content, the signer record, a store and the signer's
// certificate; the record or the certificate's CERT_INFO then goes to the signature check. Tests
// about piecewise updates, lifetimes and stale handles call the API directly and close what they
// open. A HeldProvider stands before messages are opened, because an open with provider 0 uses the
// thread's current one. The last error is overwritten by later calls, so it is read right after
// the call it belongs to.
CryptoApi* Api() { return TestApi(); }

// FILETIME of a UTC calendar time, worked out independently of the API.
FILETIME Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Zeroing the whole struct leaves tm_isdst and the derived fields at 0 instead of indeterminate;
  // only the calendar fields are set below.
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC. mktime would apply the machine's time zone and make the
  // expected times depend on where the test runs.
  int64_t unix_seconds = static_cast<int64_t>(timegm(&tm));
  // FILETIME counts 100 ns ticks from 1601, and 11644473600 is the number of seconds from then to
  // 1970. For 2020-01-01, 1577836800 + 11644473600 = 13222310400 seconds, or 132223104000000000
  // ticks. The sum is made while still signed, so a date between 1601 and 1970, negative in Unix
  // time, also converts correctly.
  return U64ToFileTime(static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL);
}

// One row of the message table. The content pointer has three states, so null and "" must not be
// interchanged: null expects the content query to fail, while "" expects it to succeed without
// comparing the bytes. The verify code is consulted only when signer is not null.
struct MessageCase {
  const char* file;
  const char* content;  // fixture the signed content equals; "": not compared; null: none (detached)
  const char* signer;   // certificate fixture of the signer; null: not in the message
  bool by_key_id;       // signer identified by subject key identifier
  uint32_t verify;      // code CMSG_CTRL_VERIFY_SIGNATURE leaves; 0: verifies
};

// GoogleTest finds this overload by argument-dependent lookup when it prints the parameter.
// Without it a failing case would be shown as a dump of the struct's bytes, pointers included.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.file; }

class MessageTest : public ::testing::TestWithParam<MessageCase> {
 protected:
  // As a fixture member it is constructed before the test body and destroyed after it, so it
  // outlives the Decoded that the body creates.
  HeldProvider prov_;
};

TEST_P(MessageTest, DecodesFindsSignerAndVerifies) {
  const MessageCase& c = GetParam();
  Decoded d(ReadPki(c.file));
  ASSERT_TRUE(d.updated()) << std::hex << d.update_error();

  std::vector<BYTE> content;
  // The pointer is tested before it is dereferenced, as the detached case has null here. This
  // branch takes the empty string: the content must be readable, but its bytes are not compared.
  if (c.content && !*c.content) {
    EXPECT_TRUE(d.Param(CMSG_CONTENT_PARAM, 0, &content));
  } else if (c.content) {
    ASSERT_TRUE(d.Param(CMSG_CONTENT_PARAM, 0, &content)) << std::hex << GetLastError();
    EXPECT_EQ(content, ReadPki(c.content));
  } else {
    EXPECT_FALSE(d.Param(CMSG_CONTENT_PARAM, 0, &content));
    EXPECT_EQ(GetLastError(), win32::kCryptENotFound);
  }

  const CERT_INFO* id = d.SignerInfo();
  ASSERT_NE(id, nullptr) << std::hex << GetLastError();
  ASSERT_NE(d.Store(), nullptr) << std::hex << GetLastError();
  PCCERT_CONTEXT cert = d.SignerCert();
  if (!c.signer) {
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(GetLastError(), win32::kCryptENotFound);
    // Without a certificate there is no key to verify with.
    EXPECT_FALSE(Api()->CryptMsgControl(d.msg(), 0, CMSG_CTRL_VERIFY_SIGNATURE, id));
    EXPECT_EQ(GetLastError(), win32::kCryptENotFound);
    // The test ends here because the checks below need a certificate. The row's verify value is
    // therefore not used: msg-nocerts.der carries 0 there, although the signature check just above
    // is expected to fail.
    return;
  }
  ASSERT_NE(cert, nullptr) << std::hex << GetLastError();

  // The record names the signer's certificate, by the signer's kind of id.
  X509Ptr expected = ReadCert(c.signer);
  ASSERT_TRUE(expected);
  // Comparing the complete encoding, not just the name or serial, shows that the lookup returned
  // exactly the fixture certificate, even where a message such as msg-chain.der carries several.
  EXPECT_EQ(std::vector<BYTE>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded),
            CertDer(expected.get()));
  // A CMS signer identifier is either issuer and serial number or a subject key identifier. The
  // record must fill the fields of the form in use and leave the other form's blobs at length 0,
  // so that a reader can tell which one applies.
  if (c.by_key_id) {
    EXPECT_EQ(id->Issuer.cbData, 0u);
    EXPECT_EQ(id->SerialNumber.cbData, 0u);
    EXPECT_EQ(BlobBytes(id->SubjectKeyId), BlobBytes(cert->pCertInfo->SubjectKeyId));
  } else {
    EXPECT_EQ(BlobBytes(id->Issuer), BlobBytes(cert->pCertInfo->Issuer));
    EXPECT_EQ(BlobBytes(id->SerialNumber), BlobBytes(cert->pCertInfo->SerialNumber));
    EXPECT_EQ(id->SubjectKeyId.cbData, 0u);
  }

  // The result is kept in ok because the same check is repeated below with the signer record, and
  // the two must agree, for failures as well as successes.
  BOOL ok = Api()->CryptMsgControl(d.msg(), 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo);
  if (c.verify == 0) {
    EXPECT_TRUE(ok) << std::hex << GetLastError();
  } else {
    EXPECT_FALSE(ok);
    // This has to be read before the second signature check below, which may set the last error
    // again.
    EXPECT_EQ(GetLastError(), c.verify);
  }
  // The signer record alone leads to the same certificate in the message.
  EXPECT_EQ(Api()->CryptMsgControl(d.msg(), 0, CMSG_CTRL_VERIFY_SIGNATURE, id), ok);
  // No OpenSSL error is left behind for the thread's next call.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// The rows separate the reasons a check can fail: kNteBadSignature for the tampered message,
// kCryptEHashValue where the content does not match, and kCryptEMsgError where no content is
// present. The not-yet-valid and expired signers are expected to verify with 0, because the
// signature check does not judge validity dates; those are covered by the TimeValidity tests.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, MessageTest,
    ::testing::Values(
        MessageCase{.file = "msg-good-rsa.der", .content = "content.sha256", .signer = "signer-rsa.pem",
                    .by_key_id = false, .verify = 0},
        MessageCase{.file = "msg-good-ec.der", .content = "content.sha256", .signer = "signer-ec.pem",
                    .by_key_id = false, .verify = 0},
        MessageCase{.file = "msg-ski.der", .content = "content.sha256", .signer = "signer-rsa.pem", .by_key_id = true,
                    .verify = 0},
        MessageCase{.file = "msg-chain.der", .content = "content.sha256", .signer = "signer-rsa.pem",
                    .by_key_id = false, .verify = 0},
        MessageCase{.file = "msg-other-hash.der", .content = "other.sha256", .signer = "signer-rsa.pem",
                    .by_key_id = false, .verify = 0},
        MessageCase{.file = "msg-empty-text.der", .content = "empty.sha256", .signer = "signer-rsa.pem",
                    .by_key_id = false, .verify = 0},
        MessageCase{.file = "msg-notyet.der", .content = "content.sha256", .signer = "signer-notyet.pem",
                    .by_key_id = false, .verify = 0},
        MessageCase{.file = "msg-expired.der", .content = "content.sha256", .signer = "signer-expired.pem",
                    .by_key_id = false, .verify = 0},
        MessageCase{.file = "msg-tampered.der", .content = "content.sha256", .signer = "signer-rsa.pem",
                    .by_key_id = false, .verify = win32::kNteBadSignature},
        MessageCase{.file = "msg-badcontent.der", .content = "", .signer = "signer-rsa.pem", .by_key_id = false,
                    .verify = win32::kCryptEHashValue},
        MessageCase{.file = "msg-detached.der", .content = nullptr, .signer = "signer-rsa.pem", .by_key_id = false,
                    .verify = win32::kCryptEMsgError},
        MessageCase{.file = "msg-nocerts.der", .content = "content.sha256", .signer = nullptr, .by_key_id = false,
                    .verify = 0}));

TEST(MessageContent, AlteredContentIsGivenAsItStands) {
  // The altered message's content differs from the hash in one byte; the
  // table above checks only that its signature check fails.
  HeldProvider prov;
  Decoded d(ReadPki("msg-badcontent.der"));
  std::vector<BYTE> content;
  ASSERT_TRUE(d.Param(CMSG_CONTENT_PARAM, 0, &content));
  std::vector<BYTE> hash = ReadPki("content.sha256");
  // Equal sizes are asserted, not merely expected, since the loop below indexes both vectors with
  // the same i.
  ASSERT_EQ(content.size(), hash.size());
  int differing = 0;
  // Each comparison adds 0 or 1, so the total is the number of positions that differ. Requiring
  // exactly 1 tells an altered byte from content that is wrong altogether.
  for (size_t i = 0; i < hash.size(); ++i) differing += content[i] != hash[i];
  EXPECT_EQ(differing, 1);
}

TEST(MessageContent, TheBase64FormsHoldTheSameMessages) {
  // The .b64 fixtures are one line of standard Base64; decode with OpenSSL.
  for (const char* name : {"msg-good-rsa", "msg-tampered", "msg-nocerts", "msg-detached"}) {
    std::vector<BYTE> b64 = ReadPki(std::string(name) + ".b64");
    std::vector<BYTE> der = ReadPki(std::string(name) + ".der");
    // Four Base64 characters give at most three bytes, so a buffer as long as the text is more
    // than large enough. It is cut to the true length after decoding.
    std::vector<BYTE> out(b64.size());
    int n = EVP_DecodeBlock(out.data(), b64.data(), static_cast<int>(b64.size()));
    ASSERT_GT(n, 0) << name;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of 3 and
    // the '=' characters must be subtracted. Eight characters ending in "==" return 6; with pad =
    // 2 the output is cut to the 4 real bytes. The size tests keep the index from wrapping on very
    // short input.
    size_t pad = (b64.size() >= 2 && b64[b64.size() - 1] == '=') + (b64.size() >= 2 && b64[b64.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    EXPECT_EQ(out, der) << name;
  }
}

// --- Decoding failures ----------------------------------------------------

std::vector<BYTE> DataMessage() {
  // A CMS message of type data: well formed, but not signed.
  BYTE text[] = "not signed";
  // The BIO reads from text without copying it, so text is declared first and outlives it. sizeof
  // includes the terminating zero, which makes the content 11 bytes; only the message type matters
  // to the test.
  std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(text, sizeof text), BIO_free);
  CMS_ContentInfo* cms = CMS_data_create(in.get(), CMS_BINARY);
  std::vector<BYTE> der;
  if (cms) {
    // The first call, with a null output, only measures. The second writes and advances the
    // pointer it is given, which is why it gets the copy p and not the vector's own pointer.
    int n = i2d_CMS_ContentInfo(cms, nullptr);
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_CMS_ContentInfo(cms, &p);
    CMS_ContentInfo_free(cms);
  }
  // If creating the message failed, this is empty. The data_message case would then fail visibly,
  // because empty input is expected to leave kCryptEAsn1Eod and not kCryptEInvalidMsgType.
  return der;
}

struct BadBytesCase {
  const char* name;
  std::vector<BYTE> bytes;
  uint32_t code;
};

// Input cut short at various points must report the end of data, while one byte after a complete
// message is a bad message. The text fails on its first tag: 'h' is 0x68, not the 0x30 of a
// SEQUENCE. A certificate does start with a SEQUENCE, but holds another SEQUENCE where a CMS
// message has its type's object identifier. The data message parses fully and is refused for its
// type alone.
std::vector<BadBytesCase> BadBytesCases() {
  std::vector<BYTE> good = ReadPki("msg-good-rsa.der");
  std::vector<BYTE> trailing = good;
  trailing.push_back(0);
  return {
      {"empty", {}, win32::kCryptEAsn1Eod},
      {"text", {'h', 'e', 'l', 'l', 'o'}, win32::kCryptEAsn1BadTag},
      {"half", std::vector<BYTE>(good.begin(), good.begin() + good.size() / 2), win32::kCryptEAsn1Eod},
      {"last_byte_missing", std::vector<BYTE>(good.begin(), good.end() - 1), win32::kCryptEAsn1Eod},
      {"header_only", std::vector<BYTE>(good.begin(), good.begin() + 4), win32::kCryptEAsn1Eod},
      {"trailing_byte", trailing, win32::kCryptEBadMsg},
      {"certificate", CertDer(ReadCert("signer-rsa.pem").get()), win32::kCryptEAsn1BadTag},
      {"data_message", DataMessage(), win32::kCryptEInvalidMsgType},
  };
}

TEST(MessageDecode, BytesThatAreNoSignedMessageFailTheUpdate) {
  HeldProvider prov;
  for (const BadBytesCase& c : BadBytesCases()) {
    SCOPED_TRACE(c.name);
    Decoded d(c.bytes);
    EXPECT_FALSE(d.updated());
    EXPECT_EQ(d.update_error(), c.code) << std::hex << d.update_error();
    // Nothing can be read from a message that did not decode.
    std::vector<BYTE> out;
    EXPECT_FALSE(d.Param(CMSG_CONTENT_PARAM, 0, &out));
    EXPECT_EQ(GetLastError(), win32::kCryptEBadMsg);
    // A message store takes its certificates from the decoded message, so opening one over a
    // message that failed to decode must give null instead of an empty store.
    EXPECT_EQ(Api()->CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, d.msg()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(MessageDecode, UpdatesMayComeInPieces) {
  HeldProvider prov;
  std::vector<BYTE> der = ReadPki("msg-good-rsa.der");
  HCRYPTMSG msg = Api()->CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(msg, nullptr);
  size_t half = der.size() / 2;
  // The last argument marks the final piece. With 0 the bytes are accepted without a verdict, even
  // though half a message could not be decoded by itself.
  EXPECT_TRUE(Api()->CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(half), 0));
  // Not decoded until the final piece.
  DWORD size = 0;
  EXPECT_FALSE(Api()->CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), win32::kCryptEStreamMsgNotReady);
  // The length is the remainder and not half again, so an odd size loses nothing: 101 bytes would
  // go in as 50 and 51.
  EXPECT_TRUE(Api()->CryptMsgUpdate(msg, der.data() + half, static_cast<DWORD>(der.size() - half), 1));
  EXPECT_TRUE(Api()->CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
  // The signed content of this fixture is a SHA-256 value, which is 32 bytes long.
  EXPECT_EQ(size, 32u);
  // A decoded message takes no more bytes.
  EXPECT_FALSE(Api()->CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(der.size()), 1));
  EXPECT_EQ(GetLastError(), win32::kCryptEMsgError);
  EXPECT_TRUE(Api()->CryptMsgClose(msg));
}

TEST(MessageDecode, OpenRefusesWhatItCannotDecode) {
  HeldProvider prov;
  // Each row differs from an acceptable open in one argument, so the expected code can be traced
  // to it. For the stream argument any non-null pointer will do, and the array's own address
  // serves as one.
  struct {
    DWORD enc, flags, type;
    void* stream;
    uint32_t code;
  } cases[] = {
      {.enc = X509_ASN_ENCODING, .flags = 0, .type = 0, .stream = nullptr, .code = win32::kEInvalidArg},
      {.enc = kEnc, .flags = 4 /* detached */, .type = 0, .stream = nullptr, .code = win32::kNotSupported},
      {.enc = kEnc, .flags = 0, .type = 3 /* enveloped */, .stream = nullptr, .code = win32::kCryptEInvalidMsgType},
      {.enc = kEnc, .flags = 0, .type = 0, .stream = &cases, .code = win32::kNotSupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Api()->CryptMsgOpenToDecode(c.enc, c.flags, c.type, 0, nullptr, c.stream), nullptr);
    EXPECT_EQ(GetLastError(), c.code);
  }
  // The number stands for a provider handle that was never acquired. It must be refused at the
  // open and not later, when the message is first used.
  EXPECT_EQ(Api()->CryptMsgOpenToDecode(kEnc, 0, 0, 987654321, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), win32::kNteBadUid);
  // With its own provider handle instead of the thread's current one.
  HCRYPTMSG msg = Api()->CryptMsgOpenToDecode(kEnc, 0, 2, prov.get(), nullptr, nullptr);
  EXPECT_NE(msg, nullptr);
  EXPECT_TRUE(Api()->CryptMsgClose(msg));
}

// --- Parameters and the size query ----------------------------------------

TEST(MessageParam, SizeQueryThenShortAndExactBuffers) {
  HeldProvider prov;
  Decoded d(ReadPki("msg-good-rsa.der"));
  ASSERT_TRUE(d.updated());
  for (DWORD type : {CMSG_CONTENT_PARAM, CMSG_SIGNER_CERT_INFO_PARAM}) {
    SCOPED_TRACE(type);
    DWORD needed = 0;
    ASSERT_TRUE(Api()->CryptMsgGetParam(d.msg(), type, 0, nullptr, &needed));
    ASSERT_GT(needed, 0u);
    // The 0xAB fill shows where the API wrote, and the 8 spare bytes give the check past the end
    // something to look at.
    std::vector<BYTE> buf(needed + 8, 0xAB);
    // The size argument works both ways: capacity going in, required or written length coming out.
    // For the 32-byte content, 31 is refused with kMoreData and becomes 32; afterwards a capacity
    // of 40 succeeds and also comes back as 32, with buf[32] still 0xAB.
    DWORD size = needed - 1;
    EXPECT_FALSE(Api()->CryptMsgGetParam(d.msg(), type, 0, buf.data(), &size));
    EXPECT_EQ(GetLastError(), win32::kMoreData);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buf[0], 0xAB);  // nothing written into a short buffer
    size = needed + 8;
    EXPECT_TRUE(Api()->CryptMsgGetParam(d.msg(), type, 0, buf.data(), &size));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buf[needed], 0xAB);  // nothing written past what is needed
  }
  DWORD size = 0;
  EXPECT_FALSE(Api()->CryptMsgGetParam(d.msg(), CMSG_CONTENT_PARAM, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);
  // Signer indexes start at 0 and this message has one signer, so 1 is the first index out of
  // range.
  EXPECT_FALSE(Api()->CryptMsgGetParam(d.msg(), CMSG_SIGNER_CERT_INFO_PARAM, 1, nullptr, &size));
  EXPECT_EQ(GetLastError(), win32::kCryptEInvalidIndex);
  EXPECT_FALSE(Api()->CryptMsgGetParam(d.msg(), 99, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), win32::kCryptEInvalidMsgType);
}

TEST(MessageParam, SignerRecordStaysValidInACopiedBuffer) {
  // The record's blobs point into the caller's buffer, after the record.
  HeldProvider prov;
  Decoded d(ReadPki("msg-good-rsa.der"));
  std::vector<BYTE> buf;
  ASSERT_TRUE(d.Param(CMSG_SIGNER_CERT_INFO_PARAM, 0, &buf));
  const auto* info = reinterpret_cast<const CERT_INFO*>(buf.data());
  const BYTE* begin = buf.data() + sizeof(CERT_INFO);
  const BYTE* end = buf.data() + buf.size();
  // The key identifier blob is left out because this signer is named by issuer and serial number,
  // which leaves that blob empty.
  for (const CRYPT_DATA_BLOB* b : {&info->Issuer, &info->SerialNumber}) {
    ASSERT_GT(b->cbData, 0u);
    EXPECT_GE(b->pbData, begin);
    // The end of a blob may equal the end of the buffer, since both point one past their last
    // byte.
    EXPECT_LE(b->pbData + b->cbData, end);
  }
  // The serial is the certificate's, as DER content octets.
  X509Ptr signer = ReadCert("signer-rsa.pem");
  const ASN1_INTEGER* serial = X509_get0_serialNumber(signer.get());
  EXPECT_EQ(BlobBytes(info->SerialNumber),
            std::vector<BYTE>(ASN1_STRING_get0_data(serial), ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial)));
}

// --- Stores and certificate contexts ---------------------------------------

TEST(CertStore, MessageStoreHoldsTheMessagesCertificates) {
  HeldProvider prov;
  struct {
    const char* file;
    std::vector<const char*> certs;
  } cases[] = {
      {"msg-good-rsa.der", {"signer-rsa.pem"}},
      {"msg-chain.der", {"signer-rsa.pem", "inter.pem"}},
      {"msg-nocerts.der", {}},
  };
  // The row without certificates still checks that a store opens: a message carrying none gives an
  // empty store and not a failure. Its inner loop does not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Decoded d(ReadPki(c.file));
    HCERTSTORE store = d.Store();
    ASSERT_NE(store, nullptr);
    // Each certificate is found by its issuer and serial number.
    for (const char* name : c.certs) {
      X509Ptr x = ReadCert(name);
      std::vector<BYTE> issuer(static_cast<size_t>(i2d_X509_NAME(X509_get_issuer_name(x.get()), nullptr)));
      unsigned char* p = issuer.data();
      i2d_X509_NAME(X509_get_issuer_name(x.get()), &p);
      const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
      std::vector<BYTE> serial_bytes(ASN1_STRING_get0_data(serial),
                                     ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
      CERT_INFO id;
      // The blobs only point into the local vectors, so these must stay alive and must not
      // reallocate while id is in use.
      id.Issuer = {static_cast<DWORD>(issuer.size()), issuer.data()};
      id.SerialNumber = {static_cast<DWORD>(serial_bytes.size()), serial_bytes.data()};
      PCCERT_CONTEXT cert = Api()->CertGetSubjectCertificateFromStore(store, kEnc, &id);
      ASSERT_NE(cert, nullptr) << name;
      EXPECT_EQ(std::vector<BYTE>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded),
                CertDer(x.get()));
      EXPECT_EQ(cert->hCertStore, store);
      EXPECT_TRUE(Api()->CertFreeCertificateContext(cert));
      // A serial one off is another certificate.
      serial_bytes.back() ^= 1;
      EXPECT_EQ(Api()->CertGetSubjectCertificateFromStore(store, kEnc, &id), nullptr);
      EXPECT_EQ(GetLastError(), win32::kCryptENotFound);
    }
  }
}

// The name a CERT_INFO's issuer holds is compared with the certificates' and
// the signers' as a name (X509_NAME_cmp, which ignores case among other
// things), not as bytes: the issuer in other case still names the signer,
// another name or bytes that are no name do not, in the message store and
// in the signature check.
TEST(CertStore, IssuerIsComparedAsANameNotAsBytes) {
  HeldProvider prov;
  Decoded d(ReadPki("msg-chain.der"));
  HCERTSTORE store = d.Store();
  ASSERT_NE(store, nullptr);
  X509Ptr signer = ReadCert("signer-rsa.pem");
  auto der_of = [](const X509_NAME* n) {
    std::vector<BYTE> der(static_cast<size_t>(i2d_X509_NAME(n, nullptr)));
    unsigned char* p = der.data();
    i2d_X509_NAME(n, &p);
    return der;
  };
  // The signer's issuer with every value in upper case, each of its own type.
  const X509_NAME* issuer = X509_get_issuer_name(signer.get());
  X509_NAME* upper = X509_NAME_new();
  ASSERT_NE(upper, nullptr);
  for (int i = 0; i < X509_NAME_entry_count(issuer); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(issuer, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                     static_cast<size_t>(ASN1_STRING_length(v)));
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Position -1 appends and set 0 starts a new relative name for the entry, so the entries keep
    // their order. Passing the original string type leaves letter case as the intended difference.
    ASSERT_TRUE(X509_NAME_add_entry_by_OBJ(upper, X509_NAME_ENTRY_get_object(e), ASN1_STRING_type(v),
                                           reinterpret_cast<const unsigned char*>(text.data()),
                                           static_cast<int>(text.size()), -1, 0));
  }
  const std::vector<BYTE> upper_der = der_of(upper);
  X509_NAME_free(upper);
  // Were the issuer in upper case already, the bytes would be equal and the first row below would
  // prove nothing about comparing names.
  ASSERT_NE(upper_der, der_of(issuer));  // other bytes

  const ASN1_INTEGER* serial = X509_get0_serialNumber(signer.get());
  std::vector<BYTE> serial_bytes(ASN1_STRING_get0_data(serial),
                                 ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
  // The subject is a well-formed name that belongs to the wrong field, so it tests the comparison
  // itself. The last row cannot be parsed at all: its SEQUENCE claims 3 bytes of content but only
  // 2 follow.
  const struct {
    const char* what;
    std::vector<BYTE> issuer;
    bool names_signer;
  } cases[] = {
      {"the issuer in upper case", upper_der, true},
      {"the signer's own subject", der_of(X509_get_subject_name(signer.get())), false},
      {"bytes that are no name", {0x30, 0x03, 0x31, 0x01}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> issuer_bytes = c.issuer;
    CERT_INFO id{};
    id.Issuer = {static_cast<DWORD>(issuer_bytes.size()), issuer_bytes.data()};
    id.SerialNumber = {static_cast<DWORD>(serial_bytes.size()), serial_bytes.data()};
    PCCERT_CONTEXT cert = Api()->CertGetSubjectCertificateFromStore(store, kEnc, &id);
    const BOOL verified = Api()->CryptMsgControl(d.msg(), 0, CMSG_CTRL_VERIFY_SIGNATURE, &id);
    // Saved at once, because the assertions come after further work and the code belongs to the
    // signature check, not to the store lookup before it.
    const uint32_t verify_error = GetLastError();
    if (c.names_signer) {
      ASSERT_NE(cert, nullptr);
      EXPECT_EQ(std::vector<BYTE>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded),
                CertDer(signer.get()));
      EXPECT_TRUE(verified) << std::hex << verify_error;
    } else {
      EXPECT_EQ(cert, nullptr);
      EXPECT_FALSE(verified);
      EXPECT_EQ(verify_error, win32::kCryptESignerNotFound);
    }
    // In the rows that name no signer cert is null here, and freeing a null context counts as
    // success.
    EXPECT_TRUE(Api()->CertFreeCertificateContext(cert));
  }
}

TEST(CertStore, ContextDescribesTheCertificate) {
  HeldProvider prov;
  Decoded d(ReadPki("msg-good-rsa.der"));
  PCCERT_CONTEXT cert = d.SignerCert();
  ASSERT_NE(cert, nullptr);
  const CERT_INFO& info = *cert->pCertInfo;
  EXPECT_EQ(FileTimeToU64(info.NotBefore), FileTimeToU64(Utc(2020, 1, 1)));
  EXPECT_EQ(FileTimeToU64(info.NotAfter), FileTimeToU64(Utc(2045, 1, 1)));
  X509Ptr signer = ReadCert("signer-rsa.pem");
  X509Ptr inter = ReadCert("inter.pem");
  auto name_der = [](const X509_NAME* n) {
    std::vector<BYTE> der(static_cast<size_t>(i2d_X509_NAME(n, nullptr)));
    unsigned char* p = der.data();
    i2d_X509_NAME(n, &p);
    return der;
  };
  EXPECT_EQ(BlobBytes(info.Subject), name_der(X509_get_subject_name(signer.get())));
  // The expected issuer is taken from the intermediate's subject and not from the signer's own
  // issuer field, so this also confirms the link between the two certificates.
  EXPECT_EQ(BlobBytes(info.Issuer), name_der(X509_get_subject_name(inter.get())));
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(signer.get());
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(BlobBytes(info.SubjectKeyId),
            std::vector<BYTE>(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski)));
}

TEST(CertStore, ContextOutlivesItsStoreAndMessage) {
  HeldProvider prov;
  PCCERT_CONTEXT cert = nullptr;
  std::vector<BYTE> der = ReadPki("msg-good-rsa.der");
  {
    HCRYPTMSG msg = Api()->CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(Api()->CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(der.size()), 1));
    std::vector<BYTE> id(1024);
    // A fixed buffer replaces the size query here. Its capacity must go in through size, and a
    // record longer than 1024 bytes would fail the assertion below.
    DWORD size = static_cast<DWORD>(id.size());
    ASSERT_TRUE(Api()->CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, id.data(), &size));
    HCERTSTORE store = Api()->CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg);
    cert = Api()->CertGetSubjectCertificateFromStore(store, kEnc, reinterpret_cast<CERT_INFO*>(id.data()));
    ASSERT_NE(cert, nullptr);
    // The store is closed first and the message after it, with the context deliberately still
    // held, so everything below depends on what the context itself keeps alive.
    EXPECT_TRUE(Api()->CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
    EXPECT_TRUE(Api()->CryptMsgClose(msg));
  }
  // Its store's handle is closed, yet the store stays readable through the
  // context (revocation and chain building read the certificates there).
  EXPECT_FALSE(Api()->CertCloseStore(cert->hCertStore, 0));
  ASSERT_NE(cert->hCertStore, nullptr);
  // This looks directly into the store structure behind the handle. The count is 1 because the
  // message carries only its signer's certificate.
  EXPECT_EQ(sk_X509_num(cert->hCertStore->certs), 1);
  // The context still verifies another message signed with its key, which
  // carries no certificate of its own.
  Decoded nocerts(ReadPki("msg-nocerts.der"));
  // The key can only come from the certificate behind this CERT_INFO. The same message checked
  // with its bare signer record fails with kCryptENotFound in the message table.
  EXPECT_TRUE(Api()->CryptMsgControl(nocerts.msg(), 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo));
  EXPECT_TRUE(Api()->CertFreeCertificateContext(cert));
}

TEST(CertStore, VerifyWithAnotherSignersCertificateFindsNoSigner) {
  HeldProvider prov;
  Decoded rsa(ReadPki("msg-good-rsa.der"));
  Decoded ec(ReadPki("msg-good-ec.der"));
  ASSERT_NE(ec.SignerCert(), nullptr);
  EXPECT_FALSE(Api()->CryptMsgControl(rsa.msg(), 0, CMSG_CTRL_VERIFY_SIGNATURE, ec.SignerCert()->pCertInfo));
  EXPECT_EQ(GetLastError(), win32::kCryptESignerNotFound);
  // The certificate does not match the signer here either, yet the control type is what gets
  // reported, so an unsupported type takes precedence over a signer mismatch.
  EXPECT_FALSE(Api()->CryptMsgControl(rsa.msg(), 0, 2, ec.SignerCert()->pCertInfo));
  EXPECT_EQ(GetLastError(), win32::kCryptEControlType);
  EXPECT_FALSE(Api()->CryptMsgControl(rsa.msg(), 0, CMSG_CTRL_VERIFY_SIGNATURE, nullptr));
  EXPECT_EQ(GetLastError(), win32::kEInvalidArg);
}

TEST(CertStore, MemoryStoreIsEmptyAndUnknownProvidersFail) {
  HeldProvider prov;
  HCERTSTORE mem = Api()->CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(mem, nullptr);
  CERT_INFO id;
  BYTE serial[] = {0x10, 0x02};
  id.SerialNumber = {sizeof serial, serial};
  EXPECT_EQ(Api()->CertGetSubjectCertificateFromStore(mem, kEnc, &id), nullptr);
  EXPECT_EQ(GetLastError(), win32::kCryptENotFound);
  EXPECT_TRUE(Api()->CertCloseStore(mem, 0));
  EXPECT_EQ(Api()->CertOpenStore(99, 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), win32::kEInvalidArg);
  // The file name provider is known but needs a name, so the null parameter gives
  // kInvalidParameter, a different code from that of the unknown provider above.
  EXPECT_EQ(Api()->CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);
}

TEST(Handles, UnknownAndReleasedHandlesAreRefused) {
  HeldProvider prov;
  Decoded d(ReadPki("msg-good-rsa.der"));
  ASSERT_NE(d.SignerCert(), nullptr);
  // Closing null handles is no error; closing one twice is refused.
  EXPECT_TRUE(Api()->CryptMsgClose(nullptr));
  EXPECT_TRUE(Api()->CertCloseStore(nullptr, 0));
  EXPECT_TRUE(Api()->CertFreeCertificateContext(nullptr));

  // This message is opened only to be closed and is never updated. The store comes from d, which
  // stays open throughout, so d.SignerInfo() is still usable in the last check.
  HCRYPTMSG msg = Api()->CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  HCERTSTORE store = Api()->CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, d.msg());
  PCCERT_CONTEXT cert = Api()->CertGetSubjectCertificateFromStore(store, kEnc, d.SignerInfo());
  ASSERT_TRUE(msg && store && cert);
  EXPECT_TRUE(Api()->CertFreeCertificateContext(cert));
  EXPECT_TRUE(Api()->CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
  EXPECT_TRUE(Api()->CryptMsgClose(msg));
  // From here on the three variables hold released handles. Each must be recognised as such and
  // refused with kInvalidHandle instead of being used.
  EXPECT_FALSE(Api()->CertFreeCertificateContext(cert));
  EXPECT_EQ(GetLastError(), win32::kInvalidHandle);
  EXPECT_FALSE(Api()->CertCloseStore(store, 0));
  EXPECT_EQ(GetLastError(), win32::kInvalidHandle);
  EXPECT_FALSE(Api()->CryptMsgClose(msg));
  EXPECT_EQ(GetLastError(), win32::kInvalidHandle);
  // A real byte with a matching length leaves the stale handle as the only reason for the refusal.
  BYTE b = 0;
  EXPECT_FALSE(Api()->CryptMsgUpdate(msg, &b, 1, 1));
  EXPECT_EQ(GetLastError(), win32::kInvalidHandle);
  EXPECT_EQ(Api()->CertGetSubjectCertificateFromStore(store, kEnc, d.SignerInfo()), nullptr);
  EXPECT_EQ(GetLastError(), win32::kInvalidHandle);
}

// --- Time validity ---------------------------------------------------------

TEST(TimeValidity, BeforeWithinAndAfterTheValidity) {
  CERT_INFO info;
  info.NotBefore = Utc(2020, 1, 1);
  info.NotAfter = Utc(2045, 1, 1);
  // As plain 64-bit numbers the limits can be moved by one tick, so the table can test 100 ns
  // outside each of them.
  uint64_t nb = FileTimeToU64(info.NotBefore), na = FileTimeToU64(info.NotAfter);
  // Both limits belong to the validity period: nb and na give 0, nb - 1 gives -1 and na + 1 gives
  // 1. Time 0 is the start of 1601 and so counts as before.
  struct {
    uint64_t t;
    LONG expected;
  } cases[] = {
      {FileTimeToU64(Utc(2019, 12, 31, 23, 59, 59)), -1}, {nb - 1, -1}, {nb, 0},
      {FileTimeToU64(Utc(2030, 6, 15)), 0},               {na, 0},      {na + 1, 1},
      {FileTimeToU64(Utc(2100, 1, 1)), 1},                {0, -1},
  };
  for (const auto& c : cases) {
    FILETIME ft = U64ToFileTime(c.t);
    EXPECT_EQ(TestApi()->CertVerifyTimeValidity(&ft, &info), c.expected) << c.t;
  }
}

TEST(TimeValidity, NullTimeIsNowForTheFixtureSigners) {
  // Assumes the clock lies between 2020 and 2030, as the fixtures do.
  HeldProvider prov;
  // The expected value is the sign of the current time against the signer's validity: -1 for not
  // yet valid, 0 for within and 1 for expired.
  struct {
    const char* file;
    LONG now;
  } cases[] = {{"msg-good-rsa.der", 0}, {"msg-notyet.der", -1}, {"msg-expired.der", 1}};
  for (const auto& c : cases) {
    Decoded d(ReadPki(c.file));
    ASSERT_NE(d.SignerCert(), nullptr) << c.file;
    EXPECT_EQ(TestApi()->CertVerifyTimeValidity(nullptr, d.SignerCert()->pCertInfo), c.now) << c.file;
  }
  // Without a record nothing is within validity.
  EXPECT_EQ(TestApi()->CertVerifyTimeValidity(nullptr, nullptr), -1);
}

}  // namespace
}  // namespace quelor::platform::testing
