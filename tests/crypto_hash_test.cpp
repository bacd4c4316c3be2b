// SHA-256 hashing through provider contexts.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/os/last_error.h"
#include "support/crypto_fixtures.h"

namespace quelor::platform::testing {
namespace {

CryptoApi* Api() { return TestApi(); }

// The digest as OpenSSL computes it in one call, for comparison.
std::vector<BYTE> Reference(const std::vector<BYTE>& data) {
  // A SHA-256 digest is 32 bytes long, so the buffer has its full size before OpenSSL writes to
  // it.
  std::vector<BYTE> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Hashes data in pieces of at most chunk bytes, reading the value the way
// the verifier does: size query, then into a buffer of that size.
std::vector<BYTE> HashInPieces(HCRYPTPROV prov, const std::vector<BYTE>& data, size_t chunk) {
  // The chunk must be at least 1: with 0 and some data the loop below would never advance.
  HCRYPTHASH h = 0;
  EXPECT_TRUE(Api()->CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h));
  size_t at = 0;
  // The body runs at least once, so empty data still makes one CryptHashData call with length 0.
  // The 100000 bytes in pieces of 997 take 101 calls: 100 full ones and a last one of 300 bytes.
  do {
    size_t n = std::min(chunk, data.size() - at);
    EXPECT_TRUE(Api()->CryptHashData(h, data.data() + at, static_cast<DWORD>(n), 0));
    at += n;
  } while (at < data.size());
  DWORD size = 0;
  EXPECT_TRUE(Api()->CryptGetHashParam(h, HP_HASHVAL, nullptr, &size, 0));
  std::vector<BYTE> value(size);
  // Reading the value finishes the hash, so this has to come after the last piece.
  EXPECT_TRUE(Api()->CryptGetHashParam(h, HP_HASHVAL, value.data(), &size, 0));
  EXPECT_TRUE(Api()->CryptDestroyHash(h));
  return value;
}

TEST(Hash, DigestsMatchOpenSsl) {
  HeldProvider prov;
  std::vector<BYTE> big(100000);
  // The values run 7, 38, 69 and so on modulo 256, so neighbouring bytes differ and a piece hashed
  // at the wrong offset changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 31 + 7);
  struct {
    const char* name;
    std::vector<BYTE> data;
    size_t chunk;
  } cases[] = {
      {.name = "empty", .data = {}, .chunk = 1},
      {.name = "one_byte", .data = {0x00}, .chunk = 1},
      {.name = "block_edge", .data = std::vector<BYTE>(64, 'a'), .chunk = 64},
      {.name = "big_whole", .data = big, .chunk = big.size()},
      {.name = "big_in_odd_pieces", .data = big, .chunk = 997},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashInPieces(prov.get(), c.data, c.chunk), Reference(c.data)) << c.name;
  }
  // The fixture hash is the content text's.
  EXPECT_EQ(HashInPieces(prov.get(), ReadPki("content.txt"), 4096), ReadPki("content.sha256"));
  // The empty input is checked against a stored digest too, not only against OpenSSL at run time.
  EXPECT_EQ(HashInPieces(prov.get(), {}, 1), ReadPki("empty.sha256"));
}

// Follows one hash through its states: open, asked for its size, read with too small a buffer, fed
// again, then finished by a successful read.
TEST(Hash, SizeQueryKeepsTheHashOpenAndReadingFinishesIt) {
  HeldProvider prov;
  HCRYPTHASH h = 0;
  ASSERT_TRUE(Api()->CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, &h));
  BYTE part1[] = "abc", part2[] = "def";
  ASSERT_TRUE(Api()->CryptHashData(h, part1, 3, 0));
  DWORD size = 0;
  ASSERT_TRUE(Api()->CryptGetHashParam(h, HP_HASHVAL, nullptr, &size, 0));
  EXPECT_EQ(size, 32u);
  BYTE value[32] = {};
  // One byte less than needed: the call must fail and write the required 32 back into size.
  size = 31;
  EXPECT_FALSE(Api()->CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
  EXPECT_EQ(GetLastError(), win32::kMoreData);
  EXPECT_EQ(size, 32u);
  // Neither the query nor the short buffer ended the hash.
  ASSERT_TRUE(Api()->CryptHashData(h, part2, 3, 0));
  size = sizeof value;
  ASSERT_TRUE(Api()->CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
  // The digest covers all six bytes, which proves that part2 was still added after the query and
  // the failed read.
  EXPECT_EQ(std::vector<BYTE>(value, value + 32), Reference({'a', 'b', 'c', 'd', 'e', 'f'}));
  // Finished: no more data, the same value again.
  EXPECT_FALSE(Api()->CryptHashData(h, part1, 3, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadHashState);
  BYTE again[32] = {};
  size = sizeof again;
  ASSERT_TRUE(Api()->CryptGetHashParam(h, HP_HASHVAL, again, &size, 0));
  EXPECT_EQ(std::vector<BYTE>(again, again + 32), std::vector<BYTE>(value, value + 32));
  DWORD hash_size = 0;
  size = sizeof hash_size;
  // The size parameter is a DWORD delivered as bytes, and it can still be read after the hash has
  // finished.
  ASSERT_TRUE(Api()->CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hash_size), &size, 0));
  EXPECT_EQ(hash_size, 32u);
  EXPECT_TRUE(Api()->CryptDestroyHash(h));
}

TEST(Hash, RefusedArgumentsAndHandles) {
  HeldProvider prov;
  // A nonzero start lets the first refused create show that it sets the handle to 0.
  HCRYPTHASH h = 99;
  // Each row has one wrong argument and the rest valid, so the code can only come from that
  // argument. The last row shifts the handle far from the held one to get an unknown context.
  struct {
    HCRYPTPROV prov;
    DWORD alg;
    HCRYPTKEY key;
    DWORD flags;
    uint32_t code;
  } create[] = {
      {prov.get(), 0x8004 /* SHA-1 */, 0, 0, win32::kNteBadAlgId},
      {prov.get(), CALG_SHA_256, 7, 0, win32::kNteBadKey},
      {prov.get(), CALG_SHA_256, 0, 1, win32::kNteBadFlags},
      {prov.get() + 1000000, CALG_SHA_256, 0, 0, win32::kNteBadUid},
  };
  for (const auto& c : create) {
    EXPECT_FALSE(Api()->CryptCreateHash(c.prov, c.alg, c.key, c.flags, &h));
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(h, 0u);
  }
  ASSERT_TRUE(Api()->CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, &h));
  BYTE b = 1;
  DWORD size = 32;
  BYTE value[32];
  EXPECT_FALSE(Api()->CryptHashData(h, &b, 1, 1));
  EXPECT_EQ(GetLastError(), win32::kNteBadFlags);
  // A null pointer is refused here because the length is 1, not 0.
  EXPECT_FALSE(Api()->CryptHashData(h, nullptr, 1, 0));
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);
  EXPECT_FALSE(Api()->CryptGetHashParam(h, 99, value, &size, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadType);
  // The refused calls left the hash in place, so destroying it succeeds once.
  EXPECT_TRUE(Api()->CryptDestroyHash(h));
  // A destroyed hash is unknown from then on.
  EXPECT_FALSE(Api()->CryptHashData(h, &b, 1, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadHash);
  EXPECT_FALSE(Api()->CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
  EXPECT_EQ(GetLastError(), win32::kNteBadHash);
  // Destroying twice is reported as an unknown hash, the same code as for using it after
  // destruction.
  EXPECT_FALSE(Api()->CryptDestroyHash(h));
  EXPECT_EQ(GetLastError(), win32::kNteBadHash);
}

TEST(Hash, OutlivesItsProviderContext) {
  HCRYPTPROV prov = 0;
  // Acquired by hand instead of through HeldProvider, because the context has to be released in
  // the middle of the test.
  ASSERT_TRUE(Api()->CryptAcquireContextA(&prov, "MY", "", PROV_RSA_AES, 0));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(Api()->CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h));
  // Released before any data is hashed, so both the hashing and the reading below have to work
  // without the context.
  ASSERT_TRUE(Api()->CryptReleaseContext(prov, 0));
  BYTE data[] = {'x'};
  EXPECT_TRUE(Api()->CryptHashData(h, data, 1, 0));
  BYTE value[32];
  DWORD size = sizeof value;
  EXPECT_TRUE(Api()->CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
  EXPECT_EQ(std::vector<BYTE>(value, value + 32), Reference({'x'}));
  EXPECT_TRUE(Api()->CryptDestroyHash(h));
}

}  // namespace
}  // namespace quelor::platform::testing
